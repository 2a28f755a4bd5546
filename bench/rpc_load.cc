// rpc_load: a load generator for a runtime server on 127.0.0.1.
//
//   rpc_load --port P --clients C --seconds D [--method NAME]
//
// Opens C persistent connections, sends the hello, then keeps one request in flight on
// each connection (method NAME without arguments, default "GetNrCPU"): the next request
// goes out when the reply to the previous one has arrived (no pipelining). One thread
// drives every connection through epoll with non-blocking sockets. After a warm-up of one
// second, replies are counted and timed for D seconds; then it prints one JSON line:
//   {"clients":C,"requests":N,"seconds":S,"rps":R,"p50_ms":A,"p99_ms":B}
// Exit status 1 when a connection fails, the server answers anything but a reply, or no
// reply arrives at all.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/persistent_load.h"
#include "types/zr_containers.h"
#include "types/zrm_wire.h"

namespace {

namespace wire = zrm::wire;

struct Options {
  int port = 0;
  int clients = 1;
  int seconds = 5;
  std::string method = "GetNrCPU";
};

void Usage() { bench::Die("usage: rpc_load --port P --clients C --seconds D [--method NAME]"); }

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (arg == "--method") {
      options.method = value;
    } else if (arg == "--port") {
      options.port = std::atoi(value);
    } else if (arg == "--clients") {
      options.clients = std::atoi(value);
    } else if (arg == "--seconds") {
      options.seconds = std::atoi(value);
    } else {
      Usage();
    }
  }
  if (options.port <= 0 || options.port > 65535 || options.clients <= 0 || options.seconds <= 0) {
    Usage();
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgramName("rpc_load");
  Options options = ParseOptions(argc, argv);
  // Encoded once with the real encoder; each request only changes the id in place.
  ZR_TDict request;
  request.Set("M", ZR_TAny(options.method.c_str()));
  std::string frame = wire::EncodeFrame(wire::FrameKind::Request, 0, ZR_TAny(std::move(request)));
  auto check = [](std::string_view body) {
    auto kind = static_cast<wire::FrameKind>(body[0]);
    return kind == wire::FrameKind::Reply ? std::string()
                                          : "expected a reply, got: " + bench::Describe(body);
  };
  bench::LoadResult result =
      bench::RunPersistentLoad(options.port, options.clients, options.seconds, frame, check);
  if (result.requests == 0) bench::Die("no reply arrived during the run");
  double p50 = bench::PercentileMs(result.latencies_us, 0.50);
  double p99 = bench::PercentileMs(result.latencies_us, 0.99);
  std::printf(
      "{\"clients\":%d,\"requests\":%zu,\"seconds\":%d,\"rps\":%.1f,\"p50_ms\":%.3f,"
      "\"p99_ms\":%.3f}\n",
      options.clients, result.requests, options.seconds,
      static_cast<double>(result.requests) / result.seconds, p50, p99);
  return 0;
}
