#include "apps/varactl_log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/service_control.h"
#include "types/zr_listen_socket.h"
#include "types/zrm_client.h"

namespace varactl {
namespace {

/// How long the daemon may take to connect back once it has been asked.
constexpr int kConnectBackTimeoutMs = 10000;
/// The daemon sends blocks of at most 256 bytes; a larger length means a broken stream.
constexpr uint32_t kLargestFrame = 1u << 20;

/// The name under which the daemon reaches this host: the host name, unless the daemon
/// runs here and was reached through a loopback name.
ZR_TString ListenerHost(const std::string& daemonHost) {
  if (daemonHost == "localhost" || daemonHost == "127.0.0.1" || daemonHost == "::1") {
    return ZR_TString(daemonHost);
  }
  return ZR_TSocket::HostName(false);
}

bool ReadExactly(ZR_TSocket& socket, char* data, size_t size) {
  while (size > 0) {
    size_t n = socket.ReadSome(data, size);
    if (n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

/// Copies frames (a 4-byte big-endian length, then the bytes) to standard output until
/// the stream ends.
void CopyFrames(ZR_TSocket& stream) {
  std::vector<char> block;
  unsigned char header[4];
  while (ReadExactly(stream, reinterpret_cast<char*>(header), sizeof header)) {
    uint32_t length = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                      uint32_t{header[2]} << 8 | header[3];
    if (length > kLargestFrame) return;
    block.resize(length);
    if (!ReadExactly(stream, block.data(), length)) return;
    std::fwrite(block.data(), 1, length, stdout);
    std::fflush(stdout);
  }
}

/// What the signal thread shares with the reader; it outlives TailLog when no signal came.
struct Interrupt {
  std::atomic<bool> requested{false};
  std::shared_ptr<ZR_TSocket> stream;
};

}  // namespace

int TailLog(const std::string& host, unsigned short port, int timeoutSeconds) {
  platform::BlockControlSignals();
  ZR_TListenSocket listener(0);
  {
    ZRM_TClient client;
    client.SetTimeOut(timeoutSeconds);
    client.Open(ZR_TString(host), port);
    client.RPC("MakeConnectionWith", ListenerHost(host), uint32_t{listener.Port()}, uint32_t{1});
  }
  auto interrupt = std::make_shared<Interrupt>();
  interrupt->stream = listener.Accept(kConnectBackTimeoutMs);
  if (!interrupt->stream) {
    std::fprintf(stderr, "varactl: the daemon did not connect back\n");
    return 1;
  }
  // A stop signal ends the stream from the reader's side; the reader then returns.
  std::thread([interrupt] {
    platform::WaitForStopSignal();
    interrupt->requested = true;
    interrupt->stream->ShutdownBoth();
  }).detach();
  try {
    CopyFrames(*interrupt->stream);
  } catch (const ZR_ESocketException&) {
    // A broken stream ends like a closed one.
  }
  if (interrupt->requested) return 0;
  std::fprintf(stderr, "varactl: the daemon closed the log stream\n");
  return 1;
}

}  // namespace varactl
