// cfs: the configuration server. Serves the configuration database, a JSON file or a
// prefix of etcd shared by several hosts, to the daemon of this host and registers with
// it as "CFS".
//
//   cfs --db=PATH | --db=etcd://HOST:PORT[,HOST:PORT...]/PREFIX
//   cfs --db=etcd://... --import=FILE [--force]
//   cfs --db=... --export
//
// Exit codes: 0 after a stop (the daemon's SHUTDOWN or its end, SIGTERM or SIGINT) or a
// finished import or export, 1 when the database cannot be loaded, imported or exported
// or the daemon refuses the registration, 2 for a usage error.
#include <cstdio>
#include <string>

#include "configdb/run_server.h"
#include "configdb/transfer.h"
#include "platform/service_control.h"

namespace {

int Usage() {
  std::fputs(
      "usage: cfs --db=PATH | --db=etcd://HOST:PORT[,HOST:PORT...]/PREFIX\n"
      "       cfs --db=etcd://... --import=FILE [--force]\n"
      "       cfs --db=... --export\n"
      "  Serves the configuration database in the JSON file PATH, or under PREFIX in etcd,\n"
      "  and registers with the daemon of this host (port $VARA_PORT, else 8088) as \"CFS\".\n"
      "  --import loads the database file FILE into an empty etcd prefix (--force: replaces\n"
      "  what the prefix holds); --export prints the database as a database file.\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::BlockControlSignals();
  std::string db, import;
  bool force = false, exportIt = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--db=") && db.empty()) {
      db = arg.substr(5);
    } else if (arg.starts_with("--import=") && import.empty()) {
      import = arg.substr(9);
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--export") {
      exportIt = true;
    } else {
      return Usage();
    }
  }
  if (db.empty() || (exportIt && (!import.empty() || force)) || (force && import.empty())) {
    return Usage();
  }
  if (!import.empty()) return configdb::ImportDatabase(db, import, force);
  if (exportIt) return configdb::ExportDatabase(db);
  return configdb::RunConfigServer(db);
}
