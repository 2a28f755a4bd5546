// DaemonRegistration: a server's registration with the daemon of its host, kept while
// the server runs. The registration connection carries the daemon's commands. When it
// ends while the server still runs (the daemon was killed, or stopped and started
// again), the server registers again as soon as a daemon answers on the daemon's port,
// under the same name and, when it is still free, the same instance number: a daemon
// that starts again finds the servers that outlived the one before. The first attempt
// comes 100 ms after the end; the wait between attempts doubles up to 2 s.
//
// Thread-safe. A thread of its own reads the commands and registers again; the handlers
// are called on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "types/zr_types.h"

class ZRM_TClient;

namespace zrm {

class DaemonRegistration final {
 public:
  /// What the registration reports to its server.
  struct Handlers {
    /// A command the daemon wrote on the registration connection.
    std::function<void(const ZR_TList& command)> command;
    /// A line for the server's log, for debug level `level` and above (0: always).
    std::function<void(int level, const ZR_TString& line)> log;
    /// True once the server stops: it is not registered again.
    std::function<bool()> stopping;
    /// Only for a server that must not outlive its daemon: called once when the
    /// connection ends while the server runs, in place of registering again.
    std::function<void()> daemonGone;
  };

  /// Registers `name` (instance 0: any) for the server listening on `serverPort` with
  /// the daemon listening on `daemonPort` of this host, then starts the thread. Throws
  /// what the daemon answers, or ZR_ESocketException when it cannot be reached.
  DaemonRegistration(const ZR_TString& name, uint16_t instance, uint16_t serverPort,
                     uint16_t daemonPort, Handlers handlers);
  /// Stop().
  ~DaemonRegistration();
  DaemonRegistration(const DaemonRegistration&) = delete;
  DaemonRegistration& operator=(const DaemonRegistration&) = delete;

  /// The instance number of the current (or last) registration.
  uint16_t Instance() const;
  /// Ends the connection and any attempt to register again, and waits for the thread
  /// to end, unless called on it (from a handler): it then ends once the handler
  /// returns. Idempotent.
  void Stop();

 private:
  /// Sends "Register" on `client`; returns the instance number the daemon gave.
  uint16_t Register(ZRM_TClient& client, uint16_t instance) const;
  void Run();
  void ReadCommands(ZRM_TClient& client);
  /// Registers again with back-off; false when stopped first.
  bool RegisterAgain();
  bool Stopping();

  // Constant after construction.
  const ZR_TString name_;
  const uint16_t server_port_;
  const uint16_t daemon_port_;
  const Handlers handlers_;

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable stop_asked_;
  bool stopping_ = false;
  uint16_t instance_ = 0;
  /// The current connection; replaced only once it has connected, so that Stop() can
  /// always end it.
  std::shared_ptr<ZRM_TClient> client_;

  std::thread thread_;
};

}  // namespace zrm
