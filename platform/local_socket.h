// Requests over Unix stream sockets between processes of this host: one request and one
// reply per connection, the requester closing its sending half when the request is
// complete. Both sides read with a bound on the size and on the time, so that a peer that
// sends too much or too slowly costs neither memory nor a blocked process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

/// The connection that a socket-activating service manager passed to this process (one
/// descriptor, LISTEN_FDS=1 for LISTEN_PID = this process): its descriptor, else -1.
int PassedConnection();

/// The user of the process at the other end of Unix socket `fd`, as the kernel recorded it
/// at connect time. 0 or the error code.
long PeerUser(int fd, uint32_t& uid);

/// Reads from `fd` until the peer closes its sending half: kErrorInvalidData when more than
/// `limit` bytes come (what follows is read and dropped, up to 16 times the limit, so that
/// an answer to the peer is not lost to a reset), the code of ETIMEDOUT when the peer has
/// not closed within `timeoutMs`. 0 or the error code.
long ReadUntilClosed(int fd, size_t limit, int timeoutMs, std::string& data);

/// Writes all of `data` to `fd`. 0 or the error code.
long WriteAll(int fd, const std::string& data);

/// Connects to the Unix stream socket at `path`, sends `request`, closes the sending half
/// and reads the reply as ReadUntilClosed does. 0 or the error code.
long ExchangeOverLocalSocket(const std::string& path, const std::string& request, size_t limit,
                             int timeoutMs, std::string& reply);

}  // namespace platform
