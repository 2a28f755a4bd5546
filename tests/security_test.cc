// Who may do what, tried as an attacker would: a user of this host who is not root (nobody,
// through setpriv) and a caller on another host (a network namespace). Each attack is
// refused and logged once a minute per caller, the daemon is unharmed, and root on the
// host still does the same. Needs root, as the daemon does in development.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/background_program.h"
#include "tests/support/files.h"
#include "tests/support/other_caller.h"
#include "tests/support/server_list.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Daemon;
using testing_support::Eventually;
using testing_support::Outcome;
using testing_support::Servers;

constexpr char kSecurityKey[] = "SOFTWARE\\Norvane\\VARA\\Security";

bool Refused(const Outcome& outcome) {
  return outcome.status == 2 && outcome.out.find("\"class\":\"ZRM_EAccessDenied\"") != std::string::npos;
}

std::string Shown(const Outcome& outcome) { return outcome.out + outcome.err; }

int NiceOf(int pid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
}

// A daemon on a database that defines EchoA, with its configuration server registered.
class Secured {
 public:
  explicit Secured(std::map<std::string, std::string> env = {})
      : daemon_(testing_support::WithDatabase(std::move(env), dir_.Path(), Database())) {}

  const Daemon& daemon() const { return daemon_; }
  Outcome AsRoot(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {"call"};
    command.insert(command.end(), args.begin(), args.end());
    return daemon_.Tool("varactl", command);
  }

 private:
  static std::string Database() {
    std::string echo = testing_support::BinDir() + "/vara-echo";
    return R"({"Servers": {"VARA": {
      "Programs": {"Echo": {"Executable": ")" + echo + R"(", "CommandLine": "$0 --name @QDSRVER@"}},
      "Servers": {"EchoA": {"Configurations": ["RunAsMaster"], "Program": "Echo"}}}}})";
  }

  testing_support::TempDir dir_;
  Daemon daemon_;
};

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RunningAsRoot()) GTEST_SKIP() << "needs root, as the daemon does";
  }
};

TEST_F(Security, AdministrativeMethodsAreRefusedToOtherUsersAndLoggedOnce) {
  Secured s;
  testing_support::UnprivilegedUser nobody;
  struct Case {
    std::vector<std::string> args;
  } administrative[] = {
      {{"PutCommand", "s:CFS", "u16:0", "s:SHUTDOWN"}},
      {{"PutDebugLevel", "s:CFS", "u16:0", "u32:5"}},
      {{"PutDumpThreads", "s:CFS", "u16:0"}},
      {{"SetDebugLevel", "u32:10"}},
      {{"Kill", "s:CFS", "u16:0"}},
      {{"Shutdown"}},
      {{"FlushServers"}},
      {{"AddHost", "s:intruder", "s:RunAsMaster"}},
      {{"RemoveHost", "s:intruder"}},
      {{"ReloadCFS"}},
      {{"MakeConnectionWith", "s:127.0.0.1", "u32:22", "u32:1"}},
      {{"OutputListeners"}},
      {{"LogSize"}},
      {{"LogBlock", "u32:0", "u32:0", "u32:1000"}},
      {{"GetLogFile"}},
      {{"GetServiceAccount"}},
      {{"SetServiceAccount", "user:.\\nobody", "s:secret"}},
      {{"AdoptService", "s:Other"}},
  };
  for (const Case& c : administrative) {
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = nobody.Varactl(s.daemon(), args);
    EXPECT_TRUE(Refused(outcome)) << c.args[0] << ": " << Shown(outcome);
    EXPECT_NE(outcome.out.find("\"data\":\"" + c.args[0] + "\""), std::string::npos)
        << "the refusal names the method: " << outcome.out;
  }
  // Lookups and informational methods stay open to every caller.
  EXPECT_EQ(nobody.Varactl(s.daemon(), {"call", "GetNrCPU"}).status, 0);
  EXPECT_EQ(nobody.Varactl(s.daemon(), {"call", "Locate", "s:CFS", "u16:0", "u8:2"}).status, 0);
  // Nothing was done: the configuration server still runs, no listener, no host.
  EXPECT_EQ(Servers(s.daemon(), "CFS").Entries(), 1u);
  EXPECT_EQ(s.AsRoot({"OutputListeners"}).out, "[]\n") << "root still calls it";
  EXPECT_EQ(s.AsRoot({"GetHosts"}).out, "[]\n");
  std::string log = s.daemon().Log();
  EXPECT_EQ(testing_support::Occurrences(log, "(uid " + std::to_string(nobody.Uid()) + ")"), 1u)
      << "one refusal line a minute per caller:\n"
      << log;
}

