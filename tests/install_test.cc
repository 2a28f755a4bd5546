// `vara install` and `vara remove` as an administrator runs them (as root), each test on
// a state root and a unit directory of its own. The installation creates the default
// service account of this machine when it is missing, as it does for real, and sets its
// password; nothing here deletes an account.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/store.h"
#include "service/account_name.h"
#include "service/accounts.h"
#include "service/password_store.h"
#include "tests/support/background_program.h"
#include "tests/support/files.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zr_values.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::ReadFile;

constexpr char kService[] = "SYSTEM\\CurrentControlSet\\Services\\MyDaemon";
constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\MyDaemon\\Parameters";
constexpr char kEventSource[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MyDaemon";
constexpr char kPasswordKey[] = "SOFTWARE\\Norvane\\MyDaemon";

/// One installation's state root and unit directory, and `vara` run against them.
class Installation : public testing::Test {
 protected:
  Installation()
      : root_(dir_.Path() + "/root"), units_(dir_.Path() + "/units"), run_(dir_.Path() + "/run") {
    // The service account, started from its unit in the last test, goes through this
    // directory to its state root.
    chmod(dir_.Path().c_str(), 0711);
  }

  Outcome Vara(const std::vector<std::string>& args) const {
    return testing_support::Run(
        Program(), args, {{"VARA_ROOT", root_}, {"VARA_UNIT_DIR", units_}, {"VARA_RUN_DIR", run_}});
  }
  static std::string Program() { return fs::canonical(testing_support::BinDir() + "/vara"); }

  /// A value of the installation's store; type None when it cannot be read.
  platform::RegValue Value(const std::string& key, const std::string& name) const {
    platform::Store store(root_);
    platform::RegValue value;
    store.ReadValue(key, name, value);
    return value;
  }

  /// The events so far, each as "TYPE\tID\tSTRINGS" (the time left out).
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    std::ifstream file(root_ + "/events.log");
    for (std::string line; std::getline(file, line);) {
      events.push_back(line.substr(line.find('\t') + 1));
    }
    return events;
  }
  /// The ids of the installation's and removal's own events (22 to 25), in order.
  std::vector<std::string> ServiceEvents() const {
    std::vector<std::string> ids;
    for (const std::string& event : Events()) {
      std::istringstream fields(event);
      std::string type, id, text;
      std::getline(fields, type, '\t');
      std::getline(fields, id, '\t');
      std::getline(fields, text);
      if (id >= "22" && id <= "25" && id.size() == 2) ids.push_back(id + " " + text);
    }
    return ids;
  }

  /// The password the store keeps for MyDaemon; empty when it keeps none.
  std::string StoredPassword() const {
    platform::RegValue access = Value(kPasswordKey, "Access");
    std::string password;
    if (access.type != platform::RegType::Binary ||
        !service::DecryptPassword(access.binary, service::kPassPhrase,
                                  service::kPasswordCapacity, password)) {
      return "";
    }
    return password;
  }

  /// A database under the state root that defines the server launcher; its path.
  std::string LauncherDatabase() const {
    fs::create_directories(root_);
    testing_support::WriteFile(root_ + "/db.json", R"({"Servers": {"VARA": {
      "Programs": {"Echo": {"Executable": ")" + testing_support::BinDir() + R"(/vara-echo",
                            "CommandLine": "$0 --name @QDSRVER@"}},
      "Servers": {"ServerLauncher": {"Configurations": ["RunAsMaster"], "Program": "Echo"}}}}})");
    return root_ + "/db.json";
  }

  std::string Unit(const std::string& service = "MyDaemon") const {
    return ReadFile(units_ + "/" + service + ".service");
  }
  /// A unit file by its whole name ("MyDaemon-accounts.socket").
  std::string UnitFile(const std::string& fileName) const {
    return ReadFile(units_ + "/" + fileName);
  }
  bool Enabled() const {
    return fs::is_symlink(units_ + "/multi-user.target.wants/MyDaemon.service");
  }

  static std::string Account() { return service::DefaultAccountName(); }
  static bool LogsOn(const std::string& password) {
    return service::CheckLogon(ZR_TUserInfo(Account(), ""), password, nullptr, nullptr);
  }

  testing_support::TempDir dir_;
  std::string root_;
  std::string units_;
  std::string run_;
};

