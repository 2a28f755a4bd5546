// The name service end to end: the real daemon, the configuration server and sample
// servers. Location requests start missing servers, rotate over registered instances,
// fail fast or on time, and leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "errors/zrm_errors.h"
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
using testing_support::BackgroundProgram;
using testing_support::Daemon;
using testing_support::Eventually;

// The database: one program per way a server can behave, and servers that use them.
std::string Database(const std::string& dir) {
  std::string echo = testing_support::BinDir() + "/vara-echo";
  // The Probe program writes its $PATH to this prefix followed by the server's name. The start
  // tests read those files back.
  std::string probe = dir + "/probe";
  // Echo registers under its server name. Sleeper never registers. Exit3 ends with status 3 after
  // 1 s. Slow waits 1 s, then becomes Echo and registers late. Probe records PATH and then exits
  // 3. Missing gives its command line directly instead of a Program.
  return R"({
  "Servers": {"VARA": {
    "Programs": {
      "Echo": {"Executable": ")" + echo + R"(", "CommandLine": "$0 --name @QDSRVER@"},
      "Sleeper": {"Executable": "/bin/sleep", "CommandLine": "$0 600"},
      "Exit3": {"Executable": "/bin/sh", "CommandLine": "$0 -c \"sleep 1; exit 3\""},
      "Slow": {"Executable": "/bin/sh", "CommandLine": "$0 -c \"sleep 1; exec )" + echo + R"( --name @QDSRVER@\""},
      "Probe": {"Executable": "/bin/sh", "CommandLine": "$0 -c \"echo $PATH > )" + probe + R"(.@QDSRVER@; exit 3\""}
    },
    "Servers": {
      "EchoA": {"Configurations": ["RunAsMaster"], "Program": "Echo"},
      "Never": {"Configurations": ["RunAsMaster"], "Program": "Sleeper"},
      "Exits": {"Configurations": ["RunAsMaster"], "Program": "Exit3"},
      "SlowEcho": {"Configurations": ["RunAsMaster"], "Program": "Slow"},
      "Missing": {"Configurations": ["RunAsMaster"], "CommandLine": "/nonexistent/vara-test-program --flag"},
      "PathProbe": {"Configurations": ["RunAsMaster"], "Program": "Probe", "Path": [{"$url": "file:///extra/one"}, {"$url": "file:///extra/two"}]},
      "PlainProbe": {"Configurations": ["RunAsMaster"], "Program": "Probe"}
    }
  }}
})";
}

/// The daemon, ready, with the configuration server it started on the database above.
class NameService {
 public:
  // dir_ is declared before daemon_, so the directory already exists when Env uses its path in
  // this initializer.
  explicit NameService(std::map<std::string, std::string> env = {},
                       const std::string& extraServers = "")
      : daemon_(Env(env, dir_.Path(), extraServers)) {}