TEST_F(Security, AnotherUsersRegistrationTakesNothingThatIsNotItsOwn) {
  Secured s;
  testing_support::UnprivilegedUser nobody;
  testing_support::BackgroundProgram victim("/bin/sleep", {"60"}, {});
  auto registerAs = [&](const std::string& name, const std::string& port, const std::string& pid) {
    std::vector<std::string> args = {"call", "Register", "s:" + name, "u16:" + port, "u16:0"};
    if (!pid.empty()) args.push_back("u32:" + pid);
    return nobody.Varactl(s.daemon(), args);
  };
  // The configuration server's name, taken while it is away, would have the daemon load
  // its definitions from a stranger.
  EXPECT_TRUE(Refused(registerAs("CFS", "4001", ""))) << "the configuration server's name";
  // A defined name registered first would keep the real server from ever being started.
  EXPECT_TRUE(Refused(registerAs("EchoA", "4002", ""))) << "a defined name";
  // A name root's server holds.
  testing_support::BackgroundProgram held(testing_support::BinDir() + "/varactl",
                                          {"serve", "Held"}, s.daemon().ClientEnv());
  ASSERT_TRUE(held.WaitForOutput("\n"));
  EXPECT_TRUE(Refused(registerAs("Held", "4003", ""))) << "a name another user holds";
  EXPECT_EQ(Servers(s.daemon(), "Held").Entries(), 1u);
  // Port 0, and names that are not canonical, are no registration.
  EXPECT_NE(registerAs("Own", "0", "").out.find("ZRM_EIllegalArgument"), std::string::npos);
  EXPECT_NE(registerAs("Own/", "4004", "").out.find("ZRM_EIllegalArgument"), std::string::npos);
  // Another process's id, or 0 (the daemon itself), is not reniced.
  int daemonNice = NiceOf(s.daemon().Pid());
  EXPECT_EQ(registerAs("Fake", "4005", std::to_string(victim.Pid())).status, 0);
  EXPECT_EQ(registerAs("Fake", "4006", "0").status, 0);
  EXPECT_EQ(NiceOf(victim.Pid()), 0) << "the victim was reniced";
  EXPECT_EQ(NiceOf(s.daemon().Pid()), daemonNice) << "the daemon's own thread was reniced";
  // The daemon is unharmed, and root may still register any of these.
  EXPECT_EQ(s.AsRoot({"Register", "s:Fake", "u16:4007", "u16:0"}).status, 0);
  EXPECT_EQ(Servers(s.daemon(), "CFS").Entries(), 1u);
}

TEST_F(Security, APriorityClassAppliesToEveryThreadOfTheProcess) {
  Secured s;
  // EchoA asks no priority: idle. Its process runs several threads.
  Outcome located = s.AsRoot({"Locate", "s:EchoA", "u16:0", "u8:0"});
  ASSERT_EQ(located.status, 0) << Shown(located);
  ZR_TList entries = Servers(s.daemon(), "EchoA");
  ASSERT_EQ(entries.Entries(), 1u);
  int pid = static_cast<int>(entries[0].As<ZR_TDict>().Get("PID").As<uint32_t>());
  std::vector<int> nices;
  auto readNices = [&] {
    nices.clear();
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      nices.push_back(NiceOf(std::stoi(task.path().filename().string())));
    }
    return nices.size() > 1;
  };
  // The server may start its further threads only after it has registered.
  ASSERT_TRUE(Eventually(readNices)) << "the server runs one thread only";
  for (int nice : nices) EXPECT_EQ(nice, 19);
  s.AsRoot({"Kill", "s:EchoA", "u16:0"});
}

TEST_F(Security, ACallerOnAnotherHostLooksUpButNeitherRegistersNorAdministers) {
  testing_support::OtherHost other;
  if (!other.Valid()) GTEST_SKIP() << "no network namespace could be made";
  {
    Secured s;
    EXPECT_EQ(other.Varactl(s.daemon(), {"call", "GetNrCPU"}).status, 0);
    Outcome lookup = other.Varactl(s.daemon(), {"call", "Locate", "s:CFS", "u16:0", "u8:2"});
    EXPECT_EQ(lookup.status, 0) << Shown(lookup);
    Outcome registration =
        other.Varactl(s.daemon(), {"call", "Register", "s:Remote", "u16:4020", "u16:0"});
    EXPECT_TRUE(Refused(registration)) << Shown(registration);
    EXPECT_NE(registration.out.find("only answered to callers on this host"), std::string::npos);
    EXPECT_TRUE(Refused(other.Varactl(s.daemon(), {"call", "OutputListeners"})));
    std::string log = s.daemon().Log();
    EXPECT_EQ(testing_support::Occurrences(log, "Access denied: Register to " + other.Address() + " "), 1u) << log;
    EXPECT_EQ(testing_support::Occurrences(log, "to " + other.Address() + " "), 1u) << "one line a minute per caller";
  }
  // A management host on the list administers the daemon.
  testing_support::TempDir root;
  ASSERT_EQ(testing_support::Run(testing_support::BinDir() + "/vara-reg",
                                 {"set", kSecurityKey, "AdminHosts", "REG_MULTI_SZ", other.Address()},
                                 {{"VARA_ROOT", root.Path()}})
                .status,
            0);
  Secured listed({{"VARA_ROOT", root.Path()}});
  Outcome allowed = other.Varactl(listed.daemon(), {"call", "OutputListeners"});
  EXPECT_EQ(allowed.status, 0) << Shown(allowed);
  // Passwords never cross the network: not even a listed host sets the service account.
  Outcome password =
      other.Varactl(listed.daemon(), {"call", "SetServiceAccount", "user:.\\root", "s:secret"});
  EXPECT_TRUE(Refused(password)) << Shown(password);
  EXPECT_NE(password.out.find("only answered to administrators on this host"), std::string::npos)
      << password.out;
}

}  // namespace
