// ServerTable: the server instances the daemon knows on its host, registered or being
// started, and what the name service does with them: registration, location requests
// (starting a missing server and waiting for it), lost connections, Kill, the listing and
// the commands written to registered servers. The daemon object owns one and forwards its
// remote methods here; everything else it needs comes through ServerTableLinks.
//
// Thread-safe. DaemonLock guards the table, the ready flag, the configuring-phase flag and
// the daemon's store reads. It is given up completely while a request waits for a server
// and while a start is planned; no call to another process is made while it is held.
// Lock order: DaemonLock before DefinitionsLock before the configuration lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/server_entries.h"
#include "daemon/server_statistics.h"
#include "daemon/server_table_links.h"
#include "daemon/zrm_tserverinfo.h"
#include "platform/job.h"
#include "platform/thread_annotations.h"
#include "types/zr_log.h"
#include "types/zr_mutex.h"
#include "types/zr_types.h"

namespace name_service {

/// Who registers, as the daemon identified the caller.
struct Registrant {
  /// An administrator's registration is taken as it comes (see AccessPolicy).
  bool administrator = false;
  bool user_known = false;  ///< `uid` is the owner of the caller's socket
  uint32_t uid = 0;
  uint64_t socket_inode = 0;  ///< the caller's socket: a process that holds it is the caller
  /// The name has a server definition: the daemon starts that server itself.
  bool name_defined = false;
};

/// True for a server name the daemon keeps: not empty, at most 255 bytes, no control
/// characters, and no empty path segment ("a/", "/a", "a//b" are refused).
bool IsCanonicalName(const ZR_TString& name);

class ServerTable final {
 public:
  /// `daemonName` names the daemon's store key ("SOFTWARE\Norvane\<name>").
  ServerTable(const ZR_TString& daemonName, const ZR_TString& hostName, ServerTableLinks& links,
              ZR_ILog& log);
  ServerTable(const ServerTable&) = delete;
  ServerTable& operator=(const ServerTable&) = delete;

  // ---- Registration (registration.cc) ---------------------------------------------------
  /// Registers a server on `socket` (null: none): takes the entry a launch made, or makes
  /// one; returns the instance number. Throws ZRM_EShutdownInProgress,
  /// ZRM_EDuplicateInstance, ZRM_EIllegalArgument (port 0, a name that is not canonical)
  /// and, unless `who` is an administrator, ZRM_EAccessDenied for the configuration
  /// server's name from another process than the supervisor's, a name registered by
  /// another user, or a defined name from a process the daemon did not start. A process
  /// id that is neither the caller's nor one the daemon started is not kept.
  uint16_t RegisterEx(const ZR_TString& host, const ZR_TString& name, uint16_t port,
                      uint16_t instance, const ZR_TAny& pid, const ZR_TSocket* socket,
                      const Registrant& who) EXCLUDES(DaemonLock);
  /// Forgets the server whose registration connection closed.
  void ConnectionRemoved(const ZR_TSocket& socket) EXCLUDES(DaemonLock);

  // ---- Location (location.cc) -----------------------------------------------------------
  /// Finds (or in mode 0 starts and waits for) a registered instance; copies its entry.
  void LocateServer(ZRM_TServerInfo& result, const ZR_TString& name, uint16_t instance, int mode)
      EXCLUDES(DaemonLock);
  /// How many seconds a location request of `name` waits for the server to register.
  uint16_t LocationTimeout(const ZR_TString& name) EXCLUDES(DaemonLock);
  /// Fails the launch entry of a process that ended before it registered. Called by the
  /// job's reaper thread.
  void OnProcessEnded(int pid, platform::ProcessEnd end) EXCLUDES(DaemonLock);
  /// Kills the processes of the registered instances of `name` (instance 0: all). False
  /// when one had no known process or could not be killed.
  bool Kill(const ZR_TString& name, uint16_t instance) EXCLUDES(DaemonLock);

  // ---- Listing and commands (server_commands.cc) -----------------------------------------
  /// One dict per registered instance (filter "*" or one name).
  void Servers(ZR_TList& list, const ZR_TString& filter) EXCLUDES(DaemonLock);
  /// One dict per registered instance with when it registered, whether the daemon started
  /// it and its name's counts (ServerStatistics), then one per other name with counts.
  void ServerStatus(ZR_TList& list, const ZR_TString& filter) EXCLUDES(DaemonLock);
  /// The process ids of the registered instances that have one.
  std::vector<uint32_t> RegisteredProcessIds() EXCLUDES(DaemonLock);
  /// The port of the first registered instance of `name`; 0 when none has registered.
  uint16_t RegisteredPort(const ZR_TString& name) EXCLUDES(DaemonLock);
  /// Writes `command` on the registration connection of the first registered instance of
  /// `name` that `instance` matches, without waiting for its reader. False when there is
  /// none, or when its connection is being closed (see ServerTableLinks). With
  /// `refuseWhenShuttingDown`, throws ZRM_EShutdownInProgress once the daemon shuts down.
  bool PutCommand(const ZR_TString& name, unsigned short instance, const ZR_TList& command,
                  bool refuseWhenShuttingDown) EXCLUDES(DaemonLock);

