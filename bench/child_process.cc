/*
 * Spawns a program with posix_spawn, with standard input from /dev/null, standard output and error
 * appended to one file and every signal reset to its default, then ends it by polling waitpid
 * after SIGTERM and blocking on it after SIGKILL. The text of how it ended is kept in end_ once
 * the process is reaped, so Ended, Stop and the destructor may be called in any order and waitpid
 * is not called again after that. EnvironmentWith builds the environment the constructor is given.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Stop checks Ended at this interval; waitpid with WNOHANG returns at once, so the loop sleeps
// between checks.
constexpr auto kEndPoll = std::chrono::milliseconds(2);
constexpr auto kDestructorGrace = std::chrono::seconds(30);

// A setting without '=' is its own name: find gives npos and substr takes the whole string.
std::string NameOf(const std::string& setting) { return setting.substr(0, setting.find('=')); }

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Releases what posix_spawn was given, on every path.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

// Variables whose names match a setting or NOTIFY_SOCKET are dropped and the settings appended, so
// {"TMPDIR=/x"} over an environment with TMPDIR=/tmp and NOTIFY_SOCKET yields neither of those
// plus TMPDIR=/x; a setting naming NOTIFY_SOCKET is appended like any other.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> names{"NOTIFY_SOCKET"};
  for (const auto& s : settings) names.push_back(NameOf(s));
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string name = NameOf(*e);
    if (std::find(names.begin(), names.end(), name) == names.end()) environment.push_back(*e);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, const std::string& output)
    : output_(output) {
  SpawnSettings spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, 1, output_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The dup2 comes after the open of fd 1, so standard error shares that descriptor and its
  // O_APPEND.
  posix_spawn_file_actions_adddup2(&spawn.actions, 1, 2);
  // This process ignores SIGPIPE; a program started by a service manager does not.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  // Without POSIX_SPAWN_SETSIGDEF the signal set given above is not applied.
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  started_at_ = Clock::now();
  // args[0] is used as a path, with no PATH search; rc is the error number itself, as posix_spawn
  // does not set errno.
  int rc = posix_spawn(&pid_, args[0], &spawn.actions, &spawn.attributes, args.data(), env.data());
  if (rc != 0)
    throw std::runtime_error("cannot start " + argv[0] + " with its output into " + output_ + ": " +
                             std::strerror(rc));
}

ChildProcess::~ChildProcess() { Stop(kDestructorGrace); }

std::optional<std::string> ChildProcess::Ended() {
  int status = 0;
  // Once end_ is set, waitpid is not called again for this pid.
  if (!end_ && waitpid(pid_, &status, WNOHANG) == pid_) end_ = Describe(status);
  return end_;
}

std::string ChildProcess::Stop(std::chrono::seconds grace) {
  if (Ended()) return *end_;
  kill(pid_, SIGTERM);
  for (auto end = Clock::now() + grace; Clock::now() < end;) {
    if (Ended()) return *end_;
    std::this_thread::sleep_for(kEndPoll);
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // After SIGKILL the wait blocks, so Stop always returns with the process reaped.
  end_ = Describe(status) + " (SIGKILL after " + std::to_string(grace.count()) + " s)";
  return *end_;
}

}  // namespace bench
