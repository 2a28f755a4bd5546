// NotifySocket: the service manager's end of sd_notify for a daemon that a test starts:
// a datagram socket to pass as NOTIFY_SOCKET, and the messages the daemon sent to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

class NotifySocket final {
 public:
  /// Binds a socket named "notify" in `directory`.
  explicit NotifySocket(const std::string& directory);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  /// The value of NOTIFY_SOCKET.
  const std::string& Path() const { return path_; }
  /// Every message received so far, in order (each "KEY=VALUE\n..." as sent).
  std::vector<std::string> Messages();
  /// Waits at most `limit` for a message holding the line `line` (for example
  /// "READY=1"); gives up early when process `pid` (> 0) has ended. True when it came.
  bool AwaitLine(const std::string& line, std::chrono::milliseconds limit, pid_t pid = -1);

 private:
  /// Takes what arrived, waiting at most `waitMs` for the first datagram.
  void Receive(int waitMs);

  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

/// Whether `message` holds `line` as one of its lines.
bool HasLine(const std::string& message, const std::string& line);

}  // namespace testing_support
