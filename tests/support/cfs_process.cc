#include "tests/support/cfs_process.h"

#include <stdexcept>

#include "tests/support/server_list.h"
#include "tests/support/waits.h"

namespace testing_support {
namespace {

// The port of the "CFS" entry of process `pid` in the daemon's list; 0 when none (another
// process's entry may be there).
unsigned short RegisteredPort(const Daemon& daemon, pid_t pid) {
  for (const auto& entry : Servers(daemon, "CFS")) {
    const auto& dict = entry.As<ZR_TDict>();
    if (dict.Get("PID") == ZR_TAny(static_cast<uint32_t>(pid))) {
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
        port_ = ended ? 0 : RegisteredPort(daemon, Pid());
        return ended || port_ != 0;
      },
      std::chrono::seconds(10));
  if (ended) throw std::runtime_error("cfs ended at start: " + Output());
  if (port_ == 0) throw std::runtime_error("cfs did not register: " + Output());
}

}  // namespace testing_support
