// Registration against the running daemon: instance numbers, duplicates, the listing,
// process priorities, and commands written to registered servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "errors/zrm_errors.h"
#include "tests/support/background_program.h"
#include "tests/support/server_list.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zrm_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Daemon;
using testing_support::Eventually;
using testing_support::Servers;

// A `varactl serve NAME` process: registers and prints the commands it receives.
class ServedName : public testing_support::BackgroundProgram {
 public:
  // Blocks until the first line is out, so Instance never parses a number that is still being
  // written; the result of the wait is not checked, and with no output atoi yields 0.
  ServedName(const Daemon& daemon, const std::string& name, int instance = 0)
      : BackgroundProgram(testing_support::BinDir() + "/varactl", Args(name, instance),
                          daemon.ClientEnv()) {
    WaitForOutput("\n");  // the first line is the instance number it got
  }
  // atoi reads only the leading digits of everything printed so far, so later command lines do not
  // disturb it: "3\nDEBUGLEVEL 7\n" still gives 3.
  int Instance() const { return std::atoi(Output().c_str()); }

 private:
  // An instance of 0 adds no flag and leaves the choice to the daemon; ("X", 5) gives serve X
  // --instance 5.
  static std::vector<std::string> Args(const std::string& name, int instance) {
    std::vector<std::string> args{"serve", name};
    if (instance != 0) args.insert(args.end(), {"--instance", std::to_string(instance)});
    return args;
  }
};

// Waits until the daemon lists `count` entries named `name`.
bool WaitForEntries(const Daemon& daemon, const char* name, size_t count) {
  // The count must match exactly, because fewer or more entries both mean the daemon has not
  // settled yet.
  return Eventually([&] { return Servers(daemon, name).Entries() == count; });
}

// A freed number is handed out again before any higher one, and an explicit number is accepted
// even when it leaves gaps below it.
TEST(Registration, InstanceNumbersAreTheLowestFree) {
  Daemon daemon;
  ServedName first(daemon, "X");
  ServedName second(daemon, "X");
  EXPECT_EQ(first.Instance(), 1);
  EXPECT_EQ(second.Instance(), 2);
  first.Stop();
  // Removal after the connection closes is asynchronous; without this wait the third server could
  // be given 3 instead of the freed 1.
  ASSERT_TRUE(WaitForEntries(daemon, "X", 1)) << "instance 1 still listed after its connection closed";
  ServedName third(daemon, "X");
  EXPECT_EQ(third.Instance(), 1);
  ServedName explicitFive(daemon, "X", 5);
  EXPECT_EQ(explicitFive.Instance(), 5);
}

