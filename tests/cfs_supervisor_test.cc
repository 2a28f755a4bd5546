// The daemon's supervision of its configuration server, end to end: the real `vara`
// starts what its service parameters name (the real `cfs`, a program that never
// registers, or nothing), loads its definitions, restarts it, carries out the host
// changes through the queue, and ends it when it stops. A recording stand-in registered
// as "CFS" shows the exact calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "errors/zrm_errors.h"
#include "tests/support/fake_config_server.h"
#include "tests/support/files.h"
#include "tests/support/server_list.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zr_json.h"
#include "types/zr_socket.h"
#include "types/zrm_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Alive;
using testing_support::Daemon;
using testing_support::Eventually;
using testing_support::FakeConfigServer;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Clock = std::chrono::steady_clock;
using Param = std::array<std::string, 3>;  // name, type, data

// How long the supervision may take to start the configuration server, load its
// definitions or log a step.
constexpr auto kSupervisionTime = 20s;

/// A database with hosts of every kind and one program the servers run.
nlohmann::json Database() {
  return nlohmann::json::parse(R"({"Servers": {"VARA": {
    "Hosts": {
      "alpha": {"ServerConfiguration": "RunAsMaster", "Enabled": true},
      "beta": {"ServerConfiguration": "RunAsSlave", "Enabled": false},
      "gamma": {"ServerConfiguration": "RunAsSlave"},
      "delta": {"Enabled": true},
      "epsilon": "not a host"
    },
    "Programs": {"Echo": {"Executable": ")" +
                               testing_support::BinDir() +
                               R"(/vara-echo", "CommandLine": "$0 --name @QDSRVER@"}},
    "Servers": {"EchoA": {"Configurations": ["RunAsMaster"], "Program": "Echo"},
                "EchoB": {"Configurations": ["RunAsMaster"], "Program": "Echo"}}
  }}})");
}

ZR_TTree Tree(const nlohmann::json& json) { return zr_json::FromJson(json).As<ZR_TTree>(); }

/// A daemon started with the given service parameters, and its client's view of it.
class Supervised {
 public:
  /// `awaitReady` false: returns once the daemon listens, while its start-up still waits
  /// for a configuration server.
  explicit Supervised(const std::vector<Param>& params, std::map<std::string, std::string> env = {},
                      bool awaitReady = true)
      : root_(dir_.Path() + "/root") {
    for (const auto& [name, type, data] : params) {
      testing_support::SetServiceParameter(root_, name, type, data);
    }
    env["VARA_ROOT"] = root_;
    env.emplace("PATH", "/usr/bin:/bin");
    daemon_ = std::make_unique<Daemon>(
        env, "", testing_support::DaemonStart{.defaultConfigServer = false, .awaitReady = awaitReady});
  }

  Daemon& daemon() { return *daemon_; }
  const std::string& dir() const { return dir_.Path(); }

  template <class... Args>
  ZR_TAny Call(const char* method, const Args&... args) {
    ZRM_TClient client(ZR_TString("127.0.0.1"), daemon_->Port());
    client.SetTimeOut(60);
    return client.RPC(method, args...);
  }
  /// "Name Configuration Enabled" for each host "GetHosts" lists.
  std::vector<std::string> Hosts(const char* filter = nullptr) {
    ZR_TAny reply = filter ? Call("GetHosts", filter) : Call("GetHosts");
    std::vector<std::string> hosts;
    for (const ZR_TAny& item : reply.As<ZR_TList>()) {
      const ZR_TDict& host = item.As<ZR_TDict>();
      hosts.push_back(host.Get("Name").PrintString().str() + " " +
                      host.Get("ServerConfiguration").PrintString().str() + " " +
                      host.Get("Enabled").PrintString().str());
    }
    return hosts;
  }
  std::vector<std::string> HostNames() {
    std::vector<std::string> names;
    for (const std::string& host : Hosts()) names.push_back(host.substr(0, host.find(' ')));
    return names;
  }
  /// The registered configuration server's "Port" and "PID"; 0 when none is registered.
  std::pair<uint16_t, int> Cfs() {
    ZR_TList list = testing_support::Servers(*daemon_, "CFS");
    if (list.IsEmpty()) return {0, 0};
    const ZR_TDict& entry = list.Head().As<ZR_TDict>();
    return {entry.Get("Port").As<uint16_t>(), static_cast<int>(entry.Get("PID").As<uint32_t>())};
  }
  size_t LogCount(const std::string& text) {
    return testing_support::Occurrences(daemon_->Log(), text);
  }
  bool Logged(const std::string& text, std::chrono::milliseconds limit = kSupervisionTime) {
    return Eventually([&] { return LogCount(text) > 0; }, limit);
  }