  static std::map<std::string, std::string> Env(std::map<std::string, std::string> env,
                                                const std::string& dir,
                                                const std::string& extraServers) {
    // emplace keeps any value the caller passed. The default PATH of /usr/bin:/bin is what the
    // probe test compares against.
    env.emplace("PATH", "/usr/bin:/bin");
    // Without this, StartedPids and the "Started process" checks would have no log lines to read.
    env.emplace("ZRM_TSERVER_DEBUG", "1");  // the start of every process is logged
    return testing_support::WithDatabase(env, dir, DatabaseWith(dir, extraServers));
  }
  const Daemon& daemon() const { return daemon_; }
  const std::string& dir() const { return dir_.Path(); }
  /// Stops the daemon (SIGTERM, SIGKILL after 10 s) and returns its wait status.
  int StopDaemon() { return daemon_.Stop(); }
  std::unique_ptr<ZRM_TClient> Client() const {
    auto c = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), daemon_.Port());
    // A single Locate may wait for a server to start or time out, so the client's time-out is set
    // well above the few seconds these tests expect.
    c->SetTimeOut(120);
    return c;
  }
  ZR_TList Servers(const char* name) const { return testing_support::Servers(daemon_, name); }
  // Going by the tests below: mode 0 starts a stopped server and waits for it; mode 1 waits for a
  // start already under way but starts nothing; mode 2 answers only from servers already
  // registered and never waits.
  uint16_t Locate(const char* name, uint16_t instance = 0, uint8_t mode = 0) const {
    return Client()->RPC("Locate", name, instance, mode).As<uint16_t>();
  }
  /// Process ids of the processes the daemon logged as started for `name`.
  std::vector<int> StartedPids(const std::string& name) const {
    return testing_support::StartedPids(daemon_, name);
  }

 private:
  // The database with `extraServers` among its servers.
  static std::string DatabaseWith(const std::string& dir, const std::string& extraServers) {
    std::string text = Database(dir);
    if (!extraServers.empty()) {
      // Inserts the extra servers, followed by a comma, right before the "EchoA" key, so they join
      // the same Servers object. The quotes in the search keep the Echo program's key from
      // matching.
      text.replace(text.find("\"EchoA\""), 0, extraServers + ",\n      ");
    }
    return text;
  }

  testing_support::TempDir dir_;
  Daemon daemon_;
};

TEST(Location, TwoRequestsForAStoppedServerStartOneProcess) {
  NameService ns;
  // Both requests race on a server that is not running. Both must get one port, and only one
  // process may be logged as started.
  auto first = std::async(std::launch::async, [&] { return ns.Locate("EchoA"); });
  auto second = std::async(std::launch::async, [&] { return ns.Locate("EchoA"); });
  uint16_t port = first.get();
  EXPECT_NE(port, 0);
  EXPECT_EQ(second.get(), port);
  EXPECT_EQ(ns.StartedPids("EchoA").size(), 1u);
  ASSERT_EQ(ns.Servers("EchoA").Entries(), 1u);

  ZR_TString url = ns.Client()->RPC("LocateEx", "EchoA", uint16_t{0}, uint8_t{0}).As<ZR_TString>();
  ZR_TString host = ns.Client()->RPC("ServerName").As<ZR_TString>();
  EXPECT_EQ(url, ZR_TString::Format("tcp://%s:%u/EchoA", host.c_str(), port));
  ZRM_TClient echo(ZR_TString("127.0.0.1"), port);
  EXPECT_EQ(echo.RPC("Echo", "hello"), ZR_TAny("hello"));
}

TEST(Location, RegisteredInstancesAreHandedOutInRotation) {
  NameService ns;
  std::vector<std::unique_ptr<BackgroundProgram>> servers;
  for (int instance : {1, 2}) {  // one after the other: the rotation follows the table's order
    servers.push_back(std::make_unique<BackgroundProgram>(
        testing_support::BinDir() + "/vara-echo",
        std::vector<std::string>{"--name", "Rr", "--instance", std::to_string(instance)},
        ns.daemon().ClientEnv()));
    // Each instance must be listed before the next one starts, so the table holds instance 1
    // before instance 2.
    ASSERT_TRUE(Eventually([&] { return ns.Servers("Rr").Entries() == servers.size(); }));
  }
  // Mode 2 with a named instance finds each instance's port without starting anything.
  uint16_t one = ns.Locate("Rr", 1, 2), two = ns.Locate("Rr", 2, 2);
  ASSERT_NE(one, two);
  // Instance 0 rotates through the table: one, two, then one again.
  EXPECT_EQ(ns.Locate("Rr", 0, 2), one);
  EXPECT_EQ(ns.Locate("Rr", 0, 2), two);
  EXPECT_EQ(ns.Locate("Rr", 0, 2), one);
  // Asking for instance 2 by name answers two without moving the rotation. The next instance-0
  // answer is therefore two, the one that follows one from the earlier call.
  EXPECT_EQ(ns.Locate("Rr", 2, 2), two) << "a named instance";
  EXPECT_EQ(ns.Locate("Rr", 0, 2), two) << "the named request left the rotation alone";
}

