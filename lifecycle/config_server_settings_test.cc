/*
 * Table-driven tests of ReadConfigServerSettings against a platform::Store kept in a temporary
 * folder. The first test creates or leaves out the parameter key and its two values, then checks
 * both paths, keyFound and what reading "CFSDatabase" answered. The second test puts empty files
 * around a daemon folder and checks which `cfs` path is chosen. Each case removes and recreates
 * its folder first, so no key or file from an earlier case carries over.
 */
#include "lifecycle/config_server_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace {

constexpr char kKey[] = "SYSTEM\\CurrentControlSet\\Services\\VARA\\Parameters";

struct Case {
  const char* what;
  bool key;  // the parameter key exists
  std::optional<platform::RegValue> executable;
  std::optional<platform::RegValue> database;
  const char* wantExecutable;
  const char* wantDatabase;
  long wantDatabaseResult;  // what reading "CFSDatabase" answered
};

TEST(ConfigServerSettings, PathsFromTheServiceParameters) {
  // A missing key answers kSuccess because "CFSDatabase" is only read once the key opens; with the
  // key present but no value, the read answers kErrorFileNotFound.
  const Case cases[] = {
      {"no parameter key: nothing to start", false, {}, {}, "", "", platform::kSuccess},
      {"no values: cfs beside the daemon, no database", true, {}, {}, "/opt/vara/cfs", "",
       platform::kErrorFileNotFound},
      {"both set", true, platform::RegValue::Sz("/x/cfs"), platform::RegValue::Sz("/db.json"),
       "/x/cfs", "/db.json", platform::kSuccess},
      {"a database of another type counts as missing", true, {},
       platform::RegValue::ExpandSz("/db.json"), "/opt/vara/cfs", "",
       platform::kErrorUnsupportedType},
      {"an executable of another type counts as missing", true, platform::RegValue::Dword(1),
       platform::RegValue::Sz("/db.json"), "/opt/vara/cfs", "/db.json", platform::kSuccess},
      {"an empty executable stays empty", true, platform::RegValue::Sz(""), {}, "", "",
       platform::kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    std::string dir = ::testing::TempDir() + "/config_server_settings";
    // Starts each case from an empty store folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    platform::Store store(dir);
    if (c.key) {
      ASSERT_EQ(store.CreateKey(kKey), platform::kSuccess);
    }
    if (c.executable) store.WriteValue(kKey, "CFSExecutable", *c.executable);
    if (c.database) store.WriteValue(kKey, "CFSDatabase", *c.database);
    // "/opt/vara" is not named sbin, so a missing executable becomes "/opt/vara/cfs" without the
    // filesystem being checked.
    auto settings = lifecycle::ReadConfigServerSettings(store, "", "/opt/vara");
    EXPECT_EQ(settings.executable, c.wantExecutable) << c.what;
    EXPECT_EQ(settings.database, c.wantDatabase) << c.what;
    EXPECT_EQ(settings.keyFound, c.key) << c.what;
    EXPECT_EQ(settings.databaseResult, c.wantDatabaseResult) << c.what;
  }
}

// An installed daemon lives in sbin/ and finds the `cfs` of bin/ beside it; one beside the
// daemon, or a daemon outside any sbin/, keeps the plain rule.
TEST(ConfigServerSettings, AnInstalledDaemonTakesCfsFromBin) {
  const struct {
    const char* what;
    const char* daemonDir;  // under the test's folder
    std::vector<const char*> files;
    const char* want;
  } cases[] = {
      {"sbin without cfs: bin/cfs", "sbin", {"bin/cfs"}, "bin/cfs"},
      {"cfs beside the daemon wins", "sbin", {"sbin/cfs", "bin/cfs"}, "sbin/cfs"},
      {"neither: beside the daemon", "sbin", {}, "sbin/cfs"},
      {"not sbin: beside the daemon", "apps", {"bin/cfs"}, "apps/cfs"},
  };
  for (const auto& c : cases) {
    std::string dir = ::testing::TempDir() + "/config_server_install";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/" + c.daemonDir);
    for (const char* file : c.files) {
      // Creates the file's folders first, such as bin/, so that the stream below can create the
      // file.
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + file).parent_path());
      std::ofstream(dir + "/" + file) << "";
    }
    platform::Store store(dir);
    ASSERT_EQ(store.CreateKey(kKey), platform::kSuccess);
    // In the first case the folder ends in sbin, sbin/cfs is missing and bin/cfs exists, so the
    // result is dir + "/bin/cfs".
    auto settings = lifecycle::ReadConfigServerSettings(store, "", dir + "/" + c.daemonDir);
    EXPECT_EQ(settings.executable, dir + "/" + c.want) << c.what;
  }
}

}  // namespace