TEST(Registration, DuplicateInstanceIsRefused) {
  Daemon daemon;
  ServedName holder(daemon, "X", 2);
  ASSERT_EQ(holder.Instance(), 2);
  // The tool runs to completion; the refusal shows as exit status 2 plus an error record naming
  // the exception class and the duplicated name.
  auto refused = daemon.Tool("varactl", {"serve", "X", "--instance", "2"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.out.find(R"("class":"ZRM_EDuplicateInstance","data":"X")"), std::string::npos)
      << refused.out;
  // Asking for no particular instance still succeeds: 1 is the lowest free number while 2 is held,
  // so two entries are listed.
  ServedName any(daemon, "X");
  EXPECT_EQ(any.Instance(), 1);
  EXPECT_EQ(Servers(daemon, "X").Entries(), 2u);
}

TEST(Registration, ServersListsRegisteredEntriesOfExactlyThatName) {
  Daemon daemon;
  ServedName x(daemon, "x");
  ServedName xx(daemon, "xx");
  ServedName upper(daemon, "X");
  // Four counts the three names plus the configuration server the daemon registers itself; names
  // match exactly and by case, so "x" matches neither "xx" nor "X".
  EXPECT_EQ(Servers(daemon).Entries(), 4u) << "the three and the configuration server";
  ZR_TList onlyX = Servers(daemon, "x");
  ASSERT_EQ(onlyX.Entries(), 1u);
  const auto& entry = onlyX[0].As<ZR_TDict>();
  EXPECT_EQ(entry.Get("Name"), ZR_TAny("x"));
  EXPECT_EQ(entry.Get("Instance"), ZR_TAny(uint16_t{1}));
  EXPECT_EQ(entry.Get("PID"), ZR_TAny(static_cast<uint32_t>(x.Pid())));
  EXPECT_EQ(entry.Get("Port").Type(), ZR_TType::UInt16);
  // 24 is the priority of a name without its own definition, the value that
  // ProcessPriorityIsOnlyEverRaised expects to map to nice 19.
  EXPECT_EQ(entry.Get("Priority"), ZR_TAny(int32_t{24}));
  EXPECT_EQ(entry.Get("IPAddressHost"), ZR_TAny(""));
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  EXPECT_EQ(client.RPC("Servers", uint32_t{5}).As<ZR_TList>().Entries(), 4u)
      << "a filter that is not a string means every server";
}

TEST(Registration, CommandsReachTheRegisteredServer) {
  Daemon daemon;
  ServedName one(daemon, "S");
  ServedName two(daemon, "S");
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  // The arguments are name, instance and level; instance 2 picks the second process, so only it
  // prints the level.
  EXPECT_EQ(client.RPC("PutDebugLevel", "S", uint16_t{2}, uint32_t{7}), ZR_TAny(true));
  EXPECT_TRUE(two.WaitForOutput("DEBUGLEVEL 7\n"));
  EXPECT_EQ(client.RPC("PutDumpThreads", "S", uint16_t{0}), ZR_TAny(true));
  EXPECT_TRUE(one.WaitForOutput("THREADDUMP\n")) << "instance 0 goes to the first entry";
  EXPECT_EQ(client.RPC("PutCommand", "S", uint16_t{1}, "free text"), ZR_TAny(true));
  EXPECT_TRUE(one.WaitForOutput("free text\n"));
  EXPECT_EQ(client.RPC("PutDebugLevel", "Unknown", uint16_t{0}, uint32_t{1}), ZR_TAny(false));
  // An instance with no registration answers false, whereas an instance of the wrong type throws
  // instead.
  EXPECT_EQ(client.RPC("PutCommand", "S", uint16_t{9}, "x"), ZR_TAny(false));
  EXPECT_THROW(client.RPC("PutCommand", "S", "not a number", "x"), ZR_EIllegalCast);
  EXPECT_EQ(client.RPC("PutCommand", "S", uint16_t{2}, "SHUTDOWN"), ZR_TAny(true));
  int status = two.WaitForExit(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SHUTDOWN ends the server";
  EXPECT_TRUE(WaitForEntries(daemon, "S", 1));
}

TEST(Registration, AClosedConnectionTakesEveryRegistrationMadeOnIt) {
  Daemon daemon;
  struct Case {
    const char* label;
    std::vector<const char*> names;  ///< registered in turn on one connection
  } cases[] = {
      {"one name three times", {"Triple", "Triple", "Triple"}},
      {"three names", {"First", "Second", "Third"}},
  };
  ZRM_TClient admin(ZR_TString("127.0.0.1"), daemon.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      ZRM_TClient server(ZR_TString("127.0.0.1"), daemon.Port());
      uint16_t port = 4000;
      // The port is pre-incremented, giving 4001, 4002 and 4003; repeating one name still adds an
      // entry each time, as the count below checks.
      for (const char* name : c.names) server.RPC("Register", name, ++port, uint16_t{0});
      ASSERT_EQ(Servers(daemon).Entries(), c.names.size() + 1) << "with the configuration server";
    }  // the registration connection closes
    // Removal is asynchronous, hence the polling; the one entry left is the configuration server.
    EXPECT_TRUE(Eventually([&] { return Servers(daemon).Entries() == 1; }))
        << Servers(daemon).Entries() << " entries left";
    for (const char* name : c.names) {
      EXPECT_EQ(admin.RPC("PutCommand", name, uint16_t{0}, "to nobody"), ZR_TAny(false)) << name;
      EXPECT_THROW(admin.RPC("Locate", name, uint16_t{0}, uint8_t{2}), ZRM_EServerNotFound)
          << name;
    }
  }
}

// Runs a process that only sleeps, to stand for a server process whose priority the
// daemon sets, and reads its nice value.
class SleepingProcess {
 public:
  // sleep 60 outlasts the test, and the destructor stops it, so each test owns exactly one child.
  SleepingProcess() : pid_(testing_support::Spawn("/bin/sleep", {"60"}, {}, "/dev/null")) {}
  ~SleepingProcess() { testing_support::Stop(pid_); }
  uint32_t Pid() const { return static_cast<uint32_t>(pid_); }
  // errno is cleared first because -1 is both a valid nice value and getpriority's error return.
  int Nice() const {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
  }

 private:
  pid_t pid_;
};

TEST(Registration, ProcessPriorityIsOnlyEverRaised) {
  // Lowering a nice value below zero needs root, so the whole test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
  Daemon daemon;
  SleepingProcess process;
  ZRM_TClient cfs(ZR_TString("127.0.0.1"), daemon.Port());
  ZRM_TClient other(ZR_TString("127.0.0.1"), daemon.Port());
  // The fifth argument is the process whose nice value the daemon sets on registration.
  cfs.RPC("Register", "CFS", uint16_t{1000}, uint16_t{0}, process.Pid());
  EXPECT_EQ(process.Nice(), -10) << "the configuration server runs boosted";
  other.RPC("Register", "Other", uint16_t{1001}, uint16_t{0}, process.Pid());
  // Other is listed at 75 yet the process stays at -10: a registration that would lower the
  // priority of a process already boosted leaves it unchanged.
  EXPECT_EQ(process.Nice(), -10) << "a second server of the process must not lower it";
  auto entries = Servers(daemon, "Other");
  ASSERT_EQ(entries.Entries(), 1u);
  EXPECT_EQ(entries[0].As<ZR_TDict>().Get("Priority"), ZR_TAny(int32_t{75}));

  SleepingProcess idle;
  ZRM_TClient third(ZR_TString("127.0.0.1"), daemon.Port());
  third.RPC("Register", "Plain", uint16_t{1002}, uint16_t{0}, idle.Pid());
  // A fresh process registered under a name without a definition gets priority 24, which shows up
  // as nice 19.
  EXPECT_EQ(idle.Nice(), 19) << "a server without a definition runs at priority 24: idle";
}

TEST(Registration, WithoutProcessIdThePriorityIsNotChanged) {
  Daemon daemon;
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  // RegisterEx names a host and passes no PID; the reply is the instance given, the entry lists no
  // PID, and the log records that the priority was left alone.
  EXPECT_EQ(client.RPC("RegisterEx", "otherhost", "R", uint16_t{1}, uint16_t{0}),
            ZR_TAny(uint16_t{1}));
  auto entries = Servers(daemon, "R");
  ASSERT_EQ(entries.Entries(), 1u);
  EXPECT_EQ(entries[0].As<ZR_TDict>().Get("Host"), ZR_TAny("otherhost"));
  EXPECT_EQ(entries[0].As<ZR_TDict>().Get("PID"), ZR_TAny());
  EXPECT_NE(daemon.Log().find("Register: Priority not changed; no PID defined for \"R:1\""),
            std::string::npos);
}

}  // namespace
