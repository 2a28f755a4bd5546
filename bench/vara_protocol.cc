/*
 * Builds and checks the daemon's protocol bytes for the load benchmarks. Request frames are
 * encoded once with id 1; VaraDialect copies its frame for each request, overwrites the id bytes,
 * and matches the reply's id before handing the body to the caller's check. VaraNames sends the
 * hello and one Locate or Register frame on a connection of its own, and accepts a reply only when
 * the input holds exactly the hello and one whole frame. EnsureStopped sends "Kill" through a
 * client, then polls "Locate" until the daemon reports the server not found.
 */
#include "bench/vara_protocol.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "errors/zrm_errors.h"
#include "types/zr_containers.h"
#include "types/zr_exception.h"
#include "types/zrm_client.h"
#include "types/zrm_wire.h"

namespace bench {
namespace {

namespace wire = zrm::wire;

// Where a frame carries its id: after the 4-byte length and the kind byte.
constexpr size_t kIdOffset = 5;

std::string RequestFrame(ZR_TDict request) {
  return wire::EncodeFrame(wire::FrameKind::Request, 1, ZR_TAny(std::move(request)));
}

// The length of the whole frame at the start of `input`, or 0 while it is incomplete.
size_t FrameLength(std::string_view input) {
  if (input.size() < 4) return 0;
  uint32_t length = wire::DecodeLength(input.data());
  // A length above the limit Dies here; answering 0 instead would have the caller wait for bytes
  // that never make a frame.
  if (length > wire::kMaxFrame) Die("frame above the size limit");
  // The size is at least 4 here, so the subtraction cannot wrap. With a length field of 10, a
  // 12-byte input gives 8 < 10 and answers 0; a 14-byte input answers 14.
  return input.size() - 4 < length ? 0 : 4 + static_cast<size_t>(length);
}

// The length of the server's hello and one whole frame at the start of `input`, or 0.
size_t HelloAndFrameLength(std::string_view input) {
  if (input.size() < wire::kHelloSize) return 0;
  size_t frame = FrameLength(input.substr(wire::kHelloSize));
  return frame == 0 ? 0 : wire::kHelloSize + frame;
}

// The body of the one frame after the server's hello that `input` holds exactly, or what
// is wrong with it in *wrong.
std::string_view BodyAfterHello(std::string_view input, std::string* wrong) {
  if (input.empty()) {
    *wrong = "no reply";
    return {};
  }
  size_t whole = HelloAndFrameLength(input);
  // whole == 0 covers both an input cut short and one whose frame is still incomplete.
  if (whole == 0 ||
      input.substr(0, wire::kHelloSize) != std::string_view(wire::kHello, wire::kHelloSize)) {
    *wrong = "no hello and whole reply before the end";
  } else if (whole != input.size()) {
    *wrong = "more than one reply before the end";
  } else {
    // The body skips the hello and the frame's 4-byte length, so a frame length L yields exactly L
    // bytes.
    return input.substr(wire::kHelloSize + 4, whole - wire::kHelloSize - 4);
  }
  return {};
}

}  // namespace

std::string LocateFrame(const std::string& name) {
  ZR_TDict request;
  request.Set("M", ZR_TAny("Locate"));
  request.Set("P1", ZR_TAny(name.c_str()));
  request.Set("P2", ZR_TAny(uint16_t{0}));
  request.Set("P3", ZR_TAny(uint8_t{2}));
  return RequestFrame(std::move(request));
}

std::string MethodFrame(const std::string& method) {
  ZR_TDict request;
  request.Set("M", ZR_TAny(method.c_str()));
  return RequestFrame(std::move(request));
}

uint16_t AnsweredUInt16(std::string_view body) {
  // A UInt16 reply body is 8 bytes: kind byte, four id bytes, type byte, then the value high byte
  // first. Value bytes 0x1F and 0x90 give 8080.
  if (body.size() != 8 || body[0] != static_cast<char>(wire::FrameKind::Reply) ||
      body[5] != static_cast<char>(ZR_TType::UInt16)) {
    return 0;
  }
  return static_cast<uint16_t>(static_cast<uint8_t>(body[6]) << 8 | static_cast<uint8_t>(body[7]));
}

std::string Describe(std::string_view body) {
  try {
    return wire::DecodeFrameBody(body).value.ReadableString().str();
  } catch (const ZR_EException& e) {
    return std::string("a malformed frame: ") + e.ZR_Message().c_str();
  }
}

// ---- Persistent connections ------------------------------------------------------------

VaraDialect::VaraDialect(std::string frame, BodyCheck check)
    : frame_(std::move(frame)), check_(std::move(check)) {}

std::string_view VaraDialect::ClientHello() const { return {wire::kHello, wire::kHelloSize}; }

std::string_view VaraDialect::ServerHello() const { return {wire::kHello, wire::kHelloSize}; }

void VaraDialect::AppendRequest(uint32_t id, std::string& out) const {
  size_t at = out.size();
  out += frame_;
  // This overwrites the id 1 that RequestFrame encoded, high byte first: id 0x01020304 becomes
  // bytes 01 02 03 04 at kIdOffset of the appended copy.
  for (size_t i = 0; i < 4; ++i) out[at + kIdOffset + i] = static_cast<char>(id >> (24 - 8 * i));
}

size_t VaraDialect::ReplyLength(std::string_view input) const { return FrameLength(input); }

std::string VaraDialect::CheckReply(std::string_view reply, uint32_t id) const {
  // The caller passes one whole frame, as measured by ReplyLength; the body's bytes 1 to 4 hold
  // the id the daemon answered.
  std::string_view body = reply.substr(4);
  if (body.size() < 5) return "frame too short";
  uint32_t answered = wire::DecodeLength(body.data() + 1);
  if (answered != id) {
    return "reply to request " + std::to_string(answered) + ", expected " + std::to_string(id);
  }
  return check_(body);
}

// ---- Connections of their own ----------------------------------------------------------

std::string VaraNames::LookupRequest(const std::string& name) const {
  std::string out(clientCloses_ ? wire::kHello : wire::kOneRequestHello, wire::kHelloSize);
  return out + LocateFrame(name);
}

bool VaraNames::LookupAnswered(std::string_view input) const {
  // Without clientCloses this is false for every input, so the reply's end is left to the daemon
  // closing the connection.
  return clientCloses_ && HelloAndFrameLength(input) != 0;
}

std::string VaraNames::CheckLookup(std::string_view input, uint16_t port) const {
  std::string wrong;
  std::string_view body = BodyAfterHello(input, &wrong);
  if (!wrong.empty()) return wrong;
  return AnsweredUInt16(body) == port ? std::string() : "unexpected answer: " + Describe(body);
}

std::string VaraNames::RegisterRequest(const std::string& name, uint16_t port) const {
  ZR_TDict request;
  request.Set("M", ZR_TAny("Register"));
  request.Set("P1", ZR_TAny(name.c_str()));
  request.Set("P2", ZR_TAny(port));
  request.Set("P3", ZR_TAny(uint16_t{0}));
  request.Set("P4", ZR_TAny(static_cast<uint32_t>(getpid())));
  return std::string(wire::kHello, wire::kHelloSize) + RequestFrame(std::move(request));
}

size_t VaraNames::RegisterReplyLength(std::string_view input) const {
  return HelloAndFrameLength(input);
}

std::string VaraNames::CheckRegisterReply(std::string_view reply) const {
  std::string wrong;
  std::string_view body = BodyAfterHello(reply, &wrong);
  if (!wrong.empty()) return wrong;
  // The answer is the instance number the daemon gave, 1 or more.
  return AnsweredUInt16(body) != 0 ? std::string() : "registration refused: " + Describe(body);
}

void EnsureStopped(ZRM_TClient& daemon, const std::string& name) {
  try {
    // Any protocol error from "Kill" is ignored; the polling below decides whether the server is
    // gone.
    daemon.RPC("Kill", name.c_str(), uint16_t{0});
  } catch (const ZR_EException&) {
    // none running
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    try {
      // While the server is still registered, this succeeds and the loop sleeps 2 ms. Only
      // ZRM_EServerNotFound ends the wait, and any other exception propagates to the caller.
      daemon.RPC("Locate", name.c_str(), uint16_t{0}, uint8_t{2});
    } catch (const ZRM_EServerNotFound&) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Die(name + " is still registered 10 s after \"Kill\"");
}

}  // namespace bench
