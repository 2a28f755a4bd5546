#include "types/zr_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "types/zr_exception.h"

namespace {

ZR_TString ErrnoText(const char* what, int error) {
  return ZR_TString::Format("%s: %s", what, std::strerror(error));
}

// Non-blocking connect with a deadline; returns the connected descriptor or -1 (errno set).
int ConnectWithin(const addrinfo* ai, int timeoutMs) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    if (ready <= 0) {
      error = ready == 0 ? ETIMEDOUT : errno;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
      error = errno;
    }
    if (error != 0) {
      close(fd);
      errno = error;
      return -1;
    }
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

ZR_TSocket::ZR_TSocket(int fd) : fd_(fd) { SetSendTimeout(kSendTimeoutMs); }

ZR_TSocket::ZR_TSocket(int fd, const sockaddr_storage& peer)
    : fd_(fd), peer_(FormatAddress(peer)) {}

ZR_TSocket::~ZR_TSocket() {
  // A write another thread finished is ordered before the descriptor goes (the end of a
  // connection often reaches the thread that destroys it through the kernel alone).
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<ZR_TSocket> ZR_TSocket::Connect(const ZR_TString& host, unsigned short port,
                                                int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  auto service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    ZR_THROW(ZR_ESocketException(
        ZR_TString::Format("Cannot resolve %s: %s", host.c_str(), gai_strerror(rc)),
        ZR_TAny(host)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  int error = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ConnectWithin(ai, timeoutMs < 0 ? -1 : timeoutMs);
    if (fd >= 0) return std::make_unique<ZR_TSocket>(fd);
    error = errno;
  }
  ZR_THROW(ZR_ESocketException(
      ErrnoText(ZR_TString::Format("Cannot connect to %s:%u", host.c_str(), port).c_str(), error),
      ZR_TAny(host)));
}

void ZR_TSocket::WriteAll(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  SendAfterHeld(static_cast<const char*>(data), size, 0);
}

void ZR_TSocket::WriteAllAndEnd(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // MSG_MORE keeps the last bytes back for an instant, so that the end of the connection
  // (FIN) rides on their segment instead of following in a segment of its own.
  SendAfterHeld(static_cast<const char*>(data), size, MSG_MORE);
  shutdown(fd_, SHUT_WR);
}

void ZR_TSocket::HoldForNextWrite(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  held_.append(static_cast<const char*>(data), size);
}

void ZR_TSocket::FlushHeld() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  SendAfterHeld("", 0, 0);
}

// The held bytes and `data` go out in one system call.
void ZR_TSocket::SendAfterHeld(const char* data, size_t size, int flags) {
  if (held_.empty()) {
    SendAll(data, size, flags);
    return;
  }
  std::string out = std::move(held_);
  held_.clear();
  out.append(data, size);
  SendAll(out.data(), out.size(), flags);
}

void ZR_TSocket::SendAll(const char* p, size_t size, int flags) {
  while (size > 0) {
    ssize_t n = send(fd_, p, size, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EPIPE;
      if (error == EAGAIN) error = ETIMEDOUT;  // the send time-out ran out
      ZR_THROW(ZR_ECouldNotWriteToSocket(ErrnoText("Cannot write to socket", error),
                                         ZR_TAny(PeerAddress())));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

size_t ZR_TSocket::WriteSome(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!held_.empty()) {
    held_.erase(0, SendNow(held_.data(), held_.size()));
    if (!held_.empty()) return 0;
  }
  return SendNow(static_cast<const char*>(data), size);
}

// What the connection takes without waiting: 0 when its send buffer is full.
size_t ZR_TSocket::SendNow(const char* p, size_t size) {
  for (;;) {
    ssize_t n = send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ZR_THROW(ZR_ECouldNotWriteToSocket(ErrnoText("Cannot write to socket", errno),
                                       ZR_TAny(PeerAddress())));
  }
}

size_t ZR_TSocket::ReadSome(void* data, size_t size) {
  for (;;) {
    ssize_t n = recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    ZR_THROW(ZR_ESocketException(ErrnoText("Cannot read from socket", errno)));
  }
}

bool ZR_TSocket::WaitReadable(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;  // let the read report the failure
  }
}

void ZR_TSocket::ShutdownBoth() { shutdown(fd_, SHUT_RDWR); }

void ZR_TSocket::SetSendTimeout(int milliseconds) {
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void ZR_TSocket::SetSendBufferSize(int bytes) {
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

ZR_TString ZR_TSocket::PeerAddress() const {
  if (!peer_.Empty()) return peer_;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return ZR_TString("?");
  return FormatAddress(addr);
}

void ZR_TSocket::ListenerOptions(int listenFd, int deferSeconds) {
  int one = 1;
  setsockopt(listenFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (deferSeconds > 0) {
    setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  }
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(listenFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

ZR_TString ZR_TSocket::FormatAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  // Every accepted connection is named so: no printf machinery.
  std::string text(host);
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  text += ':';
  text.append(digits, end);
  return ZR_TString(text);
}

ZR_TString ZR_TSocket::HostName(bool full) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return ZR_TString("localhost");
  return full ? AbsoluteDomainName(ZR_TString(name)) : ZR_TString(name);
}

ZR_TString ZR_TSocket::AbsoluteDomainName(const ZR_TString& host) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return host;
  ZR_TString result = list->ai_canonname ? ZR_TString(list->ai_canonname) : host;
  freeaddrinfo(list);
  return result;
}
