/*
 * Tests the service account against the real user database, PAM and the store, and
 * ShowSystemError. The ServiceAccount fixture needs root and skips without it. It gives each test
 * a fresh account named after the process and counts the event log from the start of the test.
 * Each test then checks the outcome through the system's own views: passwd and group entries,
 * logons, processes and store keys. The refusal test needs no root, since it expects every case to
 * be turned down before any tool runs.
 */
#include "service/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/accounts.h"
#include "platform/logon.h"
#include "platform/run_program.h"
#include "platform/store.h"
#include "service/test_state_root.h"
#include "types/zr_exception.h"

namespace service {
namespace {

// Runs a tool outside the code under test, to set up or undo a state; -1 when the program could
// not be started, so it never passes for exit code 0.
int RunTool(const std::vector<std::string>& argv) {
  platform::ProgramRun run;
  return platform::RunProgram(argv, "", run) == platform::kSuccess ? run.exitCode : -1;
}

// ASCII lowercase, used to show that account names match ignoring case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

/// A throwaway local account named after this process, spelled as the default account
/// is (capitals where the tools take them), deleted after the test. Needs root.
class ServiceAccount : public ::testing::Test {
 protected:
  // An account left from an earlier run would make the tests act on it and TearDown delete it, so
  // its presence fails the test. events_ holds the log's length so Events() shows only this test's
  // entries.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating accounts needs root";
    ASSERT_EQ(platform::InstallPamService(), platform::kSuccess);
    ASSERT_FALSE(platform::FindLocalUser(name_)) << name_ << " exists already";
    events_ = LoggedEvents().size();
  }
  // The rights key is removed even when the account is gone, since CreateServiceUser may have
  // written rights before failing.
  void TearDown() override {
    if (platform::FindLocalUser(name_)) RunTool({"userdel", name_});
    platform::Store::Default().DeleteKey(AccountRightsKey(name_));
  }

  // Domain "." stands for this computer.
  bool LogsOn(const std::string& password, bool* isAdmin = nullptr, bool* disabled = nullptr) {
    return CheckLogon(ZR_TUserInfo(ZR_TString(name_), ZR_TString(".")), password, isAdmin,
                      disabled);
  }
  /// The events logged since the test began.
  std::vector<LoggedEvent> Events() const { return LoggedEvents(events_); }
  // An expected event whose only insertion string is name_, as the user database spells it.
  LoggedEvent Event(const char* type, unsigned id) const { return {type, id, {name_}}; }

