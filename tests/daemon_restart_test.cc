// A daemon killed (as a crash ends it) and started again on its port and state root:
// the servers the first one started register again with the second one, which then
// starts no second instance of them; the second one takes over what the first started,
// ends what did not register in time and leaves alone what it cannot identify.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "tests/support/background_program.h"
#include "tests/support/files.h"
#include "tests/support/server_list.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zrm_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Alive;
using testing_support::Daemon;
using testing_support::Eventually;

/// How long a restarted daemon may take to find the servers that outlived the first.
constexpr auto kFoundAgainTime = 5s;
/// How long a restarted daemon may take to end a server of the first that does not
/// register: its grace period of 10 s, and a margin.
constexpr auto kGraceTime = 15s;

/// A registered entry as "Servers" lists it.
struct Entry {
  uint16_t instance = 0;
  uint16_t port = 0;
  int pid = 0;
  bool operator==(const Entry&) const = default;
};

/// A state root whose daemon starts the real `cfs` on a database defining `EchoA`, and
/// the daemons a test runs on it one after the other, all on one port.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string db = dir_.Path() + "/db.json";
    testing_support::WriteFile(db, R"({"Servers": {"VARA": {
      "Hosts": {"alpha": {"ServerConfiguration": "RunAsMaster"}},
      "Programs": {"Echo": {"Executable": ")" + testing_support::BinDir() +
                                       R"(/vara-echo", "CommandLine": "$0 --name @QDSRVER@"}},
      "Servers": {"EchoA": {"Configurations": ["RunAsMaster"], "Program": "Echo"},
                  "Never": {"Configurations": ["RunAsMaster"], "CommandLine": "/bin/sleep 600"}}
    }}})");
    testing_support::SetServiceParameter(root_, "CFSDatabase", "REG_SZ", db);
  }
  void TearDown() override {
    daemon_.reset();
    // A process that outlived every daemon (none ended it) is the test's to end.
    for (int pid : servers_) {
      if (Alive(pid)) kill(pid, SIGKILL);
    }
  }

  /// Starts a daemon (the first, or the next after Kill()) and waits until it has
  /// loaded its definitions.
  void StartDaemon() {
    daemon_ = std::make_unique<Daemon>(std::map<std::string, std::string>{
        {"VARA_ROOT", root_},
        {"VARA_PORT", std::to_string(port_)},
        {"PATH", "/usr/bin:/bin"},
        {"ZRM_TSERVER_DEBUG", "1"}});  // the start of every process is logged
    ASSERT_TRUE(Eventually(
        [&] { return Client()->RPC("GetHosts").As<ZR_TList>().Entries() == 1; }, 20s))
        << "the definitions were not loaded\n"
        << daemon_->Log();
  }
  std::unique_ptr<ZRM_TClient> Client() const {
    auto client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), port_);
    client->SetTimeOut(60);
    return client;
  }
  /// The registered entries of `name`.
  std::vector<Entry> Registered(const char* name) const {
    std::vector<Entry> entries;
    for (const auto& item : testing_support::Servers(*daemon_, name)) {
      const ZR_TDict& dict = item.As<ZR_TDict>();
      const uint32_t* pid = dict.Get("PID").DynamicCast<uint32_t>();
      entries.push_back({dict.Get("Instance").As<uint16_t>(), dict.Get("Port").As<uint16_t>(),
                         pid ? static_cast<int>(*pid) : 0});
    }
    return entries;
  }
  /// The processes the daemons' logs (one folder for all) say they started for `name`.
  std::vector<int> Started(const std::string& name) const {
    return testing_support::StartedPids(*daemon_, name);
  }
  bool Logged(const std::string& text) const {
    return daemon_->Log().find(text) != std::string::npos;
  }

  testing_support::TempDir dir_;
  const std::string root_ = dir_.Path() + "/root";
  const unsigned short port_ = testing_support::FreePort();
  std::unique_ptr<Daemon> daemon_;
  std::vector<int> servers_;  ///< processes a daemon started, for the clean-up
};

TEST_F(Restart, StartedServersRegisterAgainWithTheNextDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  uint16_t port = Client()->RPC("Locate", "EchoA", uint16_t{0}, uint8_t{0}).As<uint16_t>();
  std::vector<Entry> before = Registered("EchoA");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0].port, port);
  servers_.push_back(before[0].pid);

  daemon_->Kill();
  ASSERT_TRUE(Alive(before[0].pid)) << "the server did not outlive its daemon";
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_TRUE(Eventually([&] { return Registered("EchoA") == before; }, kFoundAgainTime))
      << "the server did not register again with its instance and process id\n"
      << daemon_->Log();
  // Answered with the server found again: a request that started one would have waited
  // for it and been answered with its port.
  EXPECT_EQ(Client()->RPC("Locate", "EchoA", uint16_t{0}, uint8_t{0}).As<uint16_t>(), port);
  EXPECT_EQ(Registered("EchoA"), before);
}

TEST_F(Restart, TheNextDaemonEndsWhatDidNotRegisterAndLeavesAloneWhatItCannotIdentify) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  Client()->RPC("Locate", "EchoA", uint16_t{0}, uint8_t{0});
  int echo = Registered("EchoA").at(0).pid;
  servers_.push_back(echo);
  // A location request that waits for a server that never registers, until the daemon
  // is killed (or, should the test fail before, a while).
  auto waiting = std::async(std::launch::async, [&] {
    auto client = Client();
    client->SetTimeOut(20);
    try {
      client->RPC("Locate", "Never", uint16_t{0}, uint8_t{0});
    } catch (const ZR_EException&) {
    }
  });
  ASSERT_TRUE(Eventually([&] { return !Started("Never").empty(); }));
  int never = Started("Never")[0];
  servers_.push_back(never);

  daemon_->Kill();
  waiting.get();
  // A process the record names with another start time: its id was given to another
  // process after the one recorded ended.
  testing_support::BackgroundProgram bystander("/bin/sleep", {"600"}, {});
  std::string record = root_ + "/started_processes." + std::to_string(port_);
  testing_support::WriteFile(record, testing_support::ReadFile(record) +
                                         std::to_string(bystander.Pid()) + " 1\n");
  ASSERT_TRUE(Alive(never));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  for (int pid : {echo, never}) {
    EXPECT_TRUE(Logged("Took over process " + std::to_string(pid))) << pid;
  }
  EXPECT_TRUE(Logged("Process " + std::to_string(bystander.Pid()) +
                     " that the previous daemon started has ended; its id now names another "
                     "process, which is left alone"));

  EXPECT_TRUE(Eventually([&] { return !Alive(never); }, kGraceTime))
      << "the server that never registered was not ended";
  EXPECT_TRUE(Logged("Ended process " + std::to_string(never) +
                     " that the previous daemon started: it did not register within 10 seconds"));
  EXPECT_TRUE(Alive(echo)) << "a server that registered again was ended";
  EXPECT_EQ(Registered("EchoA").size(), 1u);
  EXPECT_TRUE(Alive(bystander.Pid()));

  // The second daemon ends what it took over when it stops, as what it started itself.
  daemon_->Stop();
  EXPECT_TRUE(Eventually([&] { return !Alive(echo); })) << "the server outlived the daemon";
}

}  // namespace
