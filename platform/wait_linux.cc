/*
 * Wraps eventfds as a one-shot event and a nonblocking counting semaphore, and waits on any mix of
 * them and pidfds with poll(). A waiter learns only which handle is ready; acquiring a semaphore
 * is left to a later TryAcquire() call, so another thread may take the count first.
 */
#include "platform/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace platform {

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

void Event::Set() {
  // The counter only grows and is never read, so it stays readable once written.
  uint64_t one = 1;
  ssize_t ignored = write(fd_, &one, sizeof one);
  (void)ignored;
}

Semaphore::Semaphore() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

Semaphore::~Semaphore() {
  if (fd_ >= 0) close(fd_);
}

bool Semaphore::Release() {
  uint64_t one = 1;
  return write(fd_, &one, sizeof one) == sizeof one;
}

// The descriptor is nonblocking, so with a count of 0 the read fails at once (EAGAIN) instead of
// waiting, which gives false.
bool Semaphore::TryAcquire() {
  uint64_t value;  // in semaphore mode a read takes exactly one
  return read(fd_, &value, sizeof value) == sizeof value;
}

int WaitForFirst(std::span<const int> handles, int timeoutMs) {
  std::vector<pollfd> fds;
  for (int fd : handles) fds.push_back({fd, POLLIN, 0});
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // 0 polls once, and a negative value stays negative, which poll() takes as no limit; the
    // deadline is only used for positive timeouts.
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      // After an interruption only the time left is waited, rounded up so that a remainder below 1
      // ms does not become 0 early: for 500 ms interrupted after 200 ms, the next poll waits 300.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    int n = poll(fds.data(), fds.size(), wait);
    if (n > 0) break;
    if (n == 0) return kWaitTimedOut;
    if (errno != EINTR) return kWaitFailed;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    // A hang-up or error also counts as signalled, so the caller wakes up and learns which handle
    // it is.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) return static_cast<int>(i);
  }
  return kWaitFailed;  // only POLLNVAL: a handle that is not open
}

void CloseHandle(int handle) {
  if (handle >= 0) close(handle);
}

}  // namespace platform
