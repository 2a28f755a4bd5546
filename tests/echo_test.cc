// The sample server `vara-echo` against a real daemon: it registers, answers its
// methods, prints and obeys the commands the daemon writes to it, and ends as asked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "errors/zrm_errors.h"
#include "tests/support/background_program.h"
#include "tests/support/requests.h"
#include "tests/support/server_list.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zrm_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Daemon;
using testing_support::Servers;

// A `vara-echo --name NAME` process of `daemon`, ended by its pid.
class Echo : public testing_support::BackgroundProgram {
 public:
  // Blocks until the program prints its first line, then reads the name, instance and port from
  // it. It throws when nothing is printed or the line does not match, so a test never holds an
  // Echo whose port is unknown.
  Echo(const Daemon& daemon, const std::string& name, int instance = 0)
      : BackgroundProgram(testing_support::BinDir() + "/vara-echo", Args(name, instance),
                          daemon.ClientEnv()) {
    if (!WaitForOutput("\n")) throw std::runtime_error("vara-echo printed nothing");
    std::smatch match;
    std::string output = Output();
    // The pattern is anchored at the start of the output and needs the newline. For example, "E:1
    // listening on port 40123\n" gives name "E", instance 1 and port 40123.
    if (!std::regex_search(output, match, std::regex("^(.+):(\\d+) listening on port (\\d+)\n"))) {
      throw std::runtime_error("unexpected first line: " + output);
    }
    EXPECT_EQ(match[1], name);
    // The instance is taken from the printed line, not from the constructor argument, so with
    // instance 0 the test learns the number the program reports.
    instance_ = std::stoi(match[2]);
    port_ = static_cast<unsigned short>(std::stoi(match[3]));
  }

  int Instance() const { return instance_; }
  unsigned short Port() const { return port_; }

 private:
  static std::vector<std::string> Args(const std::string& name, int instance) {
    std::vector<std::string> args{"--name", name};
    // Instance 0 means none was asked for, so --instance is passed only for a nonzero value; the
    // first test then expects the reported number to be 1.
    if (instance != 0) args.insert(args.end(), {"--instance", std::to_string(instance)});
    return args;
  }

  int instance_ = 0;
  unsigned short port_ = 0;
};

// True only for a normal exit with status 0. A death by signal and a nonzero exit both count as
// false.
bool ExitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(VaraEcho, RegistersWithTheInstanceAndPortItPrints) {
  Daemon daemon;
  Echo first(daemon, "E");
  Echo third(daemon, "E", 3);
  EXPECT_EQ(first.Instance(), 1);
  EXPECT_EQ(third.Instance(), 3);
  // Entry 0 is taken to be the first process started, since its Port and PID are compared with
  // first's.
  ZR_TList entries = Servers(daemon, "E");
  ASSERT_EQ(entries.Entries(), 2u);
  const auto& entry = entries[0].As<ZR_TDict>();
  EXPECT_EQ(entry.Get("Port"), ZR_TAny(first.Port())) << "the port it printed";
  EXPECT_EQ(entry.Get("PID"), ZR_TAny(static_cast<uint32_t>(first.Pid())));
  // Connects to the port the daemon registered, not the one printed, so a successful Ping shows
  // the registered address reaches the live server.
  ZRM_TClient client(ZR_TString("127.0.0.1"), entry.Get("Port").As<uint16_t>());
  EXPECT_EQ(client.RPC("Ping"), ZR_TAny(true));

  // A third process asking for the taken instance 3 must fail with status 1 and name the
  // duplicate-instance error on stderr.
  auto duplicate = daemon.Tool("vara-echo", {"--name", "E", "--instance", "3"});
  EXPECT_EQ(duplicate.status, 1);
  EXPECT_NE(duplicate.err.find("vara-echo: cannot register E with the daemon"), std::string::npos)
      << duplicate.err;
  EXPECT_NE(duplicate.err.find("ZRM_EDuplicateInstance"), std::string::npos) << duplicate.err;
}

