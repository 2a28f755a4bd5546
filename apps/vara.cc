// vara: the daemon program. `vara --SERVICE-- [NAME]` runs the service NAME (default
// "VARA") in the foreground, as a service manager starts it: SIGTERM or SIGINT stops it,
// SIGPWR shuts it down, SIGUSR1 asks for its status.
#include <cstdio>
#include <cstring>

#include "errors/zrm_errors.h"
#include "lifecycle/service_run.h"
#include "log/crash_report.h"
#include "platform/service_control.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  platform::BlockControlSignals();
  if (argc >= 2 && std::strcmp(argv[1], "--SERVICE--") == 0 && argc <= 3) {
    logging::InstallCrashReport();  // before any thread: its handler's stack is this thread's
    if (!ZRM_InitializeErrors()) {
      std::fprintf(stderr, "VARA: the error classes could not be registered\n");
      return 1;
    }
    return service::RunServiceDispatcher(argc == 3 ? argv[2] : "", lifecycle::ServiceRun);
  }
  std::fprintf(stderr, "usage: vara --SERVICE-- [NAME]\n");
  return 2;
}
