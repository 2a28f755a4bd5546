#include "lifecycle/config_server_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    platform::Store store(dir);
    if (c.key) {
      ASSERT_EQ(store.CreateKey(kKey), platform::kSuccess);
    }
    if (c.executable) store.WriteValue(kKey, "CFSExecutable", *c.executable);
    if (c.database) store.WriteValue(kKey, "CFSDatabase", *c.database);
    auto settings = lifecycle::ReadConfigServerSettings(store, "", "/opt/vara");
    EXPECT_EQ(settings.executable, c.wantExecutable) << c.what;
    EXPECT_EQ(settings.database, c.wantDatabase) << c.what;
    EXPECT_EQ(settings.keyFound, c.key) << c.what;
    EXPECT_EQ(settings.databaseResult, c.wantDatabaseResult) << c.what;
  }
}

}  // namespace
