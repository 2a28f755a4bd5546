// The load generators' common parts: persistent connections to a runtime server on
// 127.0.0.1 with one request in flight on each, driven by one thread through epoll with
// non-blocking sockets (as redis-benchmark drives its connections), and the figures.
#pragma once

#include <cstdint>
#include <functional>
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

/// Checks the body of a reply frame (kind, id, value). Returns an empty string when it
/// is right, else what is wrong.
using ReplyCheck = std::function<std::string(std::string_view body)>;

struct LoadResult {
  size_t requests = 0;                 ///< replies to requests sent in the measured time
  double seconds = 0;                  ///< the measured time
  std::vector<uint32_t> latencies_us;  ///< one per reply counted
};

/// Opens `clients` connections to 127.0.0.1:port, sends the hello, then keeps one request
/// in flight on each: `request` is a whole encoded Request frame whose id is replaced on
/// every send. Replies to requests sent after a warm-up of one second and answered within
/// the next `seconds` are counted and timed. Dies on any failure or a reply `check` refuses.
LoadResult RunPersistentLoad(int port, int clients, int seconds, const std::string& request,
                             const ReplyCheck& check);

/// The value at fraction `p` (0..1) of `values` in milliseconds (values in microseconds);
/// reorders `values`. 0 when empty.
double PercentileMs(std::vector<uint32_t>& values, double p);

/// Text of a reply body for a message: the value, or what makes it malformed.
std::string Describe(std::string_view body);

}  // namespace bench
