// ThreadPool: the threads that run a runtime server's worker handlers, and the threads
// that take over its event loop from a thread held up in an inline handler.
//
// A task runs on an idle thread or, when none is idle, on a new one. A thread that has
// been idle for the idle time-out ends, so that a burst of work leaves no threads behind.
// Limited tasks (worker handlers) wait in a queue while `limit` of them run; unlimited
// tasks (taking over the event loop) never wait behind them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace zrm {

class ThreadPool final {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit ThreadPool(std::chrono::milliseconds idleTimeout);
  /// Stops the pool (see Stop()).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Runs `task` on a pool thread. Throws std::system_error when no thread could be
  /// started for it and none will take it (the task is dropped then), and ZR_EException
  /// once Stop() has begun.
  void Run(Task task, bool limited);
  /// At most `limit` limited tasks run at once (0 counts as 1); the default is no bound.
  void SetLimit(uint32_t limit);
  /// Waits until no limited task runs or waits, or `deadline` passes. True when none does.
  bool WaitUntilIdle(Clock::time_point deadline);
  /// Lets every task already given run to its end, then ends every thread and waits for
  /// them. Idempotent. REQUIRES: not called from a pool thread.
  void Stop();

  struct Counts {
    size_t threads = 0;    ///< threads alive
    size_t idle = 0;       ///< of these, waiting for work
    uint32_t running = 0;  ///< limited tasks running
    size_t queued = 0;     ///< limited tasks waiting
  };
  Counts Snapshot() const;

 private:
  using ThreadList = std::list<std::thread>;

  void Main(ThreadList::iterator self);
  /// Takes the next task this thread may run. REQUIRES: mutex_ held.
  bool Take(Task& task, bool& limited);
  /// Makes sure that some thread will take a task just queued: starts new threads, and
  /// adds to `wakes` the idle threads promised a wake-up (counted as it goes, so that the
  /// count survives a thread that could not be started). REQUIRES: mutex_ held.
  void Dispatch(size_t& wakes);
  /// Wakes `wakes` idle threads. REQUIRES: mutex_ not held.
  void Wake(size_t wakes);

  // Constant after construction.
  const std::chrono::milliseconds idle_timeout_;

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;     ///< idle threads wait here for work or the stop
  std::condition_variable changed_;  ///< a limited task or a thread ended
  std::deque<Task> urgent_;          ///< unlimited tasks not yet taken
  std::deque<Task> queued_;          ///< limited tasks not yet taken
  uint32_t limit_ = UINT32_MAX;
  uint32_t running_ = 0;  ///< limited tasks running
  size_t idle_ = 0;       ///< threads waiting in wake_
  size_t wakeups_ = 0;    ///< wake-ups promised to idle threads, not yet taken
  size_t starting_ = 0;   ///< threads started that have not taken work yet
  bool stopping_ = false;
  ThreadList threads_;               ///< every thread still running
  std::vector<std::thread> exited_;  ///< threads that ended and are not joined yet
};

}  // namespace zrm
