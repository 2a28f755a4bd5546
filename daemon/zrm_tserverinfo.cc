/*
 * Implements the events an entry's copies share: every change of state takes the leaf mutex, and
 * SignalFailed and WakeWaiters notify every waiter, which then rechecks registered_ and failed_
 * under that mutex.
 */
#include "daemon/zrm_tserverinfo.h"

#include <chrono>

ZRM_TEntryEvents::ZRM_TEntryEvents(bool registered) {
  ZR_TMutexLock lock(mutex_);
  registered_ = registered;
}

void ZRM_TEntryEvents::MarkRegistered() {
  ZR_TMutexLock lock(mutex_);
  registered_ = true;
}

void ZRM_TEntryEvents::WakeWaiters() { changed_.notify_all(); }

void ZRM_TEntryEvents::SignalFailed(const ZR_TString& reason) {
  {
    ZR_TMutexLock lock(mutex_);
    // Only the first failure's reason is kept; a later SignalFailed sets the flags again but
    // leaves reason_ alone.
    if (!failed_) reason_ = reason;
    failed_ = true;
    registered_ = false;  // a lost instance no longer answers, whatever it did before
  }
  changed_.notify_all();
}

ZRM_TEntryEvents::Woken ZRM_TEntryEvents::WaitAny(int64_t milliseconds) {
  ZR_TMutexLock lock(mutex_);
  changed_.wait_for(mutex_, std::chrono::milliseconds(milliseconds),
                    [this]() REQUIRES(mutex_) { return registered_ || failed_; });
  // Registered is checked first, so a MarkRegistered that comes after a failure answers
  // Registered.
  if (registered_) return Woken::Registered;
  return failed_ ? Woken::Failed : Woken::TimedOut;
}

ZR_TString ZRM_TEntryEvents::FailureReason() {
  ZR_TMutexLock lock(mutex_);
  return reason_;
}
