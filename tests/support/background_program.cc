/*
 * Runs a child process whose standard output and error go to a file in a temporary directory the
 * object owns, and tracks its process id until it is reaped. The output path must be set before
 * Spawn runs, which holds because members initialize in declaration order: dir_, output_, pid_.
 * WaitForExit, Kill and Stop set the id to -1 once they reap, so a later Kill or the destructor's
 * Stop finds nothing to end.
 */
#include "tests/support/background_program.h"

#include <signal.h>
#include <sys/wait.h>

#include "tests/support/files.h"
#include "tests/support/waits.h"

namespace testing_support {

BackgroundProgram::BackgroundProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env)
    : output_(dir_.Path() + "/output"), pid_(Spawn(program, args, env, output_)) {}

std::string BackgroundProgram::Output() const { return ReadFile(output_); }

bool BackgroundProgram::WaitForOutput(const std::string& text,
                                      std::chrono::milliseconds limit) const {
  return Eventually([&] { return Output().find(text) != std::string::npos; }, limit);
}

int BackgroundProgram::WaitForExit(std::chrono::milliseconds limit) {
  int status = -1;
  // WNOHANG keeps each poll from blocking, and Eventually repeats it until waitpid reports this
  // pid or the limit passes. A pid of -1 skips the wait, because waitpid(-1, …) would reap any
  // child.
  if (pid_ > 0 && Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
    pid_ = -1;
    return status;
  }
  return -1;
}

int BackgroundProgram::Stop() {
  int status = testing_support::Stop(pid_);
  pid_ = -1;
  return status;
}

void BackgroundProgram::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace testing_support
