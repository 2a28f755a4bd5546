// Writing the platform store of a daemon's state root before the daemon starts.
#pragma once

#include <map>
#include <string>

namespace testing_support {

/// The store key of the daemon's service parameters (log files, configuration server).
inline constexpr char kServiceParameters[] =
    "SYSTEM\\CurrentControlSet\\Services\\VARA\\Parameters";

/// Writes the service parameter `name` (`type` and `data` as `vara-reg set` takes them)
/// into the store under `root`. A failure is a test failure.
void SetServiceParameter(const std::string& root, const std::string& name, const std::string& type,
                         const std::string& data);

/// Writes `database` (the configuration database as JSON) to `dir`/db.json, names it as
/// "CFSDatabase" in the store of the state root that `env` names (VARA_ROOT; `dir`/root
/// when it names none), and returns `env` with that root: a Daemon started with it runs
/// `cfs` on that database.
std::map<std::string, std::string> WithDatabase(std::map<std::string, std::string> env,
                                                const std::string& dir,
                                                const std::string& database);

}  // namespace testing_support
