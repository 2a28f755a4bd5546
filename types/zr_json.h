// Values to and from JSON. Reading follows the configuration database's table: object →
// tree, string, bool, integer ≥ 0 → ZR_TUInt32, negative → ZR_TInt32, null → illegal,
// array → list, and the marked objects {"$array": [...], "$base": n}, {"$url": "..."},
// {"$u8": n}, {"$u16": n}, {"$i32": n}. Writing has two styles: Typed writes the same
// table back (so a value survives a round trip with its exact type), Display writes
// plain JSON for people (numbers as numbers, a data block as {"base64": ...}).
#pragma once

#include <nlohmann/json.hpp>

#include "types/zr_types.h"

namespace zr_json {

/// Reads a JSON value as the table says. Throws ZR_EIllegalCast for what the table cannot
/// hold (a fraction, an integer beyond 32 bits, a malformed marked object).
ZR_TAny FromJson(const nlohmann::json& json);

enum class Style { Typed, Display };
nlohmann::json ToJson(const ZR_TAny& value, Style style);

}  // namespace zr_json
