// The command line of `vara install`: which service, how it starts and what its parameters
// are.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/service_database.h"

namespace service {

/// What `vara install` is asked to do.
struct InstallRequest {
  std::string serviceName;
  std::string databasePath;
  std::string shutdownCommand;
  /// "true" or "false" as given.
  std::string configurePhase = "false";
  std::string logFile = "vara.log";
  bool interactive = false;
  /// Only create or refresh the account and its stored password; the service is left
  /// as it is.
  bool userOnly = false;
  StartType startType = StartType::kAuto;

  friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

/// Reads `args` (args[0] the program, args[1] "install"): the keywords "quiet",
/// "interactive", "user", "auto", "manual" and "disabled" may stand anywhere, the last of
/// a kind winning ("user" clears "interactive" but neither "quiet" nor "interactive" clears
/// "user"); the other arguments are, in order, the service name, database path, shutdown
/// command, configure phase and log file. Nothing when the usage is to be shown instead:
/// `usageExitCode` is then 1 without a service name and 0 for a sixth such argument.
std::optional<InstallRequest> ParseInstallArguments(const std::vector<std::string>& args,
                                                    int& usageExitCode);

/// The usage text, naming the program as `program`.
std::string UsageText(const std::string& program);

}  // namespace service
