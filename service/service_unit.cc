/*
 * Builds the systemd unit text of a service and of its account helper from the stored settings. It
 * writes them into a unit directory with their .wants links, and it reads back or edits the User=
 * line of a written unit. Each value put on a unit line goes through QuoteUnitWord or
 * DoubledPercents, so systemd reads it back as the same word. UnitText refuses settings with
 * control characters, so no value can start a line of its own. UnitUserOf and WithUnitUser match
 * keys only at the start of a line.
 */
#include "service/service_unit.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/accounts.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/whole_file.h"
#include "service/account_name.h"

namespace service {
namespace {

namespace fs = std::filesystem;

constexpr char kWantsFolder[] = "multi-user.target.wants";
constexpr char kSocketsWantsFolder[] = "sockets.target.wants";
constexpr char kUserKey[] = "User=";
constexpr char kExecStartKey[] = "ExecStart=";

bool HasControlCharacter(const std::string& text) {
  // Bytes below 0x20 and DEL count, because a line break or tab in a setting would end or split
  // its unit line.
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
  // An empty word is never plain, so QuoteUnitWord writes it as "" and it still counts as one
  // word.
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/_.@:+,=-").find(c) != std::string_view::npos;
  });
}

/// The command line as ExecStart= words; empty when its program is not an absolute path
/// (systemd would read a leading "-", "@", "+" or "!" as a flag).
std::string ExecStartOf(const std::string& commandLine) {
  std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  // Only an absolute program path is taken. For example, "vara --SERVICE--" or "-/usr/sbin/vara"
  // gives the empty string, and UnitText then writes no unit.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return "";
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    // Each word is quoted with "$" doubled as well as "%", the form an ExecStart= line needs.
    line += QuoteUnitWord(arg, true);
  }
  return line;
}

std::string DoubledPercents(const std::string& text) {
  std::string doubled;
  for (char c : text) doubled += c == '%' ? "%%" : std::string(1, c);
  return doubled;
}

std::string UndoubledPercents(const std::string& text) {
  std::string undoubled;
  for (size_t i = 0; i < text.size(); ++i) {
    undoubled += text[i];
    // A "%%" becomes one "%" by skipping its second character, and a lone "%" is kept, so "a%%1"
    // gives "a%1".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return undoubled;
}

long ErrorOf(const std::error_code& error) { return platform::ErrorFromErrno(error.value()); }

/// The lines of a unit's text, without their line breaks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A last line without a trailing break is kept, and a trailing break adds no empty line, so
  // "a\nb\n" gives two lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

/// The stem of the helper's unit names: "@" would make them template instances, and is
/// written as systemd escapes it.
std::string HelperUnitStem(const std::string& name) {
  std::string stem;
  // For example, "a@b" gives the stem a\x40b-accounts, so the helper's "@.service" is the only "@"
  // left in its file names.
  for (char c : name) stem += c == '@' ? std::string("\\x40") : std::string(1, c);
  return stem + "-accounts";
}

/// Makes (when `enabled`) or removes the link `directory`/`wantsFolder`/`fileName`.
long SetWantsLink(const std::string& directory, const char* wantsFolder,
                  const std::string& fileName, bool enabled) {
  std::error_code error;
  fs::path wants = fs::path(directory) / wantsFolder;
  fs::path link = wants / fileName;
  // The old link is removed in both cases. fs::remove reports no error for a link that is not
  // there, so a first install or a repeated disable succeeds.
  fs::remove(link, error);
  if (error) return ErrorOf(error);
  if (!enabled) return platform::kSuccess;
  // The link points at the unit's absolute path, so it does not depend on the current directory.
  fs::path unit = fs::absolute(fs::path(directory) / fileName, error);
  // Each step runs only while no error is set, and the first error is the one returned.
  if (!error) fs::create_directories(wants, error);
  if (!error) fs::create_symlink(unit, link, error);
  return error ? ErrorOf(error) : platform::kSuccess;
}

}  // namespace

