// The job: every process the daemon starts, each in a process group of its own and
// followed through a pidfd. The daemon is a child subreaper; the job's reaper thread reaps
// every child that ends (members and orphans handed to the daemon alike), so no zombie
// stays behind, and reports how each member ended. A job can keep a record of its
// members in a file, from which the next daemon adopts those that outlived this one.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace platform {

/// How a process ended: its exit code, or the signal that ended it (then `signal` != 0).
struct ProcessEnd {
  int exitCode = 0;
  int signal = 0;
};

/// A process a job's record names: its id and its start time (ProcessStartTime).
struct RecordedProcess {
  int pid = 0;
  uint64_t startTime = 0;
  bool operator==(const RecordedProcess&) const = default;
};

/// The processes the record at `path` (see Job::KeepRecord) names; none when there is no
/// such file or it cannot be read. Lines that are no record are skipped.
std::vector<RecordedProcess> ReadJobRecord(const std::string& path);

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
  /// for its end with poll); -1 when none could be had. With `reason`, a failure also
  /// gives the system's text for it.
  long Start(const SpawnRequest& request, int& pid, int* pidfd = nullptr,
             std::string* reason = nullptr);
  /// Makes process `pid`, which this process did not start (a previous daemon did), a
  /// member when it still is the process that started at `startTime`. Its end is seen
  /// through its pidfd but not its status (it is not this process's child): the end is
  /// remembered for HasEnded and WaitForEnd with a zero ProcessEnd and not handed to the
  /// end handler. Returns 0 (also when it is a member already), or 2 when the process
  /// has ended, its id now naming another one or none.
  long Adopt(int pid, uint64_t startTime);
  /// From now on keeps a record of the running members in the file at `path`, one line
  /// "PID STARTTIME" each, written by the job's thread at once and replaced whole soon
  /// after every change (neither this call nor a start waits for the file system, and a
  /// burst of starts is one write): a daemon that is killed leaves it behind for the next
  /// one (ReadJobRecord). A record that cannot be written is skipped; the next change
  /// tries again.
  void KeepRecord(const std::string& path);
  /// True while `pid` is a member that has not ended.
  bool IsRunning(int pid);
  /// True when `pid` was a member that has ended (remembered for the recent ones).
  bool HasEnded(int pid);
  /// Kills a running member (SIGKILL through its pidfd, so never another process that
  /// reuses the id). 0 when killed, 2 when `pid` is not a running member.
  long Kill(int pid);
  /// Kills every running member with its whole process group, all but member `except`
  /// (0: none). 0, or the error code of a kill that failed for another reason than the
  /// process having ended.
  long TerminateAll(int except = 0);
  /// Waits up to `timeoutMs` for member `pid` to end; true with its end when it has.
  bool WaitForEnd(int pid, int timeoutMs, ProcessEnd& end);
  /// Running members.
  size_t RunningCount();

 private:
  struct Member {
    int pidfd = -1;          ///< -1 when none could be had
    uint64_t startTime = 0;  ///< 0 until read for the record, or unreadable
    bool adopted = false;    ///< not this process's child
  };

  /// The record's text as the members are now.
  struct Record {
    std::string path;  ///< empty: no record is kept
    std::string text;
  };

  void Reap();
  /// Removes an ended member and remembers its end. REQUIRES: mutex_.
  void Ended(std::map<int, Member>::iterator member, ProcessEnd end);
  /// The record to write for the members now. REQUIRES: mutex_.
  Record TakeRecord();
  /// Writes `record`: on the reaper thread only (and in the destructor once it has
  /// ended), outside mutex_, which starts take.
  void WriteRecord(const Record& record);

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<int, Member> running_;      // GUARDED_BY(mutex_)
  std::map<int, ProcessEnd> endings_;  // recent ends of members; GUARDED_BY(mutex_)
  EndHandler handler_;                 // GUARDED_BY(mutex_)
  bool stopping_ = false;              // GUARDED_BY(mutex_)
  std::string record_path_;            // empty: no record; GUARDED_BY(mutex_)
  bool record_pending_ = false;        // members changed since the last record; GUARDED_BY(mutex_)
  int wake_fd_;
  std::thread reaper_;
};

}  // namespace platform