  // ---- Flags and settings (server_table.cc) ---------------------------------------------
  /// True when the service parameter "ConfigurePhase" is "true"; read once.
  bool IsConfiguringPhase() EXCLUDES(DaemonLock);
  bool IsReady() EXCLUDES(DaemonLock);
  void SetReady(bool ready) EXCLUDES(DaemonLock);
  /// The daemon stops: nothing is started or registered from now on, and every location
  /// request that waits for a server fails at once with ZRM_EShutdownInProgress.
  void BeginShutdown() EXCLUDES(DaemonLock);
  /// The configuration server's name as the store names it (default "CFS").
  ZR_TString ConfigServerName() EXCLUDES(DaemonLock);
  /// The server launcher's name as the store names it (default "ServerLauncher").
  ZR_TString ServerLauncherName() EXCLUDES(DaemonLock);

  // ---- Stopping every server (stop_servers.cc) -------------------------------------------
  /// Stops every server the daemon knows: the server launcher through its "Stop" (killed
  /// when it does not answer), the load server, then the others by "SHUTDOWN" on their
  /// registration connections in up to five rounds with waits of 10, 30, 10, 30 and 30 s
  /// (the event broker from round 2 on); whatever is left is killed with the job. In
  /// shutdown mode (`flush` false) it first alerts the cluster and refuses location
  /// requests from then on, stops the configuration server, and at the end shuts the
  /// middleware server down. In flush mode the configuration server and the daemon go
  /// on. A second run waits for the first.
  void StopServers(bool flush) EXCLUDES(DaemonLock, StopRunLock);

 private:
  // server_table.cc. REQUIRES: DaemonLock.
  bool ConfiguringPhaseLocked() REQUIRES(DaemonLock);
  /// Reads the five well-known server names from the store, once.
  void LoadWellKnownServerNames() REQUIRES(DaemonLock);
  bool InTable(const ZRM_TServerInfo* entry) const REQUIRES(DaemonLock);
  /// Removes an entry from the table and destroys it.
  void RemoveEntry(const ZRM_TServerInfo* entry) REQUIRES(DaemonLock);
  /// Tells the links where the first registered configuration server listens now.
  void ConfigServerMayHaveChanged(const ZR_TString& name) REQUIRES(DaemonLock);

  /// Sets ShuttingDown and fails every location request that waits.
  void FailWaitersForShutdown() REQUIRES(DaemonLock);

  // stop_servers.cc. REQUIRES: DaemonLock, given up completely around calls out and waits.
  /// Writes "SHUTDOWN" on the entry's registration connection; throws
  /// ZR_ECouldNotWriteToSocket ("Server did not register") without one.
  void SendShutdown(const ZRM_TServerInfo& entry) REQUIRES(DaemonLock);
  /// The first entry of `name`, registered or not; null when none.
  const ZRM_TServerInfo* FindByName(const ZR_TString& name) const REQUIRES(DaemonLock);
  void StopServerLauncher() REQUIRES(DaemonLock);
  void ShutDownLoadServer() REQUIRES(DaemonLock);
  /// The five rounds and the kill list.
  void RunRounds(bool flush) REQUIRES(DaemonLock);
  /// The entries a round waits for: all but `kept` and the unreachable ones, after those
  /// gone meanwhile have been dropped from `unreachable`.
  long LeftToWaitFor(size_t kept, std::vector<const ZRM_TServerInfo*>& unreachable) const
      REQUIRES(DaemonLock);

  // registration.cc.
  /// Throws when `who` may not register `name` with `pid`; answers the process id to keep
  /// (the illegal value when it cannot be trusted).
  ZR_TAny CheckRegistration(const ZR_TString& name, uint16_t port, const ZR_TAny& pid,
                            const Registrant& who) REQUIRES(DaemonLock);
  /// The lowest instance number no entry of `name` holds.
  uint16_t FreeInstance(const ZR_TString& name) const REQUIRES(DaemonLock);
  /// The priority of the first entry of that process, or -1.
  int32_t PriorityOfProcess(const ZR_TAny& pid) const REQUIRES(DaemonLock);
  /// The priority a server must run with: 50 in the configuring phase, else its
  /// definition's (capped at 100, 24 without one).
  uint32_t RequiredPriority(const ZR_TString& name) REQUIRES(DaemonLock);
  /// Raises an entry's process priority as its definition requires.
  void ApplyPriorityRule(ZRM_TServerInfo& entry) REQUIRES(DaemonLock);