std::string QuoteUnitWord(const std::string& word, bool dollars) {
  bool plain = PlainWord(word);
  std::string quoted = plain ? "" : "\"";
  for (char c : word) {
    // Doubling comes before the quote escape, so "100%$HOME" with dollars set becomes
    // "100%%$$HOME".
    if (c == '%' || (dollars && c == '$')) quoted += c;  // "%%" and "$$" stand for themselves
    // Backslash and double quote are escaped only inside quotes; a plain word never holds either.
    if (!plain && (c == '\\' || c == '"')) quoted += '\\';
    quoted += c;
  }
  return plain ? quoted : quoted + "\"";
}

std::string UnitUser(const std::string& account) {
  std::string lowered = account;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // LocalSystem in any letter case means no User= line, so the unit runs as root.
  if (lowered == "localsystem") return "";
  std::string domain;
  std::string name;
  // When SplitAccountName finds no domain, the account is used as it stands.
  return SplitAccountName(account, domain, name) ? name : account;
}

std::string UnitText(const std::string& name, const ServiceSettings& settings,
                     const std::string& stateRoot) {
  std::string execStart = ExecStartOf(settings.commandLine);
  // The helper's socket path is checked as well, because it comes from VARA_RUN_DIR and lands on
  // an Environment= line.
  if (execStart.empty() || !WritableInUnit(settings) || HasControlCharacter(stateRoot) ||
      HasControlCharacter(HelperSocketPath(name))) {
    return "";
  }
  std::string text =
      "# Written by `vara install` from the service's settings in the store: a change made\n"
      "# here is lost at the next installation.\n"
      "[Unit]\n"
      "Description=VARA naming service and server launcher (" + name + ")\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n";
  // A disabled service still gets a unit, but systemd refuses to start it by hand.
  if (settings.startType == StartType::kDisabled) text += "RefuseManualStart=yes\n";
  text +=
      "\n[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" + execStart + "\n";
  std::string user = UnitUser(settings.account);
  if (!user.empty()) text += "User=" + DoubledPercents(user) + "\n";  // taken as it is
  // These assignments are quoted with "$" left single, since only ExecStart= gets it doubled; for
  // example, VARA_ROOT=/srv/100%$x becomes "VARA_ROOT=/srv/100%%$x".
  text +=
      "Environment=" + QuoteUnitWord("VARA_ROOT=" + stateRoot, false) + "\n"
      "# Account changes that need root go to the account helper's socket.\n"
      "Environment=" + QuoteUnitWord("VARA_ACCOUNTS_SOCKET=" + HelperSocketPath(name), false) +
      "\n"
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

std::string HelperSocketPath(const std::string& name) {
  std::optional<std::string> dir = platform::GetEnv("VARA_RUN_DIR");
  // An unset or empty VARA_RUN_DIR falls back to /run/vara, so service A gets
  // /run/vara/A.accounts.
  return (dir && !dir->empty() ? *dir : std::string("/run/vara")) + "/" + name + ".accounts";
}

std::vector<std::pair<std::string, std::string>> HelperUnits(const std::string& name,
                                                             const std::string& stateRoot,
                                                             const std::string& unitDirectory) {
  const std::string stem = HelperUnitStem(name);
  // The name of group 0 becomes the socket's group, or "root" when that name cannot be found.
  const std::string administrators = platform::GroupName(0).value_or("root");
  // The path has its "%" doubled because ListenStream= expands specifiers. SocketMode 0660 lets
  // only root and that group connect.
  std::string socket =
      "# Written by `vara install`: account changes of service " + name + " that need root.\n"
      "[Unit]\n"
      "Description=VARA account helper's socket (" + name + ")\n"
      "\n[Socket]\n"
      "ListenStream=" + DoubledPercents(HelperSocketPath(name)) + "\n"
      "# The administrators' group: the accounts that a service may run as. The helper\n"
      "# checks that its caller is one.\n"
      "SocketUser=root\n"
      "SocketGroup=" + administrators + "\n"
      "SocketMode=0660\n"
      "Accept=yes\n"
      "MaxConnections=4\n"
      "\n[Install]\n"
      "WantedBy=sockets.target\n";
  // The helper runs this same program with --ACCOUNTS-- and the service's name as its arguments.
  std::string service =
      "# Written by `vara install`: one account change of service " + name + ", as root.\n"
      "[Unit]\n"
      "Description=VARA account helper (" + name + ")\n"
      "\n[Service]\n"
      "ExecStart=" + QuoteUnitWord(platform::ProgramPath(), true) + " --ACCOUNTS-- " +
      QuoteUnitWord(name, true) + "\n"
      "Environment=" + QuoteUnitWord("VARA_ROOT=" + stateRoot, false) + "\n"
      "Environment=" + QuoteUnitWord("VARA_UNIT_DIR=" + unitDirectory, false) + "\n"
      "StandardInput=null\n"
      "StandardError=journal\n"
      "TimeoutStartSec=60\n";
  return {{stem + ".socket", socket}, {stem + "@.service", service}};
}

std::string UnitUserOf(const std::string& text) {
  for (const std::string& line : Lines(text)) {
    // sizeof kUserKey - 1 is 5, the length of "User=" without its terminator. The first User= line
    // wins.
    if (StartsWith(line, kUserKey)) return UndoubledPercents(line.substr(sizeof kUserKey - 1));
  }
  return "";
}

bool RunsThisDaemon(const std::string& text) {
  // The prefix uses the same quoting as ExecStartOf, so a program path with a space matches the
  // quoted form that UnitText wrote; the trailing space needs an argument after --SERVICE--.
  const std::string prefix =
      kExecStartKey + QuoteUnitWord(platform::ProgramPath(), true) + " --SERVICE-- ";
  std::vector<std::string> lines = Lines(text);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return StartsWith(line, prefix); });
}

