/*
 * Builds and checks the wire bytes of two protocols that the benchmark loads speak. RedisPing is a
 * Dialect for the persistent load: it sends one inline PING, treats everything up to the first
 * CRLF as a reply, and accepts only "+PONG\r\n". EpmdNames builds PORT_PLEASE2 lookups and ALIVE2
 * registrations, each wrapped by Framed in a 2-byte big-endian length. It then checks epmd's reply
 * code, result byte and, for lookups, the port. Put16 and Get16 do the big-endian packing.
 */
#include "bench/peer_protocols.h"

namespace bench {
namespace {

constexpr std::string_view kPing = "PING\r\n";
constexpr std::string_view kPong = "+PONG\r\n";
// Longer than any line Redis answers a PING with, error lines included.
constexpr size_t kMaxLine = 4096;

// epmd's request and reply codes.
constexpr uint8_t kAlive2Request = 120;
constexpr uint8_t kAlive2Reply = 121;          // result, 2-byte creation
constexpr uint8_t kAlive2ExtendedReply = 118;  // result, 4-byte creation
constexpr uint8_t kPortPlease2Request = 122;
constexpr uint8_t kPort2Reply = 119;  // result; when 0, the port and the node's data
constexpr uint8_t kHiddenNode = 72;
constexpr uint8_t kTcpIpV4 = 0;
constexpr uint16_t kHighestVersion = 6;
constexpr uint16_t kLowestVersion = 5;

// Writes the high byte first and drops any bits above 16.
void Put16(std::string& out, size_t value) {
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

// Needs at least two bytes in `at`; the bytes 0x12 0x34 give 0x1234.
uint16_t Get16(std::string_view at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(at[0]) << 8 | static_cast<uint8_t>(at[1]));
}

// A 10-byte request becomes the bytes 0x00 0x0a followed by the request.
std::string Framed(const std::string& request) {
  std::string out;
  Put16(out, request.size());
  return out + request;
}

// Prints the first byte as an unsigned decimal number, so `input` must not be empty.
std::string Code(std::string_view input) { return std::to_string(static_cast<uint8_t>(input[0])); }

}  // namespace

// ---- Redis -----------------------------------------------------------------------------

void RedisPing::AppendRequest(uint32_t, std::string& out) const { out += kPing; }

// For "+PONG\r\n" the CRLF is found at 5, so the reply is 7 bytes long.
size_t RedisPing::ReplyLength(std::string_view input) const {
  size_t end = input.find("\r\n");
  if (end != std::string_view::npos) return end + 2;
  if (input.size() > kMaxLine) Die("a reply line longer than " + std::to_string(kMaxLine));
  return 0;
}

std::string RedisPing::CheckReply(std::string_view reply, uint32_t) const {
  // The comparison is exact, so an error line or any other well-formed line is refused.
  return reply == kPong ? std::string() : "unexpected answer: " + std::string(reply);
}

// ---- epmd ------------------------------------------------------------------------------

std::string EpmdNames::LookupRequest(const std::string& name) const {
  return Framed(static_cast<char>(kPortPlease2Request) + name);
}

std::string EpmdNames::CheckLookup(std::string_view input, uint16_t port) const {
  if (input.empty()) return "no reply";
  // A single byte cannot hold both the code and the result.
  if (input.size() < 2 || static_cast<uint8_t>(input[0]) != kPort2Reply) {
    return "not a PORT2_RESP: code " + Code(input);
  }
  // A nonzero result is reported before any port is read.
  if (input[1] != 0) return "lookup failed: result " + Code(input.substr(1));
  // The port sits at bytes 2 and 3; the node data after it is not checked.
  if (input.size() < 4 || Get16(input.substr(2)) != port) return "a PORT2_RESP with another port";
  return {};
}

std::string EpmdNames::RegisterRequest(const std::string& name, uint16_t port) const {
  // The layout is the code, port, node type, protocol, highest and lowest version, name length,
  // name, and extra-data length.
  std::string request(1, static_cast<char>(kAlive2Request));
  Put16(request, port);
  request += static_cast<char>(kHiddenNode);
  request += static_cast<char>(kTcpIpV4);
  Put16(request, kHighestVersion);
  Put16(request, kLowestVersion);
  Put16(request, name.size());
  request += name;
  Put16(request, 0);  // no extra data
  return Framed(request);
}

size_t EpmdNames::RegisterReplyLength(std::string_view input) const {
  if (input.size() < 2) return 0;
  size_t whole = input.size();  // an unknown code: CheckRegisterReply refuses it as it is
  switch (static_cast<uint8_t>(input[0])) {
    case kAlive2ExtendedReply:
      whole = 6;
      break;
    case kAlive2Reply:
      whole = 4;
      break;
  }
  // With code 121 and only 3 bytes so far this returns 0 to wait; from 4 bytes on it returns 4.
  return input.size() < whole ? 0 : whole;
}

std::string EpmdNames::CheckRegisterReply(std::string_view reply) const {
  // Both reply forms are accepted alike; the creation bytes are not checked.
  auto code = static_cast<uint8_t>(reply[0]);
  if (code != kAlive2ExtendedReply && code != kAlive2Reply) {
    return "not an ALIVE2 reply: code " + Code(reply);
  }
  return reply[1] == 0 ? std::string() : "registration refused: result " + Code(reply.substr(1));
}

}  // namespace bench