 private:
  TempDir dir_;
  std::string root_;
  std::unique_ptr<Daemon> daemon_;
};

/// The daemon with the real `cfs` on a database file of its own.
class WithCfs : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(db_, Database().dump(2));
    s_ = std::make_unique<Supervised>(std::vector<Param>{{"CFSDatabase", "REG_SZ", db_}});
    ASSERT_TRUE(Eventually([&] { return s_->Hosts().size() == 3; }, kSupervisionTime))
        << "the definitions were not loaded\n"
        << s_->daemon().Log();
  }
  void TearDown() override {
    for (const char* name : {"EchoA", "EchoB"}) s_->Call("Kill", name, uint16_t{0});
    int cfs = s_->Cfs().second;
    s_->daemon().Stop();
    EXPECT_TRUE(cfs == 0 || Eventually([&] { return !Alive(cfs); }, 5s))
        << "the configuration server outlived the daemon";
  }
  nlohmann::json Hosts() {
    return nlohmann::json::parse(ReadFile(db_))["Servers"]["VARA"]["Hosts"];
  }

  TempDir files_;
  std::string db_ = files_.Path() + "/db.json";
  std::unique_ptr<Supervised> s_;
};

TEST_F(WithCfs, ALostConfigurationServerIsStartedAndLoadedAgain) {
  EXPECT_NE(s_->Call("Locate", "EchoA", uint16_t{0}, uint8_t{0}).As<uint16_t>(), 0);
  int first = s_->Cfs().second;
  ASSERT_GT(first, 0);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  auto killed = Clock::now();
  EXPECT_TRUE(s_->Logged("Config Server (CFS) process terminated", 2s))
      << "the end of the process was not noticed at once";
  // While no configuration server runs, another daemon's host reaches the database.
  nlohmann::json db = Database();
  db["Servers"]["VARA"]["Hosts"]["zeta"] = {{"ServerConfiguration", "RunAsIdle"}};
  WriteFile(db_, db.dump(2));

  ASSERT_TRUE(Eventually([&] { return s_->Hosts().size() == 4; }, kSupervisionTime))
      << "the new configuration server was not loaded\n"
      << s_->daemon().Log();
  EXPECT_GE(Clock::now() - killed, 3s) << "started again before the pause";
  EXPECT_EQ(s_->LogCount("Create the Config Server (CFS) process:\"" + testing_support::BinDir() +
                         "/cfs\" --db=\"" + db_ + "\""),
            2u);
  EXPECT_NE(s_->Cfs().second, first);
  EXPECT_NE(s_->Call("Locate", "EchoB", uint16_t{0}, uint8_t{0}).As<uint16_t>(), 0)
      << "a defined server cannot be started after the restart";
}

