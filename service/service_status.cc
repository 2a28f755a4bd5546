/*
 * Turns each status report into the text of an sd_notify message and sends it through
 * platform::NotifyServiceManager once the reporter is registered. Report and Repeat both work on
 * last_ under mutex_ and end in Send. A report made before Register is therefore kept in last_ but
 * not sent, and a Repeat after Register sends it.
 */
#include "service/service_status.h"

#include "platform/service_notify.h"

namespace service {

std::string NotificationText(const ServiceStatus& status) {
  // The wait hint is widened to 64 bits before it becomes microseconds, because a large uint32_t
  // hint times 1000 would overflow 32 bits; 360000 ms gives 360000000.
  std::string extend =
      "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHintMs} * 1000) + "\n";
  std::string step = " (check point " + std::to_string(status.checkPoint) + ")\n";
  switch (status.state) {
    case ServiceState::kStartPending:
      return "STATUS=Starting" + step + extend;
    case ServiceState::kRunning:
      return "READY=1\nSTATUS=Running\n";
    case ServiceState::kStopPending:
      return "STOPPING=1\nSTATUS=Stopping" + step + extend;
    case ServiceState::kStopped:
      break;
  }
  // Only the stopped state reaches this point. For example, exit code 1066 with service code 7
  // gives "exit code 1066, service code 7" and EXIT_STATUS=1.
  std::string code = std::to_string(status.exitCode);
  if (status.exitCode == kServiceSpecificError) {
    code += ", service code " + std::to_string(status.serviceSpecificCode);
  }
  return "STATUS=Stopped (exit code " + code + ")\nEXIT_STATUS=" +
         std::to_string(ProcessExitStatus(status)) + "\n";
}

int ProcessExitStatus(const ServiceStatus& status) { return status.exitCode == 0 ? 0 : 1; }

void StatusReporter::Register() {
  ZR_TMutexLock lock(mutex_);
  registered_ = true;
}

void StatusReporter::Report(ServiceState state, uint32_t exitCode, uint32_t serviceSpecificCode,
                            uint32_t checkPoint, uint32_t waitHintMs) {
  ZR_TMutexLock lock(mutex_);
  last_.state = state;
  last_.exitCode = exitCode;
  last_.serviceSpecificCode = exitCode == kServiceSpecificError ? serviceSpecificCode : 0;
  last_.checkPoint = checkPoint;
  last_.waitHintMs = waitHintMs;
  reported_ = true;
  Send();
}

void StatusReporter::Repeat() {
  ZR_TMutexLock lock(mutex_);
  if (reported_) Send();
}

ServiceStatus StatusReporter::Last() const {
  ZR_TMutexLock lock(mutex_);
  return last_;
}

void StatusReporter::Send() {
  if (registered_) platform::NotifyServiceManager(NotificationText(last_));
}

}  // namespace service
