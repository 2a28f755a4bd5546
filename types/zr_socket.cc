/*
 * Wraps one TCP connection descriptor. Connect resolves a host and tries each address with a
 * non-blocking connect bounded by a poll deadline, then hands back a blocking socket with
 * TCP_NODELAY set. Blocking writes go through WriteAll under write_mutex_, which the destructor
 * also takes before closing. SendNow makes non-blocking partial sends for sockets built from
 * accepted connections. Reads retry on EINTR and treat a reset as the end of the stream, while the
 * address and host name helpers fall back to a placeholder or the given name rather than throw.
 */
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

// Joins a label and the system's text for an error number with a colon, so every socket error
// message has the same shape.
ZR_TString ErrnoText(const char* what, int error) {
  return ZR_TString::Format("%s: %s", what, std::strerror(error));
}

// Non-blocking connect with a deadline; returns the connected descriptor or -1 (errno set).
int ConnectWithin(const addrinfo* ai, int timeoutMs) {
  // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, so poll can bound the wait.
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  // An immediate success skips the wait. Any error other than EINPROGRESS closes the descriptor at
  // once.
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // close may overwrite errno, so the caller's error is saved and restored around it.
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    // The socket becoming writable means the connection attempt has finished, whether it succeeded
    // or failed.
    pollfd p{fd, POLLOUT, 0};
    int ready;
    // A signal restarts poll with the full timeout, so the total wait can be longer than
    // timeoutMs.
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    // A zero from poll means the deadline passed and is reported as ETIMEDOUT. A negative result
    // is poll's own error. Otherwise SO_ERROR holds the outcome of the connect.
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
  // The connected socket goes back to blocking mode, so ReadSome blocks and WriteAll blocks up to
  // the send time-out.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Used for sockets from Connect. peer_ stays empty, so PeerAddress asks getpeername each time.
ZR_TSocket::ZR_TSocket(int fd) : fd_(fd) { SetSendTimeout(kSendTimeoutMs); }

// The peer text is formatted once here, so PeerAddress needs no system call for accepted sockets.
ZR_TSocket::ZR_TSocket(int fd, const sockaddr_storage& peer)
    : fd_(fd), peer_(FormatAddress(peer)) {}

ZR_TSocket::~ZR_TSocket() {
  // A write another thread finished is ordered before the descriptor goes (the end of a
  // connection often reaches the thread that destroys it through the kernel alone).
  std::lock_guard<std::mutex> lock(write_mutex_);
  // A negative descriptor is not closed.
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<ZR_TSocket> ZR_TSocket::Connect(const ZR_TString& host, unsigned short port,
                                                int timeoutMs) {
  // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses. They are tried in the
  // resolver's order.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  auto service = std::to_string(port);
  // getaddrinfo reports its failure through its return code, not errno, so gai_strerror supplies
  // the text.
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    ZR_THROW(ZR_ESocketException(
        ZR_TString::Format("Cannot resolve %s: %s", host.c_str(), gai_strerror(rc)),
        ZR_TAny(host)));
  }
  // The guard frees the list on every exit, including the early return of a connected socket and
  // the throw below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  // ECONNREFUSED is reported only if no address was tried. Otherwise the errno of the last address
  // tried wins.
  int error = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Any negative timeout becomes -1, which poll takes as no limit, so only the system's own
    // connect time-out ends the wait.
    int fd = ConnectWithin(ai, timeoutMs < 0 ? -1 : timeoutMs);
    if (fd >= 0) return std::make_unique<ZR_TSocket>(fd);
    error = errno;
  }
  ZR_THROW(ZR_ESocketException(
      ErrnoText(ZR_TString::Format("Cannot connect to %s:%u", host.c_str(), port).c_str(), error),
      ZR_TAny(host)));
}

// Loops because send may take only part of the buffer. Holding the mutex for the whole loop keeps
// each buffer contiguous on the wire when several threads write.
void ZR_TSocket::WriteAll(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A send that takes zero bytes is reported as EPIPE. EAGAIN comes from the SO_SNDTIMEO set
      // at construction.
      int error = n < 0 ? errno : EPIPE;
      if (error == EAGAIN) error = ETIMEDOUT;  // the send time-out ran out
      ZR_THROW(ZR_ECouldNotWriteToSocket(ErrnoText("Cannot write to socket", error),
                                         ZR_TAny(PeerAddress())));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Returns how much the kernel took before its buffer filled; the caller keeps the rest. For
// example, if 600 of 1000 bytes go out and the next send reports EAGAIN, the result is 600.
size_t ZR_TSocket::SendNow(const void* data, size_t size, bool more) {
  const char* p = static_cast<const char*>(data);
  // MSG_DONTWAIT makes this call non-blocking even on a blocking descriptor. MSG_MORE lets the
  // kernel hold a partial segment for the bytes that follow.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd_, p + sent, size - sent, flags);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full buffer ends the loop without an error.
      break;
    } else if (n == 0 || errno != EINTR) {
      ZR_THROW(ZR_ECouldNotWriteToSocket(ErrnoText("Cannot write to socket", n < 0 ? errno : EPIPE),
                                         ZR_TAny(PeerAddress())));
    }
  }
  return sent;
}

void ZR_TSocket::ShutdownSend() { shutdown(fd_, SHUT_WR); }

// An orderly close and a reset both return 0, so callers handle a single end-of-stream case.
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
  // At the end of the stream POLLIN is reported too, so a true result may be followed by a
  // ReadSome returning 0.
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;  // let the read report the failure
  }
}

void ZR_TSocket::ShutdownBoth() { shutdown(fd_, SHUT_RDWR); }

void ZR_TSocket::SetSendTimeout(int milliseconds) {
  // Splits milliseconds into seconds and microseconds. For example, 1500 gives {1, 500000} and
  // 10000 gives {10, 0}.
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
  // Only sockets from Connect reach getpeername. If it fails, for example when the socket is no
  // longer connected, the result is "?".
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return ZR_TString("?");
  return FormatAddress(addr);
}

void ZR_TSocket::ListenerOptions(int listenFd, int deferSeconds) {
  int one = 1;
  setsockopt(listenFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // TCP_DEFER_ACCEPT is set only for a positive count. Zero or a negative count leaves the
  // listener as it is.
  if (deferSeconds > 0) {
    setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  }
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
  // A port from ntohs is at most five digits, so eight bytes are always enough for to_chars.
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  text += ':';
  text.append(digits, end);
  return ZR_TString(text);
}

ZR_TString ZR_TSocket::HostName(bool full) {
  char name[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte as a terminator, even if the
  // name is cut short.
  if (gethostname(name, sizeof name - 1) != 0) return ZR_TString("localhost");
  return full ? AbsoluteDomainName(ZR_TString(name)) : ZR_TString(name);
}

ZR_TString ZR_TSocket::AbsoluteDomainName(const ZR_TString& host) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // On a lookup failure, or when the resolver gives no canonical name, the input comes back
  // unchanged. The list is freed before returning.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return host;
  ZR_TString result = list->ai_canonname ? ZR_TString(list->ai_canonname) : host;
  freeaddrinfo(list);
  return result;
}
