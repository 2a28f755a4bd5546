// Launcher: how the daemon starts the servers it is asked for. It builds a server's
// command line from its definitions (roots, placeholders, the current role's check),
// works out the whole start as a plain value (StartPlan), and starts the process in the
// daemon's job, which owns every process the daemon started.
//
// Thread-safe. Planning may call the configuration server and is done without any of the
// daemon's locks; Start() only spawns and may be called under DaemonLock.
#pragma once

#include <functional>

#include "launch/config_source.h"
#include "launch/definition_tables.h"
#include "launch/roots.h"
#include "platform/job.h"
#include "platform/thread_annotations.h"
#include "types/zr_log.h"
#include "types/zr_mutex.h"
#include "types/zr_types.h"

namespace launch {

/// Everything a server's start needs, worked out before the process is made.
struct StartPlan {
  ZR_TString name;
  ZR_TString commandLine;
  ZR_TString masterHost;         ///< the master host, handed to the server as ZR_SERVER
  platform::SpawnRequest spawn;  ///< argv, environment (with the search path), directory
};

class Launcher final {
 public:
  /// `currentRole` answers the host's current role ("" until one is applied).
  Launcher(Definitions& definitions, ConfigSource& source, ZR_ILog& log,
           std::function<ZR_TString()> currentRole);
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Set once at start-up, before requests are served.
  void SetProgramDirectory(const ZR_TString& directory) EXCLUDES(settings_lock_);
  void SetProgramPath(const ZR_TString& path) EXCLUDES(settings_lock_);
  void SetConfigServerExecutable(const ZR_TString& path) EXCLUDES(settings_lock_);

  /// The command line of server `name` and what goes with it. Throws
  /// ZRM_EWrongConfiguration, ZRM_ENoServerImplementation, ZRM_EServerCouldNotStart (no
  /// roots) or what reading the definitions throws.
  ZR_TString GetCommandLine(const ZR_TString& name, ZR_TList& path, ZR_TString& workingDirectory,
                            ZR_TString& masterHost, ZR_TArray& environment);
  /// Replaces "@DATAROOT" and "@PROGROOT" (see Roots).
  ZR_TString ExpandRoots(const ZR_TString& text) { return roots_.Expand(text); }

  /// Works out the start of server `name` for location request `request`: command line,
  /// search path, environment and working directory, logged as they are found. Throws as
  /// GetCommandLine() does, and ZRM_EServerCouldNotStart for an environment entry whose
  /// roots cannot be found.
  StartPlan PlanStart(uint32_t request, const ZR_TString& name, uint16_t instance,
                      int32_t priority);
  /// Starts the planned process in the job with a high priority class and returns its
  /// process id. Throws ZRM_EServerStartFailed with the command line as data.
  int Start(const StartPlan& plan);

  /// Every defined server (filter "*" or one name) with its executable and master host,
  /// then the configuration server's (`configServerName`) and the daemon's own executables.
  void ServersExe(ZR_TList& list, const ZR_TString& filter, bool withTaskServers,
                  const ZR_TString& configServerName);

  /// The daemon's own directory.
  ZR_TString ProgramDirectory() EXCLUDES(settings_lock_);

  /// Every process the daemon started.
  platform::Job& Job() { return job_; }

 private:
  // Constant after construction.
  Definitions& definitions_;
  ConfigSource& source_;
  ZR_ILog& log_;
  const std::function<ZR_TString()> current_role_;
  const ZR_TString host_name_;

  Roots roots_;

  ZR_TMutex settings_lock_;  ///< a leaf
  ZR_TString program_directory_ GUARDED_BY(settings_lock_);
  ZR_TString program_path_ GUARDED_BY(settings_lock_);
  ZR_TString config_server_executable_ GUARDED_BY(settings_lock_);

  platform::Job job_;
};

}  // namespace launch
