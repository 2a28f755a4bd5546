// `vara install ...` and `vara remove ...`: installing the daemon as a service that runs
// under an administrator account of its own, and removing it again. Messages go to the
// standard error stream, as "TITLE: text" where a desktop would show a message box.
#pragma once

#include <string>
#include <vector>

namespace service {

/// `vara install ...` (args[0] the program as called, args[1] "install"): the process exit
/// code. Creates or refreshes the account, stores its password, installs the service and
/// writes its parameters. REQUIRES: run as root (it says so and fails otherwise).
int Install(const std::vector<std::string>& args);

/// `vara remove NAME`: deletes the service (0 also when it is not installed); the account,
/// the stored password and the parameters stay. The process exit code.
int Remove(const std::vector<std::string>& args);

/// Shows the usage message for `program` and answers `exitCode`.
int ShowUsage(const std::string& program, int exitCode);

}  // namespace service
