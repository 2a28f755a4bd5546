// What the service run and the service manager's controls share, and the dispatcher
// that connects them: the service run works on a thread of its own, while the thread that
// called RunServiceDispatcher turns the control signals into calls of the control
// handler until the run returns.
//
// A control that arrives during start-up waits for StartupMutex, which the run holds
// from the creation of its start-up objects until it reports running: a stop is acted on
// only once the service runs. Every object here outlives both threads, so a handler
// blocked on one of them never finds it gone.
#pragma once

#include <functional>
#include <string>

#include "platform/service_control.h"
#include "platform/thread_annotations.h"
#include "platform/wait.h"
#include "service/service_status.h"
#include "types/zr_string.h"
#include "types/zr_mutex.h"

namespace service {

class ServiceHost final {
 public:
  ServiceHost() = default;
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  /// The service status handle.
  StatusReporter& Status() { return status_; }
  /// Registers the control handler: status reports reach the service manager from now
  /// on. False when the dispatcher has no way to receive controls.
  bool RegisterControlHandler();
  /// Creates the start-up objects: takes StartupMutex and lets controls through to the
  /// handler, which waits for the mutex. False when StopEvent could not be made (the
  /// mutex is then not held).
  bool CreateStartupObjects() NO_THREAD_SAFETY_ANALYSIS;
  /// Releases StartupMutex: controls are handled from now on. REQUIRES: the caller took
  /// it with CreateStartupObjects(). Held across a whole phase of the run, which the
  /// analysis cannot follow.
  void ReleaseStartupMutex() NO_THREAD_SAFETY_ANALYSIS;
  /// Set by the handler on a stop or shutdown control; the run waits on its Handle().
  platform::Event& StopEvent() { return stop_event_; }

  /// Writes one line into the daemon's log.
  using LineWriter = std::function<void(const ZR_TString& line)>;
  /// The daemon's line writer, for the handler's line about a stop; empty while there is
  /// no daemon object. Cleared before the object goes: the handler uses it only under
  /// the same lock.
  void SetDaemonLog(LineWriter writer) EXCLUDES(daemon_mutex_);

  /// Handles one control: waits for StartupMutex; a stop or shutdown reports stop
  /// pending, logs "Received a STOP/SHUTDOWN request" and sets StopEvent; an
  /// interrogation, or any control once the service has stopped, reports the last status
  /// again.
  void ServiceControlHandler(platform::ControlRequest control)
      EXCLUDES(startup_mutex_, daemon_mutex_);

  /// Set when the run lets controls through (see CreateStartupObjects).
  const platform::Event& ControlsAccepted() const { return controls_accepted_; }

 private:
  StatusReporter status_;
  ZR_TMutex startup_mutex_ ACQUIRED_BEFORE(daemon_mutex_);
  platform::Event stop_event_;
  platform::Event controls_accepted_;
  ZR_TMutex daemon_mutex_;
  LineWriter daemon_log_ GUARDED_BY(daemon_mutex_);
};

/// The service function: runs the service named `serviceName` to its end.
using ServiceMain = std::function<void(ServiceHost& host, const std::string& serviceName)>;

/// Runs `main` on a thread of its own and hands every control signal to the host's
/// handler until `main` returns. Answers the process's exit status: that of the last
/// stopped status the run reported, 1 when it ended without one. REQUIRES:
/// platform::BlockControlSignals() was called before any thread was started.
int RunServiceDispatcher(const std::string& serviceName, const ServiceMain& main);

}  // namespace service
