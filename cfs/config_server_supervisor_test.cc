// The configuration server's supervisor against a stand-in daemon. The "process" it starts
// is an eventfd that the test signals to end it, and the configuration server a client that
// answers from a tree: no process is started and no port is bound.
#include "cfs/config_server_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "errors/zrm_errors.h"
#include "platform/environment.h"
#include "tests/support/collecting_log.h"
#include "tests/support/synchronized.h"
#include "tests/support/tree_database.h"
#include "tests/support/waits.h"
#include "types/zr_socket.h"

namespace {

using namespace std::chrono_literals;
using cfs::LoadOutcome;
using testing_support::Eventually;

const char kExecutable[] = "/opt/vara/cfs";
const char kDatabase[] = "/var/vara/db.json";
const char kDirectory[] = "/opt/vara";
const std::string kCommandLine = "\"/opt/vara/cfs\" --db=\"/var/vara/db.json\"";

/// The daemon as the supervisor sees it, scripted by the test. Each started "process" is
/// an event: the supervisor waits on a duplicate of it as on a pidfd, and the process ends
/// when the test sets it. Called from the supervisor's thread: the private members are
/// read and written under Locked().
class FakeHost final : public cfs::SupervisorHost, testing_support::Synchronized {
 public:
  /// Far above any process id the system hands out, so that the supervisor's priority
  /// change reaches no real process.
  static constexpr int kFirstPid = 2'000'000'000;

  // ZR_ILog
  using ZR_ILog::Log;
  bool OnDebugLevel(int level) const override { return log.OnDebugLevel(level); }
  void Log(const ZR_TString& line) override { log.Log(line); }

  // cfs::SupervisorHost
  long StartJobProcess(const platform::SpawnRequest& request, int& pid, int* pidfd) override {
    return Locked([&] {
      spawns_.push_back(request);
      pid = kFirstPid + static_cast<int>(spawns_.size());
      if (start_error_ != 0) return start_error_;
      *pidfd = -1;
      if (with_pidfd_) {
        processes_.push_back(std::make_unique<platform::Event>());
        *pidfd = fcntl(processes_.back()->Handle(), F_DUPFD_CLOEXEC, 0);
      }
      return 0L;
    });
  }
  void KillJobProcess(int pid) override {
    Locked([&] { killed_.push_back(pid); });
  }
  uint16_t RegisteredPort() override {
    return Locked([&] {
      ++lookups_;
      return port_;
    });
  }
  void SetConfigServerPort(uint16_t port) override {
    Locked([&] { told_ports_.push_back(port); });
  }
  bool IsConfiguringPhase() override {
    return Locked([&] { return configuring_; });
  }
  std::shared_ptr<ZRM_TClient> Connect(uint16_t) override {
    Locked([&] { ++connects_; });
    return std::make_shared<ScriptedClient>(*this);
  }
  LoadOutcome LoadDefinitions(ZRM_TClient&) override {
    return Locked([&] {
      ++loads_;
      if (outcomes_.empty()) return LoadOutcome::Loaded;
      LoadOutcome next = outcomes_.front();
      outcomes_.pop_front();
      return next;
    });
  }

  // Scripting.
  /// The configuration server has registered on `port` (0: none has).
  void Register(uint16_t port) {
    Locked([&] { port_ = port; });
  }
  void SetConfiguringPhase() {
    Locked([&] { configuring_ = true; });
  }
  /// The next loads come to these outcomes; the ones after them are loaded.
  void ScriptLoads(std::deque<LoadOutcome> outcomes) {
    Locked([&] { outcomes_ = outcomes; });
  }
  void FailStarts(long error) {
    Locked([&] { start_error_ = error; });
  }
  void HandOutNoPidfd() {
    Locked([&] { with_pidfd_ = false; });
  }
  /// The next call of `method` throws what `fail` throws, instead of being answered.
  void FailNextCall(const std::string& method, std::function<void()> fail) {
    Locked([&] { failures_[method] = std::move(fail); });
  }
  /// Ends the process started last.
  void EndProcess() {
    Locked([&] { processes_.back()->Set(); });
  }

