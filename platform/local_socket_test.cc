/*
 * Tests of ReadUntilClosed and PeerUser over connected socket pairs: requests within, at and
 * beyond the limit, a peer that never closes, and the user the kernel reports for a peer.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_codes.h"

namespace platform {
namespace {

/// A connected pair of Unix stream sockets; [0] reads, [1] writes.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  /// Sends `data` and closes the sending side.
  void SendAndClose(const std::string& data) {
    EXPECT_EQ(WriteAll(fds[1], data), kSuccess);
    EXPECT_EQ(shutdown(fds[1], SHUT_WR), 0);
  }
  int fds[2] = {-1, -1};
};

// The limit is 4096, so 4096 bytes pass and 4097 fail. 60000 stays under 16 × 4096 = 65536, so it
// is read to its end and dropped, and it still fails with kErrorInvalidData.
TEST(ReadUntilClosed, TakesARequestUpToItsLimitAndDropsTheRestOfOneTooLong) {
  const struct {
    size_t size;
    long result;
  } cases[] = {{0, kSuccess}, {100, kSuccess}, {4096, kSuccess}, {4097, kErrorInvalidData},
               {60000, kErrorInvalidData}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SocketPair pair;
    pair.SendAndClose(std::string(c.size, 'r'));
    std::string data;
    EXPECT_EQ(ReadUntilClosed(pair.fds[0], 4096, 5000, data), c.result);
    if (c.result == kSuccess) {
      EXPECT_EQ(data, std::string(c.size, 'r'));
    }
    // Everything was read: an answer now reaches the requester, no reset loses it.
    EXPECT_EQ(WriteAll(pair.fds[0], "FAILED\n"), kSuccess);
    close(pair.fds[0]);
    pair.fds[0] = -1;
    std::string answer;
    EXPECT_EQ(ReadUntilClosed(pair.fds[1], 64, 5000, answer), kSuccess);
    EXPECT_EQ(answer, "FAILED\n");
  }
}

TEST(ReadUntilClosed, APeerThatNeverClosesTimesOutAndItsUserIsKnown) {
  SocketPair pair;
  EXPECT_EQ(WriteAll(pair.fds[1], "password\n"), kSuccess);
  std::string data;
  // Without shutdown the reader never sees the end, so it waits the full 50 ms.
  EXPECT_EQ(ReadUntilClosed(pair.fds[0], 4096, 50, data), ErrorFromErrno(ETIMEDOUT));
  // Preset so that a PeerUser that wrote nothing would show; both ends of the pair belong to this
  // process, so the effective uid is expected.
  uint32_t uid = 12345;
  EXPECT_EQ(PeerUser(pair.fds[0], uid), kSuccess);
  EXPECT_EQ(uid, static_cast<uint32_t>(geteuid()));
}

}  // namespace
}  // namespace platform
