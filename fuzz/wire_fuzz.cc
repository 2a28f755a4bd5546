// Fuzz target for the wire decoder. The input is tried both as a frame body and as a
// single value. Malformed input must end in ZR_EProtocolError, never in a crash, a
// sanitizer report or a large allocation. Input that decodes must survive a round trip:
// encoding it and decoding that again gives an equal value, and encoding is a fixed point
// from then on (the bytes also carry what equality ignores: an exception's file and line).
//
// Build and run: scripts/fuzz.sh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "errors/zrm_errors.h"
#include "types/zr_exception.h"
#include "types/zrm_wire.h"

namespace {

namespace wire = zrm::wire;

[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "wire_fuzz: %s\n", what);
  std::abort();
}

std::string Encoded(const ZR_TAny& value) {
  std::string out;
  wire::EncodeValue(value, out);
  return out;
}

// Runs a decoder: its result, or nothing when it refused the input as it must, with a
// ZR_EProtocolError. Any other failure breaks the decoder's contract.
template <class Decode>
auto Decoded(Decode decode) -> std::optional<decltype(decode())> {
  try {
    return decode();
  } catch (const ZR_EProtocolError&) {
    return std::nullopt;
  } catch (const ZR_EException& e) {
    std::fprintf(stderr, "wire_fuzz: %s: %s\n", e.ClassName(), e.ZR_Message().c_str());
    std::abort();
  }
}

void CheckValueRoundTrip(const ZR_TAny& value) {
  std::string first = Encoded(value);
  ZR_TAny again;
  try {
    again = wire::DecodeValue(first);
  } catch (const ZR_EException& e) {
    Mismatch(e.ZR_Message().c_str());
  }
  if (!(again == value) || again.Type() != value.Type()) Mismatch("value changed in a round trip");
  if (Encoded(again) != first) Mismatch("value encoding is not stable");
}

void CheckFrameRoundTrip(const wire::Frame& frame) {
  std::string bytes = wire::EncodeFrame(frame.kind, frame.id, frame.value);
  if (bytes.size() < 4 || wire::DecodeLength(bytes.data()) != bytes.size() - 4) {
    Mismatch("length prefix does not match the body");
  }
  wire::Frame again;
  try {
    again = wire::DecodeFrameBody(std::string_view(bytes).substr(4));
  } catch (const ZR_EException& e) {
    Mismatch(e.ZR_Message().c_str());
  }
  if (again.kind != frame.kind || again.id != frame.id || !(again.value == frame.value)) {
    Mismatch("frame changed in a round trip");
  }
  if (wire::EncodeFrame(again.kind, again.id, again.value) != bytes) {
    Mismatch("frame encoding is not stable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The error classes must be known by name, as in every program, so that failures on
  // the wire are recreated as their own classes.
  ZRM_InitializeErrors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto frame = Decoded([&] { return wire::DecodeFrameBody(input); })) {
    CheckFrameRoundTrip(*frame);
  }
  if (auto value = Decoded([&] { return wire::DecodeValue(input); })) {
    CheckValueRoundTrip(*value);
  }
  return 0;
}