  // location.cc.
  /// The wait limit of one location request for `name`.
  uint16_t RequestTimeout(const ZR_TString& name) REQUIRES(DaemonLock);
  /// The registered entry to answer with (round robin for instance 0), or null; notes the
  /// unregistered entry a request may wait on.
  ZRM_TServerInfo* FindRegistered(const ZR_TString& name, uint16_t instance,
                                  ZRM_TServerInfo* created, ZRM_TServerInfo** waitable)
      REQUIRES(DaemonLock);
  /// Works out a start through the links. Never under DaemonLock: planning may wait for
  /// the configuration server.
  launch::StartPlan PlanStart(uint32_t r, const ZR_TString& name, uint16_t instance,
                              int32_t priority) EXCLUDES(DaemonLock) {
    return links_.PlanStart(r, name, instance, priority);
  }
  /// Makes the launch entry of a missing server and starts its process; the entry is
  /// returned, or a failure thrown (the entry stays for the clean-up).
  ZRM_TServerInfo* StartInstance(uint32_t r, const ZR_TString& name, uint16_t instance,
                                 ZRM_TServerInfo*& created) REQUIRES(DaemonLock);
  /// Waits on `entry` (noted in `waited`) until it registers, fails, the daemon begins to
  /// stop or `deadline` passes, with DaemonLock given up meanwhile; throws on failure and
  /// time-out (a stop is left to the caller's loop).
  void WaitForEntry(ZRM_TServerInfo& entry, ZRM_TServerInfo*& waited, const ZR_TString& name,
                    const ZR_TTime& deadline, uint16_t timeout) REQUIRES(DaemonLock);
  /// Logs why a location request failed and cleans up after it.
  void OnLocationFailure(const ZR_EException* failure, uint32_t r, const ZR_TString& name,
                         uint16_t instance, int mode, ZRM_TServerInfo* created,
                         ZRM_TServerInfo* waited) REQUIRES(DaemonLock);
  /// Cleans up after a failed location request.
  void CleanUpFailedRequest(uint32_t r, const ZR_TString& name, uint16_t instance, int mode,
                            ZRM_TServerInfo* created, ZRM_TServerInfo* waited, bool libraryFailure)
      REQUIRES(DaemonLock);

  // server_commands.cc.
  /// The first registered entry of `name` that a command for `instance` goes to, or null.
  const ZRM_TServerInfo* FindCommandTarget(const ZR_TString& name, unsigned short instance) const
      REQUIRES(DaemonLock);

  void Log(int level, const ZR_TString& line) { log_.Log(level, line); }
  void Log(const ZR_TString& line) { log_.Log(line); }

  // Constant after construction.
  const ZR_TString name_;
  const ZR_TString host_name_;
  ServerTableLinks& links_;
  ZR_ILog& log_;

  /// Serialises runs of StopServers.
  ZR_TMutex StopRunLock ACQUIRED_BEFORE(DaemonLock);
  /// Re-entrant, with an event that wakes waiters of table changes; signalled whenever an
  /// entry goes.
  ZR_TEvent DaemonLock;
  ServerEntries Entries GUARDED_BY(DaemonLock);
  ServerStatistics Statistics GUARDED_BY(DaemonLock);
  bool ShuttingDown GUARDED_BY(DaemonLock) = false;
  bool Ready GUARDED_BY(DaemonLock) = false;
  bool ConfigurePhase GUARDED_BY(DaemonLock) = false;
  bool ConfigurePhaseRead GUARDED_BY(DaemonLock) = false;
  bool NamesLoaded GUARDED_BY(DaemonLock) = false;
  ZR_TString ServerLauncherName_ GUARDED_BY(DaemonLock) = ZR_TString("ServerLauncher");
  ZR_TString ConfigServerName_ GUARDED_BY(DaemonLock) = ZR_TString("CFS");
  ZR_TString EventBrokerName GUARDED_BY(DaemonLock) = ZR_TString("EventBroker");
  ZR_TString TaskManagerName GUARDED_BY(DaemonLock) = ZR_TString("TaskManager");
  ZR_TString LoadServerName GUARDED_BY(DaemonLock) = ZR_TString("LoadServer");
  uint32_t LocationRequestCounter GUARDED_BY(DaemonLock) = 0;
  uint16_t LocateTimeout GUARDED_BY(DaemonLock) = 0;     ///< seconds; read on first use
  uint16_t ConfigServerPort GUARDED_BY(DaemonLock) = 0;  ///< as last told to the links
};

}  // namespace name_service
