// The launcher's plan of a server's start, worked out from definitions that a stand-in
// configuration server answers from a tree: command line, arguments, environment and
// working directory, and the refusals.
#include "launch/launcher.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launch/definition_tables.h"
#include "platform/environment.h"
#include "tests/support/collecting_log.h"
#include "tests/support/tree_database.h"
#include "types/zr_json.h"
#include "types/zr_socket.h"

namespace {

// The daemon's directory: the working directory when a server gives none, and where a bare
// executable name such as "beside-srv" resolves, giving "/opt/vara/bin/beside-srv".
const char kProgramDirectory[] = "/opt/vara/bin";

/// The configuration server as the launcher reads it, answered from a tree.
class TreeSource final : public launch::ConfigSource {
 public:
  explicit TreeSource(ZR_TTree database)
      : client_(std::make_shared<testing_support::TreeDatabase>(std::move(database))) {}
  // Expand goes through Call, so both methods reach the tree through the same RPC.
  ZR_TTree Expand(const ZR_TString& path) override { return Call("Expand", path).As<ZR_TTree>(); }
  ZR_TAny Call(const char* method, const ZR_TString& path) override {
    return client_.RPC(method, path);
  }

 private:
  testing_support::TreeClient client_;
};

/// The database: the programs the cases share, the data root's variable, and one server
/// `name` defined by `server` (JSON).
ZR_TTree Database(const std::string& name, const std::string& server) {
  // The expected command lines below show "$0" becoming the quoted executable, "@QDSRVER@" the
  // server name and "$1" the first parameter; the Resources entry names VARA_TEST_DATA_ROOT as the
  // variable that holds the data root.
  nlohmann::json database = nlohmann::json::parse(R"({
    "Servers": {"VARA": {"Programs": {
      "Srv": {"Executable-win64": {"$url": "file:///opt/srv/bin/srv"},
              "CommandLine": "$0 --name @QDSRVER@", "WorkingDirectory": "/var/srv"},
      "SrvWithArgument": {"Executable-win64": {"$url": "file:///opt/srv/bin/srv"},
                          "CommandLine": "$0 --name @QDSRVER@ $1",
                          "WorkingDirectory": "/var/srv"},
      "Beside": {"Executable-win64": "beside-srv", "CommandLine": "$0 -v"}
    }}},
    "Resources": {"zr_prog_tidewright_v181": {"Resources": {
      "zr_data_tidewright": "VARA_TEST_DATA_ROOT"
    }}}
  })");
  // The case's server is the only entry under Servers/VARA/Servers.
  database["Servers"]["VARA"]["Servers"][name] = nlohmann::json::parse(server);
  return zr_json::FromJson(database).As<ZR_TTree>();
}

/// The hosts the definitions know: "alpha" is the master.
ZR_TTree Hosts() {
  // With alpha as master, the cases expect ZR_SERVER to be "alpha" with no role, and this host's
  // name under RunAsMaster.
  return zr_json::FromJson(nlohmann::json::parse(R"({
    "alpha": {"ServerConfiguration": "RunAsMaster"},
    "beta": {"ServerConfiguration": "RunAsSlave"}
  })"))
      .As<ZR_TTree>();
}

/// A launcher over the definitions of one server, with the host's role `role`.
class PlannedLauncher {
 public:
  PlannedLauncher(const std::string& name, const std::string& server, const std::string& role)
      : source_(Database(name, server)),
        definitions_(source_, log_),
        launcher_(definitions_, source_, log_, [role] { return ZR_TString(role); }) {
    // Install gets empty server, program and option maps and only the hosts; everything else the
    // plan needs is in the tree that source_ answers.
    std::map<ZR_TString, CFSServerInfo> servers;
    std::map<ZR_TString, CFSProgramInfo> programs;
    std::map<ZR_TString, CommandLineOptions> options;
    definitions_.Install(servers, programs, options, Hosts());
    launcher_.SetProgramDirectory(ZR_TString(kProgramDirectory));
  }
  launch::StartPlan Plan(const std::string& name) {
    // The request, instance and priority appear only in the launcher's log lines.
    return launcher_.PlanStart(1, ZR_TString(name), 0, -1);
  }