TEST(Location, AServerThatNeverRegistersTimesOut) {
  // The stored LocateTimeout is 300, yet the log line expects 3 seconds. The test relies on the
  // environment value winning.
  NameService ns(std::map<std::string, std::string>{{"VARA_TEST_LOCATE_TIMEOUT", "3"}});
  ASSERT_EQ(ns.daemon().Tool("vara-reg", {"set", "SOFTWARE\\Norvane\\VARA", "LocateTimeout",
                                          "REG_SZ", "300"}).status, 0);
  auto request = std::async(std::launch::async, [&] { ns.Locate("Never"); });
  // Said at every log level while the request waits, so that a caller held this long can
  // be explained.
  EXPECT_TRUE(Eventually([&] {
    return ns.daemon().Log().find("waiting up to 3 seconds for Never:0 to register") !=
           std::string::npos;
  }));
  // If the request were already done when the log line appeared, the line would not have been said
  // during the wait.
  EXPECT_EQ(request.wait_for(0s), std::future_status::timeout) << "the line came after the wait";
  try {
    request.get();
    FAIL() << "no failure";
  } catch (const ZRM_EServerCouldNotStart& e) {
    // Either 2 or 3 seconds is accepted as the elapsed time in the message.
    EXPECT_TRUE(std::regex_match(e.ZR_Message().str(),
                                 std::regex("Never did not respond \\(timeout after [23] seconds\\)")))
        << e.ZR_Message().c_str();
  }
  auto pids = ns.StartedPids("Never");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !Alive(pids[0]); })) << "the started process was not ended";
  // Mode 1 starts nothing, so ZRM_EServerNotFound shows the entry left by the failed start was
  // removed.
  EXPECT_THROW(ns.Locate("Never", 0, 1), ZRM_EServerNotFound) << "the entry was not removed";
}

// "Exits" lives a second before it exits, so that both requests find it starting however
// late the second one comes.
TEST(Location, AServerThatExitsBeforeRegisteringFailsEveryWaiterAtOnce) {
  NameService ns;
  auto start = std::chrono::steady_clock::now();
  auto request = [&] {
    try {
      ns.Locate("Exits");
      return std::string("answered");
    } catch (const ZRM_EServerStartFailed& e) {
      return e.ZR_Message().str();
    }
  };
  auto first = std::async(std::launch::async, request);
  auto second = std::async(std::launch::async, request);
  // Both waiters must get the same failure, naming exit status 3, as soon as the process ends.
  EXPECT_EQ(first.get(), "Exits exited with status 3 before it registered");
  EXPECT_EQ(second.get(), "Exits exited with status 3 before it registered");
  // Not held until the location time-out (300 s): failed when the process ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Two concurrent requests share one start.
  EXPECT_EQ(ns.StartedPids("Exits").size(), 1u);
  EXPECT_THROW(ns.Locate("Exits", 0, 1), ZRM_EServerNotFound) << "the entry was not removed";
}

TEST(Location, AStopFailsAWaitingRequestAtOnceAndEndsWhatItStarted) {
  NameService ns;
  auto request = std::async(std::launch::async, [&] {
    try {
      ns.Locate("Never");
      return std::string("answered");
    } catch (const ZRM_EShutdownInProgress&) {
      return std::string("ZRM_EShutdownInProgress");
    } catch (const ZR_EException& e) {
      return std::string(e.ClassName()) + ": " + e.ZR_Message().str();
    }
  });
  // The start being logged means the request is now waiting for Never to register.
  ASSERT_TRUE(Eventually([&] { return ns.StartedPids("Never").size() == 1; }));
  int started = ns.StartedPids("Never")[0];

  auto stopping = std::chrono::steady_clock::now();
  // Stop blocks for up to the SIGKILL delay, so it runs on its own thread while the request is
  // watched.
  auto stop = std::async(std::launch::async, [&] { return ns.StopDaemon(); });
  // The waiting request must be failed within 2 s of the stop starting, not left until its
  // time-out.
  ASSERT_EQ(request.wait_for(2s), std::future_status::ready) << "the waiting request was left waiting";
  EXPECT_EQ(request.get(), "ZRM_EShutdownInProgress");
  int status = stop.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "the daemon took long to exit";
  // The daemon must exit normally with status 0, not be killed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Eventually([&] { return !Alive(started); }, 2s)) << "the started process outlived the daemon";
}

