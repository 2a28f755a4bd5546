// The daemon's definition tables: program, server and option definitions read from the
// configuration server, looked up with a refetch on a miss. DefinitionsLock is held only
// while a table is read or changed, never during a call to the configuration server.
#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"
#include "platform/store.h"

namespace {

// Adapter handed to ParseCommandLineOptions along with `this`, so the parser's warnings reach the
// daemon's DBG_Type; the void pointer it receives must be a ZRM_TDaemon.
void WarnThroughDaemon(void* daemon, const std::string& line) {
  static_cast<ZRM_TDaemon*>(daemon)->DBG_Type(line);
}

}  // namespace

bool ZRM_TDaemon::IsConfiguringPhase() {
  ZR_TLockGuard lock(DaemonLock);
  // The store is read only on the first call, and the result is kept. A failed read, a value that
  // is not Sz, or any text other than "true" is cached as false, and a later change in the store
  // is not seen.
  if (!ConfigurePhaseRead) {
    ConfigurePhaseRead = true;
    platform::RegValue value;
    std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + Name_.str() + "\\Parameters";
    ConfigurePhase = platform::Store::Default().ReadValue(key, "ConfigurePhase", value) ==
                         platform::kSuccess &&
                     value.type == platform::RegType::Sz && value.text == "true";
  }
  return ConfigurePhase;
}

void ZRM_TDaemon::InstallDefinitions(std::map<ZR_TString, CFSServerInfo>& servers,
                                     std::map<ZR_TString, CFSProgramInfo>& programs,
                                     std::map<ZR_TString, CommandLineOptions>& options,
                                     const ZR_TTree& hostsTree) {
  std::lock_guard<std::mutex> lock(DefinitionsLock);
  // Swapping hands the previous tables back to the caller through its own maps, so the new tables
  // are put in place without copying them. HostsTree, by contrast, is copied.
  ServerInfos.swap(servers);
  ProgramInfos.swap(programs);
  CommandLineOptionsTable.swap(options);
  HostsTree = hostsTree;
}

void ZRM_TDaemon::SetProgramDefinitions(std::map<ZR_TString, CFSProgramInfo>& programs) {
  std::lock_guard<std::mutex> lock(DefinitionsLock);
  ProgramInfos.swap(programs);
}

unsigned short ZRM_TDaemon::GetConfigServerPort() {
  std::lock_guard<std::mutex> lock(DefinitionsLock);
  return ConfigServerPort;
}

void ZRM_TDaemon::SetConfigServerPort(unsigned short port) {
  std::lock_guard<std::mutex> lock(DefinitionsLock);
  ConfigServerPort = port;
}

uint32_t ZRM_TDaemon::RequiredPriority(const ZR_TString& name) {
  // During the configuring phase every name gets 50. Outside it, an unknown server gets 24 and a
  // known one gets its Priority capped at 100 (for example, 250 gives 100).
  if (IsConfiguringPhase()) return 50;
  std::lock_guard<std::mutex> lock(DefinitionsLock);
  auto it = ServerInfos.find(name);
  return it == ServerInfos.end() ? 24 : std::min<uint32_t>(it->second.Priority, 100);
}

// One lookup for programs and servers: the cached entry when it is usable, else the
// definition read from the configuration server, stored whether usable or not.
template <class Info, class Parse>
Info LookUp(ZRM_TDaemon& daemon, std::mutex& lock, std::map<ZR_TString, Info>& table,
            const ZR_TString& name, const char* path, const char* kind, Parse parse) {
  {
    // The lock covers only the table lookup and is released before the configuration server is
    // called, so two threads that miss on the same name may both fetch it, and the later store
    // wins.
    std::lock_guard<std::mutex> guard(lock);
    auto it = table.find(name);
    if (it != table.end()) {
      if (it->second.IsValid()) return it->second;
      daemon.DBG_Type((ZR_TString("Cached ") + name + " " + kind + " info is invalid").c_str());
    }
  }
  // An exception from the fetch or from parse propagates and leaves the table unchanged. An
  // invalid result is still stored, so the next lookup logs it again and fetches again.
  Info info = parse(daemon.ExpandFromConfigServer(ZR_TString(path) + name + "/"));
  std::lock_guard<std::mutex> guard(lock);
  table[name] = info;
  return info;
}

CFSProgramInfo ZRM_TDaemon::GetProgramInfo(const ZR_TString& name) {
  return LookUp(*this, DefinitionsLock, ProgramInfos, name, "Servers/VARA/Programs/", "program",
                ParseProgramInfo);
}

CFSServerInfo ZRM_TDaemon::GetServerInfo(const ZR_TString& name) {
  return LookUp(*this, DefinitionsLock, ServerInfos, name, "Servers/VARA/Servers/", "server",
                ParseServerInfo);
}

CommandLineOptions ZRM_TDaemon::GetCommandLineOptions(const ZR_TString& name) {
  {
    std::lock_guard<std::mutex> lock(DefinitionsLock);
    auto it = CommandLineOptionsTable.find(name);
    // Unlike LookUp, any cached options are returned without a validity check.
    if (it != CommandLineOptionsTable.end()) return it->second;
  }
  CommandLineOptions options;
  ParseCommandLineOptions(ExpandFromConfigServer(ZR_TString("Resources/Servers/") + name + "/"),
                          options, WarnThroughDaemon, this);
  std::lock_guard<std::mutex> lock(DefinitionsLock);
  CommandLineOptionsTable[name] = options;
  return options;
}

ZR_TTree ZRM_TDaemon::ExpandFromConfigServer(const ZR_TString& path) {
  // Holding a shared_ptr keeps the client alive through the RPC even if another thread calls
  // ForgetConfigServerClient meanwhile.
  std::shared_ptr<ZRM_TClient> client = ConfigServerClient();
  try {
    ZR_TAny tree = client->RPC("Expand", path);
    return tree.As<ZR_TTree>();
  } catch (const ZR_ESocketException&) {
    ForgetConfigServerClient();  // the next use connects anew
    throw;
  }
}

std::shared_ptr<ZRM_TClient> ZRM_TDaemon::ConfigServerClient() {
  ZR_TLockGuard lock(DaemonLock);
  if (ConfigServerClient_) return ConfigServerClient_;
  // The loop checks 31 times in all, with a one-second sleep between checks, about 30 s, before it
  // throws. The port comes from the first server entry with the config server's name and a nonzero
  // port.
  for (int waits = 30;; --waits) {
    uint16_t port = 0;
    for (const auto& entry : ServerTable) {
      if (entry->Name == ConfigServerName && entry->Port != 0) {
        port = entry->Port;
        break;
      }
    }
    if (port != 0) {
      ConfigServerClient_ = std::make_shared<ZRM_TClient>(ZR_TString("localhost"), port);
      return ConfigServerClient_;
    }
    if (waits == 0) ZR_THROW(ZRM_ECFSIsNotRunning());
    // DaemonLock is released at every depth for the sleep so other threads can register the config
    // server, then retaken at the same depth.
    unsigned held = DaemonLock.ReleaseAll();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    DaemonLock.Retake(held);
  }
}

void ZRM_TDaemon::ForgetConfigServerClient() {
  ZR_TLockGuard lock(DaemonLock);
  ConfigServerClient_.reset();
}
