// Micro-benchmarks of the wire format's hot path: encoding and decoding the request that
// every client sends first, "Locate" (server name, instance, location mode).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "types/zr_containers.h"
#include "types/zrm_wire.h"

namespace {

namespace wire = zrm::wire;

// The method name goes under "M" and the parameters under "P1" to "P3", with fixed-width integer
// types, so each run encodes identical values and types.
ZR_TAny LocateRequest() {
  ZR_TDict request;
  request.Set("M", ZR_TAny("Locate"));
  request.Set("P1", ZR_TAny("CFS"));
  request.Set("P2", ZR_TAny(uint16_t{0}));
  request.Set("P3", ZR_TAny(uint8_t{0}));
  return ZR_TAny(std::move(request));
}

void BM_EncodeLocate(benchmark::State& state) {
  const ZR_TAny request = LocateRequest();
  uint32_t id = 0;
  for (auto _ : state) {
    // Pre-incrementing gives every encoded frame a different request id.
    std::string frame = wire::EncodeFrame(wire::FrameKind::Request, ++id, request);
    benchmark::DoNotOptimize(frame);
  }
  // The byte count comes from one more encode outside the timed loop, with id 1. It stays right
  // only while the frame size does not change with the id.
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations()) *
      static_cast<int64_t>(wire::EncodeFrame(wire::FrameKind::Request, 1, request).size()));
}
BENCHMARK(BM_EncodeLocate);

void BM_DecodeLocate(benchmark::State& state) {
  const std::string frame = wire::EncodeFrame(wire::FrameKind::Request, 1, LocateRequest());
  // DecodeFrameBody takes the frame without its first four bytes, yet the bytes counted below
  // include them.
  const std::string_view body = std::string_view(frame).substr(4);
  for (auto _ : state) {
    wire::Frame decoded = wire::DecodeFrameBody(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeLocate);

}  // namespace

BENCHMARK_MAIN();
