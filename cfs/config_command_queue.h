// The configuration command queue: the changes that the daemon's requests want written
// into the configuration database, oldest first. Request threads append a command and
// may wait for what became of it; the supervisor thread alone carries the commands out,
// one at a time and in order. A command stays queued while no configuration server is
// known; one whose configuration server was lost while it ran goes back to the front and
// is carried out whole on the next (each command may be repeated).
// Thread-safe: the lock guards only the queue and is never held while a command runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/wait.h"
#include "types/zr_types.h"

namespace cfs {

/// What became of a queued command, as its producer learns it.
enum class CommandOutcome {
  Written,    ///< carried out on the configuration server
  Refused,    ///< the configuration server failed it: not written
  NotRun,     ///< nothing carries out commands any more: not written
  Withdrawn,  ///< not begun when the producer's time ran out, and taken out: not written
  /// The time ran out after a configuration server was lost while the command ran: it
  /// may be written in part, and stays queued to be carried out whole on the next one.
  Pending,
};

/// One queued command, which its producer holds to wait on it.
struct QueuedCommand;
using CommandTicket = std::shared_ptr<QueuedCommand>;

class ConfigCommandQueue final {
 public:
  // Producers. Each appends one command dict ("Command" and its entries) and counts it;
  // after Close() nothing is appended, and the ticket says NotRun at once.
  CommandTicket AddHost(const ZR_TString& host, const ZR_TString& configuration, bool enabled);
  CommandTicket RemoveHost(const ZR_TString& host);
  CommandTicket ReloadConfigServer();
  /// `daemon` names the daemon whose role `configuration` is ("": none, only the shared
  /// path is written; see CarryOutCommand).
  CommandTicket SetConfiguration(const ZR_TString& configuration, const ZR_TString& daemon);

  /// Waits until the command has been carried out or refused, at most `limit` (an
  /// attempt under way then is waited for to its end); a command not begun by then is
  /// withdrawn. Answers what became of it.
  CommandOutcome Await(const CommandTicket& ticket,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// The number of commands not yet carried out.
  size_t Length() const;
  /// Calls `visit` with each command not yet carried out, oldest first, under the queue's
  /// lock: `visit` must not use the queue.
  void ForEachQueued(const std::function<void(const ZR_TDict&)>& visit) const;

  // Consumer side: the supervisor thread only.
  /// Signalled (see platform::WaitForFirst) once per command appended.
  int Handle() const { return count_.Handle(); }
  bool Valid() const { return count_.Valid(); }
  /// Takes one count of the semaphore; false when there was none.
  bool TakeCount() { return count_.TryAcquire(); }
  /// Copies the oldest command and marks it begun, so that it is no longer withdrawn;
  /// false when the queue is empty.
  bool BeginHead(ZR_TDict& command);
  /// The command BeginHead() gave has ended, written or refused: it leaves the queue.
  void FinishHead(bool written);
  /// The command BeginHead() gave did not end: it stays first, to be carried out again.
  /// `reached`: it reached a configuration server, so it may be written in part.
  void PutBackHead(bool reached);
  /// Nothing will carry out commands any more: every queued command, and every command
  /// appended from now on, is NotRun.
  void Close();

 private:
  CommandTicket Append(ZR_TDict command);
  /// Gives the oldest command its outcome and removes it. REQUIRES: mutex_ held.
  void Complete(CommandOutcome outcome);

  mutable std::mutex mutex_;
  std::condition_variable changed_;     ///< a command has ended or was put back
  std::deque<CommandTicket> commands_;  // GUARDED_BY(mutex_)
  bool closed_ = false;                 // GUARDED_BY(mutex_)
  platform::Semaphore count_;
};

}  // namespace cfs
