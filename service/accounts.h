// The service account: the local account the daemon runs under, its membership of the
// administrators, its rights, and logon checks of local users.
//
// Local accounts are managed with the shadow tools (useradd, userdel, chpasswd, gpasswd),
// which need root: without it every change fails with its event and result. The
// administrators are uid 0 and the members of the group with gid 0, whatever its name.
// Rights are kept in the platform store; nothing on this system enforces them. Account
// names compare ignoring ASCII case; an account may be written "name", ".\name",
// "domain\name" or "name@domain", where only this computer's names ("", ".", "localhost",
// the host name) are domains with local users.
#pragma once

#include <array>
#include <string>

#include "types/zr_values.h"

namespace service {

/// The rights of an account are value kRightsValue (REG_MULTI_SZ) of the store key
/// AccountRightsKey(name), with the account's name as the user database spells it.
inline constexpr char kRightsValue[] = "Rights";
std::string AccountRightsKey(const std::string& accountName);
/// The rights of a service account, in the order they are granted.
inline constexpr std::array<const char*, 4> kServiceAccountRights{
    "SeServiceLogonRight", "SeBatchLogonRight", "SeAssignPrimaryTokenPrivilege", "SeTcbPrivilege"};

/// "DAVUZURU" when the shadow tools accept that name (useradd --badname), else
/// "davuzuru"; found once per process.
std::string DefaultAccountName();

/// 0 when the account exists afterwards as an administrator (member of the group with
/// gid 0) with the four rights kept in the store; -1 or an error code otherwise. A missing
/// account is created as a system account that cannot log in (no home, shell
/// /usr/sbin/nologin) with `password`; an existing one keeps its id and processes and only
/// gets `password`. The password goes to chpasswd on standard input. Refuses an account
/// name that is no plain name ([A-Za-z0-9_.-], at most 32, not beginning with "-", not
/// only digits) and a password that is empty (event 18), of 200 characters or more, or
/// holds a line break or NUL (event 32). Events: 12 created, 13 access denied, 16 a group
/// has the name, 17 exists, 18 password too short, 19 added to the administrators, 20 one
/// already, 32 other failures (with the tool's message); 21 for a right.
int CreateServiceUser(const std::string& name, const std::string& password);

/// 0 when deleted (event 26; its rights go from the store too) or not there (event 30);
/// -1 otherwise: access denied (event 27), or the account is in use (the tool's message
/// on standard error, no event).
int DeleteServiceUser(const std::string& name);

/// Keeps `right` among the rights of `account` in the store. 0, or -1 with event 21 (the
/// right's name) when the account is no local user or the store fails.
int GrantAccountRight(const std::string& account, const std::string& right);

/// True when `password` logs `user` on (PAM, service "vara"): the password is right and
/// the account is neither locked nor expired. Sets *isAdmin (may be null) from
/// IsAdministrator for a user that logs on, and *disabled (may be null) for a locked or
/// expired account; clears both first. A user of another computer does not log on here.
/// Throws ZR_EException when the check itself fails (PAM's configuration, or a check of
/// another user's password without root or the shadow group).
bool CheckLogon(const ZR_TUserInfo& user, const std::string& password, bool* isAdmin,
                bool* disabled);

/// Whether the named local user is an administrator: uid 0 or a member of the group whose
/// gid is 0.
bool IsAdministrator(const std::string& userName);

/// Whether this process's effective user is one.
bool IsLocalAdministrator();

/// Changes the password of local user `name` to `newPassword` after checking
/// `oldPassword` through PAM; 0, or -1 with the reason in `reason` (a wrong old password,
/// a new one that CreateServiceUser would refuse, or chpasswd's failure with its message).
/// Needs root, as chpasswd does.
int ChangeAccountPassword(const std::string& name, const std::string& oldPassword,
                          const std::string& newPassword, std::string& reason);

/// A line "ZR Service: <system text>", or "ZR Service: System Error <code>" for a code
/// without one, on standard error.
void ShowSystemError(long code);

}  // namespace service
