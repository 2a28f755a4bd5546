#include "lifecycle/service_run.h"

#include <cstdio>
#include <thread>

#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"
#include "platform/service_control.h"
#include "platform/system_info.h"

namespace lifecycle {

int RunDaemon(const ZR_TString& serviceName) {
  if (!ZRM_InitializeErrors()) {
    std::fprintf(stderr, "VARA: the error classes could not be registered\n");
    return 1;
  }
  try {
    ZRM_TDaemon daemon(serviceName);
    daemon.SetProgramDirectory(ZR_TString(platform::ProgramDirectory()));
    std::thread loop([&daemon] { daemon.EventLoop(); });
    daemon.DBG_Type(ZR_TString::Format("Serving on port %u", daemon.Port()));
    while (!platform::IsStopSignal(platform::WaitForControlSignal())) {
    }
    daemon.DBG_Type(ZR_TString("Stopping"));
    daemon.Shutdown();
    loop.join();
    return 0;
  } catch (const ZR_EException& e) {
    std::fprintf(stderr, "VARA: %s\n", e.PrintString().c_str());
    return 1;
  }
}

}  // namespace lifecycle
