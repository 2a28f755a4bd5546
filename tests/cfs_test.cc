// The configuration server `cfs` as the daemon sees it: a real `vara` on a port of its
// own, a real `cfs` registered with it, and calls over the runtime. Covers the methods
// and their failures, the documented example database, refusal of a bad database, the
// ways it ends, and that an acknowledged change survives a kill -9 in a burst of writes;
// each on a database file and on a prefix of a real etcd the test starts. Then what only
// etcd has: two servers changing one prefix at once, import and export, and etcd out of
// reach.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "configdb/config_tree.h"
#include "configdb/database_file.h"
#include "configdb/etcd_client.h"
#include "configdb/etcd_layout.h"
#include "errors/zrm_errors.h"
#include "launch/command_line.h"
#include "launch/definitions.h"
#include "tests/support/background_program.h"
#include "tests/support/cfs_process.h"
#include "tests/support/etcd_process.h"
#include "tests/support/files.h"
#include "tests/support/requests.h"
#include "tests/support/server_list.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zr_json.h"
#include "types/zr_socket.h"
#include "types/zrm_client.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::Daemon;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Cfs = testing_support::CfsProcess;

ZR_TAny Json(const char* text) { return zr_json::FromJson(nlohmann::json::parse(text)); }

// The example database of docs/cfs-database.md.
std::string DocumentedExample() {
  std::string doc = ReadFile(std::string(VARA_SOURCE_DIR) + "/docs/cfs-database.md");
  size_t section = doc.find("## 6. A full example");
  size_t begin = doc.find("```json\n", section);
  size_t end = doc.find("\n```", begin);
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("no example in docs/cfs-database.md");
  }
  return doc.substr(begin + 8, end - begin - 8);
}

std::string CfsProgram() { return testing_support::BinDir() + "/cfs"; }

// Puts the database file `file` into the etcd `location` (whatever it held goes).
void Import(const std::string& location, const std::string& file) {
  auto outcome =
      testing_support::Run(CfsProgram(), {"--db=" + location, "--import=" + file, "--force"});
  if (outcome.status != 0) throw std::runtime_error("cfs --import failed: " + outcome.err);
}

// The tree of the database at `location` as `cfs --export` prints it.
ZR_TTree Export(const std::string& location) {
  auto outcome = testing_support::Run(CfsProgram(), {"--db=" + location, "--export"});
  if (outcome.status != 0) throw std::runtime_error("cfs --export failed: " + outcome.err);
  return configdb::ParseDatabase(outcome.out, "the export");
}

// A database file with the program "Echo" and the server "Idle" of it, never started by
// itself (a daemon without a server definition ends at its start).
std::string EchoDatabase() {
  return R"({"Servers": {"VARA": {"Hosts": {},
    "Programs": {"Echo": {"Executable": ")" +
         testing_support::BinDir() + R"(/vara-echo", "CommandLine": "$0 --name @QDSRVER@"}},
    "Servers": {"Idle": {"Configurations": ["RunAsMaster"], "Program": "Echo"}}}}})";
}

// The environment of a daemon whose state root is `root` and whose configuration server
// serves the database `db`.
std::map<std::string, std::string> OnDatabase(const std::string& root, const std::string& db) {
  fs::create_directories(root);
  testing_support::SetServiceParameter(root, "CFSDatabase", "REG_SZ", db);
  return {{"VARA_ROOT", root}};
}

// The port of the configuration server that `daemon` started.
unsigned short CfsPortOf(const Daemon& daemon) {
  ZR_TList cfs = testing_support::Servers(daemon, "CFS");
  if (cfs.Entries() != 1) throw std::runtime_error("the daemon lists no one CFS");
  return cfs[0].As<ZR_TDict>().Get("Port").As<uint16_t>();
}

enum class Backend { kFile, kEtcd };

// A daemon and a database: a file (db_ its path), or a prefix of an etcd of this test's
// own (db_ its etcd:// location).
class CfsTest : public testing::TestWithParam<Backend> {
 protected:
  CfsTest() {
    if (GetParam() == Backend::kEtcd) {
      etcd_.emplace();
      db_ = etcd_->Location("vara");
    }
    Seed(R"({"Servers": {"VARA": {"Hosts": {}}}, "n": {"$u16": 5}})");
  }

  // Makes the database hold the database file's `text`.
  void Seed(const std::string& text) {
    WriteFile(file_, text);
    if (etcd_) Import(db_, file_);
  }

  // What the database holds, read as a fresh start reads it.
  ZR_TTree Stored() const { return etcd_ ? Export(db_) : configdb::LoadDatabase(db_); }

  Daemon daemon_;
  TempDir dir_;
  std::optional<testing_support::EtcdProcess> etcd_;
  const std::string file_ = dir_.Path() + "/db.json";
  std::string db_ = file_;
};

