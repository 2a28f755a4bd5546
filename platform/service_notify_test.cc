#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

/// A datagram socket bound to `name` as NOTIFY_SOCKET writes it (a path, or "@" for the
/// abstract namespace); -1 when it cannot be bound.
int BindNotifySocket(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                  name.size() + (name[0] == '@' ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The abstract name is bound with exactly its length, as the service manager binds it: a
// notification whose address ran one byte longer (a trailing NUL) would reach no socket.
TEST(NotifyServiceManager, ReachesAPathAndAnAbstractSocketWithTheWholeMessage) {
  const std::string path = "/tmp/notify_test." + std::to_string(getpid());
  const std::string abstract = "@vara-notify-test." + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    const int fd = BindNotifySocket(name);
    ASSERT_GE(fd, 0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("STATUS=Starting\nEXTEND_TIMEOUT_USEC=2000000"));
    char buffer[256];
    const ssize_t received = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, received > 0 ? received : 0),
              "STATUS=Starting\nEXTEND_TIMEOUT_USEC=2000000");
    close(fd);
  }
  unlink(path.c_str());
  unsetenv("NOTIFY_SOCKET");
}

TEST(NotifyServiceManager, NothingWithoutAManagerAndFailureForAnAddressThatIsNone) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager("READY=1"));
  for (const char* name : {"relative/path", "/tmp/no-such-notify-socket",
                           "@no-such-abstract-notify-socket"}) {
    SCOPED_TRACE(name);
    setenv("NOTIFY_SOCKET", name, 1);
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
  }
  setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace platform
