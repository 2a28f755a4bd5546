// InheritedProcesses: the processes that a previous daemon on this state root started and
// left running because it ended without ending them (it was killed, or crashed). The
// job's record names them with their start times. Each one that still runs as the same
// process becomes a member of this daemon's job: it counts as a process this daemon
// started when it registers again, and is ended with this daemon. One that has not
// registered within a grace period (itself or through a process of its process group, as
// a start script's server does) is ended. A recorded id that now names another process is
// left alone and logged.
//
// Thread-safe. A thread of its own waits out the grace period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/job.h"
#include "types/zr_log.h"

namespace name_service {

class InheritedProcesses final {
 public:
  /// The process ids of the registered servers.
  using RegisteredProcesses = std::function<std::vector<uint32_t>()>;

  InheritedProcesses(platform::Job& job, ZR_ILog& log, RegisteredProcesses registered);
  /// Ends the wait for the grace period; ends nothing.
  ~InheritedProcesses();
  InheritedProcesses(const InheritedProcesses&) = delete;
  InheritedProcesses& operator=(const InheritedProcesses&) = delete;

  /// Adopts the processes the record at `recordPath` names into the job, has the job keep
  /// its record there from now on, and once `grace` has passed ends those adopted that
  /// have not registered. REQUIRES: called once, before the job starts a process that
  /// the record should name.
  void TakeOver(const std::string& recordPath, std::chrono::milliseconds grace);

 private:
  /// Waits out the grace period, then ends the adopted processes that did not register.
  void EndUnregisteredAfter(std::chrono::milliseconds grace, std::vector<int> adopted);
  /// True when `pid`, or a process of the process group it leads, has registered.
  bool HasRegistered(int pid, const std::vector<uint32_t>& registered) const;

  // Constant after construction.
  platform::Job& job_;
  ZR_ILog& log_;
  const RegisteredProcesses registered_;

  std::mutex mutex_;
  std::condition_variable stop_asked_;
  bool stopping_ = false;  ///< guarded by mutex_
  std::thread waiter_;
};

}  // namespace name_service