TEST_F(WithCfs, HostChangesReachTheDatabaseFile) {
  struct Case {
    const char* filter;
    std::vector<std::string> hosts;
  } listings[] = {
      {nullptr, {"alpha RunAsMaster true", "beta RunAsSlave false", "gamma RunAsSlave true"}},
      {"*", {"alpha RunAsMaster true", "beta RunAsSlave false", "gamma RunAsSlave true"}},
      {"RunAsSlave", {"beta RunAsSlave false", "gamma RunAsSlave true"}},
      {"RunAsIdle", {}},
  };
  for (const Case& c : listings)
    EXPECT_EQ(s_->Hosts(c.filter), c.hosts) << (c.filter ? c.filter : "none");
  // A host whose own role is master is the master, whatever the hosts say; another one
  // finds the master among the hosts.
  ASSERT_TRUE(Eventually(
      [&] { return s_->Call("GetServerConfiguration") == ZR_TAny("RunAsMaster"); }));
  EXPECT_EQ(s_->Call("MasterServerName"), ZR_TAny(ZR_TSocket::HostName(false)));
  ASSERT_EQ(s_->Call("SetServerConfiguration", "RunAsSlave"), ZR_TAny(true));
  EXPECT_EQ(s_->Call("MasterServerName"), ZR_TAny("alpha"));

  EXPECT_EQ(s_->Call("AddHost", "h", "RunAsSlave"), ZR_TAny(true));
  EXPECT_EQ(Hosts()["h"],
            nlohmann::json({{"Enabled", true}, {"ServerConfiguration", "RunAsSlave"}}));

  // A host this daemon never loaded, written into the database by another one.
  ZRM_TClient cfs(ZR_TString("127.0.0.1"), s_->Cfs().first);
  ZR_TTree ghost;
  ghost.Add(ZR_TString("ServerConfiguration"), ZR_TAny("RunAsSlave"));
  cfs.RPC("SetAt", "/Servers/VARA/Hosts/ghost/", ghost);
  ASSERT_TRUE(Hosts().contains("ghost"));
  EXPECT_EQ(s_->Call("RemoveHost", "ghost"), ZR_TAny(false));
  EXPECT_FALSE(Hosts().contains("ghost")) << "an unknown host must still be deleted";

  EXPECT_EQ(s_->Call("RemoveHost", "alpha"), ZR_TAny(true));
  EXPECT_FALSE(Hosts().contains("alpha"));
  EXPECT_EQ(s_->Call("MasterServerName"), ZR_TAny("")) << "no master is left";
  EXPECT_EQ(s_->Call("AddHost", "omega", "RunAsMaster", false), ZR_TAny(true));
  EXPECT_EQ(s_->Call("MasterServerName"), ZR_TAny("omega"));
  EXPECT_EQ(Hosts()["omega"],
            nlohmann::json({{"Enabled", false}, {"ServerConfiguration", "RunAsMaster"}}));
}

// Three streams of "AddHost" while the configuration server is killed: each call waits
// until its host is written, by the server started again if need be, and a call that
// fails left nothing in the database.
TEST_F(WithCfs, HostChangesAnsweredTrueAreInTheDatabaseThoughTheServerIsKilled) {
  struct Call {
    std::string host;
    bool written = false;
    std::string failure;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::atomic<bool> stop{false};
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  };
  // The hosts list takes 1,000 hosts; a fast machine would fill it before the 8 s end.
  const size_t kMostCalls = 600;
  auto stream = [&](int n) {
    for (int i = 0; !stop && count() < kMostCalls; ++i) {
      Call call;
      call.host = "s" + std::to_string(n) + "-" + std::to_string(i);
      try {
        call.written = s_->Call("AddHost", call.host.c_str(), "RunAsSlave") == ZR_TAny(true);
      } catch (const ZR_EException& e) {
        call.failure = std::string(e.ClassName()) + ": " + e.ZR_Message().str();
      }
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(call);
    }
  };
  std::vector<std::thread> streams;
  for (int n = 0; n < 3; ++n) streams.emplace_back(stream, n);
  ASSERT_TRUE(Eventually([&] { return count() >= 6; }));
  ASSERT_EQ(kill(s_->Cfs().second, SIGKILL), 0);
  size_t beforeTheKill = count();
  // The pause before the new server, its start and load, and calls after that.
  std::this_thread::sleep_for(8s);
  stop = true;
  for (auto& t : streams) t.join();
  ASSERT_GT(count(), beforeTheKill + 3) << "the calls stopped";

  nlohmann::json hosts = Hosts();
  std::vector<std::string> names = s_->HostNames();
  std::set<std::string> listed(names.begin(), names.end());
  for (const Call& call : calls) {
    bool stored = hosts.contains(call.host) && hosts[call.host].contains("ServerConfiguration");
    if (call.written) {
      EXPECT_TRUE(stored) << call.host << " answered true but is not in the database";
      EXPECT_EQ(listed.count(call.host), 1u) << call.host << " answered true but is not listed";
    } else {
      EXPECT_FALSE(stored) << call.host << " failed (" << call.failure << ") but was written";
      EXPECT_EQ(listed.count(call.host), 0u) << call.host << " failed but is listed";
    }
    // The server is back well within the 20 s each call waits.
    EXPECT_TRUE(call.written) << call.host << ": " << call.failure;
  }
}

/// A program that the daemon starts as its configuration server but that never
/// registers; it writes its process id first.
std::string SilentProgram(const std::string& dir) {
  std::string path = dir + "/silent-cfs";
  WriteFile(path, "#!/bin/sh\necho $$ > " + dir + "/silent.pid\nexec sleep 600\n");
  chmod(path.c_str(), 0755);
  return path;
}