  // What the supervisor did.
  std::vector<platform::SpawnRequest> Spawns() {
    return Locked([&] { return spawns_; });
  }
  std::vector<int> Killed() {
    return Locked([&] { return killed_; });
  }
  int Lookups() {
    return Locked([&] { return lookups_; });
  }
  int Loads() {
    return Locked([&] { return loads_; });
  }
  int Connects() {
    return Locked([&] { return connects_; });
  }
  std::vector<uint16_t> ToldPorts() {
    return Locked([&] { return told_ports_; });
  }

  testing_support::CollectingLog log;
  const std::shared_ptr<testing_support::TreeDatabase> tree =
      std::make_shared<testing_support::TreeDatabase>();

 private:
  /// A client of the configuration server: each call is answered from the tree, unless
  /// the test scripted its failure.
  class ScriptedClient final : public ZRM_TClient {
   public:
    explicit ScriptedClient(FakeHost& host) : host_(host) {}
    ZR_TAny Call(const ZR_TDict& request) override {
      std::function<void()> fail = host_.Locked([&] {
        auto scripted = host_.failures_.extract(request.Get("M").As<ZR_TString>().str());
        return scripted ? scripted.mapped() : std::function<void()>();
      });
      if (fail) fail();
      return host_.tree->Answer(request);
    }

   private:
    FakeHost& host_;
  };

  std::map<std::string, std::function<void()>> failures_;
  std::vector<platform::SpawnRequest> spawns_;
  std::vector<std::unique_ptr<platform::Event>> processes_;
  long start_error_ = 0;
  bool with_pidfd_ = true;
  std::vector<int> killed_;
  uint16_t port_ = 0;
  int lookups_ = 0;
  std::vector<uint16_t> told_ports_;
  bool configuring_ = false;
  std::deque<LoadOutcome> outcomes_;
  int loads_ = 0;
  int connects_ = 0;
};

class Supervisor : public ::testing::Test {
 protected:
  // The supervisor reads it when it is made: it looks for the registration every 50 ms,
  // and gives up after 31 looks, 1.5 s.
  static void SetUpTestSuite() { platform::SetEnv("VARA_TEST_CFS_POLL_MS", "50"); }

  static bool Start(cfs::ConfigServerSupervisor& supervisor) {
    return supervisor.Start(kExecutable, kDatabase, kDirectory);
  }
  bool Logged(const std::string& text, std::chrono::milliseconds limit = 5s) {
    return Eventually([&] { return host_.log.Contains(text); }, limit);
  }
  /// Starts the supervision of a configuration server that has registered, and waits
  /// until the definitions are loaded.
  void StartLoaded() {
    host_.Register(4711);
    ASSERT_TRUE(Start(supervisor_));
    ASSERT_TRUE(Eventually([&] { return supervisor_.IsConfigServerRunning(); }))
        << host_.log.Text();
  }

  FakeHost host_;  // outlives the supervisor's thread
  cfs::ConfigServerSupervisor supervisor_{host_};
};

TEST_F(Supervisor, StartsTheProcessAndLoadsOnceThePortIsKnown) {
  host_.ScriptLoads({LoadOutcome::Retry, LoadOutcome::Loaded});
  ASSERT_TRUE(Start(supervisor_));
  ASSERT_TRUE(Eventually([&] { return host_.Lookups() >= 2; }));
  EXPECT_FALSE(supervisor_.IsConfigServerRunning());
  EXPECT_EQ(host_.Loads(), 0) << "loaded before the configuration server registered";

  auto spawns = host_.Spawns();
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0].argv, (std::vector<std::string>{kExecutable, "--db=/var/vara/db.json"}));
  EXPECT_EQ(spawns[0].workingDirectory, kDirectory);
  std::string master = "ZR_SERVER=" + ZR_TSocket::HostName(false).str();
  EXPECT_NE(std::find(spawns[0].environment.begin(), spawns[0].environment.end(), master),
            spawns[0].environment.end());
  EXPECT_TRUE(host_.log.Contains("Create the Config Server (CFS) process:" + kCommandLine));

  host_.Register(4711);
  ASSERT_TRUE(Eventually([&] { return supervisor_.IsConfigServerRunning(); })) << host_.log.Text();
  EXPECT_EQ(host_.Loads(), 2) << "a failed load is tried again";
  EXPECT_TRUE(host_.log.Contains("Problem while reading the config server info"));
  EXPECT_EQ(host_.ToldPorts().back(), 4711);
  EXPECT_EQ(host_.Spawns().size(), 1u);
}

