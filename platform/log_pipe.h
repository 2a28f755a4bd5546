// The log pipe: standard output and standard error of this process redirected into a
// pipe, whose read end one thread drains, and put back afterwards.
#pragma once

#include <cstddef>

namespace platform {

/// Descriptors 1 and 2 redirected into a pipe. Only descriptors 1 and 2 are inheritable,
/// so that started processes write into the same pipe; the read end, the stop event and
/// the saved descriptors are close-on-exec.
///
/// Thread-safety: TryRead(), Wait() and Pending() belong to the one reading thread;
/// SignalStop() may be called from any thread; Open(), RestoreOutput() and Close() belong
/// to the owner and must not run concurrently with each other or with the reader.
class LogPipe final {
 public:
  LogPipe() = default;
  ~LogPipe();
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  /// Saves descriptors 1 and 2, creates the pipe and installs its write end as both.
  /// Returns 0, or the error code (see ErrorFromErrno); nothing is redirected then.
  long Open();
  bool IsOpen() const { return read_fd_ >= 0; }

  /// Reads at most `size` bytes of what is in the pipe now, without waiting. Returns the
  /// number of bytes read; 0 when the pipe is empty; -1 when every write end is closed or
  /// the read failed.
  long TryRead(char* buffer, size_t size);
  enum class Woken { Readable, Stopped, TimedOut };
  /// Waits until the pipe is readable (or every write end is closed), SignalStop() has
  /// been called (this wins when both are so), or `timeoutMs` have passed (negative: no
  /// limit).
  Woken Wait(int timeoutMs);
  /// The number of bytes in the pipe now.
  size_t Pending();
  /// Makes Wait() return false from now on. Safe from any thread.
  void SignalStop();

  /// Installs the saved descriptors as 1 and 2 again, so that this process's writes no
  /// longer reach the pipe. Descriptors 1 and 2 never stay closed in between: a line
  /// written during the switch goes to one or the other.
  void RestoreOutput();
  /// Restores the output (when not done yet), then closes the read end, the stop event and
  /// the saved descriptors. REQUIRES: the reader has ended.
  void Close();

 private:
  int read_fd_ = -1;
  int stop_fd_ = -1;   // eventfd, readable once SignalStop() was called
  int saved_out_ = -1;  // descriptor 1 as it was before Open(); -1 when it was closed
  int saved_err_ = -1;
  bool redirected_ = false;
};

}  // namespace platform