TEST(Location, MissingExecutableFailsWithItsCommandLineAndRestoresThePath) {
  NameService ns;
  try {
    ns.Locate("Missing");
    FAIL() << "no failure";
  } catch (const ZRM_EServerStartFailed& e) {
    // The error data carries the whole command line. The message names only the executable,
    // followed by the system's error text.
    EXPECT_EQ(e.ZR_Data(), ZR_TAny("/nonexistent/vara-test-program --flag"));
    EXPECT_EQ(e.ZR_Message(), ZR_TString("/nonexistent/vara-test-program: No such file or directory"));
  }
  // Both probes exit 3 after writing their files, so each locate fails but leaves its file behind.
  EXPECT_THROW(ns.Locate("PathProbe"), ZRM_EServerStartFailed);
  EXPECT_THROW(ns.Locate("PlainProbe"), ZRM_EServerStartFailed);
  auto read = [&](const char* name) {
    std::ifstream in(ns.dir() + "/probe." + name);
    std::string line;
    std::getline(in, line);
    return line;
  };
  // PathProbe's Path entries are appended, in order, after the inherited PATH. PlainProbe, started
  // afterwards, must see the inherited PATH alone again.
  EXPECT_EQ(read("PathProbe"), "/usr/bin:/bin:/extra/one:/extra/two");
  EXPECT_EQ(read("PlainProbe"), "/usr/bin:/bin") << "the saved search path was not restored";
}

TEST(Location, ModesForAServerBeingStarted) {
  NameService ns;
  auto starter = std::async(std::launch::async, [&] { return ns.Locate("SlowEcho"); });
  // Once the start is logged, SlowEcho is in its one-second pause before registering, which is the
  // state the two modes are tested in.
  ASSERT_TRUE(Eventually([&] { return ns.StartedPids("SlowEcho").size() == 1; }));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(ns.Locate("SlowEcho", 0, 2), ZRM_EServerNotFound);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms) << "mode 2 must not wait";
  // Mode 1 waits for the start already under way and must get the port the first request got.
  uint16_t waited = ns.Locate("SlowEcho", 0, 1);
  EXPECT_EQ(starter.get(), waited);
  EXPECT_EQ(ns.StartedPids("SlowEcho").size(), 1u) << "mode 1 started another";
}

