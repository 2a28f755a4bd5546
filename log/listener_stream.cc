#include "log/listener_stream.h"

namespace logging {
namespace {

/// The system's send buffer of a listener's connection, fixed so that it does not grow to
/// megabytes for each listener.
constexpr int kSendBufferBytes = 256 * 1024;
/// How much log output may wait in the queue for a listener before blocks are lost.
constexpr size_t kMaxQueuedBytes = 1u << 20;
/// A listener that loses this much log output in a row is given up.
constexpr uint64_t kGiveUpAfterLostBytes = 8u << 20;
/// Sent bytes are cut off the queue's front once this many have gathered.
constexpr size_t kCompactAfterBytes = 64 * 1024;
/// Frames are sent once this many bytes are queued, or when the logger has read the pipe
/// empty (SendQueued): a steady trace then costs the listener one wake-up per few dozen
/// frames rather than one per frame.
constexpr size_t kSendBatchBytes = 16 * 1024;

}  // namespace

ListenerStream::ListenerStream(std::unique_ptr<ZR_TSocket> socket) : socket_(std::move(socket)) {
  socket_->SetSendBufferSize(kSendBufferBytes);
}

bool ListenerStream::Offer(const char* data, size_t length) {
  if (lost_ > 0 || Queued() >= kSendBatchBytes) SendQueued();
  if (lost_ > 0) {
    if (Queued() > 0) return Lose(length);  // still catching up
    std::string notice = "\n" + std::to_string(lost_) + " bytes of log output were lost\n";
    AppendFrame(notice.data(), notice.size());
    lost_ = 0;
  }
  if (Queued() + 4 + length > kMaxQueuedBytes) return Lose(length);
  AppendFrame(data, length);
  return true;
}

bool ListenerStream::SendQueued() {
  if (Queued() == 0) return false;
  sent_ += socket_->SendNow(queue_.data() + sent_, Queued(), false);
  if (sent_ == queue_.size()) {
    queue_.clear();
    sent_ = 0;
  } else if (sent_ >= kCompactAfterBytes) {
    queue_.erase(0, sent_);
    sent_ = 0;
  }
  return Queued() > 0;
}

void ListenerStream::AppendFrame(const char* data, size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) queue_.push_back(static_cast<char>(length >> shift));
  queue_.append(data, length);
}

bool ListenerStream::Lose(size_t length) {
  lost_ += length;
  return lost_ < kGiveUpAfterLostBytes;
}

}  // namespace logging
