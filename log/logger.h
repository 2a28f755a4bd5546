// The logger: standard output and standard error of the process go into the log pipe, and
// the logger thread moves every block that arrives there into the log files and hands it
// to the daemon, which forwards it to its output listeners.
//
// Start-up and stop, in this order:
//   Logger logger(settings);
//   logger.Redirect();          // before the daemon object exists
//   ZRM_TDaemon daemon(...);
//   logger.Start(&daemon);
//   ... serve, then stop serving ...
//   logger.Stop();              // before the daemon object goes
#pragma once

#include <memory>
#include <thread>

#include "log/log_settings.h"

class ZRM_TDaemon;

namespace logging {

/// The pipe is read in blocks of at most this many bytes; each block is one append to the
/// log file and one frame to every output listener.
constexpr size_t kLogBlockSize = 256;

/// Not thread-safe: the start-up sequence owns it.
class Logger final {
 public:
  explicit Logger(const LogSettings& settings);
  /// Stops, if Stop() was not called.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Saves descriptors 1 and 2 and redirects both into the log pipe. When the pipe cannot
  /// be made nothing is redirected, output goes where it went, and Start() starts nothing.
  void Redirect();
  /// Starts the logger thread, which hands every block to `daemon` (null: to nobody) after
  /// appending it to the log file, and waits until the thread has named its first file (at
  /// most 60 s). REQUIRES: `daemon` outlives Stop().
  void Start(ZRM_TDaemon* daemon);
  /// Puts descriptors 1 and 2 back, which ends the pipe unless started processes still
  /// hold it; tells the thread to stop once it has taken what is in the pipe now; waits
  /// for it at most 15 s (after that it is left running, and "Logger thread did not
  /// terminate" is logged); closes the pipe. Idempotent.
  void Stop();

 private:
  struct State;
  // Shared with the thread, which a stop that runs out of time leaves running.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace logging
