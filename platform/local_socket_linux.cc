#include "platform/local_socket.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/environment.h"
#include "platform/error_codes.h"

namespace platform {
namespace {

/// How much more than its limit a reader takes in and drops from a request that is too
/// long, before it gives up on reading the request to its end.
constexpr size_t kDropLimitFactor = 16;
/// The first descriptor that a socket-activating service manager passes.
constexpr int kFirstPassedDescriptor = 3;

long LastError() { return ErrorFromErrno(errno); }

/// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int PassedConnection() {
  std::optional<std::string> pid = GetEnv("LISTEN_PID");
  std::optional<std::string> count = GetEnv("LISTEN_FDS");
  if (!pid || !count || *count != "1" || *pid != std::to_string(getpid())) return -1;
  return kFirstPassedDescriptor;
}

long PeerUser(int fd, uint32_t& uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return LastError();
  uid = credentials.uid;
  return kSuccess;
}

long ReadUntilClosed(int fd, size_t limit, int timeoutMs, std::string& data) {
  data.clear();
  char buffer[4096];
  size_t dropped = 0;  // read beyond the limit
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    int n = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) return ErrorFromErrno(ETIMEDOUT);
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LastError();
    if (got == 0) return dropped == 0 ? kSuccess : kErrorInvalidData;
    if (dropped == 0 && data.size() + static_cast<size_t>(got) <= limit) {
      data.append(buffer, static_cast<size_t>(got));
      continue;
    }
    // Too long: the rest is read and dropped up to a bound, so that an answer sent now is
    // not lost to the reset that closing a socket with unread bytes causes.
    dropped += static_cast<size_t>(got);
    if (dropped > kDropLimitFactor * limit) return kErrorInvalidData;
  }
}

long WriteAll(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    written += static_cast<size_t>(n);
  }
  return kSuccess;
}

long ExchangeOverLocalSocket(const std::string& path, const std::string& request, size_t limit,
                             int timeoutMs, std::string& reply) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return kErrorInvalidParameter;
  path.copy(address.sun_path, path.size());
  Descriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return LastError();
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastError();
  }
  if (long rc = WriteAll(fd.get(), request); rc != kSuccess) return rc;
  if (shutdown(fd.get(), SHUT_WR) != 0) return LastError();
  return ReadUntilClosed(fd.get(), limit, timeoutMs, reply);
}

}  // namespace platform
