// Moving a configuration database between its two forms: `cfs --import` puts a database
// file into etcd, `cfs --export` prints any database in the file's form.
#pragma once

#include <string>

namespace configdb {

/// Prints the database at `location` (see OpenDatabase) to standard output in the file's
/// form. Returns the exit code: 0, or 1 with a message on standard error.
int ExportDatabase(const std::string& location);

/// Loads the database file `file` into the etcd `location`, which must hold no key unless
/// `replace`. Returns the exit code: 0, or 1 with a message on standard error.
int ImportDatabase(const std::string& location, const std::string& file, bool replace);

}  // namespace configdb
