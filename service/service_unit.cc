#include "service/service_unit.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error_codes.h"
#include "platform/process.h"
#include "platform/whole_file.h"
#include "service/account_name.h"

namespace service {
namespace {

namespace fs = std::filesystem;

constexpr char kWantsFolder[] = "multi-user.target.wants";

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool WritableInUnit(const ServiceSettings& settings) {
  if (HasControlCharacter(settings.commandLine) || HasControlCharacter(settings.account)) {
    return false;
  }
  return std::none_of(settings.dependencies.begin(), settings.dependencies.end(),
                      HasControlCharacter);
}

/// A word that means only itself on a unit file line.
bool PlainWord(const std::string& word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/_.@:+,=-").find(c) != std::string_view::npos;
  });
}

/// The command line as ExecStart= words; empty when its program is not an absolute path
/// (systemd would read a leading "-", "@", "+" or "!" as a flag).
std::string ExecStartOf(const std::string& commandLine) {
  std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return "";
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteUnitWord(arg, true);
  }
  return line;
}

std::string DoubledPercents(const std::string& text) {
  std::string doubled;
  for (char c : text) doubled += c == '%' ? "%%" : std::string(1, c);
  return doubled;
}

long ErrorOf(const std::error_code& error) { return platform::ErrorFromErrno(error.value()); }

}  // namespace

std::string QuoteUnitWord(const std::string& word, bool dollars) {
  bool plain = PlainWord(word);
  std::string quoted = plain ? "" : "\"";
  for (char c : word) {
    if (c == '%' || (dollars && c == '$')) quoted += c;  // "%%" and "$$" stand for themselves
    if (!plain && (c == '\\' || c == '"')) quoted += '\\';
    quoted += c;
  }
  return plain ? quoted : quoted + "\"";
}

std::string UnitUser(const std::string& account) {
  std::string lowered = account;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "localsystem") return "";
  std::string domain;
  std::string name;
  return SplitAccountName(account, domain, name) ? name : account;
}

std::string UnitText(const std::string& name, const ServiceSettings& settings,
                     const std::string& stateRoot) {
  std::string execStart = ExecStartOf(settings.commandLine);
  if (execStart.empty() || !WritableInUnit(settings) || HasControlCharacter(stateRoot)) return "";
  std::string text =
      "# Written by `vara install` from the service's settings in the store: a change made\n"
      "# here is lost at the next installation.\n"
      "[Unit]\n"
      "Description=VARA naming service and server launcher (" + name + ")\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n";
  if (settings.startType == StartType::kDisabled) text += "RefuseManualStart=yes\n";
  text +=
      "\n[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" + execStart + "\n";
  std::string user = UnitUser(settings.account);
  if (!user.empty()) text += "User=" + DoubledPercents(user) + "\n";  // taken as it is
  text +=
      "Environment=" + QuoteUnitWord("VARA_ROOT=" + stateRoot, false) + "\n"
      "# The high priority class of the servers it starts, and logon checks of other\n"
      "# accounts (which read the shadow file) without running as root.\n"
      "AmbientCapabilities=CAP_SYS_NICE\n"
      "SupplementaryGroups=shadow\n"
      "# The start-up extends its time-out as it goes; a stop runs the shutdown rounds and\n"
      "# ends the configuration server, the logger and the event loop: 360 s cover them.\n"
      "TimeoutStartSec=90\n"
      "TimeoutStopSec=360\n"
      "# Only the daemon gets SIGTERM: it stops its servers itself, in order.\n"
      "KillMode=mixed\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

long InstallUnit(const std::string& directory, const std::string& name, const std::string& text,
                 bool enabled) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return ErrorOf(error);
  fs::path unit = fs::absolute(fs::path(directory) / (name + ".service"), error);
  if (error) return ErrorOf(error);
  std::string reason;
  if (long rc = platform::ReplaceWholeFile(unit.string(), text, reason); rc != platform::kSuccess) return rc;
  fs::permissions(unit, fs::perms(0644), error);
  if (error) return ErrorOf(error);

  fs::path wants = fs::path(directory) / kWantsFolder;
  fs::path link = wants / (name + ".service");
  fs::remove(link, error);
  if (error) return ErrorOf(error);
  if (!enabled) return platform::kSuccess;
  fs::create_directories(wants, error);
  if (!error) fs::create_symlink(unit, link, error);
  return error ? ErrorOf(error) : platform::kSuccess;
}

long RemoveUnit(const std::string& directory, const std::string& name) {
  std::error_code error;
  fs::remove(fs::path(directory) / kWantsFolder / (name + ".service"), error);
  if (!error) fs::remove(fs::path(directory) / (name + ".service"), error);
  return error ? ErrorOf(error) : platform::kSuccess;
}

}  // namespace service
