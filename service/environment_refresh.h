// The environment that an administrator stores for every service: variables set in the
// store after the daemon's service manager started still reach the daemon and the
// processes it starts.
#pragma once

#include <string>

#include "platform/store.h"

namespace service {

/// The store key of the system's environment.
inline constexpr char kSystemEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

/// Sets every variable of the key into the process environment, in the order the store
/// lists them: REG_SZ as it is, REG_EXPAND_SZ with its %NAME% references expanded against
/// the environment so far (a name that is not set stays as written; "NAME=" and the
/// expansion are cut to 16384 bytes); other types are skipped. Returns 0, the code of the
/// key that could not be opened, or that of the last value that could not be read (it is
/// skipped).
long RefreshEnvironment(platform::Store& store);

/// `text` with every %NAME% of a set variable replaced by its value.
std::string ExpandEnvironmentReferences(const std::string& text);

}  // namespace service
