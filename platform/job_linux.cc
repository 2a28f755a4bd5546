#include "platform/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <vector>

#include "platform/error_codes.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

/// How often orphans handed to the daemon are reaped when nothing else wakes the reaper.
constexpr int kSweepIntervalMs = 1000;
/// How many ends of members are remembered for WaitForEnd.
constexpr size_t kRememberedEnds = 1024;

// Direct system calls: the C library's wrappers are not declared for C++ here.
int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int fd) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

void Wake(int fd) {
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

// Replaces the file at `path` by writing a new one beside it and swapping the two names,
// so that a reader never sees half a record; the old record, now beside it, is removed.
// Not flushed to the disk: after a crash of the machine none of the recorded processes
// runs any more. A rename over the old file would do as well, but ext4 then writes the
// new file's data out at once (as for a file emptied on open), a disk write for every
// start and end of a process; the swap and a new file each time cost none.
void ReplaceFile(const std::string& path, const std::string& text) {
  std::string fresh = path + ".new";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (written && renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    rename(fresh.c_str(), path.c_str());  // no record yet, or a file system without swaps
  }
  unlink(fresh.c_str());
}

}  // namespace

std::vector<RecordedProcess> ReadJobRecord(const std::string& path) {
  std::string text, reason;
  std::vector<RecordedProcess> processes;
  if (ReadWholeFile(path, text, reason) != kSuccess) return processes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    RecordedProcess p;
    std::string rest;
    if (fields >> p.pid >> p.startTime && !(fields >> rest) && p.pid > 0) processes.push_back(p);
  }
  return processes;
}

Job::Job() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  reaper_ = std::thread(&Job::Reap, this);
}

Job::~Job() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake(wake_fd_);
  reaper_.join();
  // Members started since the reaper's last turn: their processes run on.
  Record record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (record_pending_) record = TakeRecord();
  }
  WriteRecord(record);
  for (const auto& [pid, member] : running_) {
    if (member.pidfd >= 0) close(member.pidfd);
  }
  close(wake_fd_);
}

void Job::SetEndHandler(EndHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

long Job::Start(const SpawnRequest& request, int& pid, int* pidfd, std::string* reason) {
  // Under the lock, so that the reaper cannot reap the new process before it is a member.
  std::lock_guard<std::mutex> lock(mutex_);
  long rc = SpawnProcess(request, pid, reason);
  if (rc != kSuccess) return rc;
  int fd = PidfdOpen(pid);
  // A failed pidfd_open (-1) still leaves the member to the sweep. Its start time is read
  // for the record, by the reaper: the new program is still being loaded now.
  running_[pid] = Member{fd, 0, false};
  if (pidfd != nullptr) *pidfd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  endings_.erase(pid);
  record_pending_ = true;
  Wake(wake_fd_);
  return kSuccess;
}

long Job::Adopt(int pid, uint64_t startTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_.count(pid) != 0) return kSuccess;
  int fd = PidfdOpen(pid);
  if (fd < 0) return kErrorFileNotFound;
  // Compared once the pidfd is open: it then holds the process whose start time is read,
  // never one that takes the id later.
  if (startTime == 0 || ProcessStartTime(pid) != startTime) {
    close(fd);
    return kErrorFileNotFound;
  }
  running_[pid] = Member{fd, startTime, true};
  endings_.erase(pid);
  record_pending_ = true;
  Wake(wake_fd_);
  return kSuccess;
}

void Job::KeepRecord(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_path_ = path;
  record_pending_ = true;
  Wake(wake_fd_);
}

Job::Record Job::TakeRecord() {
  Record record{record_path_, ""};
  if (record.path.empty()) return record;
  for (auto& [pid, member] : running_) {
    // A member is reaped only under this lock, so its id is still its own.
    if (member.startTime == 0) member.startTime = ProcessStartTime(pid);
    record.text += std::to_string(pid) + " " + std::to_string(member.startTime) + "\n";
  }
  return record;
}

void Job::WriteRecord(const Record& record) {
  if (!record.path.empty()) ReplaceFile(record.path, record.text);
}

bool Job::IsRunning(int pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.count(pid) != 0;
}

bool Job::HasEnded(int pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return endings_.count(pid) != 0;
}

long Job::Kill(int pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = running_.find(pid);
  if (it == running_.end() || it->second.pidfd < 0) return kErrorFileNotFound;
  return PidfdKill(it->second.pidfd) == 0 ? kSuccess : kErrorFileNotFound;
}

long Job::TerminateAll(int except) {
  std::lock_guard<std::mutex> lock(mutex_);
  long failure = kSuccess;
  for (const auto& [pid, member] : running_) {
    if (pid == except) continue;
    // The member's process group: its children too. A group that has no process left
    // is no failure.
    if (kill(-pid, SIGKILL) != 0 && errno != ESRCH) failure = ErrorFromErrno(errno);
    if (member.pidfd >= 0) PidfdKill(member.pidfd);
  }
  return failure;
}

bool Job::WaitForEnd(int pid, int timeoutMs, ProcessEnd& end) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool ended = ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return endings_.count(pid) != 0; });
  if (ended) end = endings_[pid];
  return ended;
}

size_t Job::RunningCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.size();
}

void Job::Reap() {
  for (;;) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    std::vector<int> polled;  // the member of each pidfd in `fds`, after the wake-up's
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (const auto& [pid, member] : running_) {
        if (member.pidfd < 0) continue;
        fds.push_back({member.pidfd, POLLIN, 0});
        polled.push_back(pid);
      }
    }
    poll(fds.data(), fds.size(), kSweepIntervalMs);
    uint64_t drained;
    while (read(wake_fd_, &drained, sizeof drained) > 0) {
    }

    std::vector<std::pair<int, ProcessEnd>> ends;
    EndHandler handler;
    Record record;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t before = running_.size();
      siginfo_t info{};
      while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        int pid = info.si_pid;
        auto it = running_.find(pid);
        if (it != running_.end()) {
          ProcessEnd end;
          if (info.si_code == CLD_EXITED) {
            end.exitCode = info.si_status;
          } else {
            end.signal = info.si_status;
          }
          Ended(it, end);
          ends.emplace_back(pid, end);
        }
        info = siginfo_t{};
      }
      // An adopted member is no child of this process: its readable pidfd is its end.
      for (size_t i = 0; i < polled.size(); ++i) {
        auto it = running_.find(polled[i]);
        if ((fds[i + 1].revents & POLLIN) && it != running_.end() && it->second.adopted) {
          Ended(it, ProcessEnd{});
        }
      }
      if (running_.size() != before) ended_.notify_all();
      if (running_.size() != before || record_pending_) {
        record = TakeRecord();
        record_pending_ = false;
      }
      handler = handler_;
    }
    WriteRecord(record);
    if (handler) {
      for (const auto& [pid, end] : ends) handler(pid, end);
    }
  }
}

void Job::Ended(std::map<int, Member>::iterator member, ProcessEnd end) {
  int pid = member->first;
  if (member->second.pidfd >= 0) close(member->second.pidfd);
  running_.erase(member);
  if (endings_.size() >= kRememberedEnds) endings_.erase(endings_.begin());
  endings_[pid] = end;
}

}  // namespace platform