 private:
  // Members are built in declaration order, so log_ and source_ exist before definitions_ and
  // launcher_ take references to them.
  testing_support::CollectingLog log_;
  TreeSource source_;
  launch::Definitions definitions_;
  launch::Launcher launcher_;
};

class LauncherPlan : public ::testing::Test {
 protected:
  // The daemon's own variables that the plans start from.
  static void SetUpTestSuite() {
    // Set once for the whole suite in the test process: PATH is the base the WithPath case
    // extends, the program root variable lets the roots be found, and VARA_TEST_DATA_ROOT gives
    // "@DATAROOT/x" the value "/srv/data/x".
    platform::SetEnv("PATH", "/usr/bin:/bin");
    platform::SetEnv("ZR_PROG_TIDEWRIGHT_V181", "/opt/prog");
    platform::SetEnv("VARA_TEST_DATA_ROOT", "/srv/data");
    // The daemon's value of a variable the WithEnvironment server also sets; the lookup below
    // still finds it first.
    platform::SetEnv("VARA_TEST_SHARED", "daemon");
  }
};

/// The value of the first entry `name`=... of an environment block.
std::optional<std::string> Variable(const std::vector<std::string>& block,
                                    const std::string& name) {
  for (const std::string& entry : block) {
    // A prefix test on "name=", so "PATH" does not match "PATHEXT=..."; the first match wins and
    // later duplicates are not seen.
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

TEST_F(LauncherPlan, WorksOutTheWholeStart) {
  const std::string thisHost = ZR_TSocket::HostName(false).str();
  struct Case {
    const char* what;
    const char* name;
    const char* server;  ///< its definition, JSON
    const char* role;
    std::string commandLine;
    std::vector<std::string> argv;
    std::string workingDirectory;
    std::map<std::string, std::optional<std::string>> variables;  ///< nullopt: not set
    // Compared against the tail of the block, so an empty list checks nothing.
    std::vector<std::string> ownVariables;                        ///< the block's last entries
  } cases[] = {
      {"a program's command line and directory; the master host; with no role any server runs",
       "Plain",
       R"({"Program": "SrvWithArgument", "Parameters": {"$array": ["a b"]},
           "Configurations": ["RunAsMaster"]})",
       "",
       R"("/opt/srv/bin/srv" --name Plain "a b")",
       {"/opt/srv/bin/srv", "--name", "Plain", "a b"},
       "/var/srv",
       {{"PATH", "/usr/bin:/bin"},
        {"ZR_SERVER", "alpha"},
        {"LOCALNAME_CACHE_TIMEOUT", std::nullopt}},
       {}},
      {"the server's search path follows the daemon's",
       "WithPath",
       R"({"Program": "Srv",
           "Path": [{"$url": "file:///extra/one"}, {"$url": "file:///extra/two"}]})",
       "",
       R"("/opt/srv/bin/srv" --name WithPath)",
       {"/opt/srv/bin/srv", "--name", "WithPath"},
       "/var/srv",
       {{"PATH", "/usr/bin:/bin:/extra/one:/extra/two"}},
       {}},
      {"the server's own variables follow the daemon's, with roots replaced; its own directory",
       "WithEnvironment",
       R"({"Program": "Srv", "WorkingDirectory": "/srv/own",
           "Environment": {"$array": ["VARA_TEST_SHARED=server", "DATA=@DATAROOT/x"]}})",
       "",
       R"("/opt/srv/bin/srv" --name WithEnvironment)",
       {"/opt/srv/bin/srv", "--name", "WithEnvironment"},
       "/srv/own",
       {{"VARA_TEST_SHARED", "daemon"}},
       {"VARA_TEST_SHARED=server", "DATA=/srv/data/x"}},
      {"an executable beside the daemon runs in the daemon's directory",
       "Beside",
       R"({"Program": "Beside"})",
       "",
       R"("/opt/vara/bin/beside-srv" -v)",
       {"/opt/vara/bin/beside-srv", "-v"},
       kProgramDirectory,
       {},
       {}},
      {"FileServer without variables of its own gets the name cache setting",
       "FileServer",
       R"({"CommandLine": "/opt/fs/fileserver -x"})",
       "",
       "/opt/fs/fileserver -x",
       {"/opt/fs/fileserver", "-x"},
       kProgramDirectory,
       {{"LOCALNAME_CACHE_TIMEOUT", "2000"}},
       {}},
      {"FileServer with variables of its own does not",
       "FileServer",
       R"({"CommandLine": "/opt/fs/fileserver -x", "Environment": {"$array": ["A=1"]}})",
       "",
       "/opt/fs/fileserver -x",
       {"/opt/fs/fileserver", "-x"},
       kProgramDirectory,
       {{"LOCALNAME_CACHE_TIMEOUT", std::nullopt}},
       {"A=1"}},
      {"on the master host the master is this host",
       "MasterOnly",
       R"({"Program": "Srv", "Configurations": ["RunAsMaster"]})",
       "RunAsMaster",
       R"("/opt/srv/bin/srv" --name MasterOnly)",
       {"/opt/srv/bin/srv", "--name", "MasterOnly"},
       "/var/srv",
       {{"ZR_SERVER", thisHost}},
       {}},
  };
  // A fresh launcher per case, so the role, the server definition and the cached roots are not
  // carried over from an earlier case.
  for (const Case& c : cases) {
    PlannedLauncher launcher(c.name, c.server, c.role);
    launch::StartPlan plan = launcher.Plan(c.name);
    EXPECT_EQ(plan.name, ZR_TString(c.name)) << c.what;
    EXPECT_EQ(plan.commandLine.str(), c.commandLine) << c.what;
    EXPECT_EQ(plan.spawn.argv, c.argv) << c.what;
    EXPECT_EQ(plan.spawn.workingDirectory, c.workingDirectory) << c.what;
    const std::vector<std::string>& block = plan.spawn.environment;
    for (const auto& [name, value] : c.variables) {
      EXPECT_EQ(Variable(block, name), value) << c.what << ": " << name;
    }
    // A fatal assertion, because a block shorter than the expected tail would make the subtraction
    // below run past its start.
    ASSERT_GE(block.size(), c.ownVariables.size()) << c.what;
    EXPECT_EQ(std::vector<std::string>(block.end() - static_cast<long>(c.ownVariables.size()),
                                       block.end()),
              c.ownVariables)
        << c.what;
  }
}

