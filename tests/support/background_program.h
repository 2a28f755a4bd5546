// BackgroundProgram: a program a test runs beside itself (a server, a client that tails
// something), with its standard output and error in a file of its own that the test
// reads. The process is ended by its process id (SIGTERM, then SIGKILL) and reaped at the
// latest when the object goes. Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_programs.h"

namespace testing_support {

class BackgroundProgram {
 public:
  /// Starts `program` with `args` and the environment of this process plus `env` (which
  /// overrides). Throws std::runtime_error when it cannot be started.
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env);
  ~BackgroundProgram() { Stop(); }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  /// The process id; -1 once the process has been reaped.
  pid_t Pid() const { return pid_; }
  /// What it has written to its standard output and error so far.
  std::string Output() const;
  /// Waits up to `limit` until Output() holds `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  /// Waits up to `limit` for the process to end and reaps it. Returns its wait status,
  /// or -1 while it still runs.
  int WaitForExit(std::chrono::milliseconds limit);
  /// Ends the process as testing_support::Stop() does; returns its wait status (-1 when
  /// it was reaped before).
  int Stop();
  /// Kills the process with SIGKILL and reaps it.
  void Kill();

 private:
  TempDir dir_;
  std::string output_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