/// The daemon with a configuration server that never registers, so that the test's
/// recording stand-in can register as "CFS" in its place. Its start-up waits for that.
class WithStandIn : public ::testing::Test {
 protected:
  void Start(std::vector<Param> params = {}, std::map<std::string, std::string> env = {}) {
    params.push_back({"CFSExecutable", "REG_SZ", SilentProgram(files_.Path())});
    params.push_back({"CFSDatabase", "REG_SZ", "unused"});
    s_ = std::make_unique<Supervised>(params, env, false);
    ASSERT_TRUE(s_->Logged("Config Server (CFS) process is running"));
  }
  /// Registers the stand-in and waits until its hosts are loaded and the daemon is ready.
  void RegisterAndAwaitLoad() {
    fake_.Register(s_->daemon().Port());
    ASSERT_TRUE(Eventually([&] { return s_->HostNames() == std::vector<std::string>{"x"}; },
                           kSupervisionTime))
        << s_->daemon().Log();
    AwaitReady();
  }
  /// The start-up is over: its calls (the server launcher's definition) are made.
  void AwaitReady() {
    ASSERT_TRUE(s_->daemon().Notifications().AwaitLine("READY=1", kSupervisionTime))
        << s_->daemon().Log();
  }
  static nlohmann::json StandInDatabase() {
    return nlohmann::json::parse(R"({"Servers": {"VARA": {
      "Hosts": {"x": {"ServerConfiguration": "RunAsMaster"}},
      "Programs": {"P": {"Executable": "/bin/true"}},
      "Servers": {"S": {"Configurations": ["RunAsMaster"], "Program": "P"}}
    }}})");
  }

  TempDir files_;
  FakeConfigServer fake_{Tree(StandInDatabase())};
  std::unique_ptr<Supervised> s_;
};

/// The calls that write host `name` with `configuration` and `enabled`.
std::vector<std::string> AddHostCalls(const char* name, const char* configuration, bool enabled) {
  ZR_TTree entry;
  entry.Add(ZR_TString("ServerConfiguration"), ZR_TAny(configuration));
  entry.Add(ZR_TString("Enabled"), ZR_TAny(enabled));
  const std::string path = std::string("/Servers/VARA/Hosts/") + name;
  return {"BranchAt \"\"",
          "BranchAt \"/Servers\"",
          "BranchAt \"/Servers/VARA\"",
          "BranchAt \"/Servers/VARA/Hosts\"",
          "BranchAt \"" + path + "\"",
          "SetAt \"" + path + "/\" " + ZR_TAny(entry).ReadableString().str()};
}

TEST_F(WithStandIn, HostCommandsMakeTheirCallsAndWaitWhileNoServerIsKnown) {
  Start();
  auto early =
      std::async(std::launch::async, [&] { return s_->Call("AddHost", "early", "RunAsSlave"); });
  EXPECT_TRUE(Eventually([&] { return s_->HostNames() == std::vector<std::string>{"early"}; }))
      << "the local copy changes at once";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(early.wait_for(0s) == std::future_status::timeout)
      << "answered before it was written";
  fake_.Register(s_->daemon().Port());
  EXPECT_EQ(early.get(), ZR_TAny(true));
  // Written before the definitions are loaded, so that the loaded hosts hold it.
  std::vector<std::string> calls = fake_.CallLines();
  std::vector<std::string> written = AddHostCalls("early", "RunAsSlave", true);
  ASSERT_GE(calls.size(), written.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + written.size()), written);
  const std::vector<std::string> both{"early", "x"};
  EXPECT_TRUE(Eventually([&] { return s_->HostNames() == both; }, kSupervisionTime))
      << s_->daemon().Log();
  AwaitReady();

  fake_.ClearCalls();
  EXPECT_EQ(s_->Call("AddHost", "h", "RunAsSlave", false), ZR_TAny(true));
  EXPECT_EQ(fake_.CallLines(), AddHostCalls("h", "RunAsSlave", false));
  fake_.ClearCalls();
  EXPECT_EQ(s_->Call("RemoveHost", "unknown"), ZR_TAny(false));
  EXPECT_EQ(fake_.CallLines(), std::vector<std::string>{"Delete \"Servers/VARA/Hosts/unknown\""});

  // Host names that would name another place of the database change nothing.
  fake_.ClearCalls();
  struct Refused {
    const char* host;
    const char* message;
  } refused[] = {{"", "Host cannot be empty"},
                 {"/", "Host cannot contain '/'"},
                 {"a/b", "Host cannot contain '/'"}};
  for (const Refused& r : refused) {
    try {
      s_->Call("AddHost", r.host, "RunAsSlave");
      ADD_FAILURE() << "AddHost \"" << r.host << "\" answered";
    } catch (const ZRM_EIllegalArgument& e) {
      EXPECT_EQ(e.ZR_Message(), ZR_TString(r.message));
    }
    EXPECT_EQ(s_->Call("RemoveHost", r.host), ZR_TAny(false)) << r.host;
  }
  EXPECT_EQ(fake_.CallLines(), std::vector<std::string>{}) << "a refused host reached the database";
}

