/*
 * Implements Definitions, with every member holding DefinitionsLock only while it touches the
 * tables or the hosts tree. Install and SetProgramDefinitions swap whole maps in, so callers get
 * the previous tables back in their arguments. The getters look in the cache first, release the
 * lock while a miss is read from the ConfigSource, then lock again to store the result. Two
 * threads that miss the same name can therefore both fetch it, and the later store wins.
 */
#include "launch/definition_tables.h"

namespace launch {
namespace {

// Keys looked up in each host's subtree by GetHosts and MasterServerName.
const ZR_TString kServerConfiguration("ServerConfiguration");
const ZR_TString kEnabled("Enabled");

void WarnThroughLog(void* log, const std::string& line) {
  static_cast<ZR_ILog*>(log)->Log(ZR_TString(line));
}

}  // namespace

Definitions::Definitions(ConfigSource& source, ZR_ILog& log) : source_(source), log_(log) {}

void Definitions::Install(std::map<ZR_TString, CFSServerInfo>& servers,
                          std::map<ZR_TString, CFSProgramInfo>& programs,
                          std::map<ZR_TString, CommandLineOptions>& options,
                          const ZR_TTree& hostsTree) {
  ZR_TMutexLock lock(DefinitionsLock);
  ServerInfos.swap(servers);
  ProgramInfos.swap(programs);
  CommandLineOptionsTable.swap(options);
  HostsTree = hostsTree;
}

void Definitions::SetProgramDefinitions(std::map<ZR_TString, CFSProgramInfo>& programs) {
  ZR_TMutexLock lock(DefinitionsLock);
  ProgramInfos.swap(programs);
}

uint16_t Definitions::GetConfigServerPort() {
  ZR_TMutexLock lock(DefinitionsLock);
  return ConfigServerPort;
}

void Definitions::SetConfigServerPort(uint16_t port) {
  ZR_TMutexLock lock(DefinitionsLock);
  ConfigServerPort = port;
}

uint32_t Definitions::DefinedPriority(const ZR_TString& name) {
  ZR_TMutexLock lock(DefinitionsLock);
  auto it = ServerInfos.find(name);
  // Example: a stored Priority of 150 yields 100, and an unknown name yields 24, the same default
  // ParseServerInfo uses.
  return it == ServerInfos.end() ? 24 : std::min<uint32_t>(it->second.Priority, 100);
}

template <class Info, class Parse>
Info Definitions::LookUp(Table<Info> table, const ZR_TString& name, const char* path,
                         const char* kind, Parse parse) {
  {
    ZR_TMutexLock lock(DefinitionsLock);
    // table is a pointer to member, so this one body serves both the program and the server map.
    auto it = (this->*table).find(name);
    if (it != (this->*table).end()) {
      if (it->second.IsValid()) return it->second;
      // An invalid cached entry is logged and then fetched again, never returned.
      log_.Log(ZR_TString("Cached ") + name + " " + kind + " info is invalid");
    }
  }
  // Runs without the lock; exceptions from Expand or from parse pass straight to the caller and
  // nothing is stored.
  Info info = parse(source_.Expand(ZR_TString(path) + name + "/"));
  if (!info.IsValid()) return info;  // whatever a caller asks for, nothing is kept for it
  ZR_TMutexLock lock(DefinitionsLock);
  (this->*table)[name] = info;
  return info;
}

CFSProgramInfo Definitions::GetProgramInfo(const ZR_TString& name) {
  return LookUp(&Definitions::ProgramInfos, name, "Servers/VARA/Programs/", "program",
                ParseProgramInfo);
}

CFSServerInfo Definitions::GetServerInfo(const ZR_TString& name) {
  return LookUp(&Definitions::ServerInfos, name, "Servers/VARA/Servers/", "server",
                ParseServerInfo);
}

CommandLineOptions Definitions::GetCommandLineOptions(const ZR_TString& name) {
  {
    ZR_TMutexLock lock(DefinitionsLock);
    auto it = CommandLineOptionsTable.find(name);
    // Unlike LookUp, any cached entry is returned because options have no validity check, and an
    // empty result is cached too.
    if (it != CommandLineOptionsTable.end()) return it->second;
  }
  CommandLineOptions options;
  ParseCommandLineOptions(source_.Expand(ZR_TString("Resources/Servers/") + name + "/"), options,
                          WarnThroughLog, &log_);
  ZR_TMutexLock lock(DefinitionsLock);
  CommandLineOptionsTable[name] = options;
  return options;
}

bool Definitions::IsDefined(const ZR_TString& name) {
  ZR_TMutexLock lock(DefinitionsLock);
  auto it = ServerInfos.find(name);
  return it != ServerInfos.end() && it->second.IsValid();
}

void Definitions::GetHosts(ZR_TList& list, const ZR_TString& filter) {
  ZR_TMutexLock lock(DefinitionsLock);
  // "*" matches every host; any other filter must equal the configuration text exactly.
  bool all = filter == ZR_TString("*");
  for (const auto& [host, value] : HostsTree) {
    const ZR_TTree* entry = value.DynamicCast<ZR_TTree>();
    const ZR_TAny* configuration = entry ? entry->Find(kServerConfiguration) : nullptr;
    if (configuration == nullptr) continue;
    // Throws for a configuration that is not text; the lock guard releases the lock on the way
    // out.
    const ZR_TString& text = configuration->As<ZR_TString>();
    if (!all && !(text == filter)) continue;
    const ZR_TAny* enabled = entry->Find(kEnabled);
    ZR_TDict item;
    item.Set("ServerConfiguration", ZR_TAny(text));
    item.Set("Name", ZR_TAny(host));
    // A host without an Enabled entry is reported as enabled.
    item.Set("Enabled", enabled ? *enabled : ZR_TAny(true));
    list.Add(ZR_TAny(std::move(item)));
  }
}

ZR_TString Definitions::MasterServerName(const ZR_TString& ownRole, const ZR_TString& ownHost) {
  const ZR_TString master("RunAsMaster");
  // Returns ownHost without taking the lock when this host is itself the master.
  if (ownRole == master) return ownHost;
  ZR_TMutexLock lock(DefinitionsLock);
  for (const auto& [host, value] : HostsTree) {
    const ZR_TTree* entry = value.DynamicCast<ZR_TTree>();
    const ZR_TAny* role = entry ? entry->Find(kServerConfiguration) : nullptr;
    // Hosts are visited in tree order, so the first matching host in that order wins.
    if (role != nullptr && *role == ZR_TAny(master)) return host;
  }
  return ZR_TString();
}

void Definitions::ChangeHosts(const std::function<void(ZR_TTree&)>& change) {
  ZR_TMutexLock lock(DefinitionsLock);
  change(HostsTree);
}

}  // namespace launch
