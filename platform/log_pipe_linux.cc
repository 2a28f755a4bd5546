#include "platform/log_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstdint>

#include "platform/error_codes.h"

namespace platform {
namespace {

constexpr int kPipeBytes = 1 << 20;

/// Moves a close-on-exec descriptor above 2, so that installing the write end as 1 and 2
/// cannot overwrite it (pipe2 hands out 1 or 2 when this process started with them closed).
int AboveStandard(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

/// Puts `saved` back as `target`, or closes `target` when it was closed before.
void Reinstall(int saved, int target) {
  if (saved >= 0) {
    while (dup2(saved, target) < 0 && errno == EINTR) {
    }
  } else {
    close(target);
  }
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

LogPipe::~LogPipe() { Close(); }

long LogPipe::Open() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
  int read_end = AboveStandard(ends[0]);
  int write_end = AboveStandard(ends[1]);
  int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (read_end < 0 || write_end < 0 || stop < 0) {
    long error = ErrorFromErrno(errno);
    for (int fd : {read_end, write_end, stop}) {
      if (fd >= 0) close(fd);
    }
    return error;
  }
  // The reader never blocks in read(): it waits in poll() for data or the stop event.
  fcntl(read_end, F_SETFL, fcntl(read_end, F_GETFL) | O_NONBLOCK);
  // A larger pipe lets writers go on through a burst while the reader catches up; the
  // system's limit for unprivileged processes may refuse it, and the default size serves.
  fcntl(read_end, F_SETPIPE_SZ, kPipeBytes);
  saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // dup2 leaves 1 and 2 inheritable; the pipe's own write end is not needed beyond them.
  dup2(write_end, STDOUT_FILENO);
  dup2(write_end, STDERR_FILENO);
  close(write_end);
  read_fd_ = read_end;
  stop_fd_ = stop;
  redirected_ = true;
  return kSuccess;
}

long LogPipe::TryRead(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(read_fd_, buffer, size);
    if (n > 0) return n;
    if (n == 0) return -1;  // every write end is closed
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

LogPipe::Woken LogPipe::Wait(int timeoutMs) {
  pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return Woken::Stopped;
    return n == 0 ? Woken::TimedOut : Woken::Readable;
  }
}

size_t LogPipe::Pending() {
  int bytes = 0;
  if (read_fd_ < 0 || ioctl(read_fd_, FIONREAD, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<size_t>(bytes);
}

void LogPipe::SignalStop() {
  if (stop_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(stop_fd_, &one, sizeof one);
  (void)ignored;  // a full counter is signalled all the same
}

void LogPipe::RestoreOutput() {
  if (!redirected_) return;
  Reinstall(saved_out_, STDOUT_FILENO);
  Reinstall(saved_err_, STDERR_FILENO);
  redirected_ = false;
}

void LogPipe::Close() {
  RestoreOutput();  // never leave 1 and 2 on a pipe without a reader
  CloseIfOpen(read_fd_);
  CloseIfOpen(stop_fd_);
  CloseIfOpen(saved_out_);
  CloseIfOpen(saved_err_);
}

}  // namespace platform
