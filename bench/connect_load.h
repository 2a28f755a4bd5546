// The loads with new connections: a lookup on a connection of its own, and registration
// churn. C threads start together and repeat their cycle for D seconds; the protocol is a
// NameProtocol, so that the same loop drives the daemon and the servers it is compared
// with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

/// What one name service sends and answers for lookups and registrations. Its functions
/// are called from several threads at once and keep no state.
class NameProtocol {
 public:
  virtual ~NameProtocol() = default;
  /// Everything a lookup of `name` sends in one write, right after connecting.
  virtual std::string LookupRequest(const std::string& name) const = 0;
  /// Whether `input` holds a whole answer to a lookup, after which the client closes first.
  /// False: the client reads until the server closes.
  virtual bool LookupAnswered(std::string_view /*input*/) const { return false; }
  /// Checks what a lookup received: empty when it answers `port`, else what is wrong.
  virtual std::string CheckLookup(std::string_view input, uint16_t port) const = 0;
  /// What registers `name` at `port`; the name stays registered while the connection that
  /// sent it is open.
  virtual std::string RegisterRequest(const std::string& name, uint16_t port) const = 0;
  /// The length of the whole reply to a registration at the start of `input`, or 0 while
  /// it is incomplete.
  virtual size_t RegisterReplyLength(std::string_view input) const = 0;
  /// Checks that reply: empty when the name is registered, else what is wrong.
  virtual std::string CheckRegisterReply(std::string_view reply) const = 0;
};

struct CycleResult {
  size_t cycles = 0;                   ///< cycles completed and answered right
  double seconds = 0;                  ///< from the start to the end of the last cycle
  std::vector<uint32_t> latencies_us;  ///< one per cycle counted
  std::vector<uint32_t> connect_us;    ///< the first connect of each cycle counted
  uint64_t errors = 0;                 ///< cycles that failed or were answered wrong
  std::string first_error;             ///< what went wrong first
};

/// `clients` threads, each repeating for `seconds`: connect to 127.0.0.1:port, send a
/// lookup of `name`, read the answer, close; the answer must be `expected`.
CycleResult RunLookups(int port, int clients, int seconds, const NameProtocol& protocol,
                       const std::string& name, uint16_t expected);

/// `clients` threads, each repeating for `seconds`: connect, register a name not used
/// before (`prefix`, the thread and a count), read the reply, look the name up on a
/// connection of its own (as RunLookups does), close the registration's connection.
CycleResult RunChurn(int port, int clients, int seconds, const NameProtocol& protocol,
                     const std::string& prefix);

/// Registers `name` at `node_port` on a new connection and returns it, open; dies when
/// the registration fails. Closing the connection ends the registration.
int RegisterAndHold(int port, const NameProtocol& protocol, const std::string& name,
                    uint16_t node_port);

}  // namespace bench
