/*
 * Takes over the processes that a previous daemon recorded in its job record and ends those that
 * do not register in time. TakeOver reads the record, adopts each process whose start time still
 * matches, and then has the job keep its record at the same path. When at least one process was
 * adopted, TakeOver starts one waiter thread. After the grace period that thread kills each
 * adopted process that is still running and that neither registered itself nor leads the process
 * group of a registered process. The destructor sets stopping_ under mutex_ and wakes the waiter,
 * so it returns without killing anything, and then joins it.
 */
#include "daemon/inherited_processes.h"

#include <algorithm>

#include "platform/error_codes.h"
#include "platform/peer_identity.h"
#include "platform/process.h"

namespace name_service {

InheritedProcesses::InheritedProcesses(platform::Job& job, ZR_ILog& log,
                                       RegisteredProcesses registered)
    : job_(job), log_(log), registered_(std::move(registered)) {}

InheritedProcesses::~InheritedProcesses() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_asked_.notify_all();
  if (waiter_.joinable()) waiter_.join();
}

void InheritedProcesses::TakeOver(const std::string& recordPath,
                                  std::chrono::milliseconds grace) {
  std::vector<int> adopted;
  for (const platform::RecordedProcess& p : platform::ReadJobRecord(recordPath)) {
    uint64_t now = platform::ProcessStartTime(p.pid);
    // A start time of 0 means the process can no longer be read. A different nonzero start time
    // means the id was reused, so that process is never adopted.
    if (now != 0 && now != p.startTime) {
      log_.Log(ZR_TString::Format("Process %d that the previous daemon started has ended; its "
                                  "id now names another process, which is left alone",
                                  p.pid));
    } else if (now == 0 || job_.Adopt(p.pid, p.startTime) != platform::kSuccess) {
      log_.Log(1, ZR_TString::Format("Process %d that the previous daemon started has ended",
                                     p.pid));
    } else {
      log_.Log(ZR_TString::Format("Took over process %d that the previous daemon started",
                                  p.pid));
      adopted.push_back(p.pid);
    }
  }
  // This runs after the record has been read, so processes this job starts later are recorded at
  // the same path.
  job_.KeepRecord(recordPath);
  if (adopted.empty()) return;
  waiter_ = std::thread(&InheritedProcesses::EndUnregisteredAfter, this, grace, std::move(adopted));
}

void InheritedProcesses::EndUnregisteredAfter(std::chrono::milliseconds grace,
                                              std::vector<int> adopted) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes wait_for return true only once stopping_ is set, and then nothing is
    // killed.
    if (stop_asked_.wait_for(lock, grace, [&] { return stopping_; })) return;
  }
  // The registered ids are fetched once, after the grace period, and checked against every adopted
  // id.
  std::vector<uint32_t> registered = registered_();
  for (int pid : adopted) {
    if (!job_.IsRunning(pid) || HasRegistered(pid, registered)) continue;
    if (job_.Kill(pid) == platform::kSuccess) {
      log_.Log(ZR_TString::Format("Ended process %d that the previous daemon started: it did not "
                                  "register within %lld seconds",
                                  pid, static_cast<long long>(grace.count() / 1000)));
    }
  }
}

bool InheritedProcesses::HasRegistered(int pid, const std::vector<uint32_t>& registered) const {
  return std::any_of(registered.begin(), registered.end(), [pid](uint32_t p) {
    // Matches either the registered id itself or its process group, so a group leader counts as
    // registered through any member.
    return static_cast<int>(p) == pid || platform::ProcessGroupOf(static_cast<int>(p)) == pid;
  });
}

}  // namespace name_service
