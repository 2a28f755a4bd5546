// Creating and deleting the service account.
#include "service/accounts.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "platform/accounts.h"
#include "platform/error_codes.h"
#include "platform/store.h"
#include "service/account_tools.h"
#include "service/daemon_events.h"

namespace service {
namespace {

// Exit codes of useradd and userdel that tell failures apart.
constexpr int kCannotUpdatePasswordFile = 1;  // also what a caller without root gets
constexpr int kNameInUse = 9;                 // useradd: here, a group of that name
constexpr int kCannotUpdateGroupFile = 10;
constexpr int kNoSuchUser = 6;  // userdel

/// Whether useradd takes --badname, which lets it create names with capitals.
bool ToolsTakeBadNames() {
  static const bool takes =
      RunAccountTool({"useradd", "--help"}).message.find("--badname") != std::string::npos;
  return takes;
}

/// A plain account name: the tools would take others with --badname, which lets anything
/// through, a ":" or a line break that breaks /etc/passwd included.
bool ValidAccountName(const std::string& name) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  };
  bool digitsOnly =
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  return !name.empty() && name.size() <= 32 && name[0] != '-' && name != "." && name != ".." &&
         !digitsOnly && std::all_of(name.begin(), name.end(), plain);
}

void ReportOtherFailure(const std::string& name, const std::string& text) {
  ReportDaemonEventStrings(kEventError, 32, {name, text.empty() ? "Unknown error" : text});
}

/// Creates `name` as a system account without a home and without a shell. -1 with the
/// event of the failure, or 0 with event 12.
int AddAccount(const std::string& name) {
  std::vector<std::string> args{"useradd",      "--system", "--no-create-home", "--home-dir",
                                "/nonexistent", "--shell",  "/usr/sbin/nologin"};
  if (ToolsTakeBadNames()) args.push_back("--badname");
  args.push_back(name);
  ToolResult result = RunAccountTool(args);
  switch (result.exitCode) {
    case 0:
      ReportDaemonEvent(kEventInformation, 12, name);
      return 0;
    case kCannotUpdatePasswordFile:
    case kCannotUpdateGroupFile:
      ReportDaemonEvent(kEventError, 13, name);
      return -1;
    case kNameInUse:  // the user was not there, so its group is
      ReportDaemonEvent(kEventError, 16, name);
      return -1;
    default:
      ReportOtherFailure(name, result.message);
      return -1;
  }
}

/// Makes `user` a member of the group with gid 0 unless it is an administrator already.
/// 0, an error code when there is no such group, or -1.
int AddToAdministrators(const platform::LocalUser& user) {
  std::optional<std::string> administrators = platform::GroupName(0);
  if (!administrators) return static_cast<int>(platform::kErrorFileNotFound);
  if (IsAdministrator(user.name)) {
    ReportDaemonEvent(kEventWarning, 20, user.name);
    return 0;
  }
  ToolResult result = RunAccountTool({"gpasswd", "-a", user.name, *administrators});
  if (result.exitCode != 0) {
    std::cerr << "VARA: gpasswd: " << result.message << std::endl;
    return -1;
  }
  ReportDaemonEvent(kEventInformation, 19, user.name);
  return 0;
}

}  // namespace

std::string DefaultAccountName() { return ToolsTakeBadNames() ? "DAVUZURU" : "davuzuru"; }

int CreateServiceUser(const std::string& name, const std::string& password) {
  if (!ValidAccountName(name)) {
    ReportOtherFailure(name, platform::SystemMessageText(platform::kErrorInvalidParameter));
    return -1;
  }
  if (password.empty()) {
    ReportDaemonEvent(kEventError, 18, name);
    return -1;
  }
  if (!SettablePassword(password)) {
    ReportOtherFailure(name,
                       "The password is longer than 199 characters, is no UTF-8 text "
                       "or holds a line break.");
    return -1;
  }
  // An existing account is kept: deleting it would fail while its processes run and
  // would give it a new id.
  std::optional<platform::LocalUser> user = platform::FindLocalUser(name);
  if (user) {
    ReportDaemonEvent(kEventWarning, 17, name);
  } else {
    if (AddAccount(name) != 0) return -1;
    user = platform::FindLocalUser(name);
    if (!user) {
      ReportOtherFailure(name, "The account is not in the user database after its creation.");
      return -1;
    }
  }
  ToolResult set = SetAccountPassword(user->name, password);
  if (set.exitCode != 0) {
    ReportOtherFailure(name, set.message);
    return -1;
  }
  if (int rc = AddToAdministrators(*user); rc != 0) return rc;
  for (const char* right : kServiceAccountRights) {
    if (GrantAccountRight(user->name, right) != 0) return -1;
  }
  return 0;
}

int DeleteServiceUser(const std::string& name) {
  std::optional<platform::LocalUser> user = platform::FindLocalUser(name);
  ToolResult result{kNoSuchUser, ""};
  if (user) result = RunAccountTool({"userdel", user->name});
  switch (result.exitCode) {
    case 0:
      platform::Store::Default().DeleteKey(AccountRightsKey(user->name));
      ReportDaemonEvent(kEventInformation, 26, name);
      return 0;
    case kNoSuchUser:
      ReportDaemonEvent(kEventInformation, 30, name);
      return 0;
    case kCannotUpdatePasswordFile:
    case kCannotUpdateGroupFile:
      ReportDaemonEvent(kEventError, 27, name);
      return -1;
    default:
      std::cerr << "VARA: userdel: " << result.message << std::endl;
      return -1;
  }
}

void ShowSystemError(long code) {
  std::string text = code > 0 ? platform::SystemMessageText(code) : "";
  if (text.empty()) text = "System Error " + std::to_string(code);
  std::cerr << "ZR Service: " << text << std::endl;
}

}  // namespace service
