// ZR_TEvent: a re-entrant lock with a condition attached, used as a monitor.
//
// Lock/Unlock nest per thread. Signal() wakes every thread in Wait(). Wait() must be
// called with the lock held: it releases the lock completely while it waits and re-takes
// it as often as it was held. ReleaseAll/Retake do the same around any other blocking
// call. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/thread_annotations.h"

class CAPABILITY("mutex") ZR_TEvent {
 public:
  ZR_TEvent() = default;
  ZR_TEvent(const ZR_TEvent&) = delete;
  ZR_TEvent& operator=(const ZR_TEvent&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  bool HeldByCurrentThread() const;

  /// Wakes every thread waiting in Wait().
  void Signal();
  /// REQUIRES: held by the calling thread. Waits for a Signal() after this call, at most
  /// `milliseconds` (negative: no limit). True when signalled, false on time-out.
  bool Wait(int64_t milliseconds) REQUIRES(this);

  /// REQUIRES: held by the calling thread. Releases the lock completely; returns how
  /// often it was held, for Retake.
  unsigned ReleaseAll() RELEASE();
  /// Takes the lock `count` times (after ReleaseAll).
  void Retake(unsigned count) ACQUIRE();

 private:
  mutable std::mutex mutex_;
  std::condition_variable lock_free_;
  std::condition_variable signalled_;
  // State below is protected by mutex_.
  std::thread::id owner_;
  unsigned depth_ = 0;
  uint64_t generation_ = 0;  // counts Signal() calls
};

/// Holds a ZR_TEvent's lock for a scope.
class SCOPED_CAPABILITY ZR_TLockGuard {
 public:
  explicit ZR_TLockGuard(ZR_TEvent& event) ACQUIRE(event) : event_(event) { event_.Lock(); }
  ~ZR_TLockGuard() RELEASE() { event_.Unlock(); }
  ZR_TLockGuard(const ZR_TLockGuard&) = delete;
  ZR_TLockGuard& operator=(const ZR_TLockGuard&) = delete;

 private:
  ZR_TEvent& event_;
};
