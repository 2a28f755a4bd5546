// Roles: the host's role in the cluster, its server configuration ("RunAsMaster",
// "RunAsSlave", "RunAsFailSafe", "RunAsSlaveFailSafe", "RunAsIdle", or any other name),
// kept in three places: in memory (what the rest of the daemon reads), in the store value
// "ServerConfiguration" under "SOFTWARE\Norvane\<name>" (it survives a restart), and in the
// configuration database (the cluster sees it): at "/Servers/VARA/CurrentConfiguration",
// which every daemon sharing the database writes (the last one's role stays), and at
// "/Servers/VARA/CurrentConfigurations/<daemon id>", this daemon's own (see DaemonId). It
// applies the role at start-up and changes it on request, with a flush of every server and
// a rollback when the new role cannot be saved.
//
// Thread-safe. The configuration lock guards only the role in memory and is held for no
// more than a copy: the write into the configuration database is waited for outside it.
// Changes are serialised by a lock of their own, taken before the configuration lock and
// never while DaemonLock is held, so that lookups and registrations go on during a change.
#pragma once

#include <functional>

#include "cfs/config_command_queue.h"
#include "platform/thread_annotations.h"
#include "types/zr_log.h"
#include "types/zr_mutex.h"
#include "types/zr_types.h"

namespace name_service {

/// What a role change needs of the rest of the daemon.
class RolesLinks {
 public:
  virtual ~RolesLinks() = default;
  /// Stops every server but the configuration server and the daemon itself (the flush).
  virtual void FlushServers() = 0;
  /// Tells the server launcher (started when it does not run) to take the new role.
  /// Throws when it cannot be reached.
  virtual void ReconfigureServerLauncher() = 0;
};

/// The name a daemon's own role is written under: `host` (this host's name as the daemon
/// uses it for MasterServerName and in the hosts list), followed by ":" and `port` when
/// the daemon listens on a port other than the default 8088, so that two daemons of one
/// host are told apart ("alpha", "alpha:9001").
ZR_TString DaemonId(const ZR_TString& host, unsigned short port);

class Roles final {
 public:
  /// `daemonName` names the store key; `daemonId` names this daemon's own role in the
  /// configuration database ("": the shared path alone is written); `queue` carries the
  /// role there.
  Roles(const ZR_TString& daemonName, const ZR_TString& daemonId, cfs::ConfigCommandQueue& queue,
        RolesLinks& links, ZR_ILog& log);

  /// The current role; empty until one is applied.
  ZR_TString GetServerConfiguration() EXCLUDES(ConfigurationLock);
  bool IsMaster() EXCLUDES(ConfigurationLock);

  /// Makes `role` current; with `write`, first has it written into the configuration
  /// database (waiting up to 20 s; a failure is only logged).
  void SetCurrentServerConfiguration(const ZR_TString& role, bool write)
      EXCLUDES(ConfigurationLock);
  /// Saves `role` in the store and makes it current (written into the database too); false,
  /// with the role's failure line logged, when the store refuses it: the old role stays.
  bool ChangeServerConfiguration(const ZR_TString& role) EXCLUDES(change_lock_);
  /// The remote "SetServerConfiguration": idle while every server is flushed, then the new
  /// role (or, when it cannot be saved, the old one restored), then "Reconfigure" to the
  /// server launcher unless the role is "RunAsIdle". False when the new role was not taken.
  bool SetServerConfiguration(const ZR_TString& role) EXCLUDES(change_lock_);
  /// The role at start-up: the stored one, else "RunAsMaster" (stored then). In the
  /// configuring phase the role is only made current, never saved or written.
  void ApplyStartupConfiguration(bool configuringPhase) EXCLUDES(change_lock_);

 private:
  bool Change(const ZR_TString& role) REQUIRES(change_lock_);
  bool ReadStored(ZR_TString& role);
  bool SaveStored(const ZR_TString& role);
  void Log(const ZR_TString& line) { log_.Log(line); }

  // Constant after construction.
  const std::string key_;
  const ZR_TString daemon_id_;
  cfs::ConfigCommandQueue& queue_;
  RolesLinks& links_;
  ZR_ILog& log_;

  ZR_TMutex change_lock_ ACQUIRED_BEFORE(ConfigurationLock);
  ZR_TMutex ConfigurationLock;
  ZR_TString CurrentServerConfiguration GUARDED_BY(ConfigurationLock);
};

}  // namespace name_service