INSTANTIATE_TEST_SUITE_P(Backends, CfsTest, testing::Values(Backend::kFile, Backend::kEtcd),
                         [](const auto& info) {
                           return info.param == Backend::kFile ? "File" : "Etcd";
                         });

TEST_P(CfsTest, AnswersItsMethodsOverTheRuntime) {
  Cfs cfs(daemon_, db_);
  ZR_TTree host;
  host.Add(ZR_TString("ServerConfiguration"), ZR_TAny("RunAsMaster"));
  host.Add(ZR_TString("Enabled"), ZR_TAny(true));
  struct Step {
    const char* method;
    std::vector<ZR_TAny> args;
    const char* expected;  // JSON of the reply ("null": none), or "!" and a failure's class
  };
  const Step steps[] = {
      {"Expand", {ZR_TAny("")}, R"({"Servers": {"VARA": {"Hosts": {}}}, "n": {"$u16": 5}})"},
      {"Expand", {ZR_TAny("/n")}, R"({"$u16": 5})"},
      {"Expand", {ZR_TAny("Servers/VARA/Programs/")}, "{}"},
      {"[]", {ZR_TAny("/n/")}, R"({"$u16": 5})"},
      {"[]", {ZR_TAny("/Servers/VARA/CurrentConfiguration")}, "!CFS_EIllegalPath"},
      // How the daemon records its current configuration.
      {"BranchAt", {ZR_TAny("")}, "null"},
      {"BranchAt", {ZR_TAny("/Servers")}, "null"},
      {"BranchAt", {ZR_TAny("/Servers/VARA")}, "null"},
      {"SetAtNoNotify",
       {ZR_TAny("/Servers/VARA/CurrentConfiguration"), ZR_TAny("RunAsMaster")},
       "null"},
      {"[]", {ZR_TAny("/Servers/VARA/CurrentConfiguration")}, R"("RunAsMaster")"},
      {"Expand", {ZR_TAny("/Servers/VARA/CurrentConfiguration/")}, R"("RunAsMaster")"},
      // How it adds a host, and removes it.
      {"BranchAt", {ZR_TAny("/Servers/VARA/Hosts")}, "null"},
      {"BranchAt", {ZR_TAny("/Servers/VARA/Hosts/h1")}, "null"},
      {"SetAt", {ZR_TAny("/Servers/VARA/Hosts/h1/"), ZR_TAny(host)}, "null"},
      {"Expand",
       {ZR_TAny("Servers/VARA/Hosts/")},
       R"({"h1": {"ServerConfiguration": "RunAsMaster", "Enabled": true}})"},
      {"Delete", {ZR_TAny("Servers/VARA/Hosts/h1")}, "null"},
      {"Delete", {ZR_TAny("Servers/VARA/Hosts/h1")}, "null"},
      {"Expand", {ZR_TAny("Servers/VARA/Hosts/")}, "{}"},
      // Refusals.
      {"BranchAt", {ZR_TAny("/n")}, "!CFS_EValueAlreadySet"},
      {"BranchAt", {ZR_TAny("/n/m")}, "!CFS_EIllegalPath"},
      {"SetAt", {ZR_TAny("a/b"), ZR_TAny(1u)}, "!CFS_EIllegalPath"},
      {"Delete", {ZR_TAny("/")}, "!CFS_EIllegalPath"},
      {"Expand", {ZR_TAny(5u)}, "!ZR_EIllegalCast"},
      {"[]", {}, "!ZR_EIllegalCast"},
      {"SetAt", {ZR_TAny("x")}, "!ZR_EIllegalCast"},
      {"SetAt", {ZR_TAny("x"), ZR_TAny(ZR_TTime())}, "!ZR_EIllegalCast"},
      {"SetSkipNotifyState", {ZR_TAny("yes")}, "!ZR_EIllegalCast"},
      {"SetSkipNotifyState", {ZR_TAny(true)}, "null"},
      {"Nonexistent", {}, "!ZRM_ENoSuchServerMethod"},
      {"GetDebugLevel", {}, "0"},
  };
  ZRM_TClient client(ZR_TString("127.0.0.1"), cfs.Port());
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " +
                 (step.args.empty() ? "" : step.args[0].ReadableString().str()));
    std::string expected = step.expected;
    try {
      ZR_TAny reply = client.Call(testing_support::Request(step.method, step.args));
      if (expected.starts_with("!")) {
        ADD_FAILURE() << "answered " << reply.ReadableString().c_str();
      } else {
        EXPECT_EQ(reply, Json(step.expected));
      }
    } catch (const ZR_ESocketException& e) {
      FAIL() << "connection lost: " << e.ZR_Message().c_str();
    } catch (const ZR_EException& e) {
      EXPECT_EQ("!" + std::string(e.ClassName()), expected) << e.ZR_Message().c_str();
    }
  }
  EXPECT_EQ(ZR_TAny(Stored()), client.RPC("Expand", ""))
      << "the database holds what the server answers";
}

