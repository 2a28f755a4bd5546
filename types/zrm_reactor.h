// zrm::Reactor: the event loop of a runtime server, and the watchdog that keeps it going
// while an inline handler waits.
//
// One thread at a time, the holder, waits on one epoll set (level-triggered) for the
// listening socket and every connection, accepts, and runs the server's handling of what
// arrived, inline handlers included, on its own stack: a request costs no hand-off between
// threads. A connection is held by one thread at a time (Acquire/Release), so that its
// requests are handled in order.
//
// Inline handlers may wait (a registration waits for the daemon's lock, a later handler
// may wait 20 s). So that such a wait holds up only its own connection, a watchdog thread
// looks at the holder every kStall: when the holder has been inside the same piece of
// work for a whole kStall, a pool thread takes the holder's part over and serves every
// other connection. The held-up thread finishes its connection's work and leaves the
// loop; its thread returns to the pool. The watchdog sleeps while the loop is idle.
//
// Level-triggered readiness keeps the take-over simple: the events the held-up thread had
// not handled yet are reported again to the new holder. A connection whose input is
// reported while another thread holds it is not watched for input until that thread lets
// go. A connection whose output waits for its socket is watched for writability, held or
// not: sending what waits needs no holding (Output serialises its writers).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "types/zrm_connection.h"
#include "types/zrm_thread_pool.h"

struct epoll_event;

namespace zrm {

class Reactor final {
 public:
  using Clock = std::chrono::steady_clock;
  using ConnectionPtr = std::shared_ptr<Connection>;

  /// What the server does for the loop. Each runs with the connection held.
  struct Handlers {
    /// Makes the connection for a descriptor accept() gave (it owns the descriptor then).
    std::function<ConnectionPtr(uint64_t id, int fd, const sockaddr_storage& peer)> accepted;
    /// Input (or the end of input) is there to read.
    std::function<void(const ConnectionPtr&)> input;
    /// The socket takes more of the connection's waiting output. Runs without holding it.
    std::function<void(const ConnectionPtr&)> output;
    /// The connection's deadline passed.
    std::function<void(const ConnectionPtr&)> expired;
    /// The server is stopping: close the connection.
    std::function<void(const ConnectionPtr&)> close;
    /// Writes a line to the server's log.
    std::function<void(const char*)> log;
  };

  /// Serves `listenFd` (made non-blocking here; not owned). Threads for the take-over come
  /// from `pool`. Throws ZR_ESocketException when the epoll set cannot be made.
  Reactor(int listenFd, ThreadPool& pool, Handlers handlers);
  /// REQUIRES: no thread in Run(), the watchdog stopped.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  /// Serves on the calling thread until Stop(), or until another thread took over from
  /// this one (then it returns once the work it was held up in has ended).
  void Run();
  /// Makes every Run() return and accepts nothing more. Returns at once.
  void Stop();
  void StartWatchdog();
  void StopWatchdog();

  /// The connection's input has ended: it is watched for input no more.
  /// REQUIRES: the connection is held.
  void StopReading(Connection& connection);
  /// Watches the connection for writability while its output waits, and no longer once
  /// it does not. Call from any thread after a write left output waiting.
  void OutputChanged(Connection& connection);
  /// The open connection whose socket is `socket`; null when there is none (any more).
  ConnectionPtr FindBySocket(const ZR_TSocket& socket) const;
  /// Takes a connection out of the loop: it is watched no more and its deadline is gone.
  /// REQUIRES: the connection is held. Call Forget() once its handling is over.
  void Unwatch(Connection& connection);
  /// Drops the loop's reference to an unwatched connection.
  void Forget(const Connection& connection);
  /// Closes every connection through Handlers::close: at once when nobody holds it, else
  /// when its holder lets go. Connections accepted after this are refused.
  void CloseAll();
  /// Waits until every connection is forgotten.
  void WaitUntilEmpty();
  size_t Connections() const;
  /// Open connections in all and from one peer address: a connection beyond either is
  /// accepted and closed at once, so that its client reads an end of file. Thread-safe.
  void SetConnectionLimits(size_t total, size_t perAddress);
  /// How often a thread took the loop over from a held-up one.
  uint64_t TakeOvers() const { return take_overs_.load(std::memory_order_relaxed); }

  /// The default bound on open connections, so that a flood of idle connections cannot
  /// exhaust descriptors.
  static constexpr size_t kMaxConnections = 4096;
  /// A holder inside one piece of work for this long is taken over.
  static constexpr std::chrono::milliseconds kStall{10};

 private:
  void Serve(uint64_t epoch);
  bool Dispatch(const ::epoll_event& event, uint64_t epoch);
  void AcceptOne();
  void Admit(int fd, const sockaddr_storage& peer);
  bool ExpireDeadlines(uint64_t epoch);
  int NextTimeoutMs();
  ConnectionPtr Find(uint64_t id) const;
  bool Acquire(Connection& connection);
  void Release(const ConnectionPtr& connection);
  void SyncTimer(Connection& connection);
  /// What the epoll set is to watch the connection for. REQUIRES: its state_mutex.
  static uint32_t EventsFor(const Connection& connection);
  /// Brings the epoll set's events for the connection up to date with its state.
  /// REQUIRES: its state_mutex.
  void Rewatch(Connection& connection);
  void Watch(int op, int fd, uint64_t id, uint32_t events);
  void Wake();
  void Log(const char* text);

  // Busy sections of the holder, as the watchdog sees them (see state_).
  void BeginBusy();
  bool EndBusy(uint64_t epoch);
  void TakeOver(uint64_t seen);
  void WatchdogMain();

  // Constant after construction.
  const int listen_fd_;
  const int epoll_fd_;
  const int wake_fd_;  ///< eventfd in the epoll set: wakes the holder
  ThreadPool& pool_;
  const Handlers handlers_;

  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> take_overs_{0};

  /// The holder's state in one word: epoch (bits 32-63, counts take-overs), the number of
  /// busy sections begun (bits 1-31, wrapping) and whether one is in progress (bit 0). The
  /// holder changes it without a lock (nobody else does while it is not busy); a take-over
  /// is a compare-and-swap from a busy state the watchdog saw twice to the next epoch.
  std::atomic<uint64_t> state_{0};

  // Connections, protected by connections_mutex_.
  mutable std::mutex connections_mutex_;
  std::condition_variable emptied_;  ///< the last connection was forgotten
  std::unordered_map<uint64_t, ConnectionPtr> connections_;
  std::unordered_map<std::string, size_t> per_address_;  ///< open connections by address
  size_t max_connections_ = kMaxConnections;
  size_t max_per_address_ = SIZE_MAX;
  bool refusing_ = false;  ///< CloseAll() ran: accept nothing more
  /// The next connection's id; 0 and 1 name the listening socket and the wake-up event.
  std::atomic<uint64_t> next_id_{2};

  // Deadlines, protected by timers_mutex_ (with Connection::timer_at). Lock order:
  // a connection's state_mutex, then timers_mutex_ or its output's; connections_mutex_ alone.
  std::mutex timers_mutex_;
  std::set<std::pair<Clock::time_point, uint64_t>> timers_;
  Clock::time_point accept_resumes_ = Clock::time_point::max();  ///< after running out of fds

  // The watchdog, protected by watchdog_mutex_.
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_wake_;
  bool watchdog_stop_ = false;
  std::thread watchdog_;
  /// Set while the watchdog sleeps through an idle loop; the holder wakes it when busy.
  std::atomic<bool> watchdog_asleep_{false};
};

}  // namespace zrm
