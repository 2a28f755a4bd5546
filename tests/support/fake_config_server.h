// FakeConfigServer: an in-process stand-in for `cfs` that records every call it gets and
// answers from a tree of its own, so that a test can see exactly which paths a client
// sent. A method can be made to fail or to take its time. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "types/zrm_server.h"

namespace testing_support {

class FakeConfigServer final : public ZRM_TServer {
 public:
  struct Call {
    std::string method;
    ZR_TAny p1;
    ZR_TAny p2;
  };

  /// Listens on a free port and serves `database` ("Expand", "[]", "BranchAt", "SetAt",
  /// "SetAtNoNotify", "Delete", "SetSkipNotifyState", as `cfs` does).
  explicit FakeConfigServer(ZR_TTree database = ZR_TTree());
  ~FakeConfigServer() override;

  /// Registers with the daemon on `daemonPort` as "CFS". The daemon's "SHUTDOWN" ends the
  /// registration, as the real one's end would.
  void Register(unsigned short daemonPort);

  std::vector<Call> Calls();
  /// The calls as "Method P1" lines, with " P2" when it is set, values in readable form.
  std::vector<std::string> CallLines();
  void ClearCalls();
  /// Waits at most `limit` for a call of `method` (with P1 = `p1` unless that is unset).
  bool AwaitCall(const std::string& method, const ZR_TAny& p1 = ZR_TAny(),
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  ZR_TTree Database();
  void SetDatabase(ZR_TTree database);
  /// The next `times` calls of `method` wait `delay` before they are answered.
  void Delay(const std::string& method, std::chrono::milliseconds delay, int times = 1);
  /// The next `times` calls of `method` fail with ZRM_EException.
  void Fail(const std::string& method, int times = 1);

  void Process(const ZR_TDict& request, ZR_TAny& reply) override;
  void OnDaemonCommand(const ZR_TList& command) override;

 private:
  void Answer(const std::string& method, const ZR_TDict& request, ZR_TAny& reply);

  std::mutex mutex_;
  std::condition_variable called_;
  // State below is protected by mutex_.
  ZR_TTree database_;
  std::vector<Call> calls_;
  std::map<std::string, std::pair<std::chrono::milliseconds, int>> delays_;
  std::map<std::string, int> failures_;

  std::thread loop_;
  std::thread stopper_;  // guarded by mutex_: shuts the server down after a "SHUTDOWN"
};

}  // namespace testing_support
