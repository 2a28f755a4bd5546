// Running a system tool to its end: its arguments, what it reads on standard input, what
// it prints and how it ended. For the tools that manage accounts, which take secrets on
// standard input, never in arguments that every user can read in /proc.
#pragma once

#include <string>
#include <vector>

namespace platform {

/// How a program run ended.
struct ProgramRun {
  /// Its exit code; 128 + the signal when a signal ended it; 127 when it could not be
  /// executed.
  int exitCode = -1;
  /// What it wrote to standard output and standard error, interleaved as written.
  std::string output;
};

/// Runs `argv` (argv[0] a path, or a name looked for in /usr/sbin, /usr/bin, /sbin and
/// /bin: never in the caller's PATH, since the tools run as root) with `input` on its
/// standard input, in an environment of that PATH and LC_ALL=C (untranslated messages),
/// and waits for its end. `input` is written whole before the output is read: keep it
/// small (up to a few KiB). Returns 0 when the program ran (`run` then tells how it
/// ended), 2 when there is no such program, or another error code when it could not be
/// started.
///
/// Safe in a process whose reaper waits for any child (platform/job.h): the child this
/// call waits for does not signal its end, so such a wait never takes its status.
/// Thread-safe.
long RunProgram(const std::vector<std::string>& argv, const std::string& input, ProgramRun& run);

}  // namespace platform
