// Logon checks, administrators and password changes of local users.
#include <optional>

#include "platform/accounts.h"
#include "platform/logon.h"
#include "service/account_tools.h"
#include "service/accounts.h"
#include "service/local_account.h"
#include "types/zr_exception.h"

namespace service {

bool CheckLogon(const ZR_TUserInfo& user, const std::string& password, bool* isAdmin,
                bool* disabled) {
  if (isAdmin != nullptr) *isAdmin = false;
  if (disabled != nullptr) *disabled = false;
  std::optional<platform::LocalUser> local;
  if (IsLocalDomain(user.Domain().str())) local = platform::FindLocalUser(user.UserID().str());
  if (!local) return false;
  std::string problem;
  switch (platform::CheckPassword(local->name, password, problem)) {
    case platform::LogonCheck::kAccepted:
      if (isAdmin != nullptr) *isAdmin = IsAdministrator(local->name);
      return true;
    case platform::LogonCheck::kRefused:
      return false;
    case platform::LogonCheck::kDisabled:
      if (disabled != nullptr) *disabled = true;
      return false;
    case platform::LogonCheck::kFailed:
      break;
  }
  ZR_THROW(ZR_EException(
      ZR_TString("The logon of " + local->name + " could not be checked: " + problem)));
}

bool IsAdministrator(const std::string& userName) {
  std::optional<platform::LocalUser> user = platform::FindLocalUser(userName);
  if (!user) return false;
  if (user->uid == 0) return true;
  std::optional<std::string> administrators = platform::GroupName(0);
  return administrators && platform::UserInGroup(user->uid, *administrators);
}

bool IsLocalAdministrator() {
  uint32_t uid = platform::EffectiveUser();
  std::optional<std::string> name = platform::UserName(uid);
  return uid == 0 || (name && IsAdministrator(*name));
}

int ChangeAccountPassword(const std::string& name, const std::string& oldPassword,
                          const std::string& newPassword, std::string& reason) {
  std::optional<platform::LocalUser> user = platform::FindLocalUser(name);
  if (!user) {
    reason = "there is no local user " + name;
    return -1;
  }
  if (!SettablePassword(newPassword)) {
    reason = "the new password is empty, holds a line break or NUL, or has 200 characters "
             "or more";
    return -1;
  }
  std::string problem;
  switch (platform::CheckPassword(user->name, oldPassword, problem)) {
    case platform::LogonCheck::kAccepted:
      break;
    case platform::LogonCheck::kFailed:
      reason = "the old password cannot be checked: " + problem;
      return -1;
    default:
      reason = "the old password is wrong, or the account is disabled";
      return -1;
  }
  ToolResult set = SetAccountPassword(user->name, newPassword);
  if (set.exitCode != 0) {
    reason = "chpasswd: " + set.message;
    return -1;
  }
  return 0;
}

}  // namespace service
