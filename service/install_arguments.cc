#include "service/install_arguments.h"

namespace service {
namespace {

/// Applies `word` when it is a keyword; false when it is none.
bool ApplyKeyword(const std::string& word, InstallRequest& request) {
  if (word == "interactive") {
    request.interactive = true;
  } else if (word == "quiet") {
    request.interactive = false;
  } else if (word == "user") {
    request.userOnly = true;
    request.interactive = false;
  } else if (word == "auto") {
    request.startType = StartType::kAuto;
  } else if (word == "manual") {
    request.startType = StartType::kManual;
  } else if (word == "disabled") {
    request.startType = StartType::kDisabled;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<InstallRequest> ParseInstallArguments(const std::vector<std::string>& args,
                                                    int& usageExitCode) {
  InstallRequest request;
  std::string* const positions[] = {&request.serviceName, &request.databasePath,
                                    &request.shutdownCommand, &request.configurePhase,
                                    &request.logFile};
  size_t given = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    if (ApplyKeyword(args[i], request)) continue;
    if (given == std::size(positions)) {
      usageExitCode = 0;
      return std::nullopt;
    }
    *positions[given++] = args[i];
  }
  if (given == 0) {
    usageExitCode = 1;
    return std::nullopt;
  }
  return request;
}

std::string UsageText(const std::string& program) {
  return "Usage:\t" + program + "\nor:\t" + program +
         " install [quiet | interactive | user] [auto | manual | disabled]\n"
         "\t\t<service-name> [<database-path> [<shutdown-command> "
         "[<configure-phase=\"true\"|\"false\"> [<log-file-path>]]]]\nor:\t" +
         program + " remove <service-name>\n";
}

}  // namespace service
