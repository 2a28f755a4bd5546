// zrm::Output: what one connection of a runtime server still has to send. Every frame for
// the connection goes through it, in the order written: the replies of the event loop and
// of workers and the commands a daemon writes from any thread. A write sends at once what
// the socket takes and keeps the rest, which the event loop sends once the socket takes
// more: no writer ever waits for the peer, and a peer that leaves too much unread breaks
// its connection's output instead of making the server hold more.
//
// It also knows when a connection whose input has ended is over: once every reply that
// workers owe it has been written and sent.
//
// Thread-safe: one mutex serialises the writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/thread_annotations.h"
#include "types/zr_mutex.h"
#include "types/zr_socket.h"

namespace zrm {

class Output final {
 public:
  /// A write that finds more than this many bytes still unsent breaks the output. A single
  /// frame may pass it, so that a client reading a large reply slowly is served.
  static constexpr size_t kMaxUnsent = 8u << 20;

  /// What the connection's owner does next, as a write, a flush or the end of input left it.
  enum class State {
    Open,        ///< nothing waits for the socket
    Waiting,     ///< bytes wait until the socket takes more: watch it for writability
    Finished,    ///< input ended, every owed reply is written and sent: close the connection
    Broken,      ///< the connection failed or was closed: close it; nothing is sent any more
    Overflowed,  ///< this write found more than kMaxUnsent bytes unsent: broken from now on
  };

  /// Sends on `socket` (not owned; it outlives this object).
  explicit Output(ZR_TSocket& socket) : socket_(socket) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  /// Keeps `bytes` to go out in front of the next write, in the same system call (a
  /// server's hello, with its first reply).
  void Hold(std::string_view bytes) EXCLUDES(mutex_);
  /// A worker took one of the connection's requests: the connection owes its reply.
  void Owe() EXCLUDES(mutex_);
  /// Sends `frame` behind everything written before it. `owed`: it is a reply that Owe()
  /// announced. `last`: nothing is written after it, and this side of the connection ends
  /// once it is out. Refused (Broken) once the output broke or after the last frame.
  State Write(std::string_view frame, bool owed, bool last) EXCLUDES(mutex_);
  /// Sends what waits, as much as the socket takes now.
  State Flush() EXCLUDES(mutex_);
  /// The connection reads nothing more: it is Finished once every owed reply is out.
  State EndInput() EXCLUDES(mutex_);
  /// Drops what waits and refuses every later write: the connection is being closed.
  void Close() EXCLUDES(mutex_);
  /// True while bytes wait for the socket to take more.
  bool Waiting() const EXCLUDES(mutex_);

 private:
  State StateLocked() const REQUIRES(mutex_);
  size_t UnsentLocked() const REQUIRES(mutex_) { return unsent_.size() - sent_; }
  /// Sends the unsent bytes as far as the socket takes them; breaks on failure.
  void SendLocked() REQUIRES(mutex_);
  /// Ends this side of the connection once the last frame is out.
  void EndIfSentLocked() REQUIRES(mutex_);
  void BreakLocked() REQUIRES(mutex_);

  ZR_TSocket& socket_;

  mutable ZR_TMutex mutex_;
  std::string unsent_ GUARDED_BY(mutex_);    ///< written and not all sent yet
  size_t sent_ GUARDED_BY(mutex_) = 0;       ///< the front of unsent_ that has gone out
  bool blocked_ GUARDED_BY(mutex_) = false;  ///< the socket took less than it was offered
  bool last_ GUARDED_BY(mutex_) = false;     ///< the last frame is written
  bool ended_ GUARDED_BY(mutex_) = false;    ///< this side of the connection is ended
  bool input_ended_ GUARDED_BY(mutex_) = false;
  bool broken_ GUARDED_BY(mutex_) = false;
  /// Replies owed. A worker's reply may come before the Owe() of its hand-off: the count is
  /// -1 for that moment. Harmless: only the connection's holder, which makes the hand-off,
  /// ends the input.
  int owed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zrm
