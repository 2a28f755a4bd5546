#include "types/zrm_daemon_registration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "types/zrm_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kServerPort = 4321;

/// One "Register" a daemon stand-in received.
struct Registration {
  ZR_TString name;
  uint16_t port = 0;
  uint16_t instance = 0;
  uint32_t pid = 0;
};

// A daemon stand-in on a port (0: a free one) that takes registrations: it gives the
// instance asked for, or 7 for 0, and refuses `taken` as the name service does.
class FakeDaemon : public ZRM_TServer {
 public:
  explicit FakeDaemon(unsigned short port = 0, uint16_t taken = 0)
      : ZRM_TServer(port, true), taken_(taken) {
    loop_ = std::thread([this] { EventLoop(); });
  }
  ~FakeDaemon() override {
    Shutdown();
    loop_.join();
  }

  void Process(const ZR_TDict& request, ZR_TAny& reply) override {
    if (!(request.Get("M").As<ZR_TString>() == ZR_TString("Register"))) {
      ZRM_TServer::Process(request, reply);
      return;
    }
    Registration r{request.Get("P1").As<ZR_TString>(), request.Get("P2").As<uint16_t>(),
                   request.Get("P3").As<uint16_t>(), request.Get("P4").As<uint32_t>()};
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back(r);
    changed_.notify_all();
    if (r.instance != 0 && r.instance == taken_) {
      ZR_EException duplicate{ZR_TString("instance taken")};
      duplicate.SetForeignClassName("ZRM_EDuplicateInstance");
      ZR_THROW(duplicate);
    }
    registered_ = SocketOf(request);
    reply = ZR_TAny(uint16_t(r.instance != 0 ? r.instance : 7));
  }
  void ConnectionRemoved(const ZR_TSocket& socket) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (&socket == registered_) registered_ = nullptr;
  }

  /// Waits up to `limit` for `n` registrations and returns those received.
  std::vector<Registration> Await(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return registrations_.size() >= n; });
    return registrations_;
  }
  bool WriteToRegistered(const ZR_TList& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (registered_ == nullptr) return false;
    WriteCommand(*registered_, command);
    return true;
  }

 private:
  const uint16_t taken_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Registration> registrations_;
  const ZR_TSocket* registered_ = nullptr;
};

// What a registration reported to its server.
class Reports {
 public:
  zrm::DaemonRegistration::Handlers Handlers(bool stopWithDaemon = false) {
    zrm::DaemonRegistration::Handlers h;
    h.command = [this](const ZR_TList& command) { Add(commands_, command.Head().PrintString()); };
    h.log = [this](int level, const ZR_TString& line) {
      if (level == 0) Add(lines_, line);
    };
    h.stopping = [] { return false; };
    if (stopWithDaemon) h.daemonGone = [this] { Add(lines_, ZR_TString("gone")); };
    return h;
  }
  /// Waits up to 5 s until `text` was reported as a command or a log line.
  bool Await(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return Has(text); });
  }
  bool Seen(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Has(text);
  }

 private:
  void Add(std::vector<std::string>& to, const ZR_TString& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    to.push_back(text.str());
    changed_.notify_all();
  }
  bool Has(const std::string& text) const {
    for (const auto* list : {&commands_, &lines_}) {
      for (const auto& item : *list) {
        if (item.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> commands_;
  std::vector<std::string> lines_;
};

// A registration of "Srv" whose daemon has gone, and the port the next daemon takes.
class DaemonGone : public ::testing::Test {
 protected:
  /// Registers asking for `instance`; the daemon goes before this returns.
  std::unique_ptr<zrm::DaemonRegistration> Register(uint16_t instance, bool stopWithDaemon = false) {
    FakeDaemon first;
    port_ = first.Port();
    return std::make_unique<zrm::DaemonRegistration>(ZR_TString("Srv"), instance, kServerPort,
                                                     port_, reports_.Handlers(stopWithDaemon));
  }

  Reports reports_;
  unsigned short port_ = 0;
};

TEST_F(DaemonGone, RegistersAgainWithTheNextDaemonKeepingItsInstance) {
  auto registration = Register(3);
  ASSERT_TRUE(reports_.Await("registering again once a daemon answers"));
  // Long enough for the wait between attempts to have grown to its limit.
  std::this_thread::sleep_for(3s);

  FakeDaemon next(port_);
  auto start = Clock::now();
  std::vector<Registration> seen = next.Await(1, 5s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_LT(Clock::now() - start, 2500ms) << "attempts are at most 2 s apart";
  EXPECT_EQ(seen[0].name, ZR_TString("Srv"));
  EXPECT_EQ(seen[0].port, kServerPort);
  EXPECT_EQ(seen[0].instance, 3);
  EXPECT_EQ(seen[0].pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(reports_.Await("Registered again as Srv:3"));
  EXPECT_EQ(registration->Instance(), 3);
  // The commands of the new daemon arrive.
  ASSERT_TRUE(next.WriteToRegistered(ZR_TList{ZR_TAny("hello")}));
  EXPECT_TRUE(reports_.Await("hello"));
}

TEST_F(DaemonGone, TakesAnyFreeInstanceWhenItsOwnIsTaken) {
  auto registration = Register(3);
  FakeDaemon next(port_, 3);
  std::vector<Registration> seen = next.Await(2, 10s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].instance, 3);
  EXPECT_EQ(seen[1].instance, 0);
  EXPECT_TRUE(reports_.Await("Registered again as Srv:7"));
  EXPECT_EQ(registration->Instance(), 7);
}

TEST_F(DaemonGone, AServerThatGoesWithItsDaemonIsNotRegisteredAgain) {
  auto registration = Register(0, true);
  EXPECT_EQ(registration->Instance(), 7);
  ASSERT_TRUE(reports_.Await("gone"));
  FakeDaemon next(port_);
  EXPECT_TRUE(next.Await(1, 1s).empty());
  EXPECT_FALSE(reports_.Seen("registering again"));
}

TEST_F(DaemonGone, StopEndsTheWaitForADaemonAtOnce) {
  auto registration = Register(0);
  ASSERT_TRUE(reports_.Await("registering again"));
  std::this_thread::sleep_for(1s);  // into a wait of 800 ms or more
  auto start = Clock::now();
  registration->Stop();
  EXPECT_LT(Clock::now() - start, 500ms) << "Stop() waited out the pause";
  FakeDaemon next(port_);
  EXPECT_TRUE(next.Await(1, 2500ms).empty()) << "registered after Stop()";
}

}  // namespace
