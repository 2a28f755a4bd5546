// The host's role against a daemon that supervises the real `cfs`: applied at start-up,
// changed on request with a flush of every server and "Reconfigure" to the server launcher
// (vara-echo), kept in memory, in the store and in the configuration database, rolled back
// when the store refuses it, taken even when the database cannot hold it under the daemon's
// own name; and a configuring phase that is operational but never ready.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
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
using testing_support::Alive;
using testing_support::Daemon;
using testing_support::Eventually;

constexpr char kDaemonKey[] = "SOFTWARE\\Norvane\\VARA";

class Roles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::WriteFile(db_, R"({"Servers": {"VARA": {
      "Hosts": {},
      "Programs": {"Echo": {"Executable": ")" + testing_support::BinDir() +
                                        R"(/vara-echo", "CommandLine": "$0 --name @QDSRVER@"}},
      "Servers": {
        "ServerLauncher": {"Configurations": ["RunAsMaster", "RunAsSlave"], "Program": "Echo"},
        "Anywhere": {"Configurations": ["RunAsMaster", "RunAsSlave"], "Program": "Echo"},
        "MasterOnly": {"Configurations": ["RunAsMaster"], "Program": "Echo"}}
    }}})");
    testing_support::SetServiceParameter(root_, "CFSDatabase", "REG_SZ", db_);
  }
  void TearDown() override {
    std::vector<int> started;
    if (daemon_) {
      for (const auto& item : testing_support::Servers(*daemon_)) {
        const uint32_t* pid = item.As<ZR_TDict>().Get("PID").DynamicCast<uint32_t>();
        if (pid != nullptr) started.push_back(static_cast<int>(*pid));
      }
    }
    daemon_.reset();  // ends what it started
    for (int pid : started) {
      if (Alive(pid)) kill(pid, SIGKILL);
    }
  }

  /// Starts the daemon and waits until it has taken `role`.
  void StartDaemon(const std::string& role) {
    daemon_ = std::make_unique<Daemon>(
        std::map<std::string, std::string>{{"VARA_ROOT", root_}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(Eventually([&] { return Role() == role; }, 30s))
        << "the role is \"" << Role() << "\"\n"
        << daemon_->Log();
  }
  std::unique_ptr<ZRM_TClient> Client() const {
    auto client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), daemon_->Port());
    client->SetTimeOut(200);
    return client;
  }
  std::string Role() const {
    return Client()->RPC("GetServerConfiguration").As<ZR_TString>().str();
  }
  testing_support::Outcome Reg(std::vector<std::string> args) const {
    return testing_support::Run(testing_support::BinDir() + "/vara-reg", std::move(args),
                                {{"VARA_ROOT", root_}});
  }
  std::string StoredRole() const {
    std::string out = Reg({"get", kDaemonKey, "ServerConfiguration"}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '"')) out.pop_back();
    return out.empty() || out.front() != '"' ? out : out.substr(1);
  }
  std::string DatabaseRole() const {
    auto db = nlohmann::json::parse(testing_support::ReadFile(db_));
    auto role = db["Servers"]["VARA"]["CurrentConfiguration"];
    return role.is_string() ? role.get<std::string>() : std::string();
  }
  /// The database's "/Servers/VARA/CurrentConfigurations" (null when missing).
  nlohmann::json DaemonRoles() const {
    auto db = nlohmann::json::parse(testing_support::ReadFile(db_));
    return db["Servers"]["VARA"]["CurrentConfigurations"];
  }
  /// Starts `name` and answers its process.
  int Start(const char* name) {
    Client()->RPC("Locate", name, uint16_t{0}, uint8_t{0});
    for (const auto& item : testing_support::Servers(*daemon_, name)) {
      return static_cast<int>(item.As<ZR_TDict>().Get("PID").As<uint32_t>());
    }
    return 0;
  }
  /// The class of the failure of a mode-0 location request, or "answered".
  std::string LocateOutcome(const char* name) {
    try {
      Client()->RPC("Locate", name, uint16_t{0}, uint8_t{0});
      return "answered";
    } catch (const ZR_EException& e) {
      return e.ClassName();
    }
  }
  bool Logged(const std::string& text) const {
    return daemon_->Log().find(text) != std::string::npos;
  }

  testing_support::TempDir dir_;
  const std::string root_ = dir_.Path() + "/root";
  const std::string db_ = dir_.Path() + "/db.json";
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(Roles, TheFirstStartIsMasterInAllThreePlaces) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon("RunAsMaster"));
  EXPECT_EQ(StoredRole(), "RunAsMaster");
  EXPECT_TRUE(Eventually([&] { return DatabaseRole() == "RunAsMaster"; }));
  EXPECT_TRUE(Client()->RPC("IsVARAReady").As<bool>());
  EXPECT_TRUE(Client()->RPC("IsOperational").As<bool>());
  EXPECT_EQ(LocateOutcome("MasterOnly"), "answered");
}

