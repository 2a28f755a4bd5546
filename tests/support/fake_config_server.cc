/*
 * Implements a configuration server whose event loop runs on a thread started in the constructor,
 * records every call under one mutex and answers from a tree held in memory. Process records the
 * call and wakes AwaitCall waiters, uses up one pending delay or failure for that method, sleeps
 * outside the lock, and then answers; requests the tree cannot answer go to the base server. A
 * daemon's SHUTDOWN is handed to a separate thread, which the destructor joins before it calls
 * Shutdown itself and joins the loop.
 */
#include "tests/support/fake_config_server.h"

#include "errors/zrm_errors.h"
#include "tests/support/tree_database.h"

namespace testing_support {

FakeConfigServer::FakeConfigServer(ZR_TTree database)
    : ZRM_TServer(0, true), database_(std::move(database)) {
  ZRM_InitializeErrors();
  loop_ = std::thread([this] { EventLoop(); });
}

FakeConfigServer::~FakeConfigServer() {
  std::thread stopper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopper_ is read under the lock because OnDaemonCommand may set it from the loop thread, and
    // it is joined only after the lock is released.
    stopper = std::move(stopper_);
  }
  if (stopper.joinable()) stopper.join();
  Shutdown();
  loop_.join();
}

void FakeConfigServer::OnDaemonCommand(const ZR_TList& command) {
  const ZR_TString* verb = command.IsEmpty() ? nullptr : command.Head().DynamicCast<ZR_TString>();
  if (verb == nullptr || !(*verb == ZR_TString("SHUTDOWN"))) {
    ZRM_TServer::OnDaemonCommand(command);
    return;
  }
  // Not on this thread: the shutdown ends the registration that delivers the command.
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated SHUTDOWN finds a joinable stopper and starts no second thread.
  if (!stopper_.joinable()) stopper_ = std::thread([this] { Shutdown(); });
}

void FakeConfigServer::Register(unsigned short daemonPort) {
  RegisterWithDaemon(ZR_TString("CFS"), 0, daemonPort);
}

std::vector<FakeConfigServer::Call> FakeConfigServer::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeConfigServer::CallLines() {
  std::vector<std::string> lines;
  for (const Call& call : Calls()) lines.push_back(CallLine(call.method, call.p1, call.p2));
  return lines;
}

void FakeConfigServer::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

bool FakeConfigServer::AwaitCall(const std::string& method, const ZR_TAny& p1,
                                 std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return called_.wait_for(lock, limit, [&] {
    for (const Call& call : calls_) {
      // An unset (illegal) p1 matches any first parameter. The predicate also sees calls recorded
      // before the wait began, so a call that has already happened returns true at once.
      if (call.method == method && (p1.IsIllegal() || call.p1 == p1)) return true;
    }
    return false;
  });
}

ZR_TTree FakeConfigServer::Database() {
  std::lock_guard<std::mutex> lock(mutex_);
  return database_;
}

void FakeConfigServer::SetDatabase(ZR_TTree database) {
  std::lock_guard<std::mutex> lock(mutex_);
  database_ = std::move(database);
}

void FakeConfigServer::Delay(const std::string& method, std::chrono::milliseconds delay,
                             int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  delays_[method] = {delay, times};
}

void FakeConfigServer::Fail(const std::string& method, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[method] = times;
}

void FakeConfigServer::Process(const ZR_TDict& request, ZR_TAny& reply) {
  const std::string method = request.Get("M").As<ZR_TString>().str();
  std::chrono::milliseconds delay{0};
  bool fail = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({method, request.Get("P1"), request.Get("P2")});
    called_.notify_all();
    // Each call uses up one of the remaining count. After Delay("Expand", 100 ms, 2), the first
    // two Expand calls sleep 100 ms and the third does not; an entry left at zero has no effect
    // until a later Delay replaces it.
    if (auto it = delays_.find(method); it != delays_.end() && it->second.second > 0) {
      delay = it->second.first;
      --it->second.second;
    }
    if (auto it = failures_.find(method); it != failures_.end() && it->second > 0) {
      fail = true;
      --it->second;
    }
  }
  // The sleep happens outside the lock, so other calls, Calls() and AwaitCall are not held up by a
  // delayed method.
  std::this_thread::sleep_for(delay);
  if (fail) ZR_THROW(ZRM_EException(ZR_TString("failing as told"), ZR_TAny(ZR_TString(method))));
  Answer(method, request, reply);
}

void FakeConfigServer::Answer(const std::string& method, const ZR_TDict& request, ZR_TAny& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is held through the whole answer, including the base server's fallback, so
  // SetDatabase cannot swap the tree partway through.
  if (!AnswerFromTree(database_, method, request, reply)) ZRM_TServer::Process(request, reply);
}

}  // namespace testing_support
