// ServerTableLinks: what the server table needs of the components around it, wired by
// the daemon object: the launcher (planning and starting processes, the job), the
// definitions (priorities), the process priorities and the registration connections.
// Tests give the table a stand-in.
#pragma once

#include <cstdint>

#include "launch/launcher.h"
#include "platform/process.h"
#include "types/zr_socket.h"
#include "types/zr_types.h"

namespace name_service {

class ServerTableLinks {
 public:
  virtual ~ServerTableLinks() = default;

  /// Works out the start of server `name` (see launch::Launcher::PlanStart). May call the
  /// configuration server: called without DaemonLock. Throws what planning throws.
  virtual launch::StartPlan PlanStart(uint32_t request, const ZR_TString& name, uint16_t instance,
                                      int32_t priority) = 0;
  /// Starts a planned process in the daemon's job and returns its id. Called under
  /// DaemonLock, so that the process cannot register before its entry knows it. Throws
  /// ZRM_EServerStartFailed.
  virtual int StartProcess(const launch::StartPlan& plan) = 0;

  /// Kills a running member of the job: 0 when killed, 2 when it is not one.
  virtual long KillStarted(int pid) = 0;
  /// True while `pid` is a running member of the job.
  virtual bool IsStartedAndRunning(int pid) = 0;
  /// True when `pid` was a member of the job and has ended.
  virtual bool HasStartedAndEnded(int pid) = 0;
  /// Kills a process the daemon did not start: 0, 2 (no such process) or 5.
  virtual long KillProcess(int pid) = 0;
  /// Sets a process's priority class; a process that cannot be changed keeps its class.
  virtual void SetPriorityClass(uint32_t pid, platform::PriorityClass cls) = 0;
  /// True when the daemon started `pid`: a running member of the job, or a process in a
  /// member's process group (a server its start script started).
  virtual bool IsStartedProcess(uint32_t pid) = 0;
  /// True when process `pid` holds the socket with inode `inode`: it is that caller.
  virtual bool ProcessHoldsSocket(uint32_t pid, uint64_t inode) = 0;
  /// The configuration server process the supervisor started and watches; 0 when none.
  virtual int ConfigServerProcess() = 0;

  /// The priority server `name`'s definition asks for (capped at 100; 24 without one).
  /// Never reads the configuration server.
  virtual uint32_t DefinedPriority(const ZR_TString& name) = 0;
  /// The first registered configuration server now listens on `port` (0: none is).
  virtual void ConfigServerPortChanged(uint16_t port) = 0;
  /// Writes a command frame on a registration connection without waiting for its peer.
  /// False when the connection is closed, or closing because its peer left too much
  /// unread: its registrations are then removed as for any lost connection.
  virtual bool WriteCommand(const ZR_TSocket& socket, const ZR_TList& command) = 0;

  // What a stop of every server calls on. Never under DaemonLock.
  /// Tells the cluster's master that this daemon shuts down; a failure is only logged.
  virtual void SendShutdownAlert() = 0;
  /// Calls "Stop" on the server listening at `host`:`port`, within a time-out. Throws
  /// when it cannot be reached or does not answer in time.
  virtual void CallStop(const ZR_TString& host, uint16_t port) = 0;
  /// Ends the configuration server's supervision and the configuration server.
  virtual void StopConfigServerThread() = 0;
  /// Kills every process of the job, the configuration server's too unless
  /// `spareConfigServer`; 0, or the system's error code of a kill that failed.
  virtual long TerminateStartedProcesses(bool spareConfigServer) = 0;
  /// Shuts the middleware server down once the replies under way have gone out.
  virtual void ShutDownServer() = 0;
};

}  // namespace name_service