  // Capitals when the tools take --badname, so the tests use the same spelling as the default
  // account; for process 4321 this gives "VARAT4321" or "varat4321".
  const std::string name_ =
      (DefaultAccountName() == "DAVUZURU" ? "VARAT" : "varat") + std::to_string(getpid());
  const std::string password_ = "Sunflower#42";
  size_t events_ = 0;
};

TEST_F(ServiceAccount, IsCreatedAsAnAdministratorThatCannotLogInWithAShell) {
  ASSERT_EQ(CreateServiceUser(name_, password_), 0);
  EXPECT_EQ(Events(),
            (std::vector<LoggedEvent>{Event("information", 12), Event("information", 19)}));
  passwd* entry = getpwnam(name_.c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->pw_shell, "/usr/sbin/nologin");
  EXPECT_FALSE(std::filesystem::exists(entry->pw_dir)) << entry->pw_dir;
  group* administrators = getgrgid(0);
  ASSERT_NE(administrators, nullptr);
  std::vector<std::string> members;
  for (char** member = administrators->gr_mem; *member != nullptr; ++member) {
    members.push_back(*member);
  }
  // gr_mem lists only explicit members, which is how gpasswd -a adds the account.
  EXPECT_NE(std::ranges::find(members, name_), members.end());
  EXPECT_TRUE(IsAdministrator(name_));
  EXPECT_TRUE(IsAdministrator(Lower(name_)));

  platform::RegValue rights;
  ASSERT_EQ(platform::Store::Default().ReadValue(AccountRightsKey(name_), "Rights", rights),
            platform::kSuccess);
  // The rights must appear in the order they are granted.
  EXPECT_EQ(rights.strings,
            std::vector<std::string>(kServiceAccountRights.begin(), kServiceAccountRights.end()));
}

TEST_F(ServiceAccount, LogsOnWithItsPasswordOnly) {
  ASSERT_EQ(CreateServiceUser(name_, password_), 0);
  // The NUL case would log on if the password were cut at the NUL, since its prefix is the right
  // password; "otherhost" is no local domain.
  struct Case {
    std::string user, domain, password;
    bool logsOn;
  } cases[] = {
      {name_, ".", password_, true},
      {Lower(name_), "localhost", password_, true},
      {name_, ".", "Sunflower#43", false},
      {name_, ".", password_ + std::string(1, '\0') + "x", false},
      {name_, "otherhost", password_, false},
      {"no_such_vara_user", ".", password_, false},
  };
  for (const Case& c : cases) {
    // Both flags start true so the test sees CheckLogon clear them.
    bool isAdmin = true, disabled = true;
    EXPECT_EQ(CheckLogon(ZR_TUserInfo(ZR_TString(c.user), ZR_TString(c.domain)), c.password,
                         &isAdmin, &disabled),
              c.logsOn)
        << c.user << "@" << c.domain;
    EXPECT_EQ(isAdmin, c.logsOn) << c.user << "@" << c.domain;
    EXPECT_FALSE(disabled) << c.user << "@" << c.domain;
  }
}

TEST_F(ServiceAccount, ALockedOrExpiredAccountIsDisabled) {
  ASSERT_EQ(CreateServiceUser(name_, password_), 0);
  struct Case {
    std::vector<std::string> disable, enable;
  } cases[] = {
      {{"usermod", "--lock", name_}, {"usermod", "--unlock", name_}},
      {{"usermod", "--expiredate", "1", name_}, {"usermod", "--expiredate", "", name_}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RunTool(c.disable), 0) << c.disable[1];
    // Starts false so only CheckLogon can set it.
    bool disabled = false;
    EXPECT_FALSE(LogsOn(password_, nullptr, &disabled)) << c.disable[1];
    EXPECT_TRUE(disabled) << c.disable[1];
    ASSERT_EQ(RunTool(c.enable), 0) << c.enable[1];
    EXPECT_TRUE(LogsOn(password_, nullptr, &disabled)) << c.enable[1];
    EXPECT_FALSE(disabled) << c.enable[1];
  }
}

TEST_F(ServiceAccount, ItsPasswordChangesOnlyWithTheOldOne) {
  ASSERT_EQ(CreateServiceUser(name_, password_), 0);
  const std::string next = "Marigold#77";
  std::string reason;
  // Checked before the refusals of the new password, so the reason text belongs to the wrong old
  // password.
  EXPECT_EQ(ChangeAccountPassword(name_, "Sunflower#43", next, reason), -1);
  EXPECT_EQ(reason, "the old password is wrong, or the account is disabled");
  EXPECT_EQ(ChangeAccountPassword(name_, password_, std::string(200, 'p'), reason), -1);
  EXPECT_EQ(ChangeAccountPassword(name_, password_, "two\nlines", reason), -1);
  // The refused changes must leave the old password working.
  EXPECT_TRUE(LogsOn(password_));

  EXPECT_EQ(ChangeAccountPassword(Lower(name_), password_, next, reason), 0);
  EXPECT_TRUE(LogsOn(next));
  EXPECT_FALSE(LogsOn(password_));
}

// Deleting and creating it again would fail while its processes run, and give it a new id.
TEST_F(ServiceAccount, AnExistingOneKeepsItsIdAndProcessesAndTakesTheNewPassword) {
  ASSERT_EQ(CreateServiceUser(name_, password_), 0);
  const uint32_t uid = platform::FindLocalUser(name_)->uid;
  // The child runs sleep under the account's uid, so the account has a live process while it is
  // created again; _exit(127) ends the child if exec fails.
  pid_t process = fork();
  if (process == 0) {
    execl("/usr/bin/setpriv", "setpriv", "--reuid", name_.c_str(), "--regid", "0", "--clear-groups",
          "/bin/sleep", "60", nullptr);
    _exit(127);
  }
  // Counted after the first creation, so only the second call's events are compared.
  events_ = LoggedEvents().size();

  // Event 17 carries the name as passed in, and event 20 carries it as the user database spells
  // it, which is why the two are built differently.
  EXPECT_EQ(CreateServiceUser(Lower(name_), "Marigold#77"), 0);
  EXPECT_EQ(Events(),
            (std::vector<LoggedEvent>{{"warning", 17, {Lower(name_)}}, Event("warning", 20)}));
  EXPECT_EQ(platform::FindLocalUser(name_)->uid, uid);
  // With WNOHANG, 0 means the child has not ended.
  EXPECT_EQ(waitpid(process, nullptr, WNOHANG), 0) << "the account's process ended";
  EXPECT_TRUE(LogsOn("Marigold#77"));
  kill(process, SIGKILL);
  waitpid(process, nullptr, 0);
}

TEST_F(ServiceAccount, IsDeletedOnceAndThenNotThere) {
  ASSERT_EQ(CreateServiceUser(name_, password_), 0);
  events_ = LoggedEvents().size();
  // The lowercase spelling still finds and deletes the account; event 26 reports the name as
  // passed.
  EXPECT_EQ(DeleteServiceUser(Lower(name_)), 0);
  EXPECT_FALSE(platform::FindLocalUser(name_));
  EXPECT_EQ(platform::Store::Default().OpenKey(AccountRightsKey(name_)),
            platform::kErrorFileNotFound);
  EXPECT_FALSE(LogsOn(password_));
  // A second delete finds nothing, reports event 30 and still returns 0.
  EXPECT_EQ(DeleteServiceUser(name_), 0);
  EXPECT_EQ(Events(), (std::vector<LoggedEvent>{{"information", 26, {Lower(name_)}},
                                                Event("information", 30)}));
}

// These are refused before any tool runs: no root needed.
TEST(ServiceAccountRefusals, NamesAndPasswordsThatTheToolsWouldMangle) {
  // Cases: a name carrying extra passwd fields, a line break, a leading "-" that would read as an
  // option, only digits, then passwords that are empty (event 18), too long, hold a line break or
  // a NUL. Each must give exactly one error event.
  const std::string name = "varar" + std::to_string(getpid());
  struct Case {
    std::string name, password;
    unsigned event;
  } cases[] = {
      {name + ":0:0::/:/bin/sh", "Sunflower#42", 32},
      {name + "\nroot", "Sunflower#42", 32},
      {"-" + name, "Sunflower#42", 32},
      {"12345", "Sunflower#42", 32},
      {name, "", 18},
      {name, std::string(200, 'p'), 32},
      {name, "Sunflower#42\nroot:x", 32},
      {name, std::string("Sun\0flower", 10), 32},
  };
  for (const Case& c : cases) {
    size_t before = LoggedEvents().size();
    EXPECT_EQ(CreateServiceUser(c.name, c.password), -1) << c.name;
    std::vector<LoggedEvent> events = LoggedEvents(before);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].type, "error");
    EXPECT_EQ(events[0].id, c.event) << c.name;
  }
  // No case may have created the account.
  EXPECT_FALSE(platform::FindLocalUser(name));
}

// Code 5 has a system text; 0 is never looked up, since only positive codes are; 100000 has no
// text, so both fall back to the code.
TEST(ShowSystemError, WritesTheSystemTextOrTheCode) {
  struct Case {
    long code;
    const char* line;
  } cases[] = {
      {5, "ZR Service: Access is denied.\n"},
      {0, "ZR Service: System Error 0\n"},
      {100000, "ZR Service: System Error 100000\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    ShowSystemError(c.code);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace service
