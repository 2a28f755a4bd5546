/*
 * Reads one connection's hello and its length-prefixed frames through buffer_, where start_ marks
 * the first unread byte. Fill reads from the socket until enough unread bytes are there, and
 * ReadHello and ReadFrame then consume them by moving start_ forward.
 */
#include "types/zrm_frame_reader.h"

#include <cstring>

#include "types/zr_exception.h"
#include "types/zrm_wire.h"

namespace zrm {

FrameReader::Clock::time_point FrameReader::DeadlineIn(int timeoutMs) {
  // A negative timeout gives max(), which Fill treats as no deadline and does not wait on the
  // socket first.
  return timeoutMs < 0 ? Clock::time_point::max()
                       : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

bool FrameReader::Fill(size_t n, Clock::time_point deadline, bool* timedOut) {
  *timedOut = false;
  while (Available() < n) {
    if (deadline != Clock::time_point::max()) {
      // Rounding up keeps 0.3 ms from becoming 0, which would count as already timed out.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !socket_.WaitReadable(static_cast<int>(left))) {
        *timedOut = true;
        return false;
      }
    }
    // The buffer is compacted only when the consumed prefix is at least half of it. For example,
    // with start_ at 600 of 1000 bytes, 400 bytes move, so no more bytes are moved than were
    // consumed.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[16384];
    size_t got = socket_.ReadSome(chunk, sizeof chunk);
    // Zero bytes means the peer closed. timedOut stays false, so callers can tell a close from a
    // timeout.
    if (got == 0) return false;
    buffer_.append(chunk, got);
  }
  return true;
}

bool FrameReader::ReadHello(int timeoutMs) {
  bool timedOut;
  if (!Fill(wire::kHelloSize, DeadlineIn(timeoutMs), &timedOut)) return false;
  bool ok = std::memcmp(buffer_.data() + start_, wire::kHello, wire::kHelloSize) == 0;
  // The hello is consumed even when it does not match.
  start_ += wire::kHelloSize;
  return ok;
}

bool FrameReader::ReadFrame(std::string& body, int midFrameTimeoutMs, int firstByteTimeoutMs) {
  bool timedOut;
  // Bytes already buffered skip the first-byte wait.
  if (Available() == 0 && !Fill(1, DeadlineIn(firstByteTimeoutMs), &timedOut)) {
    if (timedOut) ZR_THROW(ZR_ESocketException(ZR_TString("timed out waiting for a reply")));
    return false;
  }
  // One deadline for the rest of the frame, however its bytes trickle in.
  Clock::time_point deadline = DeadlineIn(midFrameTimeoutMs);
  if (!Fill(4, deadline, &timedOut)) {
    if (timedOut) ZR_THROW(ZR_EProtocolError(ZR_TString("frame did not complete in time")));
    ZR_THROW(ZR_ESocketException(ZR_TString("connection closed inside a frame")));
  }
  uint32_t length = wire::DecodeLength(buffer_.data() + start_);
  if (length > wire::kMaxFrame) {
    ZR_THROW(ZR_EProtocolError(
        ZR_TString::Format("frame of %u bytes exceeds the limit of %u", length, wire::kMaxFrame)));
  }
  // The length was checked first, so the buffer grows only with arrived bytes. For example, a
  // length of 100 needs 104 unread bytes.
  if (!Fill(4 + static_cast<size_t>(length), deadline, &timedOut)) {
    if (timedOut) ZR_THROW(ZR_EProtocolError(ZR_TString("frame did not complete in time")));
    ZR_THROW(ZR_ESocketException(ZR_TString("connection closed inside a frame")));
  }
  body.assign(buffer_, start_ + 4, length);
  start_ += 4 + static_cast<size_t>(length);
  // Once everything is consumed, the next frame starts at offset 0 and needs no erase.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return true;
}

}  // namespace zrm
