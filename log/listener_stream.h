// ListenerStream: the log output on its way to one output listener, as frames of a 4-byte
// big-endian length and that many bytes. Frames gather in a queue and go out together,
// once 16 KiB are queued or when the owner calls SendQueued (the logger does whenever it
// has read the pipe empty); what the connection does not take at once stays queued, up
// to 1 MiB, so that logging never waits for the listener. A block that does not fit is
// lost; once the listener has taken everything queued before, the next frame it gets is
// one notice of how many bytes it lost ("\nN bytes of log output were lost\n"). A
// listener that loses 8 MiB in a row is given up.
//
// Not thread-safe: its owner serialises the calls (OutputListeners, under ListenerLock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "types/zr_socket.h"

namespace logging {

class ListenerStream final {
 public:
  /// Takes the connection to the listener and bounds its system send buffer.
  explicit ListenerStream(std::unique_ptr<ZR_TSocket> socket);

  /// Queues one block of log output (1 to 256 bytes) as a frame, after sending the queue
  /// when it is large enough. False when the listener is to be given up: it has lost too
  /// much. Throws ZR_ECouldNotWriteToSocket when the connection failed.
  bool Offer(const char* data, size_t length);
  /// Sends what the connection takes of the queued frames now; true while some are left.
  /// Throws as Offer().
  bool SendQueued();
  /// Bytes of log output lost since the listener last took a block.
  uint64_t LostBytes() const { return lost_; }

 private:
  size_t Queued() const { return queue_.size() - sent_; }
  void AppendFrame(const char* data, size_t length);
  /// Counts a lost block; false once the listener has lost too much.
  bool Lose(size_t length);

  std::unique_ptr<ZR_TSocket> socket_;
  std::string queue_;  ///< frames not sent yet, from sent_ on
  size_t sent_ = 0;    ///< bytes at the front of queue_ that went already
  uint64_t lost_ = 0;
};

}  // namespace logging
