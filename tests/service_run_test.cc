// The daemon's run as a service manager sees it: the notifications of its start-up and
// stop in order, a stop that waits for the start-up to end, the event log, runs that
// cannot serve, and the stored system environment reaching the servers it starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/server_list.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zrm_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Daemon;
using testing_support::DaemonStart;
using testing_support::Eventually;
using testing_support::HasLine;

constexpr char kEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

/// A database whose server launcher is a vara-echo, and a server that writes what its
/// environment holds for TOOLS_DIR into `dir`/tools, and its blocked signals into
/// `dir`/mask, before it serves.
std::string Database(const std::string& dir) {
  std::string echo = testing_support::BinDir() + "/vara-echo";
  return R"({"Servers": {"VARA": {
    "Programs": {
      "Echo": {"Executable": ")" + echo + R"(", "CommandLine": "$0 --name @QDSRVER@"},
      "Tools": {"Executable": "/bin/sh", "CommandLine": "$0 -c \"echo $TOOLS_DIR > )" + dir +
         R"(/tools; grep SigBlk /proc/self/status > )" + dir + R"(/mask; exec )" + echo +
         R"( --name @QDSRVER@\""}},
    "Servers": {
      "ServerLauncher": {"Configurations": ["RunAsMaster"], "Program": "Echo"},
      "ToolUser": {"Configurations": ["RunAsMaster"], "Program": "Tools"}}}}})";
}

/// One entry of events.log: type, id and strings.
std::vector<std::string> EventsOf(const std::string& root) {
  std::vector<std::string> events;
  std::ifstream file(root + "/events.log");
  for (std::string line; std::getline(file, line);) {
    events.push_back(line.substr(line.find('\t') + 1));  // without the time
  }
  return events;
}