TEST_P(CfsTest, ChangesSurviveARestartAndItEndsOnShutdownOrSignal) {
  {
    Cfs cfs(daemon_, db_);
    ZRM_TClient client(ZR_TString("127.0.0.1"), cfs.Port());
    client.RPC("SetAt", "kept", uint16_t{42});
    ZRM_TClient daemon(ZR_TString("127.0.0.1"), daemon_.Port());
    EXPECT_EQ(daemon.RPC("PutCommand", "CFS", uint16_t{cfs.Instance()}, "SHUTDOWN"), ZR_TAny(true));
    int status = cfs.WaitForExit(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  Cfs cfs(daemon_, db_);
  ZRM_TClient client(ZR_TString("127.0.0.1"), cfs.Port());
  EXPECT_EQ(client.RPC("[]", "kept"), ZR_TAny(uint16_t{42}));
  int status = cfs.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM: status " << status;
}

// The documented example is a database the daemon can use: every program and server
// definition in it is valid, and the command line it describes is the one built from it.
TEST_P(CfsTest, ServesTheDocumentedExample) {
  Seed(DocumentedExample());
  Cfs cfs(daemon_, db_);
  ZRM_TClient client(ZR_TString("127.0.0.1"), cfs.Port());
  auto expand = [&](const char* path) { return client.RPC("Expand", path).As<ZR_TTree>(); };

  ZR_TTree servers = expand("Servers/VARA/Servers/");
  EXPECT_EQ(servers.Entries(), 4u);
  for (const auto& [name, tree] : servers) {
    EXPECT_TRUE(ParseServerInfo(tree.As<ZR_TTree>()).IsValid()) << name.c_str();
  }
  ZR_TTree programs = expand("Servers/VARA/Programs/");
  EXPECT_EQ(programs.Entries(), 2u);
  for (const auto& [name, tree] : programs) {
    EXPECT_TRUE(ParseProgramInfo(tree.As<ZR_TTree>()).IsValid()) << name.c_str();
  }
  EXPECT_EQ(expand("Servers/VARA/Hosts/").Entries(), 2u);
  EXPECT_EQ(client.RPC("Expand", "/Servers/VARA/CurrentConfiguration/"), ZR_TAny("RunAsMaster"));
  EXPECT_EQ(client.RPC("[]", "Resources/zr_prog_tidewright_v181/Resources/zr_data_tidewright"),
            ZR_TAny("ZR_DATA_TIDEWRIGHT_V181"));

  CommandLineOptions options;
  ParseCommandLineOptions(expand("Resources/Servers/Reporter/"), options, nullptr, nullptr);
  CommandLineContext context;
  context.programDirectory = ZR_TString("/opt/vara/bin");
  context.options = [&] { return options; };
  context.expandRoots = [](const ZR_TString& s) {
    ZR_TString out = s;
    out.Replace(ZR_TString("@DATAROOT"), ZR_TString("/data"));
    return out;
  };
  context.fileExists = [](const ZR_TString&) { return false; };
  context.log = [](const ZR_TString&) {};
  CFSServerInfo server = ParseServerInfo(servers.Find(ZR_TString("Reporter"))->As<ZR_TTree>());
  CFSProgramInfo program = ParseProgramInfo(programs.Find(ZR_TString("Reporter"))->As<ZR_TTree>());
  ZR_TList path = server.Path;
  ZR_TString workingDirectory = server.WorkingDirectory;
  ZR_TString line =
      ExpandCommandLine(ZR_TString("Reporter"), path, workingDirectory, server, program, context);
  EXPECT_TRUE(
      line.StartsWith(ZR_TString("\"/opt/reporter/bin/reporter\" -Dreport.title=\"Nightly "
                                 "report\" -Xmx1g -verbose --out /data/reports/nightly "
                                 "--verbose --color=never")))
      << line.c_str();
  EXPECT_EQ(workingDirectory, ZR_TString("/var/lib/reporter"));
  EXPECT_EQ(path.Entries(), 2u) << "the server's own search path, then the program's";
}

TEST_P(CfsTest, ABadDatabaseIsRefusedAndLeftAsItWas) {
  if (GetParam() != Backend::kFile) GTEST_SKIP() << "a database file (import: CfsEtcd)";
  struct Case {
    const char* name;
    const char* contents;  // null: no file
    const char* message;   // expected on standard error after the path
  };
  const Case cases[] = {
      {"syntax error", "{\n  \"Servers\": {\n    \"VARA\": }\n}\n", ":3:13: syntax error"},
      {"root not an object", "[]", ": the database must be a JSON object, not array"},
      {"value beyond the table", R"({"Servers": {"Priority": 1.5}})", ": at Servers/Priority: "},
      {"missing file", nullptr, ": open: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_);
    if (c.contents != nullptr) WriteFile(db_, c.contents);
    auto outcome = daemon_.Tool("cfs", {"--db=" + db_});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("cfs: cannot load the database: " + db_ + c.message),
              std::string::npos)
        << outcome.err;
    if (c.contents != nullptr) {
      EXPECT_EQ(ReadFile(db_), c.contents) << "the file is left byte for byte";
    } else {
      EXPECT_FALSE(fs::exists(db_)) << "a missing database is not created";
    }
    EXPECT_FALSE(fs::exists(db_ + ".new"));
  }
  EXPECT_EQ(testing_support::Servers(daemon_, "CFS").Entries(), 1u) << "only the daemon's own";
}

// Two servers on one file would each overwrite the other's changes: the second refuses to
// start, names the holder, and the first serves on. Once the first has ended, the file is
// free again.
TEST_P(CfsTest, ASecondServerOnTheSameDatabaseRefusesToStart) {
  if (GetParam() != Backend::kFile) GTEST_SKIP() << "servers share etcd (CfsEtcd)";
  {
    Cfs first(daemon_, db_);
    auto second = daemon_.Tool("cfs", {"--db=" + db_});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cfs: cannot load the database: " + db_ + " is in use: " + db_ +
                              ".lock is held by process " + std::to_string(first.Pid())),
              std::string::npos)
        << second.err;
    ZRM_TClient client(ZR_TString("127.0.0.1"), first.Port());
    client.RPC("SetAt", "n", static_cast<uint16_t>(6));
    EXPECT_EQ(client.RPC("[]", "n"), ZR_TAny(static_cast<uint16_t>(6)));
  }
  Cfs next(daemon_, db_);
  ZRM_TClient client(ZR_TString("127.0.0.1"), next.Port());
  EXPECT_EQ(client.RPC("[]", "n"), ZR_TAny(static_cast<uint16_t>(6)));
}

