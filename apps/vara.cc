// vara: the daemon program.
//   vara --SERVICE-- [NAME]   runs the service NAME (default "VARA") in the foreground, as
//                             a service manager starts it: SIGTERM or SIGINT stops it,
//                             SIGPWR shuts it down, SIGUSR1 asks for its status;
//   vara --ACCOUNTS-- NAME    serves one request of service NAME's account helper, started
//                             as root by systemd for a connection to its socket;
//   vara install ...          installs it as a service (see service/installer.h);
//   vara remove NAME          removes that service.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "errors/zrm_errors.h"
#include "lifecycle/service_run.h"
#include "log/crash_report.h"
#include "platform/service_control.h"
#include "service/account_helper.h"
#include "service/installer.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  platform::BlockControlSignals();
  logging::InstallCrashReport();  // before any thread: its handler's stack is this thread's
  if (!ZRM_InitializeErrors()) {
    std::fprintf(stderr, "VARA: the error classes could not be registered\n");
    return 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--SERVICE--") == 0 && argc <= 3) {
    return service::RunServiceDispatcher(argc == 3 ? argv[2] : "", lifecycle::ServiceRun);
  }
  if (argc == 3 && std::strcmp(argv[1], "--ACCOUNTS--") == 0) {
    return service::RunAccountHelper(argv[2]);
  }
  std::vector<std::string> args(argv, argv + argc);
  if (argc >= 2 && args[1] == "install") return service::Install(args);
  if (argc >= 2 && args[1] == "remove") return service::Remove(args);
  return service::ShowUsage(argc >= 1 ? args[0] : "vara", 1);
}
