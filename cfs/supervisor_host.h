// SupervisorHost: what the configuration server's supervisor needs of the daemon, and
// nothing more. The daemon implements it; tests give the supervisor a stand-in.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/process.h"
#include "types/zr_log.h"
#include "types/zrm_client.h"

namespace cfs {

/// What a load of the definitions came to.
enum class LoadOutcome {
  Loaded,  ///< the definitions are in place
  Fatal,   ///< the configuration server holds nothing to run: supervision ends
  Retry,   ///< the load failed; another attempt follows
};

class SupervisorHost : public ZR_ILog {
 public:
  /// Starts a process in the daemon's job. Returns 0 or the error code; sets `pid` and,
  /// where one could be had, a pidfd the caller owns (-1 otherwise).
  virtual long StartJobProcess(const platform::SpawnRequest& request, int& pid, int* pidfd) = 0;
  /// Kills a process the daemon started.
  virtual void KillJobProcess(int pid) = 0;
  /// The port of the first registered configuration server, 0 when none has registered.
  /// Throws ZRM_EShutdownInProgress when the daemon is shutting down.
  virtual uint16_t RegisteredPort() = 0;
  /// The configuration server the definitions come from listens on `port` (0: it ended;
  /// connections made to it are dropped).
  virtual void SetConfigServerPort(uint16_t port) = 0;
  /// True in the configuring phase, when no definitions are loaded.
  virtual bool IsConfiguringPhase() = 0;
  /// A client connected to the configuration server at `port`. Throws ZR_ESocketException.
  virtual std::shared_ptr<ZRM_TClient> Connect(uint16_t port) = 0;
  /// Loads the definitions through `client` and puts them in place.
  virtual LoadOutcome LoadDefinitions(ZRM_TClient& client) = 0;
};

}  // namespace cfs