// A cfs whose daemon has gone ends, so that the configuration server the daemon starts
// when it is back finds the database free.
TEST_P(CfsTest, EndsWhenItsDaemonGoes) {
  Daemon daemon;
  Cfs cfs(daemon, db_);
  kill(daemon.Pid(), SIGKILL);
  int status = cfs.WaitForExit(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Cfs next(daemon_, db_);
  EXPECT_NE(next.Port(), 0);
}

TEST(CfsStart, UsageAndRegistrationFailures) {
  TempDir dir;
  std::string db = dir.Path() + "/db.json";
  WriteFile(db, "{}");
  std::string cfs = testing_support::BinDir() + "/cfs";
  const std::map<std::string, std::string> noDaemon{
      {"VARA_PORT", std::to_string(testing_support::FreePort())}};
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{}, 2, "usage: cfs --db=PATH"},
      {{"--db="}, 2, "usage: cfs --db=PATH"},
      {{"--db", db}, 2, "usage: cfs --db=PATH"},
      {{"--db=" + db, "--force"}, 2, "usage: cfs --db=PATH"},
      {{"--db=" + db, "--export", "--import=" + db}, 2, "usage: cfs --db=PATH"},
      {{"--db=" + db}, 1, "cfs: cannot register with the daemon on port "},
      {{"--db=etcd://127.0.0.1/vara"}, 1, "\"127.0.0.1\" is not HOST:PORT"},
      {{"--db=" + db, "--import=" + db}, 1, "--import loads a database file into etcd"},
  };
  for (const auto& c : cases) {
    auto outcome = testing_support::Run(cfs, c.args, noDaemon);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(ReadFile(db), "{}");
}

// A client writes distinct keys as fast as it can; cfs is killed at a random moment.
// Every write that was answered must be in the file, and the file must parse. Three
// rounds on the same file, so later rounds start from a file an earlier kill left.
TEST_P(CfsTest, AcknowledgedChangesSurviveKill9) {
  Seed(R"({"Burst": {}})");
  std::random_device seed;
  std::mt19937 random(seed());
  std::vector<int> acknowledgedPerRound;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Cfs cfs(daemon_, db_);
    std::atomic<int> acknowledged{-1};
    std::thread writer([&, port = cfs.Port()] {
      try {
        ZRM_TClient client(ZR_TString("127.0.0.1"), port);
        client.SetTimeOut(10);
        for (int i = 0;; ++i) {
          client.RPC("SetAt", ZR_TString::Format("Burst/r%dk%d", round, i), uint32_t(i));
          acknowledged = i;
        }
      } catch (const ZR_EException&) {  // the kill breaks the connection
      }
    });
    testing_support::Eventually([&] { return acknowledged >= 5; }, 10s);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    cfs.Kill();
    writer.join();
    ASSERT_GE(acknowledged, 5) << "the burst did not get going";
    acknowledgedPerRound.push_back(acknowledged);

    ZR_TTree file;
    ASSERT_NO_THROW(file = Stored()) << db_;
    for (int r = 0; r <= round; ++r) {
      for (int i = 0; i <= acknowledgedPerRound[r]; ++i) {
        const ZR_TAny* value = file.FindPath(ZR_TString::Format("Burst/r%dk%d", r, i));
        ASSERT_NE(value, nullptr) << "acknowledged write r" << r << "k" << i << " lost (of "
                                  << acknowledgedPerRound[r] + 1 << ")";
        EXPECT_EQ(*value, ZR_TAny(uint32_t(i)));
      }
    }
  }
  Cfs restarted(daemon_, db_);
  ZRM_TClient client(ZR_TString("127.0.0.1"), restarted.Port());
  EXPECT_EQ(client.RPC("Expand", "Burst"),
            ZR_TAny(Stored().FindPath(ZR_TString("Burst"))->As<ZR_TTree>()));
}

