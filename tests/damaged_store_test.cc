// A damaged platform store: the daemon refuses to start and vara-reg refuses to work,
// both naming the store file and SQLite's reason, instead of going on with defaults.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/background_program.h"
#include "tests/support/files.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BinDir;
using testing_support::Outcome;
using testing_support::TempDir;

// A state root whose store holds the configuration server's settings, as an installed
// daemon's does.
std::string RootWithSettings(const TempDir& dir) {
  std::string root = dir.Path() + "/root";
  // Setting service parameters creates the store under root, so root/registry.db exists for the
  // damage step that follows.
  testing_support::SetServiceParameter(root, "CFSDatabase", "REG_SZ", dir.Path() + "/db.json");
  testing_support::SetServiceParameter(root, "CFSExecutable", "REG_SZ", BinDir() + "/cfs");
  return root;
}

TEST(DamagedStore, DaemonAndVaraRegRefuseNamingTheFileAndTheReason) {
  const struct {
    const char* label;
    std::function<void(const std::string& path)> damage;
    const char* reason;
  } cases[] = {
      {"truncated",
       [](const std::string& path) {
         // Cuts the file to half its size, for example from 8192 bytes to 4096.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       },
       "database disk image is malformed"},
      {"emptied", [](const std::string& path) { std::filesystem::resize_file(path, 0); },
       "the file is empty"},
      {"overwritten",
       [](const std::string& path) {
         // Keeps the file's length but replaces every byte with 'x'.
         testing_support::WriteFile(path, std::string(std::filesystem::file_size(path), 'x'));
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string root = RootWithSettings(dir);
    std::string store = root + "/registry.db";
    c.damage(store);
    // Both programs must report the error as "store path: SQLite reason".
    std::string expected = store + ": " + c.reason;

    testing_support::BackgroundProgram daemon(
        BinDir() + "/vara", {"--SERVICE--"},
        {{"VARA_ROOT", root},
         {"VARA_PORT", std::to_string(testing_support::FreePort())},
         {"TMPDIR", dir.Path()}});
    // The daemon must end by itself, with a non-zero exit code, within 10 s instead of serving
    // with defaults.
    int status = daemon.WaitForExit(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "wait status " << status;
    EXPECT_NE(daemon.Output().find(expected), std::string::npos) << daemon.Output();

    // vara-reg must exit with 3, print exactly that one line on standard error and nothing on
    // standard output.
    Outcome list = testing_support::Run(BinDir() + "/vara-reg", {"list", ""}, {{"VARA_ROOT", root}});
    EXPECT_EQ(list.status, 3);
    EXPECT_EQ(list.err, "vara-reg: " + expected + "\n");
    EXPECT_EQ(list.out, "");
  }
}

TEST(DamagedStore, AFreshRootIsNoDamage) {
  TempDir dir;
  std::string root = dir.Path() + "/root";
  std::string reg = BinDir() + "/vara-reg";
  // The root does not exist yet. Setting a value must create the store, and listing from "" must
  // then show the key followed by a backslash.
  Outcome set = testing_support::Run(reg, {"set", "App", "V", "REG_SZ", "x"}, {{"VARA_ROOT", root}});
  EXPECT_EQ(set.status, 0) << set.err;
  Outcome list = testing_support::Run(reg, {"list", ""}, {{"VARA_ROOT", root}});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "App\\\n");

  TempDir other;
  // A daemon started on a second, fresh root must start and answer a call.
  testing_support::Daemon daemon({{"VARA_ROOT", other.Path() + "/root"}});
  Outcome servers = daemon.Tool("varactl", {"call", "Servers"});
  EXPECT_EQ(servers.status, 0) << servers.err;
}

}  // namespace
