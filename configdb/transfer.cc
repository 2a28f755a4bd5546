/*
 * Converts between the two database forms for the command line. Export opens any location and
 * writes the expanded root as file text to standard output. Import accepts only etcd locations and
 * loads the file before writing it into etcd. Each turns a failure into a message and exit code 1.
 */
#include "configdb/transfer.h"

#include <cstdio>

#include "configdb/database.h"
#include "configdb/database_file.h"
#include "configdb/etcd_storage.h"
#include "errors/zrm_errors.h"

namespace configdb {

int ExportDatabase(const std::string& location) {
  try {
    std::string text = EncodeDatabase(OpenDatabase(location)->Expand("").As<ZR_TTree>());
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A failed flush, such as one to a full or closed output, gives 1 with no message.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const LoadError& e) {
    std::fprintf(stderr, "cfs: cannot load the database: %s\n", e.what());
  } catch (const ZR_EException& e) {
    std::fprintf(stderr, "cfs: cannot read the database: %s\n", e.PrintString().c_str());
  }
  return 1;
}

int ImportDatabase(const std::string& location, const std::string& file, bool replace) {
  try {
    if (!location.starts_with(kEtcdScheme)) {
      throw LoadError("--import loads a database file into etcd; " + location +
                      " is not an etcd location");
    }
    ZR_TTree tree = LoadDatabase(file);
    EtcdStorage(location).Import(tree, replace);
    return 0;
  } catch (const LoadError& e) {
    std::fprintf(stderr, "cfs: cannot import the database: %s\n", e.what());
  }
  return 1;
}

}  // namespace configdb