TEST(VaraEcho, AnswersItsMethods) {
  Daemon daemon;
  Echo echo(daemon, "E");
  ZR_TTree tree;
  tree.AddPath("a/b", ZR_TAny(uint16_t{7}));
  ZR_TDict fields;
  fields.Set("Operation", ZR_TAny("MasterShutdown"));
  fields.Set("Server", ZR_TAny("h1"));
  struct Case {
    const char* method;
    std::vector<ZR_TAny> args;
    ZR_TAny reply;
  };
  // Each case is a method, its arguments and the exact reply expected. Echo is tried with several
  // argument types, including a tree, and with no argument, which must give an empty value.
  const Case cases[] = {
      {"Ping", {}, ZR_TAny(true)},
      {"Reconfigure", {}, ZR_TAny(true)},
      {"Echo", {ZR_TAny(uint16_t{7})}, ZR_TAny(uint16_t{7})},
      {"Echo", {ZR_TAny(int32_t{7})}, ZR_TAny(int32_t{7})},
      {"Echo", {ZR_TAny("text")}, ZR_TAny("text")},
      {"Echo", {ZR_TAny(tree)}, ZR_TAny(tree)},
      {"Echo", {}, ZR_TAny()},
      {"Broadcast", {ZR_TAny("VARA"), ZR_TAny(fields)}, ZR_TAny()},
      {"GetDebugLevel", {}, ZR_TAny(0u)},
  };
  ZRM_TClient client(ZR_TString("127.0.0.1"), echo.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(client.Call(testing_support::Request(c.method, c.args)), c.reply);
  }
  // The Broadcast case must also print its class and fields as NAME=VALUE on a line of its own.
  // The leading newline makes it follow an earlier line rather than match inside one.
  EXPECT_TRUE(echo.WaitForOutput("\nBroadcast VARA Operation=MasterShutdown Server=h1\n"))
      << echo.Output();
  // Refusals must raise typed errors: an unknown method, a non-string first Broadcast argument,
  // and a second argument that is not a dictionary.
  EXPECT_THROW(client.RPC("Nonexistent"), ZRM_ENoSuchServerMethod);
  EXPECT_THROW(client.RPC("Broadcast", uint32_t{1}), ZR_EIllegalCast);
  EXPECT_THROW(client.RPC("Broadcast", "VARA", "not fields"), ZR_EIllegalCast);
  EXPECT_EQ(client.RPC("Ping"), ZR_TAny(true)) << "still serving after refusals";
}

TEST(VaraEcho, PrintsAndObeysTheDaemonsCommands) {
  Daemon daemon;
  Echo echo(daemon, "E");
  // This client talks to the daemon, which passes each command on to server "E" instance 1.
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  EXPECT_EQ(client.RPC("PutDebugLevel", "E", uint16_t{1}, uint32_t{7}), ZR_TAny(true));
  EXPECT_TRUE(echo.WaitForOutput("\nDEBUGLEVEL 7\n")) << echo.Output();
  ZRM_TClient direct(ZR_TString("127.0.0.1"), echo.Port());
  EXPECT_EQ(direct.RPC("GetDebugLevel"), ZR_TAny(7u)) << "the level is set, not only printed";
  EXPECT_EQ(client.RPC("PutCommand", "E", uint16_t{1}, "free text"), ZR_TAny(true));
  EXPECT_TRUE(echo.WaitForOutput("\nfree text\n")) << echo.Output();
  // SHUTDOWN goes through the same command path as free text; the process must print it, then exit
  // 0 within five seconds.
  EXPECT_EQ(client.RPC("PutCommand", "E", uint16_t{1}, "SHUTDOWN"), ZR_TAny(true));
  EXPECT_TRUE(ExitedWithZero(echo.WaitForExit(5s)));
  EXPECT_NE(echo.Output().find("\nSHUTDOWN\n"), std::string::npos) << "printed before obeyed";
}

// "Stop" is answered, then the process ends: at once when the caller hangs up, within a
// second when it keeps its connection open. SIGTERM ends it too.
TEST(VaraEcho, EndsWhenAsked) {
  enum class Way { StopThenHangUp, StopAndKeepConnection, Sigterm };
  Daemon daemon;
  // A single daemon serves all three passes, each with a new Echo named "E".
  for (Way way : {Way::StopThenHangUp, Way::StopAndKeepConnection, Way::Sigterm}) {
    SCOPED_TRACE(static_cast<int>(way));
    Echo echo(daemon, "E");
    // The client is held by pointer so that StopThenHangUp can close the connection with reset
    // before the wait for exit.
    auto client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), echo.Port());
    if (way == Way::Sigterm) {
      // Stop returns the wait status, which must show a normal exit with 0 rather than a death by
      // the signal.
      EXPECT_TRUE(ExitedWithZero(echo.Stop()));
      continue;
    }
    EXPECT_EQ(client->RPC("Stop"), ZR_TAny(true));
    if (way == Way::StopThenHangUp) client.reset();
    EXPECT_TRUE(ExitedWithZero(echo.WaitForExit(5s)));
    // Deregistration may lag behind the exit, so Eventually polls until no entry named "E" is
    // left.
    EXPECT_TRUE(testing_support::Eventually([&] { return Servers(daemon, "E").Entries() == 0; }))
        << "still registered after it ended";
  }
}

TEST(VaraEcho, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Every bad command line must exit with status 2 and print both its own message and the usage
  // line. A value that is not a number and one that is too large give the same message.
  const Case cases[] = {
      {{}, "--name is required"},
      {{"--name"}, "unknown option or missing value: --name"},
      {{"--name", "E", "--instance", "x"}, "bad instance number x"},
      {{"--name", "E", "--instance", "70000"}, "bad instance number 70000"},
      {{"--name", "E", "--verbose"}, "unknown option or missing value: --verbose"},
  };
  for (const auto& c : cases) {
    auto outcome = testing_support::Run(testing_support::BinDir() + "/vara-echo", c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("usage: vara-echo --name NAME"), std::string::npos);
  }
}

}  // namespace
