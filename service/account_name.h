// How service accounts are written: "domain\name" or "name@domain", the domain "." being
// this computer.
#pragma once

#include <string>

namespace service {

/// This host's name without its domain part.
std::string LocalHostName();

/// Splits `account` at its last "\" or "@" into domain and name ("domain\name",
/// "name@domain"). False when it holds neither.
bool SplitAccountName(const std::string& account, std::string& domain, std::string& name);

}  // namespace service
