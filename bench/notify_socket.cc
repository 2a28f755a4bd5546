/*
 * Binds a unix datagram socket at a path and waits for a datagram holding a given line, noting the
 * last STATUS= value seen. The constructor binds and the destructor closes and unlinks.
 * WaitForLine polls in slices, receives each datagram without blocking and hands it to Holds,
 * which scans every line, so a STATUS after the matching line is still recorded.
 */
#include "bench/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

// Longest unbroken poll, so give_up is asked at least this often.
constexpr auto kGiveUpPoll = std::chrono::milliseconds(50);

}  // namespace

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path exactly its size is rejected.
  if (path_.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the notification socket's path is too long: " + path_);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string reason = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot bind a datagram socket at " + path_ + ": " + reason);
  }
}

NotifySocket::~NotifySocket() {
  close(fd_);
  unlink(path_.c_str());
}

std::optional<NotifySocket::Clock::time_point> NotifySocket::WaitForLine(
    std::string_view line, Clock::time_point deadline, const std::function<bool()>& give_up) {
  char message[4096];
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline || give_up()) return std::nullopt;
    auto slice = std::min<Clock::duration>(kGiveUpPoll, deadline - now);
    pollfd p{fd_, POLLIN, 0};
    // Rounding up keeps a sub-millisecond remainder from becoming a zero timeout that spins.
    int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    if (poll(&p, 1, timeout_ms) <= 0) continue;  // a slice passed, or a signal came
    // Stamped before recv and parsing, so the time excludes them.
    auto arrived = Clock::now();
    ssize_t n = recv(fd_, message, sizeof message, MSG_DONTWAIT);
    if (n > 0 && Holds(std::string_view(message, static_cast<size_t>(n)), line)) return arrived;
  }
}

bool NotifySocket::Holds(std::string_view message, std::string_view line) {
  bool found = false;
  while (!message.empty()) {
    size_t end = message.find('\n');
    std::string_view current = message.substr(0, end);
    // With no newline left, the remainder is the last line and the loop ends.
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    if (current == line) found = true;
    if (current.starts_with("STATUS=")) last_status_ = current.substr(7);
  }
  return found;
}

}  // namespace bench
