// The machine key container of the service, in which the service account's password
// key lives: a folder under the state root that only the daemon's user may enter.
#pragma once

#include <string>

namespace service {

/// The container's name.
inline constexpr char kKeyContainerName[] = "WMEEYlwhbeusn";

/// Makes the folder keys/<name> under the state root (0700) when it is missing. Returns
/// 0 or the error code.
long PrepareKeyContainer();

}  // namespace service
