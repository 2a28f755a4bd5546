/*
 * Runs the shadow tools that change local accounts and turns what they print into one line. A
 * program that cannot be started gives exit code -1 with the system's text for the reason, so
 * callers can tell it apart from the tool's own codes. Passwords reach chpasswd as a
 * "user:password" line on standard input, and SettablePassword keeps that line from holding a line
 * break or NUL.
 */
#include "service/account_tools.h"

#include "platform/error_codes.h"
#include "platform/run_program.h"
#include "service/password_store.h"

namespace service {
namespace {

/// `output` on one line: its lines joined by blanks, without trailing white space.
std::string OneLine(std::string output) {
  for (char& c : output) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  // Example: "done\n" becomes "done " and is cut to "done"; output that is only white space gives
  // "".
  size_t end = output.find_last_not_of(' ');
  return end == std::string::npos ? "" : output.substr(0, end + 1);
}

}  // namespace

ToolResult RunAccountTool(const std::vector<std::string>& argv, const std::string& input) {
  platform::ProgramRun run;
  long rc = platform::RunProgram(argv, input, run);
  if (rc != platform::kSuccess) return {-1, argv[0] + ": " + platform::SystemMessageText(rc)};
  return {run.exitCode, OneLine(run.output)};
}

bool SettablePassword(const std::string& password) {
  return !password.empty() && PasswordFitsStore(password) &&
         password.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

ToolResult SetAccountPassword(const std::string& user, const std::string& password) {
  return RunAccountTool({"chpasswd"}, user + ":" + password + "\n");
}

}  // namespace service
