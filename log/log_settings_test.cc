// Log settings from the store: which values count, their bounds, and the log directory.
#include "log/log_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/environment.h"

namespace {

using logging::LogSettings;
using platform::RegValue;

// Each case writes its values under the "Daemon7" parameter key of a new store in its own
// temporary directory, reads them back, and compares all four fields with the expected settings.
TEST(LogSettings, ReadFromTheServiceParameters) {
  struct Value {
    const char* name;
    RegValue value;
  };
  struct Case {
    const char* label;
    // Values of the wrong type show that a read must match the type as well as the name: an
    // ExpandSz "LogFile" counts as missing, and with it the limits are ignored too.
    std::vector<Value> values;
    LogSettings expected;
  } cases[] = {
      {"nothing stored: defaults", {}, {"vara.log", 10, 4194304, {}}},
      {"limits apply with LogFile, within their bounds",
       {{"LogFile", RegValue::Sz("/var/log/vara/daemon.txt")},
        {"MaxNumberLogFiles", RegValue::Dword(5000)},
        {"MaxLogfileSize", RegValue::Dword(10)}},
       {"/var/log/vara/daemon.txt", 1000, 1024, {}}},
      {"limits in range are kept",
       {{"LogFile", RegValue::Sz("vara.log")},
        {"MaxNumberLogFiles", RegValue::Dword(3)},
        {"MaxLogfileSize", RegValue::Dword(1 << 20)}},
       {"vara.log", 3, 1 << 20, {}}},
      {"limits without LogFile are not used",
       {{"MaxNumberLogFiles", RegValue::Dword(3)}, {"MaxLogfileSize", RegValue::Dword(2048)}},
       {"vara.log", 10, 4194304, {}}},
      {"LogFile of another type counts as absent",
       {{"LogFile", RegValue::ExpandSz("/x/y.log")}, {"MaxNumberLogFiles", RegValue::Dword(3)}},
       {"vara.log", 10, 4194304, {}}},
      {"a limit of another type keeps its default",
       {{"LogFile", RegValue::Sz("/x/y.log")}, {"MaxLogfileSize", RegValue::Sz("2048")}},
       {"/x/y.log", 10, 4194304, {}}},
      {"LogLevel as a number", {{"LogLevel", RegValue::Dword(10)}}, {"vara.log", 10, 4194304, 10u}},
      {"LogLevel as text is absent", {{"LogLevel", RegValue::Sz("10")}}, {"vara.log", 10, 4194304, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    char pattern[] = "/tmp/vara_log_settings.XXXXXX";
    std::string dir = mkdtemp(pattern);
    {
      platform::Store store(dir);
      const std::string key = logging::ParametersKey("Daemon7");
      ASSERT_EQ(store.CreateKey(key), 0);
      for (const auto& v : c.values) ASSERT_EQ(store.WriteValue(key, v.name, v.value), 0);
      LogSettings s = logging::ReadLogSettings(store, "Daemon7");
      EXPECT_EQ(s.logFilePath, c.expected.logFilePath);
      EXPECT_EQ(s.maxNumberLogFiles, c.expected.maxNumberLogFiles);
      EXPECT_EQ(s.maxLogfileSize, c.expected.maxLogfileSize);
      EXPECT_EQ(s.logLevel, c.expected.logLevel);
      // The values were written only under "Daemon7", so reading with another service name must
      // give the default path.
      EXPECT_EQ(logging::ReadLogSettings(store, "Other").logFilePath, "vara.log")
          << "another service's key is not read";
    }
    // The store is destroyed at the inner closing brace, before its directory is removed.
    std::filesystem::remove_all(dir);
  }
}

TEST(LogSettings, EmptyServiceNameIsVara) {
  EXPECT_EQ(logging::ParametersKey(""), "SYSTEM\\CurrentControlSet\\Services\\VARA\\Parameters");
}

TEST(LogSettings, LogLevelGoesIntoTheEnvironment) {
  LogSettings s;
  s.logLevel = 7;
  logging::ApplyLogLevel(s);
  // The variable stays set in this test process afterwards.
  EXPECT_EQ(platform::GetEnv("ZRM_TSERVER_DEBUG"), "7");
}

TEST(LogSettings, LogDirectoryIsTheDirectoryPartOrTheStateRootsLogFolder) {
  std::string root = std::filesystem::temp_directory_path() /
                     ("vara-log-directory-test-" + std::to_string(getpid()));
  auto saved = platform::GetEnv("VARA_ROOT");
  // The test points VARA_ROOT at a directory of its own, named with the process id, and expects
  // the fallback directory to be "log" under it.
  platform::SetEnv("VARA_ROOT", root);
  struct Case {
    const char* path;
    const char* directory;
  } cases[] = {
      {"/var/log/vara/daemon.txt", "/var/log/vara"},
      {"/var/log/vara/", "/var/log/vara"},
      {"logs/vara.log", "logs"},
      {"/vara.log", "/"},
      {"vara.log", "<root>/log"},
      {"", "<root>/log"},
  };
  for (const auto& c : cases) {
    std::string expected = c.directory;
    // "<root>" is 6 characters long; it is replaced by the root path chosen above.
    if (expected.starts_with("<root>")) expected.replace(0, 6, root);
    EXPECT_EQ(logging::LogDirectory(c.path), expected) << c.path;
  }
  // The saved value is put back after the cases run; a variable that was unset comes back as
  // empty.
  platform::SetEnv("VARA_ROOT", saved.value_or(""));
  std::filesystem::remove_all(root);
}

}  // namespace
