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
#include <vector>

#include "platform/error_codes.h"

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

}  // namespace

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
  for (const auto& [pid, fd] : running_) close(fd);
  close(wake_fd_);
}

void Job::SetEndHandler(EndHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

long Job::Start(const SpawnRequest& request, int& pid, int* pidfd) {
  // Under the lock, so that the reaper cannot reap the new process before it is a member.
  std::lock_guard<std::mutex> lock(mutex_);
  long rc = SpawnProcess(request, pid);
  if (rc != kSuccess) return rc;
  int fd = PidfdOpen(pid);
  running_[pid] = fd;  // a failed pidfd_open (-1) still leaves the member to the sweep
  if (pidfd != nullptr) *pidfd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  endings_.erase(pid);
  Wake(wake_fd_);
  return kSuccess;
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
  if (it == running_.end() || it->second < 0) return kErrorFileNotFound;
  return PidfdKill(it->second) == 0 ? kSuccess : kErrorFileNotFound;
}

void Job::TerminateAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [pid, fd] : running_) {
    kill(-pid, SIGKILL);  // the member's process group: its children too
    if (fd >= 0) PidfdKill(fd);
  }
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (const auto& [pid, fd] : running_) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
    }
    poll(fds.data(), fds.size(), kSweepIntervalMs);
    uint64_t drained;
    while (read(wake_fd_, &drained, sizeof drained) > 0) {
    }

    std::vector<std::pair<int, ProcessEnd>> ends;
    EndHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
          if (it->second >= 0) close(it->second);
          running_.erase(it);
          if (endings_.size() >= kRememberedEnds) endings_.erase(endings_.begin());
          endings_[pid] = end;
          ends.emplace_back(pid, end);
        }
        info = siginfo_t{};
      }
      handler = handler_;
      if (!ends.empty()) ended_.notify_all();
    }
    if (handler) {
      for (const auto& [pid, end] : ends) handler(pid, end);
    }
  }
}

}  // namespace platform
