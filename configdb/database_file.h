// The file of the configuration database: a JSON document whose root object is the
// database's tree, values written as the table in docs/cfs-database.md says (an object
// is a tree, {"$u16": n} a 16-bit integer, and so on; see types/zr_json.h).
#pragma once

#include <stdexcept>
#include <string>

#include "types/zr_types.h"

namespace configdb {

/// A database file that cannot be used; what() names the file and the place of the fault.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads the database at `path`. Throws LoadError when the file cannot be read, is not
/// JSON ("PATH:LINE:COLUMN: reason"), has a root that is not an object, or holds a
/// value the table cannot read ("PATH: at KEY/KEY/...: reason").
ZR_TTree LoadDatabase(const std::string& path);
/// Reads a database from its file's `text`, as LoadDatabase does; `path` only names the
/// file in the failures.
ZR_TTree ParseDatabase(const std::string& text, const std::string& path);

/// The file's text for `root`.
std::string EncodeDatabase(const ZR_TTree& root);

/// Throws ZR_EIllegalCast when `value` would not read back from the file as itself: a
/// time, a data block, a dict, a user or an exception has no form of its own in the
/// file, a tree with a key like "$url" reads back as a marked value, and a string must
/// be UTF-8.
void CheckStorable(const ZR_TAny& value);

}  // namespace configdb
