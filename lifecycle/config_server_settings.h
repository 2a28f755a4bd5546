// Where the configuration server comes from: the "CFSExecutable" and "CFSDatabase"
// values of the service's parameter key in the platform store.
#pragma once

#include <string>

#include "platform/store.h"

namespace lifecycle {

struct ConfigServerSettings {
  std::string executable;  ///< empty: nothing can be started
  std::string database;
  /// Whether the parameter key could be opened, and what reading "CFSDatabase" from it
  /// answered (a code of platform::Store; kSuccess when the key was not there).
  bool keyFound = false;
  long databaseResult = platform::kSuccess;
};

/// Without the service's parameter key both paths are empty. Otherwise the database is
/// "CFSDatabase" (REG_SZ; empty when missing or of another type) and the executable is
/// "CFSExecutable" (REG_SZ), or `cfs` in `programDirectory` when there is none (for a
/// `programDirectory` named sbin without a `cfs`, the one in the bin folder beside it
/// when that exists).
ConfigServerSettings ReadConfigServerSettings(platform::Store& store,
                                              const std::string& serviceName,
                                              const std::string& programDirectory);

}  // namespace lifecycle
