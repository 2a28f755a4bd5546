/*
 * Reads the service's log settings from its parameter key in the platform store, bounding the two
 * limits, puts the debug level into the environment, and derives the log directory from the
 * configured path. The limits are read only after "LogFile" is read successfully.
 */
#include "log/log_settings.h"

#include <algorithm>

#include "platform/environment.h"
#include "platform/system_info.h"

namespace logging {
namespace {

// MaxNumberLogFiles is capped here: 5000 becomes 1000.
constexpr uint32_t kMostLogFiles = 1000;
// MaxLogfileSize is raised to at least this: 10 becomes 1024.
constexpr uint32_t kSmallestLogfileSize = 1024;

}  // namespace

std::string ParametersKey(const std::string& serviceName) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + (serviceName.empty() ? "VARA" : serviceName) +
         "\\Parameters";
}

LogSettings ReadLogSettings(platform::Store& store, const std::string& serviceName) {
  LogSettings settings;
  const std::string key = ParametersKey(serviceName);
  if (store.ReadString(key, "LogFile", settings.logFilePath) == platform::kSuccess) {
    uint32_t value = 0;
    if (store.ReadDword(key, "MaxNumberLogFiles", value) == platform::kSuccess) {
      settings.maxNumberLogFiles = std::min(value, kMostLogFiles);
    }
    if (store.ReadDword(key, "MaxLogfileSize", value) == platform::kSuccess) {
      settings.maxLogfileSize = std::max(value, kSmallestLogfileSize);
    }
  }
  uint32_t level = 0;
  // LogLevel does not depend on "LogFile" being present.
  if (store.ReadDword(key, "LogLevel", level) == platform::kSuccess) settings.logLevel = level;
  return settings;
}

void ApplyLogLevel(const LogSettings& settings) {
  // The level is written as a signed number, as the runtime reads it back.
  if (settings.logLevel) {
    // A stored 4294967295 becomes "-1".
    platform::SetEnv("ZRM_TSERVER_DEBUG", std::to_string(static_cast<int32_t>(*settings.logLevel)));
  }
}

std::string LogDirectory(const std::string& logFilePath) {
  size_t slash = logFilePath.rfind('/');
  if (slash == std::string::npos) return platform::StateRoot() + "/log";
  // For example "/var/log/vara/" gives "/var/log/vara", and "/vara.log" gives "/".
  return slash == 0 ? "/" : logFilePath.substr(0, slash);
}

}  // namespace logging