// The roots are looked up at each use while they cannot be found, holding the roots' lock
// while the configuration server is asked; listing the servers builds every command line,
// which needs the roots. A listing and a start that both look the roots up must never
// wait for each other.
TEST(Location, RootLookupsAndListingsNeverWaitForEachOther) {
  // The extra server Rooted takes a @DATAROOT parameter, so building its command line, and hence
  // listing and starting it, needs the roots.
  NameService ns({{"ZR_PROG_TIDEWRIGHT_V181", "/opt/prog"}},
                 R"("Rooted": {"Configurations": ["RunAsMaster"], "Program": "Echo", "Parameters": {"$array": ["@DATAROOT/data"]}})");
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  auto loop = [&](std::function<void(ZRM_TClient&)> call) {
    return std::async(std::launch::async, [&, call] {
      auto client = ns.Client();
      client->SetTimeOut(20);  // a daemon that stops answering fails the test here
      while (!stop) {
        try {
          call(*client);
        } catch (const ZRM_EException&) {  // no data root, so no command line: expected
        }
        // Failed calls count too: the test only cares that each call came back.
        ++answered;
      }
    });
  };
  std::vector<std::future<void>> loops;
  for (int i = 0; i < 2; ++i) {
    // Two listing loops and two locate loops run at once, each on its own client.
    loops.push_back(loop([](ZRM_TClient& c) { c.RPC("ServersExe", "*"); }));
    loops.push_back(loop([](ZRM_TClient& c) { c.RPC("Locate", "Rooted", uint16_t{0}, uint8_t{0}); }));
  }
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& l : loops) l.get();
  // A daemon that stopped answering would hit the 20-unit client time-out in some loop and fail
  // there. More than 20 completed calls in 3 s shows the loops kept going.
  EXPECT_GT(answered.load(), 20);
}

TEST(Location, TheConfigurationServerIsNeverStartedByARequest) {
  Daemon daemon;
  // Its supervisor starts it again 3 s after it ended; until then no request may.
  ZR_TList cfs = testing_support::Servers(daemon, "CFS");
  ASSERT_EQ(cfs.Entries(), 1u);
  // The PID field of the configuration server's entry.
  pid_t pid = static_cast<pid_t>(cfs[0].As<ZR_TDict>().Get("PID").As<uint32_t>());
  kill(pid, SIGKILL);
  // The check must happen after the entry is gone but before the supervisor restarts the server 3
  // s later.
  ASSERT_TRUE(Eventually([&] { return testing_support::Servers(daemon, "CFS").Entries() == 0; }));
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  // A request must not start the configuration server, so the locate fails, and the log shows no
  // started process.
  EXPECT_THROW(client.RPC("Locate", "CFS", uint16_t{0}, uint8_t{0}), ZRM_EServerNotFound);
  EXPECT_EQ(daemon.Log().find("Started process"), std::string::npos);
}

TEST(Location, KillWithInstanceZeroKillsEveryInstance) {
  NameService ns;
  // One instance started by the daemon; a second, own, registers by itself under the same name.
  uint16_t started = ns.Locate("EchoA");
  ASSERT_NE(started, 0);
  BackgroundProgram own(testing_support::BinDir() + "/vara-echo", {"--name", "EchoA"},
                        ns.daemon().ClientEnv());
  ASSERT_TRUE(Eventually([&] { return ns.Servers("EchoA").Entries() == 2; }));
  // Instance 0 kills both. The one the test started must end by SIGKILL.
  EXPECT_EQ(ns.Client()->RPC("Kill", "EchoA", uint16_t{0}), ZR_TAny(true));
  int status = own.WaitForExit(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto pids = ns.StartedPids("EchoA");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !Alive(pids[0]); }));
  EXPECT_TRUE(Eventually([&] { return ns.Servers("EchoA").Entries() == 0; }))
      << "killed servers must disappear when their connections close";
  // Killing a name with no instances still answers true.
  EXPECT_EQ(ns.Client()->RPC("Kill", "Nobody", uint16_t{0}), ZR_TAny(true));
}

