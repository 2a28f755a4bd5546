#include "tests/support/cfs_process.h"

#include <stdexcept>

#include "tests/support/server_list.h"
#include "tests/support/waits.h"

namespace testing_support {
namespace {

// The port and instance of the "CFS" entry of process `pid` in the daemon's list; port 0
// when there is none (the daemon's own configuration server's entry is there too).
unsigned short RegisteredPort(const Daemon& daemon, pid_t pid, unsigned short& instance) {
  for (const auto& entry : Servers(daemon, "CFS")) {
    const auto& dict = entry.As<ZR_TDict>();
    if (dict.Get("PID") == ZR_TAny(static_cast<uint32_t>(pid))) {
      instance = dict.Get("Instance").As<uint16_t>();
      return dict.Get("Port").As<uint16_t>();
    }
  }
  return 0;
}

}  // namespace

CfsProcess::CfsProcess(const Daemon& daemon, const std::string& db)
    : BackgroundProgram(BinDir() + "/cfs", {"--db=" + db}, daemon.ClientEnv()) {
  bool ended = false;
  Eventually(
      [&] {
        ended = WaitForExit(std::chrono::milliseconds(0)) != -1;
        port_ = ended ? 0 : RegisteredPort(daemon, Pid(), instance_);
        return ended || port_ != 0;
      },
      std::chrono::seconds(10));
  if (ended) throw std::runtime_error("cfs ended at start: " + Output());
  if (port_ == 0) throw std::runtime_error("cfs did not register: " + Output());
}

}  // namespace testing_support
