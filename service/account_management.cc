#include "service/account_management.h"

#include <strings.h>

#include "errors/zrm_errors.h"
#include "service/account_helper.h"
#include "service/account_name.h"
#include "service/accounts.h"
#include "service/local_account.h"
#include "service/password_store.h"
#include "service/service_database.h"

namespace service {
namespace {

/// The password a caller's request stands for when it gives none.
constexpr char kDefaultPassword[] = "Marlo7306";
/// The computer of the daemon's own service.
const std::string kThisComputer;

[[noreturn]] void ThrowCannotChangeService(const std::string& message) {
  ZR_THROW(ZRM_ECannotChangeService(ZR_TString(message)));
}

[[noreturn]] void ThrowCannotChangePassword(const std::string& message) {
  ZR_THROW(ZRM_ECannotChangePassword(ZR_TString(message)));
}

/// The failures of a change that reach the caller as they are; any other is unexpected.
bool IsChangeFailure(const ZR_EException& e) {
  return e.IsA("ZRM_ECannotChangePassword") || e.IsA("ZRM_ECannotChangeService") ||
         e.IsA("ZRM_EServiceDoesNotExist") || e.IsA("ZRM_ECannotQueryService");
}

}  // namespace

AccountManagement::AccountManagement(const std::string& serviceName, ZR_ILog& log)
    : service_(serviceName), log_(log) {}

ZR_TUserInfo AccountManagement::Get() const {
  ZR_TUserInfo user;
  if (!GetServiceAccountUser(kThisComputer, service_, user)) {
    ZR_THROW(ZRM_EException(
        ZR_TString("The service is running in the context of the LocalSystem account")));
  }
  return user;
}

void AccountManagement::Set(const ZR_TUserInfo& user, const std::optional<std::string>& password,
                            const std::optional<std::string>& oldPassword) {
  auto unexpected = [] {
    ThrowCannotChangePassword(
        "Unknown exception while changing the password of the local DAVUZURU user account");
  };
  try {
    ZR_TMutexLock lock(lock_);
    SetLocked(user, password, oldPassword);
  } catch (const ZR_EException& e) {
    // The log keeps the reason even of a failure that reaches the caller as unexpected.
    log_.Log(e.PrintString());
    if (IsChangeFailure(e)) throw;
    unexpected();
  } catch (...) {
    unexpected();
  }
}

void AccountManagement::SetLocked(const ZR_TUserInfo& user,
                                  const std::optional<std::string>& password,
                                  const std::optional<std::string>& oldPassword) {
  const std::string accountName = AccountNameOf(user).str();
  // The service must be there before anything changes: a password changed for a service
  // that does not exist would be stored nowhere and known to nobody but the caller.
  ZR_TUserInfo current;
  const bool runsAsDefault =
      GetServiceAccountUser(kThisComputer, service_, current) && IsDefaultAccount(current);

  const bool defaultAccount = IsDefaultAccount(user);
  if (defaultAccount && !password) {
    ThrowCannotChangePassword(
        "The local DAVUZURU user account needs a password of its own: the default one is "
        "published");
  }
  const std::string newPassword = password.value_or(kDefaultPassword);
  std::string stored;
  const std::string previous = oldPassword  ? *oldPassword
                               : ReadStoredPassword(service_, stored) == 0 ? stored
                                                                           : kDefaultPassword;
  bool passwordChanged = false;
  if (defaultAccount && previous != newPassword) {
    log_.Log(ZR_TString("About to change the password of the local DAVUZURU user account"));
    ChangeDefaultAccountPassword(previous, newPassword);
    passwordChanged = true;
    log_.Log(ZR_TString("The password of the local DAVUZURU user account has been changed"));
  } else {
    CheckAdministratorLogon(user, newPassword);
  }
  GrantAccountRightByName(accountName, "SeServiceLogonRight");
  GrantAccountRightByName(accountName, "SeBatchLogonRight");
  try {
    ChangeServiceAccount(kThisComputer, service_, accountName, newPassword);
  } catch (...) {
    // The service still runs as the default account, whose password is now the new one:
    // the store follows the account so that a later start or adoption can log on.
    if (passwordChanged && runsAsDefault) StorePassword(service_, newPassword);
    throw;
  }
  if (StorePassword(service_, newPassword) != 0) {
    ThrowCannotChangeService("The service \"" + service_ +
                             "\" now runs as " + accountName +
                             ", but its password could not be stored");
  }
  log_.Log(ZR_TString("Service account has changed, the " + accountName +
                      " user account will be used to run VARA"));
}

void AccountManagement::Adopt(const std::string& computer, const std::string& service) {
  ZR_TMutexLock lock(lock_);
  ZR_TUserInfo user;
  if (!GetServiceAccountUser(kThisComputer, service_, user)) {
    ThrowCannotChangeService(
        "Cannot adopt the service, VARA is running under the LocalSystem account");
  }
  std::string password;
  if (ReadStoredPassword(service_, password) != 0) {
    ThrowCannotChangeService("Cannot adopt the service, decryption failure");
  }
  ChangeServiceAccount(computer, service, AccountNameOf(user).str(), password);
}

bool AccountManagement::IsDefaultAccount(const ZR_TUserInfo& user) {
  return IsLocalDomain(user.Domain().str()) &&
         strcasecmp(user.UserID().c_str(), DefaultAccountName().c_str()) == 0;
}

void AccountManagement::ChangeDefaultAccountPassword(const std::string& oldPassword,
                                                     const std::string& newPassword) {
  // chpasswd needs root: a daemon running as its account asks its account helper.
  std::string reason;
  std::optional<std::string> helper = AccountHelperSocket();
  int rc = helper ? AskAccountHelper(*helper, {"password", oldPassword, newPassword}, reason)
                  : ChangeAccountPassword(DefaultAccountName(), oldPassword, newPassword, reason);
  if (rc != 0) {
    ThrowCannotChangePassword("The password of the local DAVUZURU user account cannot be "
                              "changed: " + reason);
  }
}

void AccountManagement::CheckAdministratorLogon(const ZR_TUserInfo& user,
                                                const std::string& password) {
  bool isAdmin = false;
  if (!CheckLogon(user, password, &isAdmin, nullptr)) {
    ThrowCannotChangeService(
        "The user name or password is wrong, or the user account has been disabled");
  }
  if (!isAdmin) ThrowCannotChangeService("The user is not a local administrator");
}

void AccountManagement::GrantAccountRightByName(const std::string& accountName,
                                                const char* right) {
  // ".\name" and "host\name" both name the local user; GrantAccountRight resolves either.
  if (GrantAccountRight(accountName, right) != 0) {
    ThrowCannotChangeService(std::string("The right ") + right + " cannot be granted to " +
                             accountName);
  }
}

}  // namespace service
