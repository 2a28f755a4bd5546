// Local users by the account names that callers give: "name", ".\name", "domain\name" or
// "name@domain".
#pragma once

#include <optional>
#include <string>

#include "platform/accounts.h"

namespace service {

/// Whether `domain` names this computer: "", ".", "localhost" or its host name (with or
/// without the host name's domain part), ignoring case.
bool IsLocalDomain(const std::string& domain);

/// The local user that `account` names: split at its last "\" (domain before it) or "@"
/// (domain after it), the user found ignoring case. Nothing for an account of another
/// computer or an unknown user.
std::optional<platform::LocalUser> ResolveLocalAccount(const std::string& account);

}  // namespace service
