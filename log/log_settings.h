// The log settings of the service: where the log files go, how many are kept, how large
// one grows, and the runtime's debug level. They are values of the service's parameter
// key in the platform store, read once at start-up before the logger starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/store.h"

namespace logging {

struct LogSettings {
  /// A path whose directory part names the log directory; the name part is not used.
  std::string logFilePath = "vara.log";
  /// How many vara_*.log files are kept (at most 1000).
  uint32_t maxNumberLogFiles = 10;
  /// A new file is started once the bytes written to the current one exceed this (at
  /// least 1024).
  uint32_t maxLogfileSize = 4194304;
  /// The middleware runtime's debug level, when the store sets one.
  std::optional<uint32_t> logLevel;
};

/// "SYSTEM\CurrentControlSet\Services\<name>\Parameters"; an empty name is "VARA".
std::string ParametersKey(const std::string& serviceName);

/// Reads "LogFile" (REG_SZ), "MaxNumberLogFiles", "MaxLogfileSize" and "LogLevel"
/// (REG_DWORD) from the service's parameter key. A missing value, or one of another type,
/// leaves its default. The two limits apply only together with "LogFile": without it
/// they keep their defaults whatever the store holds.
LogSettings ReadLogSettings(platform::Store& store, const std::string& serviceName);

/// Puts the log level, when there is one, into the environment as ZRM_TSERVER_DEBUG,
/// where the runtime reads it when a server object is created.
void ApplyLogLevel(const LogSettings& settings);

/// The directory of the log files: `logFilePath` up to its last "/" ("/" itself when that
/// is the first character), or the folder "log" of the state root when it holds no "/"
/// (the logger makes that one, readable by the daemon's user only).
std::string LogDirectory(const std::string& logFilePath);

}  // namespace logging
