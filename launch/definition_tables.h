// Definitions: the daemon's tables of program, server and command-line options
// definitions, the hosts tree and the configuration server's port. The supervisor
// installs what it loads; a definition the tables miss (or hold unusable) is read from the
// configuration server through the ConfigSource and stored. Lookups hand out copies.
//
// Thread-safe. DefinitionsLock guards everything here and is held only while a table is
// read or changed, never during a call to the configuration server. In the daemon's lock
// order it comes after DaemonLock and before the configuration lock.
#pragma once

#include <functional>
#include <map>

#include "launch/config_source.h"
#include "launch/definitions.h"
#include "platform/thread_annotations.h"
#include "types/zr_log.h"
#include "types/zr_mutex.h"
#include "types/zr_types.h"

namespace launch {

class Definitions final {
 public:
  Definitions(ConfigSource& source, ZR_ILog& log);
  Definitions(const Definitions&) = delete;
  Definitions& operator=(const Definitions&) = delete;

  /// Exchanges the three tables with the given maps and takes the hosts tree.
  void Install(std::map<ZR_TString, CFSServerInfo>& servers,
               std::map<ZR_TString, CFSProgramInfo>& programs,
               std::map<ZR_TString, CommandLineOptions>& options, const ZR_TTree& hostsTree)
      EXCLUDES(DefinitionsLock);
  void SetProgramDefinitions(std::map<ZR_TString, CFSProgramInfo>& programs)
      EXCLUDES(DefinitionsLock);
  uint16_t GetConfigServerPort() EXCLUDES(DefinitionsLock);
  void SetConfigServerPort(uint16_t port) EXCLUDES(DefinitionsLock);

  /// Definitions, copied out of the tables; a miss (or an unusable entry) is read from
  /// the configuration server and stored when it is usable (the tables keep nothing for
  /// names that have no definition). Failures of that read pass to the caller.
  CFSProgramInfo GetProgramInfo(const ZR_TString& name) EXCLUDES(DefinitionsLock);
  CFSServerInfo GetServerInfo(const ZR_TString& name) EXCLUDES(DefinitionsLock);
  CommandLineOptions GetCommandLineOptions(const ZR_TString& name) EXCLUDES(DefinitionsLock);
  /// The priority a server's definition asks for: its "Priority" capped at 100, or 24
  /// without a definition. Never reads the configuration server.
  uint32_t DefinedPriority(const ZR_TString& name) EXCLUDES(DefinitionsLock);
  /// True when the tables hold a usable server definition of `name`. Never reads the
  /// configuration server.
  bool IsDefined(const ZR_TString& name) EXCLUDES(DefinitionsLock);

  /// One dict per host of the hosts tree that has a "ServerConfiguration" equal to
  /// `filter` ("*": any): "ServerConfiguration", "Name", "Enabled" (true when unset).
  /// Throws ZR_EIllegalCast for a configuration that is not text.
  void GetHosts(ZR_TList& list, const ZR_TString& filter) EXCLUDES(DefinitionsLock);
  /// The host whose role is "RunAsMaster": `ownHost` when `ownRole` is that role, else
  /// the first such host of the hosts tree, else "".
  ZR_TString MasterServerName(const ZR_TString& ownRole, const ZR_TString& ownHost)
      EXCLUDES(DefinitionsLock);
  /// Runs `change` on the hosts tree with DefinitionsLock held, so that changes of the
  /// tree and what goes with them (queued commands) happen in one order.
  void ChangeHosts(const std::function<void(ZR_TTree&)>& change) EXCLUDES(DefinitionsLock);

 private:
  template <class Info>
  using Table = std::map<ZR_TString, Info> Definitions::*;
  /// The table's entry when it is usable, else the definition read from the configuration
  /// server at `path` + name, stored when it is usable.
  template <class Info, class Parse>
  Info LookUp(Table<Info> table, const ZR_TString& name, const char* path, const char* kind,
              Parse parse) EXCLUDES(DefinitionsLock);

  // Constant after construction.
  ConfigSource& source_;
  ZR_ILog& log_;

  ZR_TMutex DefinitionsLock;
  std::map<ZR_TString, CFSServerInfo> ServerInfos GUARDED_BY(DefinitionsLock);
  std::map<ZR_TString, CFSProgramInfo> ProgramInfos GUARDED_BY(DefinitionsLock);
  std::map<ZR_TString, CommandLineOptions> CommandLineOptionsTable GUARDED_BY(DefinitionsLock);
  ZR_TTree HostsTree GUARDED_BY(DefinitionsLock);
  uint16_t ConfigServerPort GUARDED_BY(DefinitionsLock) = 0;
};

}  // namespace launch
