// The process environment as the daemon sees it: one process-wide set of variables behind
// a lock, taken from the real environment at first use. Names compare case-insensitively,
// so "zr_data_x" finds "ZR_DATA_X". The real environment (environ) is never written after
// start, because glibc's setenv is not safe against concurrent getenv; started processes
// get the set explicitly through EnvironmentBlock().
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

/// The value of a variable, or nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
/// Sets a variable (keeping the first spelling of its name when it exists).
void SetEnv(const std::string& name, const std::string& value);
/// Removes a variable; nothing when it is not set.
void UnsetEnv(const std::string& name);
/// Every variable as "NAME=value", in the order they were first set.
std::vector<std::string> EnvironmentBlock();
/// Sets a variable in a block made by EnvironmentBlock(), as SetEnv() sets it in the
/// process: an entry of that name (in any case) keeps its place and spelling.
void SetInBlock(std::vector<std::string>& block, const std::string& name, const std::string& value);

}  // namespace platform
