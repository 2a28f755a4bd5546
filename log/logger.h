// The logger: standard output and standard error of the process go into the log pipe, and
// the logger thread moves every block that arrives there into the log files and hands it
// to a LogSink (the daemon, which forwards it to its output listeners).
//
// Start-up and stop, in this order:
//   Logger logger(settings);
//   logger.Redirect();          // before the daemon object exists
//   ZRM_TDaemon daemon(...);
//   logger.Start(&daemon);     // the daemon is the sink
//   ... serve, then stop serving ...
//   logger.Stop();              // before the daemon object goes
#pragma once

#include <memory>
#include <thread>

#include "log/log_settings.h"
#include "types/zr_string.h"

namespace logging {

/// Where the logger thread hands what it does. Called on the logger thread only.
class LogSink {
 public:
  virtual ~LogSink() = default;
  /// The logger writes into the file `name` from now on.
  virtual void SetLogFile(const ZR_TString& name) = 0;
  /// One block that was appended to the log file. Must not wait for anyone.
  virtual void ForwardOutput(const char* data, unsigned length) = 0;
  /// Sends on what forwarded output still waits for a slow receiver; true while some is
  /// left, and the logger calls again soon. Must not wait for anyone.
  virtual bool SendQueuedOutput() = 0;
  /// Writes a line about the logger itself (it may not reach the log file).
  virtual void DBG_Type(const char* text) = 0;
};

/// What is read from the pipe goes on in blocks of at most this many bytes; each block is
/// one append to the log file and one frame to every output listener.
constexpr size_t kLogBlockSize = 256;
/// The most that one read takes from the pipe: a read is a system call, and a writer that
/// puts out much (a trace at a high level, a dump) costs one per this many bytes.
constexpr size_t kPipeReadSize = 16 * 1024;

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
  /// Starts the logger thread, which hands every block to `sink` (null: to nobody) after
  /// appending it to the log file, and waits until the thread has named its first file (at
  /// most 60 s). REQUIRES: `sink` outlives Stop().
  void Start(LogSink* sink);
  /// Puts descriptors 1 and 2 back, which ends the pipe unless started processes still
  /// hold it; tells the thread to stop once it has taken what is in the pipe now; waits
  /// for it at most 15 s (after that it is left running, and "Logger thread did not
  /// terminate" is logged); closes the pipe. Idempotent. False when the thread was left
  /// running: the sink must then stay alive, as the thread may be inside a call to it.
  bool Stop();

 private:
  struct State;
  // Shared with the thread, which a stop that runs out of time leaves running.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace logging
