// The service manager as the daemon meets it: the signals by which it (or a terminal)
// asks the service to stop, shut down or report its state. The notifications back are in
// service_notify.h.
#pragma once

#include <string>

namespace platform {

/// What a control signal asks for.
enum class ControlRequest {
  kStop,         ///< SIGTERM, SIGINT
  kShutdown,     ///< SIGPWR: the machine goes down
  kInterrogate,  ///< SIGUSR1: report the current state again
};

/// Blocks SIGTERM, SIGINT, SIGPWR and SIGUSR1 in the calling thread and in every thread
/// it creates afterwards, so that only ControlSignals receives them. Call first thing in
/// main. Processes the daemon starts get an empty mask (see StartProcess).
void BlockControlSignals();

/// Waits until SIGTERM, SIGINT or SIGPWR arrives (SIGUSR1 is taken and ignored): the
/// stop of a program that has no service manager to answer. REQUIRES:
/// BlockControlSignals() was called.
void WaitForStopSignal();

/// The blocked control signals as a handle that WaitForFirst() can wait on. Not
/// thread-safe: one dispatcher thread owns it.
class ControlSignals final {
 public:
  /// REQUIRES: BlockControlSignals() was called.
  ControlSignals();
  ~ControlSignals();
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  /// False when the handle could not be made.
  bool Valid() const { return fd_ >= 0; }
  /// Readable while a control signal is pending.
  int Handle() const { return fd_; }
  /// Takes one pending signal; false when none was pending.
  bool Take(ControlRequest& request);

 private:
  int fd_;
};

}  // namespace platform
