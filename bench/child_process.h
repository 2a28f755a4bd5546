// A program a benchmark starts and ends by its process id: spawned with its output in a
// file of its own, so that it neither mixes with the benchmark's figures nor is lost.
// Not thread-safe: one thread owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

/// This process's environment with `settings` ("NAME=value") in place of the variables
/// they name, and without NOTIFY_SOCKET unless a setting names it: only the program a
/// benchmark means to notify gets one.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings);

class ChildProcess final {
 public:
  /// Spawns `argv` (argv[0] a path) with `environment`, standard input from /dev/null and
  /// standard output and error appended to the file `output`, every signal at its default.
  /// Throws std::runtime_error when it cannot be spawned.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& output);
  /// Ends the process as Stop() does when it has not ended yet.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  /// The moment just before the spawn.
  std::chrono::steady_clock::time_point StartedAt() const { return started_at_; }
  /// The file its output goes to.
  const std::string& Output() const { return output_; }

  /// How it ended ("exited with status 1", "was ended by signal 9"), reaping it; nothing
  /// while it runs.
  std::optional<std::string> Ended();
  /// Sends SIGTERM, waits up to `grace` for the end, then sends SIGKILL and waits; returns
  /// how it ended.
  std::string Stop(std::chrono::seconds grace);

 private:
  std::string output_;
  std::chrono::steady_clock::time_point started_at_;
  pid_t pid_ = -1;
  std::optional<std::string> end_;  // set once reaped
};

}  // namespace bench