TEST_F(Roles, ANewRoleFlushesEveryServerReconfiguresTheLauncherAndIsKeptEverywhere) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon("RunAsMaster"));
  std::vector<int> before = {Start("Anywhere"), Start("MasterOnly")};
  EXPECT_TRUE(Client()->RPC("SetServerConfiguration", "RunAsSlave").As<bool>());
  for (int pid : before) {
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << "process " << pid << " was not flushed";
  }
  EXPECT_EQ(Role(), "RunAsSlave");
  EXPECT_EQ(StoredRole(), "RunAsSlave");
  EXPECT_TRUE(Eventually([&] { return DatabaseRole() == "RunAsSlave"; }));
  EXPECT_TRUE(Eventually([&] { return Logged("\nReconfigure\n"); }))
      << "the server launcher was not told\n"
      << daemon_->Log();
  EXPECT_TRUE(Logged("VARA configuration changed to \"RunAsSlave\""));
  EXPECT_EQ(LocateOutcome("MasterOnly"), "ZRM_EWrongConfiguration");
  EXPECT_EQ(LocateOutcome("Anywhere"), "answered");
}

TEST_F(Roles, ARoleTheStoreRefusesIsRolledBack) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon("RunAsMaster"));
  ASSERT_EQ(Reg({"access", kDaemonKey, "read"}).status, 0);
  EXPECT_FALSE(Client()->RPC("SetServerConfiguration", "RunAsSlave").As<bool>());
  EXPECT_TRUE(
      Logged("FATAL: Cannot run as slave: failed to save server configuration in registry"))
      << daemon_->Log();
  EXPECT_TRUE(Logged("Original VARA configuration restored \"RunAsMaster\"")) << daemon_->Log();
  EXPECT_EQ(Role(), "RunAsMaster");
  EXPECT_EQ(StoredRole(), "RunAsMaster");
  EXPECT_EQ(DatabaseRole(), "RunAsMaster");
}

// The role is written into the shared path and under the daemon's own name. When only the
// second cannot be written (here a leaf holds the place of the daemons' branch), the daemon
// still starts, takes each new role, keeps it in the store and writes the shared path.
TEST_F(Roles, ARoleThatCannotBeWrittenUnderTheDaemonsOwnNameIsStillTaken) {
  auto db = nlohmann::json::parse(testing_support::ReadFile(db_));
  db["Servers"]["VARA"]["CurrentConfigurations"] = "a leaf";
  testing_support::WriteFile(db_, db.dump());
  ASSERT_NO_FATAL_FAILURE(StartDaemon("RunAsMaster"));
  EXPECT_TRUE(Client()->RPC("SetServerConfiguration", "RunAsSlave").As<bool>());
  EXPECT_EQ(Role(), "RunAsSlave");
  EXPECT_EQ(StoredRole(), "RunAsSlave");
  EXPECT_TRUE(Eventually([&] { return DatabaseRole() == "RunAsSlave"; }));
  EXPECT_EQ(DaemonRoles(), "a leaf");
  EXPECT_TRUE(Logged("The server configuration \"RunAsSlave\" was not written")) << daemon_->Log();
  EXPECT_EQ(LocateOutcome("MasterOnly"), "ZRM_EWrongConfiguration");
}

TEST_F(Roles, AConfiguringPhaseTakesTheStoredRoleAndIsOperationalButNeverReady) {
  ASSERT_EQ(Reg({"set", kDaemonKey, "ServerConfiguration", "REG_SZ", "RunAsSlave"}).status, 0);
  testing_support::SetServiceParameter(root_, "ConfigurePhase", "REG_SZ", "true");
  ASSERT_NO_FATAL_FAILURE(StartDaemon("RunAsSlave"));
  EXPECT_TRUE(Logged("Running configuring phase in \"RunAsSlave\" mode")) << daemon_->Log();
  EXPECT_TRUE(Eventually([&] { return Client()->RPC("IsOperational").As<bool>(); }));
  EXPECT_FALSE(Client()->RPC("IsVARAReady").As<bool>());
  EXPECT_EQ(DatabaseRole(), "") << "a configuring phase writes no role";
  // It runs in its minimal mode: the service runs, without a server launcher.
  EXPECT_TRUE(Logged("Server Launcher not started, running in minimal mode")) << daemon_->Log();
  EXPECT_TRUE(Logged("VARA is running in minimal mode")) << daemon_->Log();
  EXPECT_EQ(testing_support::Servers(*daemon_, "ServerLauncher").Entries(), 0u);
}

}  // namespace
