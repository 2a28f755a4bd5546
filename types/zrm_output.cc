/*
 * Keeps one connection's outgoing bytes under one mutex. Write sends at once when nothing waits
 * and keeps in unsent_ what the socket did not take, and sent_ counts its front that has gone out.
 * Flush and EndInput send what waits, and StateLocked turns the flags into the owner's next step.
 */
#include "types/zrm_output.h"

#include "types/zr_exception.h"

namespace zrm {
namespace {

/// A drained buffer larger than this gives its memory back.
constexpr size_t kKeptCapacity = 64u << 10;

}  // namespace

void Output::Hold(std::string_view bytes) {
  ZR_TMutexLock lock(mutex_);
  // After a break, held bytes are dropped.
  if (!broken_) unsent_.append(bytes);
}

void Output::Owe() {
  ZR_TMutexLock lock(mutex_);
  ++owed_;
}

Output::State Output::Write(std::string_view frame, bool owed, bool last) {
  ZR_TMutexLock lock(mutex_);
  // The owed count drops even when the write is refused, so a refused reply still counts as
  // answered.
  if (owed) --owed_;
  if (broken_ || last_) return State::Broken;
  // Only bytes waiting before this frame count, so one large frame passes. Overflowed is returned
  // once; later writes get Broken.
  if (UnsentLocked() > kMaxUnsent) {
    BreakLocked();
    return State::Overflowed;
  }
  // last_ is set before sending so that SendNow gets the flag and EndIfSentLocked can end the
  // sending side.
  last_ = last;
  if (UnsentLocked() == 0) {
    // Nothing waits, as nearly always: the frame goes out from where it is.
    size_t taken = 0;
    try {
      taken = socket_.SendNow(frame.data(), frame.size(), last);
    } catch (const ZR_EException&) {
      BreakLocked();
      return State::Broken;
    }
    if (taken < frame.size()) {
      // Only the untaken tail is copied. For example, with 10 of 100 bytes taken, 90 are kept.
      unsent_.assign(frame.substr(taken));
      sent_ = 0;
      blocked_ = true;
    }
  } else {
    unsent_.append(frame);
    SendLocked();
  }
  EndIfSentLocked();
  return StateLocked();
}

Output::State Output::Flush() {
  ZR_TMutexLock lock(mutex_);
  if (!broken_ && UnsentLocked() > 0) SendLocked();
  EndIfSentLocked();
  return StateLocked();
}

Output::State Output::EndInput() {
  ZR_TMutexLock lock(mutex_);
  input_ended_ = true;
  // While blocked, the event loop's Flush sends instead.
  if (!broken_ && UnsentLocked() > 0 && !blocked_) SendLocked();  // a held hello
  EndIfSentLocked();
  return StateLocked();
}

void Output::Close() {
  ZR_TMutexLock lock(mutex_);
  BreakLocked();
}

bool Output::Waiting() const {
  ZR_TMutexLock lock(mutex_);
  return blocked_;
}

Output::State Output::StateLocked() const {
  if (broken_) return State::Broken;
  if (blocked_) return State::Waiting;
  // An owed_ of -1 cannot reach Finished.
  if (input_ended_ && owed_ == 0 && UnsentLocked() == 0) return State::Finished;
  return State::Open;
}

void Output::SendLocked() {
  try {
    sent_ += socket_.SendNow(unsent_.data() + sent_, UnsentLocked(), last_);
  } catch (const ZR_EException&) {
    BreakLocked();
    return;
  }
  blocked_ = sent_ < unsent_.size();
  if (!blocked_) {
    sent_ = 0;
    // A drained buffer over 64 KiB is swapped out so its memory is freed.
    if (unsent_.capacity() > kKeptCapacity) {
      std::string().swap(unsent_);
    } else {
      unsent_.clear();
    }
  } else if (sent_ * 2 >= unsent_.size()) {
    unsent_.erase(0, sent_);  // at most as many bytes moved as were sent: linear in all
    sent_ = 0;
  }
}

void Output::EndIfSentLocked() {
  // The sending side is shut down once, after the last frame is fully out.
  if (broken_ || !last_ || ended_ || UnsentLocked() != 0) return;
  socket_.ShutdownSend();
  ended_ = true;
}

void Output::BreakLocked() {
  broken_ = true;
  blocked_ = false;
  sent_ = 0;
  std::string().swap(unsent_);
}

}  // namespace zrm
