// The service manager's end of the readiness protocol: a unix datagram socket at a file
// path, as a service finds it in NOTIFY_SOCKET. Each message is newline-separated
// KEY=VALUE lines ("STATUS=...\nEXTEND_TIMEOUT_USEC=...", "READY=1\nSTATUS=...").
// Not thread-safe: one thread owns it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

class NotifySocket final {
 public:
  using Clock = std::chrono::steady_clock;

  /// Binds a datagram socket at `path`, which must not exist yet. Throws
  /// std::runtime_error when it cannot.
  explicit NotifySocket(std::string path);
  /// Closes the socket and removes its file.
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }

  /// Waits until a message holds the line `line` and answers when it arrived. Nothing
  /// once `deadline` has passed, or as soon as `give_up` answers true (asked every
  /// 50 ms while no message arrives).
  std::optional<Clock::time_point> WaitForLine(std::string_view line, Clock::time_point deadline,
                                               const std::function<bool()>& give_up);
  /// The value of the last "STATUS=" line received; empty when none came.
  const std::string& LastStatus() const { return last_status_; }

 private:
  /// Notes the message's status; true when it holds `line`.
  bool Holds(std::string_view message, std::string_view line);

  std::string path_;
  int fd_ = -1;
  std::string last_status_;
};

}  // namespace bench
