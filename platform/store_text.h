// The store's values as text, as vara-reg takes and prints them. A type goes by its name
// ("REG_SZ"); a value's data is a list of words: the text (REG_SZ, REG_EXPAND_SZ), the
// number in decimal (REG_DWORD), the bytes in hex (REG_BINARY), one word per string
// (REG_MULTI_SZ). Printing a value and parsing what was printed gives the value back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store.h"

namespace platform {

/// "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_BINARY", "REG_MULTI_SZ"; "REG_NONE" for
/// RegType::None.
std::string_view TypeName(RegType type);
/// The type that `name` names, ignoring case; nothing for REG_NONE or an unknown name.
std::optional<RegType> TypeFromName(std::string_view name);

/// A key's access mode as vara-reg prints and takes it: "read,write", "read", "write" or
/// "none".
std::string_view AccessName(KeyAccess access);
/// The mode that `name` names, ignoring case; nothing for any other name.
std::optional<KeyAccess> AccessFromName(std::string_view name);

/// Builds a value from `words`, TYPE then DATA: exactly one DATA for REG_SZ and
/// REG_EXPAND_SZ (the text) and for REG_DWORD (decimal, 0 to 4294967295); for REG_BINARY
/// any number of DATA in hex (pairs of digits in either case), joined; for REG_MULTI_SZ
/// one DATA per string. Returns nothing, with `problem` saying why, for an unknown TYPE
/// or DATA that does not fit it.
std::optional<RegValue> ParseValue(std::span<const std::string> words, std::string& problem);

/// The DATA words of `value` as ParseValue takes them (hex in lower case); none for
/// RegType::None.
std::vector<std::string> DataWords(const RegValue& value);

/// The value as `vara-reg get` prints it: every DATA word followed by a newline.
std::string FormatValue(const RegValue& value);

/// Lines of a key listing, each ending in a newline: a subkey as "NAME\", a value as
/// NAME<TAB>TYPE<TAB>DATA with one DATA field per word. Control characters in names and
/// data are shown as \xHH, so that lines and fields stay intact.
std::string FormatSubkeyLine(std::string_view name);
std::string FormatValueLine(std::string_view name, const RegValue& value);

}  // namespace platform
