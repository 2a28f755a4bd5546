// AccountManagement: the remote management of the account that the daemon's service runs
// under. An administrator asks which account it is, moves the service to another
// administrator account (or gives the default account a new password), and moves another
// service to the daemon's account. Changes take effect at the service's next start; the
// running process keeps its account.
//
// Changes are serialised by a lock of their own, a leaf: a slow logon check or password
// change holds up other account changes only, never registrations or location requests.
#pragma once

#include <optional>
#include <string>

#include "platform/thread_annotations.h"
#include "types/zr_log.h"
#include "types/zr_mutex.h"
#include "types/zr_values.h"

namespace service {

class AccountManagement final {
 public:
  /// `serviceName`: the daemon's own service; `log` gets the lines of every change.
  AccountManagement(const std::string& serviceName, ZR_ILog& log);

  /// The account of the daemon's service. Throws ZR_EException when it runs as
  /// LocalSystem, and the service database's errors (ZRM_EServiceDoesNotExist when the
  /// daemon is not installed as its service).
  ZR_TUserInfo Get() const;

  /// Moves the daemon's service to `user`, whose password is `password`. For the default
  /// account with `oldPassword` (the stored password when not given) different from
  /// `password`, the account's password is changed first; any other account must log on
  /// with `password` and be an administrator. Then the account gets the service rights,
  /// the service is changed and the password stored: success means all of that is done.
  /// Failures throw ZRM_ECannotChangeService, ZRM_ECannotChangePassword or
  /// ZRM_EServiceDoesNotExist, written to the log as well.
  void Set(const ZR_TUserInfo& user, const std::optional<std::string>& password,
           const std::optional<std::string>& oldPassword) EXCLUDES(lock_);

  /// Moves service `service` of `computer` (empty: this one) to the daemon's account with
  /// the stored password. Throws ZRM_ECannotChangeService when the daemon runs as
  /// LocalSystem, when its password cannot be read or for another computer, and
  /// ZRM_EServiceDoesNotExist when there is no such service.
  void Adopt(const std::string& computer, const std::string& service) EXCLUDES(lock_);

 private:
  void SetLocked(const ZR_TUserInfo& user, const std::optional<std::string>& password,
                 const std::optional<std::string>& oldPassword) REQUIRES(lock_);
  /// Whether `user` names the default account of this computer.
  static bool IsDefaultAccount(const ZR_TUserInfo& user);
  /// Changes the default account's password; throws ZRM_ECannotChangePassword.
  void ChangeDefaultAccountPassword(const std::string& oldPassword,
                                    const std::string& newPassword);
  /// Throws ZRM_ECannotChangeService unless `user` logs on with `password` and is an
  /// administrator.
  static void CheckAdministratorLogon(const ZR_TUserInfo& user, const std::string& password);
  /// Keeps `right` among the rights of `accountName`; throws ZRM_ECannotChangeService.
  static void GrantAccountRightByName(const std::string& accountName, const char* right);

  // Constant after construction.
  const std::string service_;
  ZR_ILog& log_;

  ZR_TMutex lock_;
};

}  // namespace service
