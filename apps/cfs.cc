// cfs: the configuration server. Serves the configuration database, a JSON file, to the
// daemon of this host and registers with it as "CFS".
//
//   cfs --db=PATH
//
// Exit codes: 0 after a stop (the daemon's SHUTDOWN or its end, SIGTERM or SIGINT), 1
// when the database cannot be loaded or the daemon refuses the registration, 2 for a
// usage error.
#include <cstdio>
#include <string>

#include "configdb/run_server.h"
#include "platform/service_control.h"

int main(int argc, char** argv) {
  platform::BlockControlSignals();
  std::string arg = argc == 2 ? argv[1] : "";
  if (!arg.starts_with("--db=") || arg.size() == 5) {
    std::fputs(
        "usage: cfs --db=PATH\n"
        "  Serves the configuration database in the JSON file PATH and registers with the\n"
        "  daemon of this host (port $VARA_PORT, else 8088) as \"CFS\".\n",
        stderr);
    return 2;
  }
  return configdb::RunConfigServer(arg.substr(5));
}
