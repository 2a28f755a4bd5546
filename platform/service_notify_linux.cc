#include "platform/service_notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

// The notification is one datagram to the socket named by NOTIFY_SOCKET, a protocol the
// service manager documents as stable for programs that do not link its library. Sent
// here rather than through libsystemd, whose six dependent libraries cost every start of
// the daemon about 0.6 ms of loading for this one call.
bool NotifyServiceManager(const std::string& state) {
  const char* socketName = getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || socketName[0] == '\0') return true;

  // A path, or an abstract socket name written with a leading "@".
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = strlen(socketName);
  if ((socketName[0] != '/' && socketName[0] != '@') || length >= sizeof(address.sun_path)) {
    return false;
  }
  memcpy(address.sun_path, socketName, length);
  const bool abstract = socketName[0] == '@';
  if (abstract) address.sun_path[0] = '\0';
  const socklen_t addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), addressLength);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace platform