// Each case must throw; its class and message are checked together, and its data holds the refused
// role or, with no implementation, the server name.
TEST_F(LauncherPlan, RefusesWhatMayNotRunHere) {
  struct Case {
    const char* what;
    const char* server;
    const char* role;
    std::string failure;  ///< "Class: message"
    ZR_TAny data;
  } cases[] = {
      {"a role the server does not list",
       R"({"Program": "Srv", "Configurations": ["RunAsMaster"]})", "RunAsSlave",
       "ZRM_EWrongConfiguration: Not allowed to run 'S' in the current configuration",
       ZR_TAny("RunAsSlave")},
      {"a role, for a server that lists none", R"({"Program": "Srv"})", "RunAsSlave",
       "ZRM_EWrongConfiguration: Not allowed to run 'S' in the current configuration",
       ZR_TAny("RunAsSlave")},
      {"neither a program nor a command line", R"({"Priority": 5})", "",
       "ZRM_ENoServerImplementation: No valid program or command line associated with this server",
       ZR_TAny("S")},
  };
  for (const Case& c : cases) {
    PlannedLauncher launcher("S", c.server, c.role);
    try {
      // Reaching the next line means the plan was made, which fails the case.
      launcher.Plan("S");
      ADD_FAILURE() << c.what << ": planned";
    } catch (const ZR_EException& e) {
      EXPECT_EQ(std::string(e.ClassName()) + ": " + e.ZR_Message().str(), c.failure) << c.what;
      EXPECT_EQ(e.ZR_Data(), c.data) << c.what;
    }
  }
}

}  // namespace
