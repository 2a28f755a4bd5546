// The load generators' common parts: persistent connections to a server on 127.0.0.1 with
// one request in flight on each, driven by one thread through epoll with non-blocking
// sockets (as redis-benchmark drives its connections), and the figures. The protocol is
// a Dialect, so that the same load drives the daemon and the servers it is compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

/// Prints "PROGRAM: text" on standard error and exits with status 1.
[[noreturn]] void Die(const std::string& text);
/// Sets the program name Die() prints.
void SetProgramName(const char* name);

/// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY, or -1 (errno set).
int ConnectLoopback(int port);

/// What one protocol sends and expects on a persistent connection. Used by one thread.
class Dialect {
 public:
  virtual ~Dialect() = default;
  /// Bytes the client sends first on each connection (with its first request).
  virtual std::string_view ClientHello() const { return {}; }
  /// Bytes the server sends first on each connection; the load checks and skips them.
  virtual std::string_view ServerHello() const { return {}; }
  /// Appends request number `id` (1, 2, ... on each connection) to `out`.
  virtual void AppendRequest(uint32_t id, std::string& out) const = 0;
  /// The length of the whole reply at the start of `input`, or 0 while it is incomplete.
  /// Dies when `input` cannot become a reply.
  virtual size_t ReplyLength(std::string_view input) const = 0;
  /// Checks a whole reply to request `id`: empty when it is right, else what is wrong.
  virtual std::string CheckReply(std::string_view reply, uint32_t id) const = 0;
};

struct LoadResult {
  size_t requests = 0;                 ///< replies to requests sent in the measured time
  double seconds = 0;                  ///< the measured time
  std::vector<uint32_t> latencies_us;  ///< one per reply counted
};

/// Opens `clients` connections to 127.0.0.1:port, then keeps one request of `dialect` in
/// flight on each. Replies to requests sent after a warm-up of one second and answered
/// within the next `seconds` are counted and timed. Dies on any failure, a closed
/// connection, or a reply the dialect refuses.
LoadResult RunPersistentLoad(int port, int clients, int seconds, const Dialect& dialect);

/// The value at fraction `p` (0..1) of `values` in milliseconds (values in microseconds);
/// reorders `values`. 0 when empty.
double PercentileMs(std::vector<uint32_t>& values, double p);

}  // namespace bench
