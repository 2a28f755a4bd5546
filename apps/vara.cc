// vara: the daemon program. `vara --SERVICE-- [NAME]` runs the service in the foreground.
#include <cstdio>
#include <cstring>

#include "lifecycle/service_run.h"
#include "platform/service_control.h"

int main(int argc, char** argv) {
  platform::BlockControlSignals();
  if (argc >= 2 && std::strcmp(argv[1], "--SERVICE--") == 0 && argc <= 3) {
    return lifecycle::RunDaemon(ZR_TString(argc == 3 ? argv[2] : ""));
  }
  std::fprintf(stderr, "usage: vara --SERVICE-- [NAME]\n");
  return 2;
}
