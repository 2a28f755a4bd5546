// Reads the hello and the frames of one connection through a buffer, so that a small
// request costs one read. The buffer only ever holds bytes that arrived: a peer that
// announces a large frame and sends little makes us allocate little.
#pragma once

#include <string>

#include "types/zr_socket.h"

namespace zrm {

class FrameReader final {
 public:
  explicit FrameReader(ZR_TSocket& socket) : socket_(socket) {}

  /// Reads the peer's 8-byte hello within `timeoutMs`. False when it did not come, or is
  /// not the runtime's magic and version.
  bool ReadHello(int timeoutMs);
  /// Reads the next frame's body into `body`. False when the peer closed the connection
  /// between frames. Throws ZR_EProtocolError for a frame above the size limit or one that
  /// does not complete within `midFrameTimeoutMs` (negative: no limit), and
  /// ZR_ESocketException when the connection fails or closes inside a frame, or when no
  /// frame begins within `firstByteTimeoutMs` (negative: wait for ever).
  bool ReadFrame(std::string& body, int midFrameTimeoutMs, int firstByteTimeoutMs = -1);

 private:
  /// Makes `n` unread bytes available. False on close (or time-out when `timeoutMs` >= 0).
  bool Fill(size_t n, int timeoutMs, bool* timedOut);
  size_t Available() const { return buffer_.size() - start_; }

  ZR_TSocket& socket_;
  std::string buffer_;
  size_t start_ = 0;
};

}  // namespace zrm
