// "Shutdown" and "FlushServers" against a daemon that supervises the real `cfs` and has
// started real servers (vara-echo plays the server launcher, the load server, the event
// broker and ordinary servers): servers that quit at once are not waited for, a started
// process that never registered is ended with the job, the cluster is alerted, and a flush
// leaves the daemon and its configuration server running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/background_program.h"
#include "tests/support/files.h"
#include "tests/support/server_list.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zr_socket.h"
#include "types/zrm_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Alive;
using testing_support::Daemon;
using testing_support::Eventually;

/// The servers a test starts: ten that quit on "SHUTDOWN" or "Stop".
const char* const kServers[] = {"ServerLauncher", "LoadServer", "EventBroker", "S1", "S2",
                                "S3",             "S4",         "S5",          "S6", "S7"};
/// The shortest wait of a round: a stop of servers that quit at once ends well before.
constexpr auto kRoundWait = 10s;

class StopServers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string servers;
    for (const char* name : kServers) {
      servers += std::string(servers.empty() ? "" : ", ") + "\"" + name +
                 "\": {\"Configurations\": [\"RunAsMaster\"], \"Program\": \"Echo\"}";
    }
    std::string db = dir_.Path() + "/db.json";
    // This host is the master: the shutdown alert goes to its own event broker.
    testing_support::WriteFile(db, R"({"Servers": {"VARA": {
      "Hosts": {")" + ZR_TSocket::HostName(false).str() + R"(": {"ServerConfiguration": "RunAsMaster"}},
      "Programs": {"Echo": {"Executable": ")" + testing_support::BinDir() +
                                       R"(/vara-echo", "CommandLine": "$0 --name @QDSRVER@"}},
      "Servers": {)" + servers + R"(,
                  "Never": {"Configurations": ["RunAsMaster"], "CommandLine": "/bin/sleep 600"}}
    }}})");
    testing_support::SetServiceParameter(root_, "CFSDatabase", "REG_SZ", db);
    daemon_ = std::make_unique<Daemon>(std::map<std::string, std::string>{
        {"VARA_ROOT", root_}, {"PATH", "/usr/bin:/bin"}, {"ZRM_TSERVER_DEBUG", "1"}});
    ASSERT_TRUE(Eventually(
        [&] { return Client()->RPC("GetHosts").As<ZR_TList>().Entries() == 1; }, 20s))
        << "the definitions were not loaded\n"
        << daemon_->Log();
  }
  void TearDown() override {
    daemon_.reset();
    for (int pid : started_) {
      if (Alive(pid)) kill(pid, SIGKILL);  // the test failed; the daemon left it
    }
  }

  std::unique_ptr<ZRM_TClient> Client() const {
    auto client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), daemon_->Port());
    client->SetTimeOut(200);
    return client;
  }
  /// Starts every server of kServers and notes their processes.
  void StartAll() {
    for (const char* name : kServers) {
      Client()->RPC("Locate", name, uint16_t{0}, uint8_t{0});
      int pid = Pid(name);
      ASSERT_NE(pid, 0) << name;
      started_.push_back(pid);
    }
  }
  /// The process of the registered server `name`; 0 when none is registered.
  int Pid(const char* name) const {
    for (const auto& item : testing_support::Servers(*daemon_, name)) {
      const uint32_t* pid = item.As<ZR_TDict>().Get("PID").DynamicCast<uint32_t>();
      if (pid != nullptr) return static_cast<int>(*pid);
    }
    return 0;
  }
  /// The process the log says the daemon started for `name` last; 0 when none.
  int StartedProcess(const std::string& name) const {
    std::vector<int> pids = testing_support::StartedPids(*daemon_, name);
    return pids.empty() ? 0 : pids.back();
  }
  /// Calls `method` and answers how long it took.
  std::chrono::steady_clock::duration Timed(const char* method) {
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(Client()->RPC(method).As<bool>()) << method;
    return std::chrono::steady_clock::now() - begin;
  }
  bool Logged(const std::string& text) const {
    return daemon_->Log().find(text) != std::string::npos;
  }

  testing_support::TempDir dir_;
  const std::string root_ = dir_.Path() + "/root";
  std::unique_ptr<Daemon> daemon_;
  std::vector<int> started_;
};