/// Index of the first message holding `line` at or after `from`; -1 when none.
int IndexOf(const std::vector<std::string>& messages, const std::string& line, int from = 0) {
  for (int i = from; i < static_cast<int>(messages.size()); ++i) {
    if (HasLine(messages[i], line)) return i;
  }
  return -1;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(ServiceRun, AStopDuringStartUpIsActedOnOnceRunningAndStopsEverything) {
  testing_support::TempDir dir;
  Daemon daemon(testing_support::WithDatabase({{"ZRM_TSERVER_DEBUG", "1"}}, dir.Path(),
                                              Database(dir.Path())),
                "", DaemonStart{.awaitReady = false});
  auto& notes = daemon.Notifications();
  ASSERT_TRUE(notes.AwaitLine("STATUS=Starting (check point 0)", 20s, daemon.Pid()));
  kill(daemon.Pid(), SIGTERM);  // the start-up waits for the configuration server meanwhile
  ASSERT_TRUE(notes.AwaitLine("EXIT_STATUS=0", 30s, daemon.Pid())) << daemon.Log();
  std::vector<std::string> messages = notes.Messages();  // before the harness's own stop
  EXPECT_EQ(ExitCode(daemon.Stop()), 0);

  const std::vector<std::string> expected = {
      "STATUS=Starting (check point 0)\nEXTEND_TIMEOUT_USEC=60000000\n",
      "STATUS=Starting (check point 2)\nEXTEND_TIMEOUT_USEC=60000000\n",
      "STATUS=Starting (check point 3)\nEXTEND_TIMEOUT_USEC=120000000\n",
      // The server launcher's start may take a location time-out (300 s) and a margin.
      "STATUS=Starting (check point 3)\nEXTEND_TIMEOUT_USEC=310000000\n",
      "READY=1\nSTATUS=Running\n",
      "STOPPING=1\nSTATUS=Stopping (check point 0)\nEXTEND_TIMEOUT_USEC=300000000\n",
      "STOPPING=1\nSTATUS=Stopping (check point 1)\nEXTEND_TIMEOUT_USEC=360000000\n",
      "STOPPING=1\nSTATUS=Stopping (check point 2)\nEXTEND_TIMEOUT_USEC=60000000\n",
      "STOPPING=1\nSTATUS=Stopping (check point 3)\nEXTEND_TIMEOUT_USEC=180000000\n",
      "STATUS=Stopped (exit code 0)\nEXIT_STATUS=0\n"};
  EXPECT_EQ(messages, expected);

  std::string log = daemon.Log();
  auto at = [&](const std::string& text) { return log.find(text); };
  // Ready only once the server launcher registered; the stop only after that.
  ASSERT_NE(at("Started the Server Launcher"), std::string::npos) << log;
  EXPECT_LT(at("Register: Registration for \"ServerLauncher"), at("VARA is ready...")) << log;
  EXPECT_LT(at("Started the Server Launcher"), at("Received a STOP/SHUTDOWN request")) << log;
  EXPECT_LT(at("Received a STOP/SHUTDOWN request"), at("Shutting down VARA daemon ...")) << log;
  EXPECT_NE(at("Stopping ServerLauncher"), std::string::npos) << log;
  EXPECT_NE(at("Shutting down CFS"), std::string::npos) << "SHUTDOWN to the servers\n" << log;
  EXPECT_NE(at("VARA naming service terminated..."), std::string::npos) << log;
  EXPECT_LT(at("Starting VARA naming service..."), at("Server version: 18.1.0")) << log;
  EXPECT_LT(at("Server version: 18.1.0"), at("Build number: 507")) << log;
  EXPECT_EQ(EventsOf(daemon.Root()),
            (std::vector<std::string>{"information\t1\tVARA", "information\t2\tVARA",
                                      "information\t3\tVARA"}));
}

TEST(ServiceRun, RunsThatCannotServeStopAtOnceAndSaySo) {
  struct Case {
    const char* what;
    std::vector<std::array<std::string, 3>> parameters;  // name, type, data
    std::vector<std::string> events;
  } cases[] = {
      {"no parameter key", {}, {"information\t1\tVARA", "information\t2\tVARA", "error\t3\tVARA"}},
      {"a database path that is no plain string",
       {{"CFSDatabase", "REG_EXPAND_SZ", "%VARA_ROOT%/db.json"}, {"CFSExecutable", "REG_SZ", ""}},
       {"information\t1\tVARA", "error\t33\tCFSDatabase\tData of this type is not supported.",
        "information\t2\tVARA", "error\t3\tVARA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    std::string root = dir.Path() + "/root";
    for (const auto& [name, type, data] : c.parameters) {
      testing_support::SetServiceParameter(root, name, type, data);
    }
    Daemon daemon({{"VARA_ROOT", root}}, "",
                  DaemonStart{.defaultConfigServer = false, .awaitReady = false});
    ASSERT_TRUE(daemon.Notifications().AwaitLine("EXIT_STATUS=1", 30s, daemon.Pid()))
        << daemon.Log();
    EXPECT_EQ(ExitCode(daemon.Stop()), 1);
    std::vector<std::string> messages = daemon.Notifications().Messages();
    int ready = IndexOf(messages, "READY=1");
    EXPECT_GE(ready, 0);
    EXPECT_GT(IndexOf(messages, "STOPPING=1", ready), ready);
    EXPECT_TRUE(HasLine(messages.back(), "STATUS=Stopped (exit code 1066, service code 1)"))
        << messages.back();
    std::string log = daemon.Log();
    EXPECT_NE(log.find("There is no Config Server configured"), std::string::npos) << log;
    EXPECT_NE(log.find("VARA cannot run without a CFS and config database"), std::string::npos)
        << log;
    EXPECT_EQ(EventsOf(root), c.events);
  }
}

TEST(ServiceRun, TheStoredEnvironmentReachesStartedServersAndControlsAreAnswered) {
  testing_support::TempDir dir;
  auto env = testing_support::WithDatabase({}, dir.Path(), Database(dir.Path()));
  ASSERT_EQ(testing_support::Run(testing_support::BinDir() + "/vara-reg",
                                 {"set", kEnvironmentKey, "TOOLS_DIR", "REG_EXPAND_SZ",
                                  "%TOOLS_BASE%/tools"},
                                 {{"VARA_ROOT", env["VARA_ROOT"]}})
                .status,
            0);
  env["TOOLS_BASE"] = "/opt/base";
  Daemon daemon(env);

  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  client.SetTimeOut(60);
  EXPECT_NE(client.RPC("Locate", "ToolUser", uint16_t{0}, uint8_t{0}).As<uint16_t>(), 0);
  EXPECT_EQ(testing_support::ReadFile(dir.Path() + "/tools"), "/opt/base/tools\n");
  // The daemon blocks its control signals; what it starts must not inherit that.
  EXPECT_EQ(testing_support::ReadFile(dir.Path() + "/mask"), "SigBlk:\t0000000000000000\n");
  EXPECT_TRUE(std::regex_match(client.RPC("GetOSVersion").As<ZR_TString>().str(),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));

  // An interrogation repeats the running state; a shutdown stops as a stop does.
  size_t before = daemon.Notifications().Messages().size();
  kill(daemon.Pid(), SIGUSR1);
  ASSERT_TRUE(Eventually([&] { return daemon.Notifications().Messages().size() > before; }));
  EXPECT_EQ(daemon.Notifications().Messages()[before], "READY=1\nSTATUS=Running\n");
  kill(daemon.Pid(), SIGPWR);
  ASSERT_TRUE(daemon.Notifications().AwaitLine("EXIT_STATUS=0", 30s, daemon.Pid()))
      << daemon.Log();
  EXPECT_EQ(ExitCode(daemon.Stop()), 0);
}

}  // namespace
