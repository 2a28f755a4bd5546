// ZR_TMutex: a plain (not re-entrant) lock that the thread-safety analysis knows, and
// ZR_TMutexLock, which holds one for a scope. Waits use std::condition_variable_any on the
// ZR_TMutex itself. Thread-safe.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

class CAPABILITY("mutex") ZR_TMutex {
 public:
  ZR_TMutex() = default;
  ZR_TMutex(const ZR_TMutex&) = delete;
  ZR_TMutex& operator=(const ZR_TMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY ZR_TMutexLock {
 public:
  explicit ZR_TMutexLock(ZR_TMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ZR_TMutexLock() RELEASE() { mutex_.unlock(); }
  ZR_TMutexLock(const ZR_TMutexLock&) = delete;
  ZR_TMutexLock& operator=(const ZR_TMutexLock&) = delete;

 private:
  ZR_TMutex& mutex_;
};