std::string WithUnitUser(const std::string& text, const std::string& user) {
  // The user is written with its "%" doubled, the form that UnitUserOf undoes.
  const std::string userLine = kUserKey + DoubledPercents(user);
  std::vector<std::string> lines = Lines(text);
  auto existing = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return StartsWith(l, kUserKey); });
  if (existing != lines.end()) {
    *existing = userLine;
  } else {
    auto execStart = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return StartsWith(l, kExecStartKey);
    });
    // Without an ExecStart= line there is no place for a new User= line, so the empty string is
    // returned.
    if (execStart == lines.end()) return "";
    lines.insert(execStart + 1, userLine);
  }
  std::string changed;
  // Every line gets a break. A text that ends in one, as UnitText's does, therefore comes back
  // unchanged apart from its User= line.
  for (const std::string& line : lines) changed += line + "\n";
  return changed;
}

long WriteUnitFile(const std::string& directory, const std::string& fileName,
                   const std::string& text) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return ErrorOf(error);
  fs::path unit = fs::path(directory) / fileName;
  std::string reason;
  if (long rc = platform::ReplaceWholeFile(unit.string(), text, reason); rc != platform::kSuccess) {
    return rc;
  }
  // The mode is set after the write, so the file ends as 0644 whatever mode the write left.
  fs::permissions(unit, fs::perms(0644), error);
  return error ? ErrorOf(error) : platform::kSuccess;
}

long InstallUnit(const std::string& directory, const std::string& name, const std::string& text,
                 bool enabled, const std::string& stateRoot) {
  const std::string fileName = name + ".service";
  if (long rc = WriteUnitFile(directory, fileName, text); rc != platform::kSuccess) return rc;
  // The main unit's link follows `enabled`, while the helper's socket is always enabled below.
  if (long rc = SetWantsLink(directory, kWantsFolder, fileName, enabled); rc != platform::kSuccess) {
    return rc;
  }
  for (const auto& [helperFile, helperText] : HelperUnits(name, stateRoot, directory)) {
    if (long rc = WriteUnitFile(directory, helperFile, helperText); rc != platform::kSuccess) {
      return rc;
    }
  }
  return SetWantsLink(directory, kSocketsWantsFolder, HelperUnitStem(name) + ".socket", true);
}

long RemoveUnit(const std::string& directory, const std::string& name) {
  std::error_code error;
  const std::string stem = HelperUnitStem(name);
  const fs::path dir(directory);
  // Links are removed before the files they point at. A missing file is no error, so removing
  // twice returns 0.
  for (const fs::path& file :
       {dir / kSocketsWantsFolder / (stem + ".socket"), dir / (stem + ".socket"),
        dir / (stem + "@.service"), dir / kWantsFolder / (name + ".service"),
        dir / (name + ".service")}) {
    fs::remove(file, error);
    // The first failure ends the loop and leaves the files after it in place.
    if (error) return ErrorOf(error);
  }
  return platform::kSuccess;
}

}  // namespace service
