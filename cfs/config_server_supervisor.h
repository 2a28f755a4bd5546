// ConfigServerSupervisor: the one thread that owns the configuration server process
// (`cfs`). It starts the process, waits until it has registered with the daemon, loads
// the daemon's definitions from it, starts it again 3 s after it ends, and carries out
// the queued configuration commands one at a time. Other threads never write to the
// configuration server: they queue a command and, where they need to, wait for it.
// Commands wait while no configuration server is known; each load writes those queued
// before it begins first, so that the definitions it loads hold them.
//
// The thread ends when it is stopped, when the process cannot be started, when the
// configuration server holds no server or program definitions, when the daemon is
// shutting down, or after 31 failed load attempts since the process was started. It
// leaves the process running (the daemon's job ends it with the daemon's other processes).
//
// Thread-safe: every public operation may be called from any thread. The thread reaches
// the daemon only through its SupervisorHost, takes the daemon's locks only inside the
// host's own short operations and never while it carries out a command, so a request may
// wait for the queue while holding one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cfs/config_command_queue.h"
#include "cfs/supervisor_host.h"
#include "platform/thread_annotations.h"
#include "platform/wait.h"
#include "types/zr_mutex.h"
#include "types/zrm_client.h"

namespace cfs {

class ConfigServerSupervisor final {
 public:
  /// Only remembers the host; nothing runs before Start().
  explicit ConfigServerSupervisor(SupervisorHost& host);
  /// Stops the thread as StopConfigServerThread() does; if it has not ended then, breaks
  /// off its call to the configuration server and waits for it without limit.
  ~ConfigServerSupervisor();
  ConfigServerSupervisor(const ConfigServerSupervisor&) = delete;
  ConfigServerSupervisor& operator=(const ConfigServerSupervisor&) = delete;

  /// Starts the thread, which runs `"executable" --db="database"` in `directory`. False
  /// when the thread could not be started, or was started before: it runs once per run.
  bool Start(const std::string& executable, const std::string& database,
             const std::string& directory) EXCLUDES(state_mutex_);
  /// Tells the thread to end and waits for that at most 15 s. 0 when it has ended (it is
  /// then forgotten) or never ran; -1 when it still runs (a later call waits again).
  int StopConfigServerThread() EXCLUDES(state_mutex_);
  /// True while the thread is held and the configuration server runs with the
  /// definitions loaded (in the configuring phase: once it has answered).
  bool IsConfigServerRunning() const EXCLUDES(state_mutex_);

  /// A configuration server has registered with the daemon: a load that waits for one
  /// begins at once rather than at its next try. Takes no lock; may be called under any.
  void ConfigServerRegistered();

  enum class StartOutcome { kEnded, kRunning, kTimedOut };
  /// Waits at most `timeout` until the thread has ended (kEnded, also when it never ran)
  /// or the configuration server runs (kRunning, as IsConfigServerRunning()), whichever
  /// comes first; an ended thread wins over a running server.
  StartOutcome WaitUntilRunning(std::chrono::milliseconds timeout) EXCLUDES(state_mutex_);

  /// The configuration server process the thread started and watches; 0 when none.
  int ProcessId() const { return pid_.load(); }

  ConfigCommandQueue& Queue() { return queue_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  /// How long the thread may wait for a signal before it has work of its own.
  int WaitLimitMs() const;
  /// Starts the process; on failure logs it and ends the supervision.
  void StartProcess();
  /// Carries out the oldest queued command, if a configuration server is known.
  void CarryOutHead();
  /// The configuration server was lost during a command: stop using it, and find the
  /// registered one again soon.
  void LoseConfigServer();
  /// The process has ended: forget it and pause 3 s (less when stopped meanwhile).
  void OnProcessEnded();
  /// Finds the registered configuration server and loads the definitions from it.
  void Load();
  /// Records the configuration server's port here and in the daemon (0: none).
  void SetPort(uint16_t port);
  /// The next load begins `delayMs` from now.
  void ScheduleLoad(int delayMs);
  /// Counts a failed load attempt and schedules the next.
  void FailedAttempt(int delayMs);
  /// The connection to the configuration server at `port`, which the destructor can break
  /// off: the one the thread holds while that server serves, else a new one.
  std::shared_ptr<ZRM_TClient> Connect(uint16_t port) EXCLUDES(client_mutex_);
  void Log(const ZR_TString& line);
  /// Records that the configuration server runs (or no longer does), and wakes
  /// WaitUntilRunning().
  void SetRunning(bool running) EXCLUDES(state_mutex_);

  // Constant after construction.
  SupervisorHost& host_;
  const int poll_interval_ms_;

  // Set by Start() before the thread starts; read by the thread.
  std::string executable_;
  std::string database_;
  std::string directory_;

  ConfigCommandQueue queue_;
  platform::Event stop_;
  platform::Semaphore registered_;  ///< released at each registration of a configuration server
  std::atomic<bool> running_{false};  ///< the configuration server runs and is loaded
  std::atomic<int> pid_{0};           ///< the process while the thread watches it

  // State below belongs to the thread.
  bool keep_running_ = true;
  int pidfd_ = -1;                   ///< the process, while the thread holds it
  uint16_t config_server_port_ = 0;  ///< where commands go; 0: they wait
  /// When the next load begins; commands never put it off.
  Clock::time_point next_load_ = Clock::time_point::max();
  int attempts_ = 0;
  /// Kept from one load or command to the next while the server at its port serves;
  /// dropped with the port and after a failed load.
  std::shared_ptr<ZRM_TClient> connection_;
  uint16_t connection_port_ = 0;

  mutable ZR_TMutex state_mutex_;
  std::condition_variable_any state_changed_;  ///< the thread ended or running_ changed
  std::thread thread_ GUARDED_BY(state_mutex_);
  bool started_ GUARDED_BY(state_mutex_) = false;
  bool held_ GUARDED_BY(state_mutex_) = false;   ///< a thread exists and was not forgotten
  bool ended_ GUARDED_BY(state_mutex_) = false;  ///< the thread has left its loop

  ZR_TMutex client_mutex_;                                       ///< a leaf
  std::weak_ptr<ZRM_TClient> client_ GUARDED_BY(client_mutex_);  ///< calls in progress
  bool break_off_ GUARDED_BY(client_mutex_) = false;             ///< shut every client down at once
};

}  // namespace cfs