// Counts every entry, "." and ".." included, and gives 0 when the directory cannot be opened. The
// counts before and after include those same two entries, so comparing them holds.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST(Location, ManyConcurrentStartsLeaveNothingBehind) {
  std::string servers;
  // Builds the entries Many0 to Many19, separated by commas, to be inserted among the database's
  // servers.
  for (int i = 0; i < 20; ++i) {
    if (i) servers += ",\n      ";
    servers += "\"Many" + std::to_string(i) + "\": {\"Configurations\": [\"RunAsMaster\"], \"Program\": \"Echo\"}";
  }
  // Warm goes last and is used only to warm up before the baseline is taken.
  NameService ns({}, servers + ",\n      \"Warm\": {\"Configurations\": [\"RunAsMaster\"], \"Program\": \"Echo\"}");
  pid_t pid = ns.daemon().Pid();
  std::string proc = "/proc/" + std::to_string(pid);
  // One start and kill first, so that what the daemon keeps for good (its client of the
  // configuration server) is in the baseline.
  ns.Locate("Warm");
  // Killing Warm brings the daemon back to no running servers besides the configuration server
  // before the counts are taken.
  ns.Client()->RPC("Kill", "Warm", uint16_t{0});
  ASSERT_TRUE(Eventually([&] { return ns.Servers("Warm").Entries() == 0; }));
  size_t threadsBefore = CountEntries(proc + "/task");
  size_t fdsBefore = CountEntries(proc + "/fd");

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  // 200 clients at once, 10 for each of the 20 names (c % 20), so each server must be started
  // once: 20 starts in all.
  for (int c = 0; c < 200; ++c) {
    clients.emplace_back([&, c] {
      auto client = ns.Client();
      std::string name = "Many" + std::to_string(c % 20);
      if (client->RPC("Locate", name.c_str(), uint16_t{0}, uint8_t{0}).As<uint16_t>() != 0) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 200);
  size_t started = 0;
  for (int i = 0; i < 20; ++i) started += ns.StartedPids("Many" + std::to_string(i)).size();
  EXPECT_EQ(started, 20u);

  for (int i = 0; i < 20; ++i) {
    ns.Client()->RPC("Kill", ("Many" + std::to_string(i)).c_str(), uint16_t{0});
  }
  // After the kills, only the configuration server may still be listed.
  ASSERT_TRUE(Eventually([&] { return ns.Servers("*").Entries() == 1; }, 10000ms))
      << "only the configuration server should be left";
  // The daemon's threads and open descriptors must go back to the warmed-up baseline or below.
  EXPECT_TRUE(Eventually([&] { return CountEntries(proc + "/task") <= threadsBefore; }))
      << CountEntries(proc + "/task") << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(Eventually([&] { return CountEntries(proc + "/fd") <= fdsBefore; }))
      << CountEntries(proc + "/fd") << " descriptors, " << fdsBefore << " before";
}

}  // namespace

namespace {

TEST(ServersExe, ListsEveryDefinedServerWithItsExecutable) {
  NameService ns;
  // The generic lambda passes any arguments on to ServersExe. `.template` is needed because As is
  // a member template called on a dependent type inside it.
  auto list = [&](auto... args) {
    std::map<std::string, ZR_TDict> byServer;
    for (const auto& item : ns.Client()->RPC("ServersExe", args...).template As<ZR_TList>()) {
      const auto& dict = item.template As<ZR_TDict>();
      byServer[dict.Get("Server").template As<ZR_TString>().str()] = dict;
    }
    return byServer;
  };
  auto all = list();
  std::set<std::string> names;
  for (const auto& [name, dict] : all) names.insert(name);
  // The database's seven servers, plus the configuration server and the daemon itself.
  EXPECT_EQ(names, (std::set<std::string>{"CFS", "EchoA", "Exits", "Missing", "Never", "PathProbe",
                                          "PlainProbe", "SlowEcho", "VARA"}));
  auto executable = [&](const char* server) {
    return all[server].Get("CommandLine").As<ZR_TString>().str();
  };
  EXPECT_EQ(executable("EchoA"), testing_support::BinDir() + "/vara-echo");
  EXPECT_EQ(executable("Never"), "/bin/sleep");
  EXPECT_EQ(executable("Missing"), "/nonexistent/vara-test-program") << "cut at the first blank";
  // Defined servers carry a Host key; the daemon's own entry does not.
  EXPECT_TRUE(all["EchoA"].HasKey("Host"));
  EXPECT_FALSE(all["VARA"].HasKey("Host"));
  // canonical resolves links and relative parts, so the daemon's reported executable compares
  // equal to the built binary.
  EXPECT_EQ(std::filesystem::canonical(executable("VARA")),
            std::filesystem::canonical(testing_support::BinDir() + "/vara"));

  // Given a name, only that server is listed.
  auto one = list(ZR_TString("EchoA"), false);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.count("EchoA"), 1u);
  EXPECT_EQ(list(ZR_TString("CFS")).size(), 1u) << "only the configuration server's own entry";
  EXPECT_EQ(list(ZR_TString("VARA")).count("VARA"), 1u);
}

}  // namespace

