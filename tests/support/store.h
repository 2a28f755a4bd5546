// Writing the platform store of a daemon's state root before the daemon starts.
#pragma once

#include <string>

namespace testing_support {

/// The store key of the daemon's service parameters (log files, configuration server).
inline constexpr char kServiceParameters[] =
    "SYSTEM\\CurrentControlSet\\Services\\VARA\\Parameters";

/// Writes the service parameter `name` (`type` and `data` as `vara-reg set` takes them)
/// into the store under `root`. A failure is a test failure.
void SetServiceParameter(const std::string& root, const std::string& name, const std::string& type,
                         const std::string& data);

}  // namespace testing_support