TEST_F(WithStandIn, ReloadAnswersBeforeTheDefinitionsAreLoadedAgain) {
  Start();
  RegisterAndAwaitLoad();
  nlohmann::json db = StandInDatabase();
  db["Servers"]["VARA"]["Hosts"] = {{"y", {{"ServerConfiguration", "RunAsSlave"}}}};
  fake_.SetDatabase(Tree(db));
  fake_.Delay("Expand", 3s);

  auto begin = Clock::now();
  EXPECT_EQ(s_->Call("ReloadCFS"), ZR_TAny(true));
  EXPECT_LT(Clock::now() - begin, 2500ms) << "the reply waited for the load";
  EXPECT_TRUE(Eventually([&] { return s_->HostNames() == std::vector<std::string>{"y"}; },
                         kSupervisionTime))
      << "the definitions were not loaded again";
}

// A host added while the definitions are read: the hosts loaded lack it, the daemon keeps it.
TEST_F(WithStandIn, AHostAddedDuringALoadIsKept) {
  Start();
  RegisterAndAwaitLoad();
  fake_.ClearCalls();
  fake_.Delay("Expand", 2s);
  EXPECT_EQ(s_->Call("ReloadCFS"), ZR_TAny(true));
  ASSERT_TRUE(fake_.AwaitCall("Expand"));
  EXPECT_EQ(s_->Call("AddHost", "during", "RunAsSlave"), ZR_TAny(true));
  EXPECT_EQ(s_->HostNames(), (std::vector<std::string>{"during", "x"}));
}

TEST_F(WithStandIn, WaitingForTheQueueHoldsUpNoOtherRequest) {
  Start();
  RegisterAndAwaitLoad();
  fake_.Delay("BranchAt", 4s);
  auto begin = Clock::now();
  auto add =
      std::async(std::launch::async, [&] { return s_->Call("AddHost", "slow", "RunAsSlave"); });
  ASSERT_TRUE(fake_.AwaitCall("BranchAt"));

  ZRM_TServer other(0, true);
  auto quick = [](auto request) {
    auto start = Clock::now();
    request();
    return Clock::now() - start;
  };
  EXPECT_LT(quick([&] { other.RegisterWithDaemon(ZR_TString("Other"), 0, s_->daemon().Port()); }),
            1s);
  EXPECT_LT(quick([&] {
              EXPECT_EQ(s_->Call("Locate", "Other", uint16_t{0}, uint8_t{2}),
                        ZR_TAny(other.Port()));
            }),
            1s);
  EXPECT_LT(quick([&] { s_->Hosts(); }), 1s) << "the supervisor holds the definitions' lock";
  EXPECT_EQ(add.get(), ZR_TAny(true));
  EXPECT_GE(Clock::now() - begin, 4s) << "AddHost did not wait for its command";
  other.Shutdown();
}

