// The account helper: the few changes of an installed service's account that need root,
// made for the daemon, which runs as that account. systemd listens on a socket of the
// service's (HelperSocketPath in service_unit.h) and starts `vara --ACCOUNTS-- NAME` as root for each
// connection; the daemon sends one request and reads one reply.
//
// The helper trusts neither the request nor the store, which the account can write: it
// answers only root and administrators (the socket's group, and a check of the caller),
// each change needs the password of the account it concerns, and it does only
//   - "password": gives the default account a new password after PAM accepted the old one;
//   - "service": makes an installed service of this daemon program run as a local account
//     that logs on with the given password and is an administrator, but not as root.
// It changes nothing else in a unit than its User= line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace service {

/// The helper socket that this process must ask: $VARA_ACCOUNTS_SOCKET when set and this
/// process does not run as root; nothing when it makes the changes itself.
std::optional<std::string> AccountHelperSocket();

/// Sends `request` (its fields) to the helper at `socket`; 0, or -1 with the helper's or
/// the connection's reason in `reason`.
int AskAccountHelper(const std::string& socket, const std::vector<std::string>& request,
                     std::string& reason);

/// Serves the one request on the connection that the service manager passed to the
/// helper of service `serviceName`; a line for the journal on standard error. The exit code: 0 when the
/// change was made, 1 otherwise.
int RunAccountHelper(const std::string& serviceName);

}  // namespace service
