// The runtime's wire format: connection hello, frames and value encoding. docs/protocol.md
// describes it for implementers in other languages; this file is the reference.
//
// Decoding is defensive: every length and count is checked against the bytes present
// before anything is allocated, nesting is bounded, and every fault is a ZR_EProtocolError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/zr_types.h"

namespace zrm::wire {

/// Each side opens a connection by sending these 8 bytes: magic, version, a flags byte
/// and 2 zero bytes. A server always sends them as they are here.
constexpr char kHello[8] = {'Z', 'R', 'M', 'W', 1, 0, 0, 0};
constexpr size_t kHelloSize = sizeof kHello;
/// Where the hello carries its flags.
constexpr size_t kHelloFlagsAt = 5;
/// Flag a client may set in its hello: it sends one request, and the server closes the
/// connection once it has answered it (so that the server, not the client, waits out the
/// closed connection's TIME_WAIT, as a name service's lookups commonly do).
constexpr uint8_t kHelloOneRequest = 0x01;
/// A client's hello with kHelloOneRequest set.
constexpr char kOneRequestHello[8] = {'Z', 'R', 'M', 'W', 1, kHelloOneRequest, 0, 0};

/// Whether `bytes` (kHelloSize of them) are a client's hello: this version's, with no flag
/// but kHelloOneRequest. *oneRequest tells whether that flag is set.
bool IsClientHello(const char* bytes, bool* oneRequest);

/// Largest frame body; a larger announced length closes the connection.
constexpr uint32_t kMaxFrame = 16u << 20;
/// Deepest nesting of containers inside one value.
constexpr int kMaxDepth = 64;

enum class FrameKind : uint8_t {
  Request = 1,  ///< value: a dict with "M" and "P1", "P2", …
  Reply = 2,    ///< value: the reply (illegal: no reply)
  Error = 3,    ///< value: the exception
  Command = 4,  ///< value: a list; id 0. Written by a daemon on a registration connection
};

struct Frame {
  FrameKind kind = FrameKind::Request;
  uint32_t id = 0;
  ZR_TAny value;
};

/// Appends the encoded value.
void EncodeValue(const ZR_TAny& value, std::string& out);
/// A whole frame: the 4-byte length followed by the body.
std::string EncodeFrame(FrameKind kind, uint32_t id, const ZR_TAny& value);

/// Decodes one value that must span `bytes` exactly.
ZR_TAny DecodeValue(std::string_view bytes);
/// Decodes a frame body (without its length prefix).
Frame DecodeFrameBody(std::string_view body);
/// The length announced by a 4-byte prefix.
uint32_t DecodeLength(const char prefix[4]);

/// A failure as it travels: recreated as its own class when this process knows that class
/// (else as ZR_EException carrying the sender's class name).
std::shared_ptr<const ZR_EException> RecreateException(const std::string& className,
                                                       const ZR_TString& message,
                                                       const ZR_TAny& data,
                                                       const ZR_TString& file, int line);

}  // namespace zrm::wire
