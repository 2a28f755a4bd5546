// The service's status as the service manager sees it: the state, the check point that
// tells how far a pending state has come, how long the next step may take, and the exit
// code at the end. Reports become sd_notify messages.
#pragma once

#include <cstdint>
#include <string>

#include "platform/thread_annotations.h"
#include "types/zr_mutex.h"

namespace service {

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };

/// The exit code that carries a service-specific code beside it.
constexpr uint32_t kServiceSpecificError = 1066;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t exitCode = 0;
  uint32_t serviceSpecificCode = 0;  ///< 0 unless exitCode is kServiceSpecificError
  uint32_t checkPoint = 0;
  uint32_t waitHintMs = 0;
  /// Stop and shutdown are accepted in every state but start pending.
  bool AcceptsStop() const { return state != ServiceState::kStartPending; }
};

/// The sd_notify message for `status`: start pending gives STATUS= and
/// EXTEND_TIMEOUT_USEC= from the wait hint; running READY=1; stop pending STOPPING=1 with
/// the wait hint; stopped the exit code (EXIT_STATUS=, and in STATUS=).
std::string NotificationText(const ServiceStatus& status);

/// The service status handle: nothing is reported before Register(). Thread-safe.
class StatusReporter final {
 public:
  /// From now on reports reach the service manager.
  void Register() EXCLUDES(mutex_);
  /// Fills the record (the service-specific code only with kServiceSpecificError) and
  /// sends it.
  void Report(ServiceState state, uint32_t exitCode, uint32_t serviceSpecificCode,
              uint32_t checkPoint, uint32_t waitHintMs) EXCLUDES(mutex_);
  /// Sends the last report again (an interrogation); nothing before the first.
  void Repeat() EXCLUDES(mutex_);
  ServiceStatus Last() const EXCLUDES(mutex_);

 private:
  void Send() REQUIRES(mutex_);

  mutable ZR_TMutex mutex_;
  bool registered_ GUARDED_BY(mutex_) = false;
  bool reported_ GUARDED_BY(mutex_) = false;
  ServiceStatus last_ GUARDED_BY(mutex_);
};

/// The process's exit status for a stopped status: 0 for exit code 0, else 1.
int ProcessExitStatus(const ServiceStatus& status);

}  // namespace service
