// The configuration command queue: the changes that the daemon's requests want written
// into the configuration database, oldest first. Request threads append; the supervisor
// thread alone carries them out, one at a time, and removes each when it is done with
// it, so an empty queue means that everything queued before has been carried out.
// Thread-safe: the lock guards only the list and is never held while a command runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/wait.h"
#include "types/zr_types.h"

namespace cfs {

class ConfigCommandQueue final {
 public:
  // Producers. Each appends one command dict ("Command" and its entries) and counts it.
  void AddHost(const ZR_TString& host, const ZR_TString& configuration, bool enabled);
  void RemoveHost(const ZR_TString& host);
  void ReloadConfigServer();
  void SetConfiguration(const ZR_TString& configuration);

  /// The number of commands not yet carried out.
  size_t Length() const;
  /// Waits until the queue is empty, at most `limit`; a queue that does not empty in
  /// time is not an error, the caller goes on.
  void WaitUntilEmpty(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Consumer side: the supervisor thread only.
  /// Signalled (see platform::WaitForFirst) once per command appended.
  int Handle() const { return count_.Handle(); }
  bool Valid() const { return count_.Valid(); }
  /// Takes one count of the semaphore; false when there was none.
  bool TakeCount() { return count_.TryAcquire(); }
  /// A copy of the oldest command; false when the queue is empty.
  bool Head(ZR_TDict& command) const;
  /// Removes the oldest command, the one Head() gave.
  void RemoveHead();
  /// Nothing will carry out commands any more: drops those queued, and every command
  /// appended from now on, so that nobody waits for them.
  void Close();

 private:
  void Append(ZR_TDict command);

  mutable std::mutex mutex_;
  mutable std::condition_variable emptied_;
  ZR_TList commands_;    // GUARDED_BY(mutex_)
  bool closed_ = false;  // GUARDED_BY(mutex_)
  platform::Semaphore count_;
};

}  // namespace cfs
