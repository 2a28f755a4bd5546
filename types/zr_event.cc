#include "types/zr_event.h"

// The lock is built from a std::mutex and a depth count, which the analysis cannot follow:
// the operations below are not analysed, their callers are.

#include <chrono>

void ZR_TEvent::Lock() NO_THREAD_SAFETY_ANALYSIS { Retake(1); }

// A waiter is woken once mutex_ is let go, so that it does not wait for mutex_ at once.
void ZR_TEvent::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;  // not ours: ignore
    if (--depth_ != 0) return;
    owner_ = std::thread::id();
  }
  lock_free_.notify_one();
}

bool ZR_TEvent::HeldByCurrentThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return depth_ != 0 && owner_ == std::this_thread::get_id();
}

void ZR_TEvent::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }
  signalled_.notify_all();
}

bool ZR_TEvent::Wait(int64_t milliseconds) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lock(mutex_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
  unsigned held = depth_;
  depth_ = 0;
  owner_ = std::thread::id();
  lock_free_.notify_one();

  uint64_t start = generation_;
  auto signalled = [&] { return generation_ != start; };
  bool woken;
  if (milliseconds < 0) {
    signalled_.wait(lock, signalled);
    woken = true;
  } else {
    woken = signalled_.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled);
  }

  lock_free_.wait(lock, [&] { return depth_ == 0; });
  owner_ = std::this_thread::get_id();
  depth_ = held;
  return woken;
}

unsigned ZR_TEvent::ReleaseAll() NO_THREAD_SAFETY_ANALYSIS {
  unsigned held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
    held = depth_;
    depth_ = 0;
    owner_ = std::thread::id();
  }
  lock_free_.notify_one();
  return held;
}

void ZR_TEvent::Retake(unsigned count) NO_THREAD_SAFETY_ANALYSIS {
  if (count == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  auto me = std::this_thread::get_id();
  if (depth_ != 0 && owner_ == me) {
    depth_ += count;
    return;
  }
  lock_free_.wait(lock, [&] { return depth_ == 0; });
  owner_ = me;
  depth_ = count;
}
