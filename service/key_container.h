// The machine key container of the service: a folder under the state root that only the
// daemon's user may enter, holding a signature key pair and an exchange key pair. The
// installer and every service start prepare it; nothing encrypts with its keys (the
// password store derives its key from a pass phrase), so a container made anew leaves
// stored passwords readable.
#pragma once

#include <string>

namespace service {

/// The container's name.
inline constexpr char kKeyContainerName[] = "WMEEYlwhbeusn";
/// The files of its two key pairs (PEM, mode 0600).
inline constexpr char kSignatureKeyFile[] = "signature.pem";
inline constexpr char kExchangeKeyFile[] = "exchange.pem";

/// The container's folder: keys/<name> under the state root.
std::string KeyContainerPath();

/// Makes what is missing of the container: the folders keys and keys/<name> (0700) and
/// each key pair. Returns 0 or the error code (the reason of a failed key generation goes
/// to standard error).
long PrepareKeyContainer();

/// Removes the container's folder with its keys. Returns 0, 2 when there was none, or the
/// error code.
long DeleteKeyContainer();

}  // namespace service
