// Things a thread waits for together: a one-shot event and a counting semaphore (both
// eventfds), and the wait for the first of several of them or of a process's end (its
// pidfd). Event and Semaphore are thread-safe.
#pragma once

#include <span>

namespace platform {

/// An event that is set once and stays set.
class Event final {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// False when the event could not be created; it then never becomes set.
  bool Valid() const { return fd_ >= 0; }
  void Set();
  int Handle() const { return fd_; }

 private:
  int fd_;
};

/// A counting semaphore, initially 0.
class Semaphore final {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// False when the semaphore could not be created; Release() and TryAcquire() then fail.
  bool Valid() const { return fd_ >= 0; }
  /// Adds one to the count. False when it could not.
  bool Release();
  /// Takes one from the count without waiting; false when the count is 0.
  bool TryAcquire();
  int Handle() const { return fd_; }

 private:
  int fd_;
};

constexpr int kWaitTimedOut = -1;
constexpr int kWaitFailed = -2;

/// Waits at most `timeoutMs` (negative: no limit) until one of `handles` is signalled: an
/// Event that is set, a Semaphore whose count is above 0, a pidfd whose process has
/// ended. Returns the index of the first signalled handle in the order given,
/// kWaitTimedOut, or kWaitFailed. Nothing is taken: a semaphore found signalled is
/// acquired with TryAcquire().
int WaitForFirst(std::span<const int> handles, int timeoutMs);

/// Closes a handle that the caller owns (a pidfd handed out by Job::Start); nothing for -1.
void CloseHandle(int handle);

}  // namespace platform
