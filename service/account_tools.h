// The shadow tools that change local accounts, run to their end with a clean environment.
#pragma once

#include <string>
#include <vector>

namespace service {

/// How a tool ended.
struct ToolResult {
  int exitCode = -1;    ///< the tool's exit code; -1 when it could not be run
  std::string message;  ///< what it printed, on one line; or why it could not run
};

/// Runs the tool `argv` with `input` on its standard input.
ToolResult RunAccountTool(const std::vector<std::string>& argv, const std::string& input = "");

/// Whether a password can be set: not empty, fits the password store, and holds no line
/// break or NUL (chpasswd reads one "name:password" line).
bool SettablePassword(const std::string& password);

/// Sets the password of local user `user` (the name as the user database spells it) with
/// chpasswd, which takes it on standard input, never in its arguments.
ToolResult SetAccountPassword(const std::string& user, const std::string& password);

}  // namespace service