TEST_F(Supervisor, InTheConfiguringPhaseNothingIsLoaded) {
  host_.SetConfiguringPhase();
  StartLoaded();
  EXPECT_EQ(host_.Loads(), 0);
  EXPECT_EQ(host_.tree->CallLines(), std::vector<std::string>{"SetSkipNotifyState true"});
}

TEST_F(Supervisor, AFatalLoadEndsTheSupervisionAndLeavesTheProcess) {
  host_.ScriptLoads({LoadOutcome::Fatal});
  host_.Register(4711);
  ASSERT_TRUE(Start(supervisor_));
  ASSERT_TRUE(Logged("Config Server (CFS) supervision ended"));
  EXPECT_FALSE(supervisor_.IsConfigServerRunning());
  EXPECT_EQ(host_.Loads(), 1);
  EXPECT_TRUE(host_.Killed().empty()) << "the process is the job's to end";
  auto ticket = supervisor_.Queue().AddHost(ZR_TString("h"), ZR_TString("RunAsSlave"), true);
  EXPECT_EQ(supervisor_.Queue().Length(), 0u) << "a command nobody will carry out was queued";
  EXPECT_EQ(supervisor_.Queue().Await(ticket, 0ms), cfs::CommandOutcome::NotRun);
  EXPECT_EQ(supervisor_.StopConfigServerThread(), 0);
}

TEST_F(Supervisor, GivesUpAfter31LooksForTheRegistration) {
  ASSERT_TRUE(Start(supervisor_));
  ASSERT_TRUE(Logged("Config Server (CFS) supervision ended", 20s));
  EXPECT_EQ(host_.Lookups(), 31);
  EXPECT_EQ(host_.Spawns().size(), 1u);
}

TEST(SupervisorStart, AProcessThatCannotBeWatchedEndsTheSupervision) {
  struct Case {
    const char* what;
    long error;  ///< StartJobProcess's result
    bool pidfd;  ///< whether it hands out a pidfd
    std::vector<int> killed;
  } cases[] = {
      {"the process cannot be started", 2, true, {}},
      {"a process whose end cannot be watched is killed", 0, false, {FakeHost::kFirstPid + 1}},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.FailStarts(c.error);
    if (!c.pidfd) host.HandOutNoPidfd();
    cfs::ConfigServerSupervisor supervisor(host);
    ASSERT_TRUE(supervisor.Start(kExecutable, kDatabase, kDirectory)) << c.what;
    ASSERT_TRUE(Eventually([&] { return host.log.Contains("supervision ended"); })) << c.what;
    EXPECT_TRUE(host.log.Contains("occured when starting Config Server (CFS) process")) << c.what;
    EXPECT_TRUE(host.log.Contains("CFS command line: " + kCommandLine)) << c.what;
    EXPECT_EQ(host.Killed(), c.killed) << c.what;
    EXPECT_EQ(host.Lookups(), 0) << c.what;
    EXPECT_EQ(supervisor.StopConfigServerThread(), 0) << c.what;
  }
}

