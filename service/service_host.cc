#include "service/service_host.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace service {

/// The wait hint of the stop pending that a stop control reports: the run's stop
/// sequence reports its own check points from there.
constexpr uint32_t kStopControlWaitHintMs = 300000;

bool ServiceHost::RegisterControlHandler() {
  status_.Register();
  return true;
}

bool ServiceHost::CreateStartupObjects() {
  if (!stop_event_.Valid() || !controls_accepted_.Valid()) return false;
  startup_mutex_.lock();
  controls_accepted_.Set();
  return true;
}

void ServiceHost::ReleaseStartupMutex() { startup_mutex_.unlock(); }

void ServiceHost::SetDaemonLog(LineWriter writer) {
  ZR_TMutexLock lock(daemon_mutex_);
  daemon_log_ = std::move(writer);
}

void ServiceHost::ServiceControlHandler(platform::ControlRequest control) {
  ZR_TMutexLock startup(startup_mutex_);
  // While stopping this repeats the stop pending, never a "running" that is over; once
  // stopped there is nothing left to stop.
  if (control == platform::ControlRequest::kInterrogate ||
      status_.Last().state == ServiceState::kStopped) {
    status_.Repeat();
    return;
  }
  status_.Report(ServiceState::kStopPending, 0, 0, 0, kStopControlWaitHintMs);
  {
    ZR_TMutexLock lock(daemon_mutex_);
    if (daemon_log_) daemon_log_(ZR_TString("Received a STOP/SHUTDOWN request"));
  }
  stop_event_.Set();
}

int RunServiceDispatcher(const std::string& serviceName, const ServiceMain& main) {
  platform::ControlSignals signals;
  if (!signals.Valid()) {
    std::fprintf(stderr, "VARA: the control signals cannot be received\n");
    return 1;
  }
  ServiceHost host;
  platform::Event ended;
  if (!ended.Valid()) {
    std::fprintf(stderr, "VARA: the service cannot be run\n");
    return 1;
  }
  std::thread run([&] {
    main(host, serviceName);
    ended.Set();
  });
  // Signals that arrive before the run accepts controls stay pending until it does.
  const int beforeStart[] = {ended.Handle(), host.ControlsAccepted().Handle()};
  if (platform::WaitForFirst(beforeStart, -1) == 1) {
    const int running[] = {ended.Handle(), signals.Handle()};
    for (;;) {
      int which = platform::WaitForFirst(running, -1);
      if (which == 0) break;
      if (which == platform::kWaitFailed) {  // try again after a moment rather than spin
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      platform::ControlRequest control;
      if (which == 1 && signals.Take(control)) host.ServiceControlHandler(control);
    }
  }
  run.join();
  ServiceStatus last = host.Status().Last();
  return last.state == ServiceState::kStopped ? ProcessExitStatus(last) : 1;
}

}  // namespace service
