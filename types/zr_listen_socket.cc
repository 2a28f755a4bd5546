/*
 * Opens a listening TCP socket on all interfaces, preferring IPv6 with IPV6_V6ONLY turned off so
 * IPv4 peers can connect too, and falling back to IPv4 when no IPv6 socket can be created. The
 * constructor closes the descriptor before throwing ZR_ESocketException, and reads the bound port
 * back so that port 0 reports the one the system chose. Accept waits with poll, then hands the new
 * descriptor to a ZR_TSocket.
 */
#include "types/zr_listen_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "types/zr_exception.h"

namespace {

ZR_TString ErrnoText(const char* what, int error) {
  return ZR_TString::Format("%s: %s", what, std::strerror(error));
}

}  // namespace

ZR_TListenSocket::ZR_TListenSocket(unsigned short port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Records which family succeeded; it selects the address layout below and how the port is read
  // back.
  bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ZR_THROW(ZR_ESocketException(ErrnoText("socket", errno)));
  int one = 1, zero = 0;
  // SO_REUSEADDR lets a restarted listener rebind a port still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
    len = sizeof *in;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
    // errno is saved first because close may overwrite it; the port also travels as the
    // exception's data.
    int error = errno;
    close(fd);
    ZR_THROW(ZR_ESocketException(
        ErrnoText(ZR_TString::Format("Cannot listen on port %u", port).c_str(), error),
        ZR_TAny(static_cast<uint16_t>(port))));
  }
  len = sizeof addr;
  // For port 0 this is where the chosen port is learned.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  fd_ = fd;
}

ZR_TListenSocket::~ZR_TListenSocket() { close(fd_); }

std::unique_ptr<ZR_TSocket> ZR_TListenSocket::Accept(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return nullptr;
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) ZR_THROW(ZR_ESocketException(ErrnoText("accept", errno)));
  return std::make_unique<ZR_TSocket>(fd);
}