TEST_F(Installation, InstallsTheServiceUnderTheDefaultAccount) {
  Outcome installed = Vara({"install", "MyDaemon"});
  ASSERT_EQ(installed.status, 0) << installed.err;

  passwd* account = getpwnam(Account().c_str());
  ASSERT_NE(account, nullptr);
  EXPECT_TRUE(service::IsAdministrator(Account()));
  EXPECT_STREQ(account->pw_shell, "/usr/sbin/nologin");
  std::string password = StoredPassword();
  EXPECT_EQ(password.size(), 16u);  // generated: no default password
  EXPECT_EQ(Value(kPasswordKey, "Access").binary.size(), 2 * password.size());
  EXPECT_TRUE(LogsOn(password));

  using platform::RegValue;
  EXPECT_EQ(Value(kService, "ImagePath"),
            RegValue::Sz("\"" + Program() + "\" --SERVICE-- MyDaemon"));
  EXPECT_EQ(Value(kService, "Type"), RegValue::Dword(16));
  EXPECT_EQ(Value(kService, "Start"), RegValue::Dword(2));
  EXPECT_EQ(Value(kService, "ObjectName"), RegValue::Sz(".\\" + Account()));
  EXPECT_EQ(Value(kParameters, "CFSDatabase"), RegValue::Sz(""));
  EXPECT_EQ(Value(kParameters, "ShutdownCommand"), RegValue::Sz(""));
  EXPECT_EQ(Value(kParameters, "ConfigurePhase"), RegValue::Sz("false"));
  EXPECT_EQ(Value(kParameters, "LogFile"), RegValue::Sz("vara.log"));
  EXPECT_EQ(Value(kEventSource, "EventMessageFile"), RegValue::ExpandSz(Program()));
  EXPECT_EQ(Value(kEventSource, "TypesSupported"), RegValue::Dword(7));

  std::string unit = Unit();
  EXPECT_NE(unit.find("\nExecStart=" + Program() + " --SERVICE-- MyDaemon\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nUser=" + Account() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=VARA_ROOT=" + root_ + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=VARA_ACCOUNTS_SOCKET=" + run_ + "/MyDaemon.accounts\n"),
            std::string::npos) << unit;
  EXPECT_TRUE(Enabled());
  // The account helper: a socket for the administrators' group, a root service for each
  // connection, the socket enabled.
  std::string socket = UnitFile("MyDaemon-accounts.socket");
  for (const std::string& line : {"ListenStream=" + run_ + "/MyDaemon.accounts",
                                  "SocketGroup=" + std::string(getgrgid(0)->gr_name),
                                  std::string("SocketMode=0660"), std::string("Accept=yes")}) {
    EXPECT_NE(socket.find("\n" + line + "\n"), std::string::npos) << line << "\n" << socket;
  }
  EXPECT_NE(UnitFile("MyDaemon-accounts@.service").find(
                "\nExecStart=" + Program() + " --ACCOUNTS-- MyDaemon\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_symlink(units_ + "/sockets.target.wants/MyDaemon-accounts.socket"));
  // systemd reads all three without a complaint.
  Outcome verified = testing_support::Run(
      "/usr/bin/systemd-analyze",
      {"verify", "--man=no", units_ + "/MyDaemon.service", units_ + "/MyDaemon-accounts.socket",
       units_ + "/MyDaemon-accounts@.service"},
      {});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");

  struct stat info {};
  ASSERT_EQ(stat((root_ + "/registry.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, account->pw_uid);  // the state root is the account's
  EXPECT_EQ(ServiceEvents(),
            (std::vector<std::string>{"22 MyDaemon", "23 MyDaemon"}));
}

TEST_F(Installation, AReinstallationKeepsAnAccountThatLogsOnAndOnlyChangesTheService) {
  ASSERT_EQ(Vara({"install", "MyDaemon"}).status, 0);
  std::string password = StoredPassword();

  Outcome again = Vara({"install", "manual", "MyDaemon", "/srv/db", "interactive"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(StoredPassword(), password);
  EXPECT_TRUE(LogsOn(password));
  using platform::RegValue;
  EXPECT_EQ(Value(kService, "Start"), RegValue::Dword(3));
  EXPECT_EQ(Value(kService, "Type"), RegValue::Dword(16 + 256));
  EXPECT_EQ(Value(kParameters, "CFSDatabase"), RegValue::Sz("/srv/db"));
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(ServiceEvents(), (std::vector<std::string>{"22 MyDaemon", "23 MyDaemon",
                                                       "22 MyDaemon", "23 MyDaemon"}));
}

TEST_F(Installation, AStoredPasswordThatNoLongerLogsOnIsGivenToTheDefaultAccount) {
  ASSERT_EQ(Vara({"install", "MyDaemon"}).status, 0);
  std::string password = StoredPassword();
  Outcome changed = testing_support::Run("/bin/sh", {"-c", "echo '" + Account() +
                                                               ":Changed4Test' | chpasswd"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  ASSERT_FALSE(LogsOn(password));

  Outcome again = Vara({"install", "MyDaemon"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("Authentication failed for this user account: "), std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("\\" + Account() +
                           ". The default user account will be used instead.\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(StoredPassword(), password);
  EXPECT_TRUE(LogsOn(password));
  EXPECT_EQ(Value(kService, "ObjectName"), platform::RegValue::Sz(".\\" + Account()));
}

TEST_F(Installation, UserOnlyStoresThePasswordAndLeavesTheServiceAlone) {
  Outcome user = Vara({"install", "user", "MyDaemon"});
  ASSERT_EQ(user.status, 0) << user.err;
  EXPECT_TRUE(LogsOn(StoredPassword()));
  EXPECT_EQ(Value(kService, "Type").type, platform::RegType::None);
  EXPECT_FALSE(fs::exists(units_ + "/MyDaemon.service"));
  EXPECT_EQ(ServiceEvents(), (std::vector<std::string>{"22 MyDaemon"}));

  ASSERT_EQ(Vara({"install", "manual", "MyDaemon"}).status, 0);
  ASSERT_EQ(Vara({"install", "user", "auto", "MyDaemon"}).status, 0);
  EXPECT_EQ(Value(kService, "Start"), platform::RegValue::Dword(3));
  EXPECT_FALSE(Enabled());
}

TEST_F(Installation, UsageForEveryOtherCommandLine) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"install", "a", "b", "c", "d", "e", "f"}, 0},
      {{"install"}, 1},
      {{"install", "quiet", "manual"}, 1},
      {{"remove"}, 1},
      {{"remove", "MyDaemon", "extra"}, 1},
      {{}, 1},
      {{"uninstall", "MyDaemon"}, 1},
  };
  for (const auto& c : cases) {
    Outcome outcome = Vara(c.args);
    EXPECT_EQ(outcome.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(outcome.err.rfind("ZR Middleware Daemon: Usage:\t" + Program() + "\nor:\t", 0), 0u)
        << outcome.err;
  }
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(Installation, ANameThatCannotNameAUnitIsRefused) {
  for (const char* name : {"../../etc/passwd", "My Daemon", "a\nb", "x@"}) {
    EXPECT_EQ(Vara({"install", name}).status, 1) << name;
    EXPECT_EQ(Vara({"remove", name}).status, 1) << name;
  }
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(Installation, RemovalDeletesTheServiceAndKeepsTheParametersAndThePassword) {
  Outcome missing = Vara({"remove", "MyDaemon"});
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(ServiceEvents(), (std::vector<std::string>{"24 MyDaemon", "25 MyDaemon"}));

  ASSERT_EQ(Vara({"install", "MyDaemon", "/srv/db"}).status, 0);
  std::string password = StoredPassword();
  Outcome removed = Vara({"remove", "MyDaemon"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(units_ + "/MyDaemon.service"));
  EXPECT_FALSE(Enabled());
  for (const char* file : {"MyDaemon-accounts.socket", "MyDaemon-accounts@.service",
                           "sockets.target.wants/MyDaemon-accounts.socket"}) {
    EXPECT_FALSE(fs::exists(units_ + "/" + file)) << file;
  }
  EXPECT_EQ(Value(kService, "ImagePath").type, platform::RegType::None);
  EXPECT_EQ(Value(kParameters, "CFSDatabase"), platform::RegValue::Sz("/srv/db"));
  EXPECT_EQ(StoredPassword(), password);
  EXPECT_FALSE(fs::exists(root_ + "/keys/WMEEYlwhbeusn"));
}

/// The first "KEY=" setting of a unit; empty when it has none.
std::string UnitSetting(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

/// The unit's ExecStart words (plain words: the build's path has no blanks or quotes).
std::vector<std::string> ExecStart(const std::string& unit) {
  std::istringstream words(UnitSetting(unit, "ExecStart"));
  std::vector<std::string> argv;
  for (std::string word; words >> word;) argv.push_back(word);
  return argv;
}

/// The "Uid:" line of process `pid`: its real, effective, saved and file system user.
std::string UidLine(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return line;
  }
  return "";
}

/// The "Uid:" line of a process that is user `uid` in all four.
std::string UidLineOf(uid_t uid) {
  std::string id = std::to_string(uid);
  return "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id;
}

TEST_F(Installation, TheInstalledDaemonRunsFromItsUnitAsTheAccountAndServes) {
  std::string bin = testing_support::BinDir();
  Outcome installed = Vara({"install", "MyDaemon", LauncherDatabase()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  passwd* account = getpwnam(Account().c_str());
  ASSERT_NE(account, nullptr);

  // What systemd would do with the unit: ExecStart as User=, with its Environment=.
  std::vector<std::string> argv{"--reuid=" + std::to_string(account->pw_uid),
                                "--regid=" + std::to_string(account->pw_gid), "--init-groups"};
  for (const std::string& word : ExecStart(Unit())) argv.push_back(word);
  std::map<std::string, std::string> env{{"VARA_ROOT", root_},
                                         {"VARA_PORT", std::to_string(
                                                           testing_support::FreePort())}};
  testing_support::BackgroundProgram daemon("/usr/bin/setpriv", argv, env);
  auto call = [&](const std::string& method) {
    return testing_support::Run(bin + "/varactl", {"call", method}, env);
  };
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return call("IsVARAReady").out.find("true") != std::string::npos; },
      std::chrono::seconds(60)))
      << daemon.Output() << ReadFile(root_ + "/events.log");
  // The daemon runs as the account, and so does the server it started.
  EXPECT_EQ(UidLine(daemon.Pid()), UidLineOf(account->pw_uid));
  Outcome servers = call("Servers");
  std::smatch launcher;
  ASSERT_TRUE(std::regex_search(servers.out, launcher,
                                std::regex(R"("Name":"ServerLauncher","PID":([0-9]+))")))
      << servers.out << servers.err;
  EXPECT_EQ(UidLine(std::stoi(launcher[1])), UidLineOf(account->pw_uid));
  int stopped = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << daemon.Output();
}

/// A unit's Environment= assignments (plain words: the test's paths need no quotes).
std::map<std::string, std::string> UnitEnvironment(const std::string& unit) {
  std::map<std::string, std::string> env;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Environment=", 0) != 0) continue;
    size_t equals = line.find('=', 12);
    env[line.substr(12, equals - 12)] = line.substr(equals + 1);
  }
  return env;
}

/// What `user`'s processes get from systemd: its groups, and "shadow" from the unit's
/// SupplementaryGroups=; as setpriv's --groups list.
std::string ServiceGroups(const passwd& user) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) return "";
  std::string list = std::to_string(getgrnam("shadow")->gr_gid);
  for (int i = 0; i < count; ++i) list += "," + std::to_string(groups[i]);
  return list;
}

/// The reply of the account helper listening at `socket` to `request`, sent by a process
/// of user `uid` and group `gid` that passes the socket's permission (the group with gid
/// 0 among its groups), whatever the user database says of `uid`.
std::string AskHelperAs(uid_t uid, gid_t gid, const std::string& socket,
                        const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket.copy(address.sun_path, sizeof address.sun_path - 1);
  int reply[2];
  if (pipe(reply) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {  // only system calls from here: the test has threads
    close(reply[0]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const gid_t administrators = 0;
    if (setgroups(1, &administrators) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || fd < 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        shutdown(fd, SHUT_WR) != 0) {
      _exit(1);
    }
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      if (write(reply[1], buffer, static_cast<size_t>(n)) != n) _exit(1);
    }
    _exit(0);
  }
  close(reply[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(reply[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(reply[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "could not ask";
}

/// A local account with a known password that is no administrator until made one;
/// deleted with the object.
class ScratchAccount {
 public:
  ScratchAccount() {
    ok_ = Tool("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_) &&
          Tool("echo '" + name_ + ":" + password_ + "' | chpasswd");
  }
  ~ScratchAccount() { Tool("userdel " + name_); }
  ScratchAccount(const ScratchAccount&) = delete;
  ScratchAccount& operator=(const ScratchAccount&) = delete;

  bool Valid() const { return ok_; }
  bool MakeAdministrator() const { return Tool("gpasswd -a " + name_ + " \"$(getent group 0 | cut -d: -f1)\""); }
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  static bool Tool(const std::string& command) {
    return testing_support::Run("/bin/sh", {"-c", command + " >/dev/null 2>&1"}).status == 0;
  }

  const std::string name_ = "varasa" + std::to_string(getpid());
  const std::string password_ = "Heather#19";
  bool ok_ = false;
};

TEST_F(Installation, TheRunningDaemonManagesItsServiceAccount) {
  // "Other" first: each installation gives the default account a password of its own.
  ASSERT_EQ(Vara({"install", "manual", "Other"}).status, 0);
  ASSERT_EQ(Vara({"install", "MyDaemon", LauncherDatabase()}).status, 0);
  const std::string installed = StoredPassword();
  ScratchAccount other;
  ASSERT_TRUE(other.Valid());

  // The daemon as root, as in development, so that it may change accounts.
  std::map<std::string, std::string> env{
      {"VARA_ROOT", root_}, {"VARA_UNIT_DIR", units_},
      {"VARA_PORT", std::to_string(testing_support::FreePort())}};
  testing_support::BackgroundProgram daemon(Program(), {"--SERVICE--", "MyDaemon"}, env);
  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "call");
    return testing_support::Run(testing_support::BinDir() + "/varactl", args, env);
  };
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return call({"IsVARAReady"}).out == "true\n"; }, std::chrono::seconds(60)))
      << daemon.Output();
  // An error reply as "CLASS: MESSAGE".
  auto failure = [](const Outcome& o) {
    if (o.status != 2) return "exit " + std::to_string(o.status) + ": " + o.out + o.err;
    nlohmann::json reply = nlohmann::json::parse(o.out);
    return reply["class"].get<std::string>() + ": " + reply["message"].get<std::string>();
  };

  EXPECT_EQ(call({"GetServiceAccount"}).out,
            "{\"domain\":\"" + service::LocalHostName() + "\",\"name\":\"" + Account() + "\"}\n");

  // The default account's password changes from the stored one, for real, and is stored.
  const std::string me = "user:.\\" + Account();
  Outcome changed = call({"SetServiceAccount", me, "s:Primrose#61"});
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_TRUE(LogsOn("Primrose#61"));
  EXPECT_FALSE(LogsOn(installed));
  EXPECT_EQ(StoredPassword(), "Primrose#61");

  struct Refusal {
    std::vector<std::string> args;
    std::string failure;
  } refusals[] = {
      {{"SetServiceAccount", me, "s:Bluebell#7", "s:not-the-old-one"},
       "ZRM_ECannotChangePassword: The password of the local DAVUZURU user account cannot be "
       "changed: the old password is wrong, or the account is disabled"},
      {{"SetServiceAccount", me},
       "ZRM_ECannotChangePassword: The local DAVUZURU user account needs a password of its "
       "own: the default one is published"},
      {{"SetServiceAccount", "user:.\\" + other.Name(), "s:wrong"},
       "ZRM_ECannotChangeService: The user name or password is wrong, or the user account has "
       "been disabled"},
      {{"SetServiceAccount", "user:.\\" + other.Name(), "s:" + other.Password()},
       "ZRM_ECannotChangeService: The user is not a local administrator"},
      {{"AdoptService", "s:Missing"},
       "ZRM_EServiceDoesNotExist: The service \"Missing\" does not exist"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(failure(call(r.args)), r.failure) << r.args[0];
  EXPECT_TRUE(LogsOn("Primrose#61")) << "no refusal changed anything";
  EXPECT_EQ(StoredPassword(), "Primrose#61");
  EXPECT_NE(Unit().find("\nUser=" + Account() + "\n"), std::string::npos);

  // An administrator that logs on takes the service over, with its password stored.
  ASSERT_TRUE(other.MakeAdministrator());
  Outcome moved = call({"SetServiceAccount", "user:" + service::LocalHostName() + "\\" +
                                                 other.Name(), "s:" + other.Password()});
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_EQ(Value(kService, "ObjectName"), platform::RegValue::Sz(".\\" + other.Name()));
  EXPECT_NE(Unit().find("\nUser=" + other.Name() + "\n"), std::string::npos) << Unit();
  EXPECT_EQ(StoredPassword(), other.Password());

  // Another service of this computer moves to the daemon's account; no other computer's.
  Outcome adopted = call({"AdoptService", "s:Other"});
  EXPECT_EQ(adopted.out, "true\n") << adopted.err;
  EXPECT_NE(Unit("Other").find("\nUser=" + other.Name() + "\n"), std::string::npos) << Unit("Other");
  EXPECT_EQ(failure(call({"AdoptService", "s:Other", "s:faraway"})),
            "ZRM_ECannotChangeService: The service \"Other\" cannot be changed: \"faraway\" is "
            "another computer, whose services cannot be reached from here");

  // Back to the default account, whose password the caller gives as old and new.
  Outcome back = call({"SetServiceAccount", me, "s:Primrose#61", "s:Primrose#61"});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(Unit().find("\nUser=" + Account() + "\n"), std::string::npos) << Unit();
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

TEST_F(Installation, TheDaemonRunningAsItsAccountChangesAccountsThroughItsHelper) {
  ASSERT_EQ(Vara({"install", "manual", "Other"}).status, 0);
  ASSERT_EQ(Vara({"install", "MyDaemon", LauncherDatabase()}).status, 0);
  const std::string installed = StoredPassword();
  passwd* account = getpwnam(Account().c_str());
  ASSERT_NE(account, nullptr);
  const uid_t accountUid = account->pw_uid;
  const gid_t accountGid = account->pw_gid;
  ScratchAccount other;
  ASSERT_TRUE(other.Valid());

  // What systemd does with the helper's units: it listens (root's socket for the
  // administrators' group) and starts the helper's ExecStart as root for each connection.
  const std::string helperUnit = UnitFile("MyDaemon-accounts@.service");
  const std::string socket = UnitSetting(UnitFile("MyDaemon-accounts.socket"), "ListenStream");
  fs::create_directories(run_);
  std::vector<std::string> activate{"--accept", "--listen=" + socket};
  for (const auto& [name, value] : UnitEnvironment(helperUnit)) {
    activate.push_back("--setenv=" + name + "=" + value);
  }
  for (const std::string& word : ExecStart(helperUnit)) activate.push_back(word);
  testing_support::BackgroundProgram helper("/usr/bin/systemd-socket-activate", activate, {});
  ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(socket); },
                                          std::chrono::seconds(10)))
      << helper.Output();
  ASSERT_EQ(chmod(socket.c_str(), 0660), 0);  // SocketMode=

  // The daemon from its unit, as the account with the unit's groups and environment.
  std::vector<std::string> argv{"--reuid=" + std::to_string(accountUid),
                                "--regid=" + std::to_string(accountGid),
                                "--groups=" + ServiceGroups(*account)};
  for (const std::string& word : ExecStart(Unit())) argv.push_back(word);
  std::map<std::string, std::string> env = UnitEnvironment(Unit());
  env["VARA_PORT"] = std::to_string(testing_support::FreePort());
  testing_support::BackgroundProgram daemon("/usr/bin/setpriv", argv, env);
  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "call");
    return testing_support::Run(testing_support::BinDir() + "/varactl", args, env);
  };
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return call({"IsVARAReady"}).out == "true\n"; }, std::chrono::seconds(60)))
      << daemon.Output() << ReadFile(root_ + "/events.log");
  ASSERT_EQ(UidLine(daemon.Pid()), UidLineOf(accountUid));

  // The default account's password, changed by root after a check of the old one.
  const std::string me = "user:.\\" + Account();
  Outcome changed = call({"SetServiceAccount", me, "s:Primrose#61"});
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err << helper.Output();
  EXPECT_TRUE(LogsOn("Primrose#61"));
  EXPECT_FALSE(LogsOn(installed));
  EXPECT_EQ(StoredPassword(), "Primrose#61");
  Outcome wrongOld = call({"SetServiceAccount", me, "s:Bluebell#7", "s:not-the-old-one"});
  EXPECT_NE(wrongOld.out.find("the old password is wrong"), std::string::npos) << wrongOld.out;
  EXPECT_TRUE(LogsOn("Primrose#61"));

  // Another administrator takes the service over; another service moves to it.
  ASSERT_TRUE(other.MakeAdministrator());
  Outcome moved = call({"SetServiceAccount", "user:.\\" + other.Name(), "s:" + other.Password()});
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err << helper.Output();
  EXPECT_NE(Unit().find("\nUser=" + other.Name() + "\n"), std::string::npos) << Unit();
  EXPECT_EQ(Value(kService, "ObjectName"), platform::RegValue::Sz(".\\" + other.Name()));
  EXPECT_EQ(StoredPassword(), other.Password());
  Outcome adopted = call({"AdoptService", "s:Other"});
  EXPECT_EQ(adopted.out, "true\n") << adopted.err << helper.Output();
  EXPECT_NE(Unit("Other").find("\nUser=" + other.Name() + "\n"), std::string::npos);

  // The helper itself answers administrators only, moves services of this program only,
  // to no root, and does nothing else.
  const std::string foreign = "[Service]\nExecStart=/usr/sbin/sshd -D\nUser=sshd\n";
  testing_support::WriteFile(units_ + "/Foreign.service", foreign);
  const std::string move = "\n.\\" + other.Name() + "\n" + other.Password() + "\n";
  struct Refusal {
    uid_t uid;
    std::string request;
    std::string reply;
  } refusals[] = {
      {65534, "password\nPrimrose#61\nBluebell#7\n",
       "FAILED\nonly an administrator may ask for account changes"},
      {accountUid, "service\nOther\nroot\n" + other.Password() + "\n",
       "FAILED\na service of this daemon does not run as root"},
      {accountUid, "service\nForeign" + move,
       "FAILED\nThe service \"Foreign\" is no service of this program"},
      {accountUid, "service\n../MyDaemon" + move,
       "FAILED\nThe service \"../MyDaemon\" does not exist"},
      {accountUid, "reboot\n", "FAILED\nthe request is none of the helper's"},
      {accountUid, std::string(5000, 'x'), "FAILED\nthe request cannot be read: "
                                           "The data is invalid."},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(AskHelperAs(r.uid, r.uid == 65534 ? 65534 : accountGid, socket, r.request),
              r.reply)
        << r.request.substr(0, 40);
  }
  EXPECT_EQ(ReadFile(units_ + "/Foreign.service"), foreign);
  EXPECT_TRUE(LogsOn("Primrose#61"));
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

}  // namespace
