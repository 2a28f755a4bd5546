// The protocols of the servers the daemon is compared with, spoken by the same loads as
// the daemon's: Redis's inline PING on persistent connections, and epmd's lookups
// (PORT_PLEASE2) and registrations (ALIVE2).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bench/connect_load.h"
#include "bench/persistent_load.h"

namespace bench {

/// Redis's inline "PING\r\n"; every reply must be "+PONG\r\n".
class RedisPing final : public Dialect {
 public:
  void AppendRequest(uint32_t id, std::string& out) const override;
  size_t ReplyLength(std::string_view input) const override;
  std::string CheckReply(std::string_view reply, uint32_t id) const override;
};

/// epmd's PORT_PLEASE2 lookups, which epmd answers and then closes the connection, and
/// its ALIVE2 registrations of a hidden node, which last while their connection is open.
/// Every request is a 2-byte big-endian length and the request; numbers are big-endian.
class EpmdNames final : public NameProtocol {
 public:
  std::string LookupRequest(const std::string& name) const override;
  std::string CheckLookup(std::string_view input, uint16_t port) const override;
  std::string RegisterRequest(const std::string& name, uint16_t port) const override;
  size_t RegisterReplyLength(std::string_view input) const override;
  std::string CheckRegisterReply(std::string_view reply) const override;
};

}  // namespace bench
