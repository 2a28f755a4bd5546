// Logon checks of local users through PAM, under a PAM service of this system's own.
#pragma once

#include <string>

namespace platform {

/// The PAM service of the logon checks, and the text of its file in /etc/pam.d: the
/// system's own user and password database, nothing else (no home folders, no sessions).
inline constexpr char kPamService[] = "vara";
inline constexpr char kPamServiceText[] =
    "# Logon checks of the VARA service: the local password database only.\n"
    "auth required pam_unix.so\n"
    "account required pam_unix.so\n";

/// Writes the PAM service file `directory`/vara (mode 0644: the daemon's account reads it)
/// when there is none; an existing one is an administrator's and stays as it is. Returns
/// 0 or the error code.
long InstallPamService(const std::string& directory = "/etc/pam.d");

enum class LogonCheck {
  kAccepted,  ///< the password is the user's, and the account may log on
  kRefused,   ///< no such user, or a wrong password
  kDisabled,  ///< the account is locked, has expired, or its password has
  kFailed,    ///< the check itself failed (see `problem`)
};

/// Checks that `password` is the password of local user `user` (the name as the user
/// database spells it) and that the account may log on. Without root or the shadow group
/// only the caller's own password can be checked: the check of another's is kFailed. A
/// wrong password costs PAM's delay (about two seconds). `problem` describes a kFailed
/// check. Thread-safe.
LogonCheck CheckPassword(const std::string& user, const std::string& password,
                         std::string& problem);

}  // namespace platform