TEST_F(WithStandIn, InTheConfiguringPhaseNothingIsLoaded) {
  Start({{"ConfigurePhase", "REG_SZ", "true"}});
  fake_.Register(s_->daemon().Port());
  ASSERT_TRUE(fake_.AwaitCall("SetSkipNotifyState", ZR_TAny(true)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_.CallLines(), std::vector<std::string>{"SetSkipNotifyState true"});
  EXPECT_TRUE(s_->Hosts().empty());
}

// Supervision that ends while the daemon serves (a reload finds no definitions) leaves a
// daemon whose host changes nothing would write: they fail at once and are taken back.
TEST_F(WithStandIn, AHostChangeAfterTheSupervisionEndedFailsAtOnce) {
  Start();
  RegisterAndAwaitLoad();
  nlohmann::json db = StandInDatabase();
  db["Servers"]["VARA"].erase("Servers");
  fake_.SetDatabase(Tree(db));
  EXPECT_EQ(s_->Call("ReloadCFS"), ZR_TAny(true));
  ASSERT_TRUE(s_->Logged("Config Server (CFS) supervision ended")) << s_->daemon().Log();
  auto begin = Clock::now();
  EXPECT_THROW(s_->Call("AddHost", "h", "RunAsSlave"), ZRM_ECFSIsNotRunning)
      << "a change that nothing writes was answered as done";
  EXPECT_LT(Clock::now() - begin, 2s) << "waited for a queue that nobody empties";
  EXPECT_EQ(s_->HostNames(), std::vector<std::string>{"x"}) << "the change was not taken back";
}

TEST_F(WithStandIn, AFailedReadIsTriedAgainWhileEmptyDefinitionsEndTheSupervision) {
  struct Case {
    const char* what;
    const char* emptied;  // a list the stand-in lacks, or null
    int failedReads;      // "Expand" calls that fail first
    const char* logged;   // a line the daemon logs
    bool loaded;
  } cases[] = {
      {"a read that fails is tried again", nullptr, 2,
       "Failed to read Servers/VARA/Servers/ from CFS", true},
      {"no server definitions", "Servers", 0, "FATAL: NO SERVER INFO", false},
      {"no program definitions", "Programs", 0, "FATAL: NO PROGRAM INFO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json db = StandInDatabase();
    if (c.emptied) db["Servers"]["VARA"].erase(c.emptied);
    FakeConfigServer fake(Tree(db));
    fake.Fail("Expand", c.failedReads);
    Start();
    fake.Register(s_->daemon().Port());
    EXPECT_TRUE(s_->Logged(c.logged));
    if (c.loaded) {
      EXPECT_TRUE(Eventually([&] { return s_->HostNames() == std::vector<std::string>{"x"}; },
                             kSupervisionTime));
      EXPECT_EQ(s_->LogCount("Config Server (CFS) supervision ended"), 0u);
    } else {
      // Without definitions the daemon cannot serve: its start-up ends the run.
      EXPECT_TRUE(s_->Logged("Config Server (CFS) supervision ended"));
      EXPECT_TRUE(s_->Logged("There is no Config Server configured"));
      EXPECT_TRUE(s_->Logged("VARA cannot run without a CFS and config database"));
      int status = s_->daemon().Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    }
    s_.reset();
  }
}

TEST(Supervision, AnEmptyExecutableEndsTheSupervisionAndTheRun) {
  Supervised s({{"CFSExecutable", "REG_SZ", ""}, {"CFSDatabase", "REG_SZ", "/nowhere/db.json"}},
               {}, false);
  ASSERT_TRUE(s.Logged("Config Server (CFS) supervision ended"));
  EXPECT_TRUE(s.Logged("VARA cannot run without a CFS and config database"));
  int status = s.daemon().Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(s.LogCount("Error (Linux error 2) occured when starting Config Server (CFS) process\n"),
            1u);
  std::string host = ZR_TSocket::HostName(false).str();
  EXPECT_EQ(s.LogCount("CFS command line: \"\" --db=\"/nowhere/db.json\", CFS host: " + host + "\n"),
            1u);
  EXPECT_EQ(s.LogCount("There is no Config Server configured"), 1u);
}

TEST(Supervision, AServerThatNeverRegistersIsGivenThirtyOneTriesThenLeftAlone) {
  TempDir files;
  auto begin = Clock::now();
  Supervised s({{"CFSExecutable", "REG_SZ", SilentProgram(files.Path())},
                {"CFSDatabase", "REG_SZ", "unused"}},
               {{"VARA_TEST_CFS_POLL_MS", "100"}}, false);
  ASSERT_TRUE(s.Logged("Config Server (CFS) supervision ended"));
  EXPECT_GE(Clock::now() - begin, 3100ms) << "fewer than 31 tries of 100 ms";
  int pid = std::stoi(ReadFile(files.Path() + "/silent.pid"));
  EXPECT_EQ(s.LogCount("Create the Config Server (CFS) process:"), 1u);
  EXPECT_TRUE(s.Logged("VARA cannot run without a CFS and config database"));
  s.daemon().Stop();
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, 5s)) << "it outlived the daemon";
}

}  // namespace
