// Processes: starting them, their priority classes, and how this one takes a lost reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

/// The original platform's priority classes, mapped onto nice values:
/// idle → 19, normal → 0, high → -10.
enum class PriorityClass { Idle, Normal, High };

/// Sets the priority class of every thread of process `pid` (0: this process). Returns 0,
/// or the error code (5 when the privilege is missing, 87 for a bad process id).
long SetPriorityClass(unsigned pid, PriorityClass cls);

/// SetPriorityClass for a process this thread has just started, which has this thread's
/// nice value: it looks at the process's threads only when that value is not the class's.
long SetStartedPriorityClass(unsigned pid, PriorityClass cls);

/// Splits one command line into arguments by the original platform's rules: blanks
/// separate arguments; double quotes group (a doubled quote inside quotes is a literal
/// one); 2n backslashes before a quote give n backslashes and the quote acts, 2n+1 give n
/// backslashes and a literal quote; other backslashes are literal. In the first argument
/// (the program) quotes only group and backslashes are always literal.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

/// The file that `program` names: itself when it holds a "/", else the first executable file
/// of that name in the PATH of `environment` (a default search path when it has none).
/// Empty when there is none.
std::string FindProgram(const std::string& program, const std::vector<std::string>& environment);

struct SpawnRequest {
  std::vector<std::string> argv;         ///< argv[0] is the program, found through PATH
  std::vector<std::string> environment;  ///< "NAME=value" entries; PATH is taken from here
  std::string workingDirectory;          ///< empty: the caller's
};

/// Starts a process in a process group of its own, with default signal handling, only
/// descriptors 0, 1 and 2 inherited, and the given environment and directory. A program
/// without a "/" is looked for in the PATH of `environment`. Returns 0 and sets `pid`, or
/// an error code (2: the program was not found or cannot be run, 5: access denied, other
/// codes as the system gives them). With `reason`, a failure also gives the system's text
/// for it ("No such file or directory").
long SpawnProcess(const SpawnRequest& request, int& pid, std::string* reason = nullptr);

/// Kills process `pid` (SIGKILL). 0 when killed, 2 when there is no such process, 5 when
/// it may not be killed.
long KillProcess(int pid);

/// When process `pid` started, in clock ticks after the boot (as /proc gives it): with its
/// id, it names the process even after the id has gone to another one. 0 when there is
/// no such process.
uint64_t ProcessStartTime(int pid);

/// Makes a write to a pipe or socket whose reader has gone fail (EPIPE) instead of
/// ending this process with SIGPIPE, for the rest of its life.
void IgnoreBrokenPipes();

}  // namespace platform