namespace {

// What the daemon did for each server, as `varactl status --json` shows it: a server it
// started and answered twice, one whose program is missing, and one that registered on
// its own.
TEST(Location, StatusCountsAnswersStartsAndFailedStarts) {
  NameService ns;
  uint16_t port = ns.Locate("EchoA");
  // The second locate finds EchoA running: one more answer, but no second start.
  EXPECT_EQ(ns.Locate("EchoA"), port);
  // Each failed locate counts as one start and one failed start.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(ns.Locate("Missing"), ZRM_EServerStartFailed);
  BackgroundProgram own(testing_support::BinDir() + "/vara-echo", {"--name", "OnItsOwn"},
                        ns.daemon().ClientEnv());
  ASSERT_TRUE(Eventually([&] { return ns.Servers("OnItsOwn").Entries() == 1; }));

  testing_support::Outcome o = ns.daemon().Tool("varactl", {"status", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  nlohmann::json status = nlohmann::json::parse(o.out);
  EXPECT_EQ(status["role"], "RunAsMaster");
  EXPECT_EQ(status["ready"], true);
  std::map<std::string, nlohmann::json> servers;
  for (const auto& s : status["servers"]) servers[s["Name"]] = s;

  ASSERT_TRUE(servers.contains("EchoA")) << o.out;
  EXPECT_EQ(servers["EchoA"]["Port"], port);
  EXPECT_EQ(servers["EchoA"]["StartedByDaemon"], true);
  // Locates counts both answered requests. Starts is 1, because the second request found the
  // server running.
  EXPECT_EQ(servers["EchoA"]["Locates"], 2);
  EXPECT_EQ(servers["EchoA"]["Starts"], 1);
  EXPECT_EQ(servers["EchoA"]["FailedStarts"], 0);
  EXPECT_TRUE(servers["EchoA"].contains("LastStartMs"));
  EXPECT_TRUE(servers["EchoA"].contains("Since"));

  ASSERT_TRUE(servers.contains("Missing")) << o.out;
  EXPECT_EQ(servers["Missing"]["Port"], 0);
  EXPECT_EQ(servers["Missing"]["Starts"], 2);
  EXPECT_EQ(servers["Missing"]["FailedStarts"], 2);
  // No start succeeded, so there is no start time to report.
  EXPECT_FALSE(servers["Missing"].contains("LastStartMs"));

  ASSERT_TRUE(servers.contains("OnItsOwn")) << o.out;
  // A server that registered by itself is marked as not started by the daemon, with no starts.
  EXPECT_EQ(servers["OnItsOwn"]["StartedByDaemon"], false);
  EXPECT_EQ(servers["OnItsOwn"]["Starts"], 0);

  EXPECT_FALSE(servers.contains("NoSuchServer"));
  // A name with no definition fails and must not get an entry in the status.
  EXPECT_THROW(ns.Locate("NoSuchServer"), ZR_EException);
  o = ns.daemon().Tool("varactl", {"status", "--json"});
  EXPECT_EQ(o.out.find("NoSuchServer"), std::string::npos)
      << "a name without a definition made counts";

  // Without --json, the status is plain text that names the role and the servers.
  o = ns.daemon().Tool("varactl", {"status"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Role: RunAsMaster"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("EchoA"), std::string::npos) << o.out;
}

}  // namespace
