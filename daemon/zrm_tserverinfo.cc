#include "daemon/zrm_tserverinfo.h"

#include <chrono>

void ZRM_TEntryEvents::SignalRegistered() {
  std::lock_guard<std::mutex> lock(mutex_);
  registered_ = true;
  changed_.notify_all();
}

void ZRM_TEntryEvents::SignalFailed(const ZR_TString& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failed_) reason_ = reason;
  failed_ = true;
  changed_.notify_all();
}

ZRM_TEntryEvents::Woken ZRM_TEntryEvents::WaitAny(int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                    [this] { return registered_ || failed_; });
  if (registered_) return Woken::Registered;
  return failed_ ? Woken::Failed : Woken::TimedOut;
}

ZR_TString ZRM_TEntryEvents::FailureReason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_;
}
