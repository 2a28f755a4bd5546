#include "apps/varactl_log.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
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

/// Largest read from the stream: a burst of the daemon's frames arrives together and is
/// written out together.
constexpr size_t kReadSize = 64 * 1024;

uint32_t FrameLength(const char* header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

/// Copies the data of every frame to standard output, reading the stream in large blocks
/// and flushing once per block rather than once per frame, until the stream ends or
/// brings a frame larger than any the daemon sends.
void CopyFrames(ZR_TSocket& stream) {
  std::vector<char> buffer(kReadSize);
  size_t held = 0;  // bytes at the front of buffer not yet written out
  for (;;) {
    size_t at = 0;
    while (held - at >= 4) {
      uint32_t length = FrameLength(buffer.data() + at);
      if (length > kLargestFrame) return;
      if (held - at - 4 < length) {
        if (buffer.size() < 4 + length) buffer.resize(4 + length);
        break;
      }
      std::fwrite(buffer.data() + at + 4, 1, length, stdout);
      at += 4 + length;
    }
    std::fflush(stdout);
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(at),
              buffer.begin() + static_cast<std::ptrdiff_t>(held), buffer.begin());
    held -= at;
    size_t n = stream.ReadSome(buffer.data() + held, buffer.size() - held);
    if (n == 0) return;
    held += n;
  }
}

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
