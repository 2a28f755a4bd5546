// The notifications by which the daemon tells the service manager how far it has come
// (sd_notify's datagrams). Apart from the control signals (service_control.h) because only
// the daemon sends them.
#pragma once

#include <string>

namespace platform {

/// Sends `state` (newline-separated KEY=VALUE assignments) to the service manager that
/// started this process; nothing when none did (NOTIFY_SOCKET unset). False when it was
/// not delivered.
bool NotifyServiceManager(const std::string& state);

}  // namespace platform
