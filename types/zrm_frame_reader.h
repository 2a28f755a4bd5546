// Reads the hello and the frames of one connection through a buffer, so that a small
// request costs one read. The buffer only ever holds bytes that arrived: a peer that
// announces a large frame and sends little makes us allocate little. Used by clients and
// tests, which read with blocking calls; the server reads through its event loop.
#pragma once

#include <chrono>
#include <string>

#include "types/zr_socket.h"

namespace zrm {

class FrameReader final {
 public:
  explicit FrameReader(ZR_TSocket& socket) : socket_(socket) {}

  /// Reads the peer's 8-byte hello; the whole hello must arrive within `timeoutMs`
  /// (negative: no limit). False when it did not, or is not the runtime's magic and version.
  bool ReadHello(int timeoutMs);
  /// Reads the next frame's body into `body`. False when the peer closed the connection
  /// between frames. Throws ZR_EProtocolError for a frame above the size limit or one whose
  /// rest does not arrive within `midFrameTimeoutMs` of its first byte (negative: no
  /// limit), and ZR_ESocketException when the connection fails or closes inside a frame,
  /// or when no frame begins within `firstByteTimeoutMs` (negative: wait for ever).
  bool ReadFrame(std::string& body, int midFrameTimeoutMs, int firstByteTimeoutMs = -1);

 private:
  using Clock = std::chrono::steady_clock;

  /// Makes `n` unread bytes available. False on close, or when `deadline` passes first
  /// (then *timedOut is set); Clock::time_point::max() waits for ever.
  bool Fill(size_t n, Clock::time_point deadline, bool* timedOut);
  size_t Available() const { return buffer_.size() - start_; }
  static Clock::time_point DeadlineIn(int timeoutMs);

  ZR_TSocket& socket_;
  std::string buffer_;
  size_t start_ = 0;
};

}  // namespace zrm