// etcd alone: a daemon, an etcd, and database files to import.
class CfsEtcd : public testing::Test {
 protected:
  Daemon daemon_;
  testing_support::EtcdProcess etcd_;
  TempDir dir_;
  const std::string db_ = etcd_.Location("vara");
  const std::string file_ = dir_.Path() + "/db.json";
};

// Two servers, as two hosts would run them, each write 200 keys of their own into one
// branch and at every other key replace one shared subtree. Every key ends up there, and
// the shared subtree is always whole as one of them wrote it, never a mix of the two.
TEST_F(CfsEtcd, TwoServersChangingOnePrefixAtOnceKeepEveryChange) {
  WriteFile(file_, R"({"Burst": {}, "Shared": {"by": "nobody"}})");
  Import(db_, file_);
  Cfs first(daemon_, db_), second(daemon_, db_);
  constexpr int kWrites = 200;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& server : {std::pair{"a", first.Port()}, std::pair{"b", second.Port()}}) {
    writers.emplace_back([&failures, name = server.first, port = server.second] {
      try {
        ZRM_TClient client(ZR_TString("127.0.0.1"), port);
        client.SetTimeOut(30);
        for (int i = 0; i < kWrites; ++i) {
          client.RPC("SetAt", ZR_TString::Format("Burst/%s%d", name, i), uint32_t(i));
          if (i % 2 != 0) continue;
          ZR_TTree shared;
          shared.Add(ZR_TString("by"), ZR_TAny(name));
          shared.Add(ZR_TString("i"), ZR_TAny(uint32_t(i)));
          shared.Add(ZR_TString(std::string("only-") + name), ZR_TAny(true));
          client.RPC("SetAt", "Shared", shared);
          ZR_TTree seen = client.RPC("Expand", "Shared").As<ZR_TTree>();
          if (seen.Entries() != 3) {
            ADD_FAILURE() << "a mix: " << ZR_TAny(seen).ReadableString().c_str();
            ++failures;
          }
        }
      } catch (const ZR_EException& e) {
        ADD_FAILURE() << name << ": " << e.PrintString().c_str();
        ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(failures, 0);

  ZR_TTree stored = Export(db_);
  const ZR_TTree& burst = stored.FindPath(ZR_TString("Burst"))->As<ZR_TTree>();
  EXPECT_EQ(burst.Entries(), 2u * kWrites);
  for (const char* name : {"a", "b"}) {
    for (int i = 0; i < kWrites; ++i) {
      const ZR_TAny* value = burst.Find(ZR_TString::Format("%s%d", name, i));
      ASSERT_NE(value, nullptr) << name << i << " lost";
      EXPECT_EQ(*value, ZR_TAny(uint32_t(i)));
    }
  }
  const ZR_TTree& shared = stored.FindPath(ZR_TString("Shared"))->As<ZR_TTree>();
  std::string by = shared.Find(ZR_TString("by"))->As<ZR_TString>().str();
  EXPECT_EQ(shared.Entries(), 3u) << ZR_TAny(shared).ReadableString().c_str();
  EXPECT_TRUE(shared.HasKey(ZR_TString("only-" + by)));
  ZRM_TClient client(ZR_TString("127.0.0.1"), second.Port());
  EXPECT_EQ(client.RPC("Expand", ""), ZR_TAny(stored)) << "both serve the same tree";
}

// A database file goes into etcd one key per node (batches beyond one transaction's
// limit included) and comes back out as the same tree; a prefix that holds keys is
// replaced only with --force, and a bad file changes nothing.
TEST_F(CfsEtcd, ImportAndExportRoundTrip) {
  WriteFile(file_, DocumentedExample());
  ZR_TTree example = configdb::LoadDatabase(file_);
  Import(db_, file_);
  EXPECT_EQ(Export(db_), example);
  auto fromFile = testing_support::Run(CfsProgram(), {"--db=" + file_, "--export"});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(configdb::ParseDatabase(fromFile.out, "export"), example);

  configdb::EtcdClient etcd({db_.substr(7, db_.find('/', 7) - 7)});
  std::map<std::string, std::string> keys;
  for (const auto& entry : etcd.Range("vara/")) keys[entry.key.substr(5)] = entry.value;
  EXPECT_EQ(keys, configdb::TreeToKeys(example)) << "one key per node";

  auto refused = testing_support::Run(CfsProgram(), {"--db=" + db_, "--import=" + file_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cfs: cannot import the database: " + db_ + " already holds "),
            std::string::npos)
      << refused.err;

  ZR_TTree large;
  for (int i = 0; i < 300; ++i) large.Add(ZR_TString::Format("k%03d", i), ZR_TAny(uint32_t(i)));
  WriteFile(file_, configdb::EncodeDatabase(large));
  Import(db_, file_);
  EXPECT_EQ(Export(db_), large) << "--force replaces the whole prefix";

  WriteFile(file_, "{\"a\": ");
  auto bad = testing_support::Run(CfsProgram(), {"--db=" + db_, "--import=" + file_, "--force"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cfs: cannot import the database: " + file_ + ":1:7: "), std::string::npos)
      << bad.err;
  EXPECT_EQ(Export(db_), large);
}

// A read of one node reads only that node's keys and its branches' from etcd. It answers
// as a read of the whole tree does: for every path, "Expand" and "[]" give what they give
// on the tree of all the keys, with a neighbour whose key starts with the node's name,
// keys below a leaf (left out), and branches that have no key of their own.
TEST_F(CfsEtcd, AReadOfOneNodeAnswersAsOneOfTheWholeTree) {
  const std::map<std::string, std::string> keys = {
      {"Servers", "{}"},
      {"Servers/VARA", "{}"},
      {"Servers/VARA/Servers", "{}"},
      {"Servers/VARA/Servers/A", "{}"},
      {"Servers/VARA/Servers/A/Program", R"("Echo")"},
      {"Servers/VARA/Servers-x", "2"},
      {"Servers/VARA/ServersOld", "{}"},
      {"Servers/VARA/ServersOld/B", "1"},
      {"Leaf", "7"},
      {"Leaf/under", "{}"},
      {"Leaf/under/deeper", "9"},
      {"Made/by/value", R"("v")"},
  };
  configdb::EtcdClient etcd({db_.substr(7, db_.find('/', 7) - 7)});
  std::vector<configdb::EtcdWrite> writes;
  for (const auto& [key, value] : keys) {
    writes.push_back({configdb::EtcdWrite::kPut, "vara/" + key, value});
  }
  ASSERT_TRUE(etcd.Transaction({}, writes));
  const ZR_TTree whole = configdb::TreeFromKeys(keys);
  Cfs cfs(daemon_, db_);
  ZRM_TClient client(ZR_TString("127.0.0.1"), cfs.Port());
  auto outcome = [](const std::function<ZR_TAny()>& call) {
    try {
      return std::string(call().ReadableString().str());
    } catch (const ZR_EException& e) {
      return std::string(e.ClassName());
    }
  };
  std::string deep = "Servers";  // more segments than one etcd transaction reads
  for (int i = 0; i < 200; ++i) deep += "/d";
  for (std::string path : {"", "/", "Servers/VARA/Servers", "Servers/VARA/Servers/A/",
                           "Servers/VARA/Servers/A/Program", "Servers/VARA/Servers/A/Program/x",
                           "Servers/VARA/Servers-x", "Servers/VARA/ServersOld", "Leaf",
                           "Leaf/under", "Leaf/under/deeper", "Made", "Made/by", "Made/by/value",
                           "Nowhere", "Nowhere/at/all", deep.c_str()}) {
    const ZR_TString p(path);
    EXPECT_EQ(outcome([&] { return client.RPC("Expand", p); }),
              outcome([&] { return configdb::Expand(whole, p); }))
        << "Expand " << path.substr(0, 60);
    EXPECT_EQ(outcome([&] { return client.RPC("[]", p); }),
              outcome([&] { return configdb::ValueAt(whole, p); }))
        << "[] " << path.substr(0, 60);
  }
}

// Out of reach at the start, cfs says so and ends; while it serves, each call fails with
// CFS_EConfigException in bounded time, and the calls work again once etcd answers.
// While etcd cannot answer: "[]" and "SetAt" of `key` fail with the database's error,
// which names etcd, rather than with the client's time-out.
void ExpectCallsFailNamingEtcd(ZRM_TClient& client, const char* key) {
  for (const char* method : {"[]", "SetAt"}) {
    try {
      ZR_TAny reply = std::string(method) == "[]" ? client.RPC(method, key)
                                                  : client.RPC(method, key, uint32_t{2});
      ADD_FAILURE() << method << " answered " << reply.ReadableString().c_str();
    } catch (const CFS_EConfigException& e) {
      EXPECT_NE(e.ZR_Message().str().find("etcd at "), std::string::npos) << e.ZR_Message().c_str();
    }
  }
}

// Once etcd answers again: a "SetAt" of `key` goes through within `limit` and reads back.
void ExpectWritesResume(ZRM_TClient& client, const char* key, std::chrono::seconds limit) {
  EXPECT_TRUE(testing_support::Eventually(
      [&] {
        try {
          client.RPC("SetAt", key, uint32_t{3});
          return true;
        } catch (const CFS_EConfigException&) {
          return false;
        }
      },
      limit));
  EXPECT_EQ(client.RPC("[]", key), ZR_TAny(uint32_t{3}));
}

TEST_F(CfsEtcd, EtcdOutOfReach) {
  testing_support::RefusingPort closed;
  const std::string nowhere = "etcd://127.0.0.1:" + std::to_string(closed.Port()) + "/vara";
  auto outcome = daemon_.Tool("cfs", {"--db=" + nowhere});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("cfs: cannot load the database: " + nowhere + ": etcd at "),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("cannot be reached"), std::string::npos) << outcome.err;

  WriteFile(file_, R"({"n": 1})");
  Import(db_, file_);
  Cfs cfs(daemon_, db_);
  ZRM_TClient client(ZR_TString("127.0.0.1"), cfs.Port());
  client.SetTimeOut(60);
  etcd_.Pause();
  ExpectCallsFailNamingEtcd(client, "n");
  etcd_.Resume();
  ExpectWritesResume(client, "n", 10s);
}

// Two hosts' daemons, each running its own cfs on one etcd prefix: a host that one of
// them adds becomes known to the other, and one that the other removes goes from the
// first, without anyone telling either to load the definitions again. Each keeps its own
// role under its own name (the host and, off the default port, the port) while the
// shared CurrentConfiguration holds the one written last.
TEST_F(CfsEtcd, EachDaemonOnAPrefixFollowsTheOthersChanges) {
  WriteFile(file_, EchoDatabase());
  Import(db_, file_);
  Daemon first(OnDatabase(dir_.Path() + "/first", db_)),
      second(OnDatabase(dir_.Path() + "/second", db_));
  ZRM_TClient one(ZR_TString("127.0.0.1"), first.Port()),
      other(ZR_TString("127.0.0.1"), second.Port());
  auto knows = [](ZRM_TClient& daemon, const char* host) {
    for (const auto& entry : daemon.RPC("GetHosts").As<ZR_TList>()) {
      if (entry.As<ZR_TDict>().Get("Name") == ZR_TAny(host)) return true;
    }
    return false;
  };
  ASSERT_FALSE(knows(other, "gamma"));
  EXPECT_EQ(one.RPC("AddHost", "gamma", "RunAsSlave", true), ZR_TAny(true));
  EXPECT_TRUE(testing_support::Eventually([&] { return knows(other, "gamma"); }, 20s))
      << second.Log();
  EXPECT_EQ(other.RPC("RemoveHost", "gamma"), ZR_TAny(true));
  EXPECT_TRUE(testing_support::Eventually([&] { return !knows(one, "gamma"); }, 20s))
      << first.Log();

  EXPECT_EQ(one.RPC("SetServerConfiguration", "RunAsSlave"), ZR_TAny(true));
  const ZR_TString host = ZR_TSocket::HostName(false);
  auto roleOf = [&](const Daemon& daemon) {
    ZR_TTree stored = Export(db_);
    const ZR_TAny* role = stored.FindPath(ZR_TString::Format(
        "Servers/VARA/CurrentConfigurations/%s:%u", host.c_str(), unsigned{daemon.Port()}));
    return role ? role->ReadableString().str() : "none";
  };
  EXPECT_TRUE(testing_support::Eventually([&] { return roleOf(second) == "\"RunAsMaster\""; }))
      << roleOf(second);
  EXPECT_EQ(roleOf(first), "\"RunAsSlave\"");
  EXPECT_EQ(*Export(db_).FindPath(ZR_TString("Servers/VARA/CurrentConfiguration")),
            ZR_TAny("RunAsSlave"));
  EXPECT_EQ(other.RPC("GetServerConfiguration"), ZR_TAny("RunAsMaster"));
}

// Two hosts' daemons on one etcd prefix: a server that one of them has defined through
// its cfs (and loaded with ReloadCFS) the other starts when it is asked for it.
TEST_F(CfsEtcd, AServerDefinedThroughOneDaemonIsStartedByTheOther) {
  WriteFile(file_, EchoDatabase());
  Import(db_, file_);
  Daemon first(OnDatabase(dir_.Path() + "/first", db_)),
      second(OnDatabase(dir_.Path() + "/second", db_));
  ZRM_TClient cfs(ZR_TString("127.0.0.1"), CfsPortOf(first));
  cfs.RPC("SetAt", "Servers/VARA/Servers/Fresh",
          Json(R"({"Configurations": ["RunAsMaster"], "Program": "Echo"})"));
  ZRM_TClient one(ZR_TString("127.0.0.1"), first.Port()),
      other(ZR_TString("127.0.0.1"), second.Port());
  EXPECT_EQ(one.RPC("ReloadCFS"), ZR_TAny(true));
  other.SetTimeOut(60);
  uint16_t port = 0;
  EXPECT_TRUE(testing_support::Eventually(
      [&] {
        try {
          port = other.RPC("Locate", "Fresh", uint16_t{0}, uint8_t{0}).As<uint16_t>();
          return true;
        } catch (const ZRM_EServerNotFound&) {  // the definition has not arrived yet
          return false;
        }
      },
      20s))
      << second.Log();
  ASSERT_NE(port, 0);
  EXPECT_EQ(testing_support::Servers(second, "Fresh").Entries(), 1u);
  EXPECT_EQ(testing_support::Servers(first, "Fresh").Entries(), 0u) << "started by the other";
  ZRM_TClient echo(ZR_TString("127.0.0.1"), port);
  EXPECT_EQ(echo.RPC("Echo", "hello"), ZR_TAny("hello"));
}

/// A daemon whose cfs serves the echo database from a prefix of a three-member etcd.
class CfsEtcdCluster : public testing::Test {
 protected:
  static std::string ImportedEchoDatabase(testing_support::EtcdProcess& etcd, const TempDir& dir) {
    const std::string db = etcd.Location("vara"), file = dir.Path() + "/db.json";
    WriteFile(file, EchoDatabase());
    Import(db, file);
    return db;
  }

  testing_support::EtcdProcess etcd_{3};
  TempDir dir_;
  Daemon daemon_{OnDatabase(dir_.Path() + "/root", ImportedEchoDatabase(etcd_, dir_))};
};

// A daemon whose cfs serves a prefix of a three-member etcd, under calls from several
// threads (lookups of a registered server on the daemon, definitions read through the
// daemon, reads and writes through cfs): the member that leads the cluster is killed
// (kill -9) while they go on. The two members left hold the quorum, so no call fails.
TEST_F(CfsEtcdCluster, LosingTheLeaderFailsNoCall) {
  testing_support::BackgroundProgram held(testing_support::BinDir() + "/vara-echo",
                                          {"--name", "Held", "--instance", "1"},
                                          daemon_.ClientEnv());
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return testing_support::Servers(daemon_, "Held").Entries() == 1; }));
  const unsigned short cfsPort = CfsPortOf(daemon_);

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, failures{0};
  // Calls `call` on a client of `port` until stopped; each failure is one of the test's.
  auto load = [&](unsigned short port, const std::function<void(ZRM_TClient&, int)>& call) {
    return std::thread([&stop, &calls, &failures, port, call] {
      ZRM_TClient client(ZR_TString("127.0.0.1"), port);
      client.SetTimeOut(30);
      for (int i = 0; !stop; ++i) {
        try {
          call(client, i);
          ++calls;
        } catch (const ZR_EException& e) {
          ADD_FAILURE() << e.ClassName() << ": " << e.ZR_Message().c_str();
          ++failures;
        }
      }
    });
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.push_back(load(daemon_.Port(), [](ZRM_TClient& c, int) {
      c.RPC("Locate", "Held", uint16_t{0}, uint8_t{2});
    }));
  }
  threads.push_back(load(daemon_.Port(), [](ZRM_TClient& c, int) {
    c.RPC("ServersExe", "*");
  }));
  threads.push_back(load(cfsPort, [](ZRM_TClient& c, int) {
    c.RPC("Expand", "Servers/VARA/Servers");
    c.RPC("[]", "Servers/VARA/Programs/Echo/CommandLine");
  }));
  threads.push_back(load(cfsPort, [](ZRM_TClient& c, int i) {
    c.RPC("SetAt", "Counter", uint32_t(i));
  }));
  std::this_thread::sleep_for(5s);
  const size_t leader = etcd_.Leader();
  etcd_.Kill(leader);
  std::this_thread::sleep_for(25s);
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0) << "of " << calls << " calls; leader was member " << leader;
  EXPECT_GT(calls, 0);
}

// Two of three members stopped: the one left has no quorum. Calls fail with the
// configuration database's error naming etcd, not with the client's time-out, and work
// again by themselves once the members go on.
TEST_F(CfsEtcdCluster, LosingTheQuorumFailsCallsClearlyUntilItReturns) {
  ZRM_TClient client(ZR_TString("127.0.0.1"), CfsPortOf(daemon_));
  client.SetTimeOut(60);
  client.RPC("SetAt", "Counter", uint32_t{1});

  etcd_.Pause(0);
  etcd_.Pause(1);
  ExpectCallsFailNamingEtcd(client, "Counter");
  etcd_.Resume(0);
  etcd_.Resume(1);
  ExpectWritesResume(client, "Counter", 30s);
}

}  // namespace
