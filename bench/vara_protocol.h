// The daemon's side of the loads: the runtime's requests on persistent connections
// (Dialect), and "Locate" and "Register" on connections of their own (NameProtocol).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bench/connect_load.h"
#include "bench/persistent_load.h"

class ZRM_TClient;

namespace bench {

/// Kills every instance of server `name` through `daemon` and waits until the daemon no
/// longer finds it; Die()s when it is still registered 10 s later.
void EnsureStopped(ZRM_TClient& daemon, const std::string& name);

/// A whole "Locate" request frame for `name`, instance 0, mode 2 (a running instance or
/// fail), with id 1.
std::string LocateFrame(const std::string& name);
/// A whole request frame of `method` without arguments, with id 1.
std::string MethodFrame(const std::string& method);

/// The UInt16 a reply body carries, or 0 when it is not a reply with a UInt16.
uint16_t AnsweredUInt16(std::string_view body);
/// Text of a reply body for a message: the value, or what makes it malformed.
std::string Describe(std::string_view body);

/// Checks the body of a reply frame (kind, id, value): empty when right, else what is wrong.
using BodyCheck = std::function<std::string(std::string_view body)>;

/// The runtime's hello, then `frame` again and again with each request's id; each reply
/// must carry that id and pass `check`.
class VaraDialect final : public Dialect {
 public:
  VaraDialect(std::string frame, BodyCheck check);
  std::string_view ClientHello() const override;
  std::string_view ServerHello() const override;
  void AppendRequest(uint32_t id, std::string& out) const override;
  size_t ReplyLength(std::string_view input) const override;
  std::string CheckReply(std::string_view reply, uint32_t id) const override;

 private:
  const std::string frame_;
  const BodyCheck check_;
};

/// "Locate" in mode 2 on a connection of its own, and "Register" with this process's id.
/// A lookup's hello asks for one request, so that the daemon closes after its reply; with
/// `clientCloses` it is the plain hello and the client closes once the reply is whole.
class VaraNames final : public NameProtocol {
 public:
  explicit VaraNames(bool clientCloses) : clientCloses_(clientCloses) {}
  std::string LookupRequest(const std::string& name) const override;
  bool LookupAnswered(std::string_view input) const override;
  std::string CheckLookup(std::string_view input, uint16_t port) const override;
  std::string RegisterRequest(const std::string& name, uint16_t port) const override;
  size_t RegisterReplyLength(std::string_view input) const override;
  std::string CheckRegisterReply(std::string_view reply) const override;

 private:
  const bool clientCloses_;
};

}  // namespace bench