TEST_F(StopServers, AShutdownOfServersThatQuitAtOnceEndsEveryProcessWithoutWaitingOutARound) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  int cfs = Pid("CFS");
  ASSERT_NE(cfs, 0);
  // A location request that waits for a server that never registers.
  auto waiting = std::async(std::launch::async, [&] {
    try {
      Client()->RPC("Locate", "Never", uint16_t{0}, uint8_t{0});
      return std::string("answered");
    } catch (const ZR_EException& e) {
      return std::string(e.ClassName());
    }
  });
  ASSERT_TRUE(Eventually([&] { return StartedProcess("Never") != 0; }));
  int never = StartedProcess("Never");
  started_.push_back(never);

  EXPECT_LT(Timed("Shutdown"), kRoundWait) << daemon_->Log();
  EXPECT_EQ(waiting.get(), "ZRM_EShutdownInProgress");
  std::string log = daemon_->Log();
  // The master's event broker got the alert before it was told to stop.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("Broadcast VARA .*Operation=.*MasterShutdown.* Server=.*" +
                      ZR_TSocket::HostName(false).str())))
      << log;
  EXPECT_LT(log.find("round #2"), log.find("Shutting down EventBroker")) << log;
  EXPECT_EQ(testing_support::Occurrences(log, "Never could not be reached"), 1u) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("remaining servers will be killed:\n\"Never:")))
      << log;
  EXPECT_TRUE(Logged("Shutdown done.")) << log;
  for (int pid : started_) {
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << "process " << pid << " was left";
  }
  EXPECT_TRUE(Eventually([&] { return !Alive(cfs); })) << "the configuration server was left";
}

TEST_F(StopServers, AFlushKeepsTheDaemonAndItsConfigurationServerAndServersStartAgain) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  int cfs = Pid("CFS");
  ASSERT_NE(cfs, 0);
  EXPECT_LT(Timed("FlushServers"), kRoundWait) << daemon_->Log();
  EXPECT_TRUE(Logged("FlushServer done.")) << daemon_->Log();
  for (int pid : started_) {
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << "process " << pid << " was left";
  }
  EXPECT_EQ(Pid("CFS"), cfs) << "the configuration server was stopped";
  EXPECT_EQ(testing_support::Servers(*daemon_).Entries(), 1u);
  Client()->RPC("Locate", "S1", uint16_t{0}, uint8_t{0});
  int again = Pid("S1");
  EXPECT_NE(again, 0);
  started_.push_back(again);
}

// A server launcher that does not answer "Stop" (this one has no such method) is killed.
TEST_F(StopServers, AServerLauncherThatDoesNotAnswerStopIsKilled) {
  // In place of the one the daemon started when it started.
  EXPECT_TRUE(Client()->RPC("Kill", "ServerLauncher", uint16_t{0}).As<bool>());
  ASSERT_TRUE(Eventually([&] { return Pid("ServerLauncher") == 0; }));
  testing_support::BackgroundProgram launcher(
      testing_support::BinDir() + "/varactl",
      {"--port", std::to_string(daemon_->Port()), "serve", "ServerLauncher"}, {});
  ASSERT_TRUE(Eventually([&] { return Pid("ServerLauncher") == launcher.Pid(); }))
      << launcher.Output();
  EXPECT_LT(Timed("FlushServers"), kRoundWait) << daemon_->Log();
  int status = launcher.WaitForExit(5s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_TRUE(Logged("Failed to stop ServerLauncher")) << daemon_->Log();
  EXPECT_TRUE(Logged("Killed ServerLauncher")) << daemon_->Log();
}

}  // namespace
