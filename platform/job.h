// The job: every process the daemon starts, each in a process group of its own and
// followed through a pidfd. The daemon is a child subreaper; the job's reaper thread reaps
// every child that ends (members and orphans handed to the daemon alike), so no zombie
// stays behind, and reports how each member ended. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace platform {

/// How a process ended: its exit code, or the signal that ended it (then `signal` != 0).
struct ProcessEnd {
  int exitCode = 0;
  int signal = 0;
};

class Job final {
 public:
  /// Called on the reaper thread, outside the job's lock, for each member that ended.
  using EndHandler = std::function<void(int pid, ProcessEnd end)>;

  /// Makes this process a child subreaper and starts the reaper thread.
  Job();
  /// Stops the reaper thread. Members keep running.
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  void SetEndHandler(EndHandler handler);

  /// Starts a process (see SpawnProcess) and makes it a member. Returns 0 or the error code.
  /// With `pidfd`, also hands out a pidfd of the new process that the caller owns (to wait
  /// for its end with poll); -1 when none could be had.
  long Start(const SpawnRequest& request, int& pid, int* pidfd = nullptr);
  /// True while `pid` is a member that has not ended.
  bool IsRunning(int pid);
  /// True when `pid` was a member that has ended (remembered for the recent ones).
  bool HasEnded(int pid);
  /// Kills a running member (SIGKILL through its pidfd, so never another process that
  /// reuses the id). 0 when killed, 2 when `pid` is not a running member.
  long Kill(int pid);
  /// Kills every running member with its whole process group.
  void TerminateAll();
  /// Waits up to `timeoutMs` for member `pid` to end; true with its end when it has.
  bool WaitForEnd(int pid, int timeoutMs, ProcessEnd& end);
  /// Running members.
  size_t RunningCount();

 private:
  void Reap();

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<int, int> running_;         // pid → pidfd; GUARDED_BY(mutex_)
  std::map<int, ProcessEnd> endings_;  // recent ends of members; GUARDED_BY(mutex_)
  EndHandler handler_;                 // GUARDED_BY(mutex_)
  bool stopping_ = false;              // GUARDED_BY(mutex_)
  int wake_fd_;
  std::thread reaper_;
};

}  // namespace platform