TEST_F(Supervisor, AnEndedProcessIsStartedAgainAfterThePause) {
  StartLoaded();
  auto ended = std::chrono::steady_clock::now();
  host_.EndProcess();
  ASSERT_TRUE(Logged("Config Server (CFS) process terminated", 2s));
  EXPECT_FALSE(supervisor_.IsConfigServerRunning());
  EXPECT_EQ(host_.ToldPorts().back(), 0) << "the ended process's port was kept";

  ASSERT_TRUE(Eventually([&] { return host_.Spawns().size() == 2; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 3s) << "started again before the pause";
  ASSERT_TRUE(Eventually([&] { return supervisor_.IsConfigServerRunning(); }));
  EXPECT_EQ(host_.Loads(), 2);
}

TEST_F(Supervisor, AStopDuringThePauseEndsItAtOnce) {
  StartLoaded();
  host_.EndProcess();
  ASSERT_TRUE(Logged("Waiting 3 seconds before restarting the Config Server (CFS) process"));
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(supervisor_.StopConfigServerThread(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  EXPECT_EQ(host_.Spawns().size(), 1u);
}

TEST_F(Supervisor, QueuedCommandsAreCarriedOutOnTheConfigurationServer) {
  ASSERT_TRUE(Start(supervisor_));
  auto early = supervisor_.Queue().AddHost(ZR_TString("early"), ZR_TString("RunAsSlave"), true);
  ASSERT_TRUE(Eventually([&] { return host_.Lookups() >= 2; }));
  EXPECT_EQ(supervisor_.Queue().Length(), 1u) << "no configuration server known: it waits";
  EXPECT_TRUE(host_.tree->CallLines().empty());

  host_.Register(4711);
  EXPECT_EQ(supervisor_.Queue().Await(early, 5s), cfs::CommandOutcome::Written);
  ASSERT_TRUE(Eventually([&] { return supervisor_.IsConfigServerRunning(); })) << host_.log.Text();
  EXPECT_EQ(host_.Loads(), 1);
  EXPECT_EQ(host_.tree->CallLines().size(), 6u) << "written once, before the load";

  auto h = supervisor_.Queue().AddHost(ZR_TString("h"), ZR_TString("RunAsSlave"), false);
  EXPECT_EQ(supervisor_.Queue().Await(h, 5s), cfs::CommandOutcome::Written);
  EXPECT_EQ(supervisor_.Queue().Length(), 0u);
  auto calls = host_.tree->CallLines();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[6], "BranchAt \"\"");
  EXPECT_EQ(calls[10], "BranchAt \"/Servers/VARA/Hosts/h\"");
  EXPECT_EQ(calls.back().rfind("SetAt \"/Servers/VARA/Hosts/h/\" ", 0), 0u) << calls.back();
  ZR_TTree db = host_.tree->Database();
  const ZR_TAny* role = db.FindPath(ZR_TString("Servers/VARA/Hosts/h/ServerConfiguration"));
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(*role, ZR_TAny("RunAsSlave"));
  EXPECT_EQ(*db.FindPath(ZR_TString("Servers/VARA/Hosts/h/Enabled")), ZR_TAny(false));
  EXPECT_NE(db.FindPath(ZR_TString("Servers/VARA/Hosts/early/ServerConfiguration")), nullptr);
  EXPECT_EQ(host_.Connects(), 1) << "the commands and the load share one connection";
}

// Commands that come faster than the pause between looks for the registration: the look
// and the load still happen on time, and every command is written.
TEST_F(Supervisor, AStreamOfCommandsDoesNotPutOffTheLoad) {
  ASSERT_TRUE(Start(supervisor_));
  std::atomic<bool> stop{false};
  std::vector<cfs::CommandTicket> tickets;
  std::thread stream([&] {
    for (int i = 0; !stop; ++i) {
      tickets.push_back(supervisor_.Queue().AddHost(ZR_TString::Format("h%d", i),
                                                    ZR_TString("RunAsSlave"), true));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  host_.Register(4711);
  bool loaded = Eventually([&] { return supervisor_.IsConfigServerRunning(); }, 2s);
  stop = true;
  stream.join();
  ASSERT_TRUE(loaded) << "the commands kept the supervisor from loading";
  for (const auto& ticket : tickets) {
    EXPECT_EQ(supervisor_.Queue().Await(ticket, 5s), cfs::CommandOutcome::Written);
  }
}

TEST_F(Supervisor, ACommandNotBegunInTimeIsWithdrawn) {
  ASSERT_TRUE(Start(supervisor_));
  auto ticket = supervisor_.Queue().AddHost(ZR_TString("late"), ZR_TString("RunAsSlave"), true);
  EXPECT_EQ(supervisor_.Queue().Await(ticket, 200ms), cfs::CommandOutcome::Withdrawn);
  EXPECT_EQ(supervisor_.Queue().Length(), 0u);
  host_.Register(4711);
  ASSERT_TRUE(Eventually([&] { return supervisor_.IsConfigServerRunning(); }));
  EXPECT_TRUE(host_.tree->CallLines().empty()) << "a withdrawn command was written";
}

// A command whose configuration server fails it is refused; one whose connection is lost
// is carried out again, whole, once a configuration server is loaded again, and a
// producer whose time runs out before that learns that it may be written in part.
TEST_F(Supervisor, AFailedCommandIsRefusedAndALostOneCarriedOutAgainWhole) {
  StartLoaded();
  host_.FailNextCall("SetAt", [] { ZR_THROW(CFS_EIllegalPath(ZR_TString("no"))); });
  auto refused = supervisor_.Queue().AddHost(ZR_TString("r"), ZR_TString("RunAsSlave"), true);
  EXPECT_EQ(supervisor_.Queue().Await(refused, 5s), cfs::CommandOutcome::Refused);
  EXPECT_EQ(host_.tree->CallLines().size(), 5u) << "a refused command was tried again";

  host_.Register(0);  // the registration goes with the connection
  host_.FailNextCall("SetAt", [] { ZR_THROW(ZR_ESocketException(ZR_TString("lost"))); });
  auto lost = supervisor_.Queue().AddHost(ZR_TString("l"), ZR_TString("RunAsSlave"), true);
  EXPECT_EQ(supervisor_.Queue().Await(lost, 500ms), cfs::CommandOutcome::Pending);
  EXPECT_TRUE(Logged("Lost the Config Server (CFS) during a command"));
  EXPECT_FALSE(supervisor_.IsConfigServerRunning());
  EXPECT_EQ(supervisor_.Queue().Length(), 1u) << "the lost command is kept";

  host_.Register(4711);
  ASSERT_TRUE(Eventually([&] { return supervisor_.Queue().Length() == 0; }));
  ASSERT_TRUE(Eventually([&] { return supervisor_.IsConfigServerRunning(); }));
  EXPECT_EQ(host_.Loads(), 2);
  // The failed calls are not answered: five branches for each failed attempt, then all six.
  EXPECT_EQ(host_.tree->CallLines().size(), 5u + 5u + 6u) << "not carried out again whole";
  EXPECT_NE(host_.tree->Database().FindPath(ZR_TString("Servers/VARA/Hosts/l/Enabled")), nullptr);
  EXPECT_EQ(host_.Connects(), 2) << "a refusal keeps the connection, a loss drops it";
}

TEST_F(Supervisor, AReloadLoadsTheDefinitionsAgain) {
  StartLoaded();
  ASSERT_EQ(host_.Loads(), 1);
  EXPECT_EQ(supervisor_.Queue().Await(supervisor_.Queue().ReloadConfigServer(), 5s),
            cfs::CommandOutcome::Written);
  EXPECT_TRUE(Eventually([&] { return host_.Loads() == 2; }));
  EXPECT_TRUE(supervisor_.IsConfigServerRunning());
}

TEST_F(Supervisor, StopEndsTheThreadOnce) {
  EXPECT_EQ(supervisor_.StopConfigServerThread(), 0) << "never started";
  StartLoaded();
  EXPECT_EQ(supervisor_.StopConfigServerThread(), 0);
  EXPECT_FALSE(supervisor_.IsConfigServerRunning());
  EXPECT_TRUE(host_.log.Contains("Config Server (CFS) supervision ended"));
  EXPECT_TRUE(host_.Killed().empty()) << "the process is the job's to end";
  EXPECT_EQ(supervisor_.StopConfigServerThread(), 0);
  EXPECT_FALSE(Start(supervisor_)) << "a supervisor runs once";
  supervisor_.Queue().AddHost(ZR_TString("h"), ZR_TString("RunAsSlave"), true);
  EXPECT_EQ(supervisor_.Queue().Length(), 0u) << "a command nobody will carry out was queued";
}

}  // namespace
