// The server table's flags, the daemon's store reads and the table's own upkeep.
#include "daemon/server_table.h"

#include <algorithm>

#include "platform/store.h"

namespace name_service {

ServerTable::ServerTable(const ZR_TString& daemonName, const ZR_TString& hostName,
                         ServerTableLinks& links, ZR_ILog& log)
    : name_(daemonName), host_name_(hostName), links_(links), log_(log) {}

bool ServerTable::IsConfiguringPhase() {
  ZR_TLockGuard lock(DaemonLock);
  return ConfiguringPhaseLocked();
}

// Reads the service parameter once and caches the result even when the read fails, so a missing
// value means false for the daemon's life.
bool ServerTable::ConfiguringPhaseLocked() {
  if (!ConfigurePhaseRead) {
    ConfigurePhaseRead = true;
    std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + name_.str() + "\\Parameters";
    std::string value;
    ConfigurePhase = platform::Store::Default().ReadString(key, "ConfigurePhase", value) ==
                         platform::kSuccess &&
                     value == "true";
  }
  return ConfigurePhase;
}

bool ServerTable::IsReady() {
  ZR_TLockGuard lock(DaemonLock);
  return Ready;
}

void ServerTable::SetReady(bool ready) {
  ZR_TLockGuard lock(DaemonLock);
  Ready = ready;
}

void ServerTable::BeginShutdown() {
  ZR_TLockGuard lock(DaemonLock);
  FailWaitersForShutdown();
}

void ServerTable::FailWaitersForShutdown() {
  // Set before signalling so each woken waiter sees it; only entries with a waiter (WaitCounter
  // non-zero) are signalled.
  ShuttingDown = true;
  // The woken requests find ShuttingDown set and fail with it.
  for (const auto& entry : Entries) {
    if (entry->WaitCounter != 0) entry->Events->SignalFailed(ZR_TString("VARA is shutting down"));
  }
}

// Loading under DaemonLock and returning a copy gives the caller the lazily read name without
// holding the lock.
ZR_TString ServerTable::ConfigServerName() {
  ZR_TLockGuard lock(DaemonLock);
  LoadWellKnownServerNames();
  return ConfigServerName_;
}

ZR_TString ServerTable::ServerLauncherName() {
  ZR_TLockGuard lock(DaemonLock);
  LoadWellKnownServerNames();
  return ServerLauncherName_;
}

// All five names are read in one pass and NamesLoaded is set after; a value the store does not
// return gets the default at the same index in `defaults`, so the two arrays must stay in the same
// order.
void ServerTable::LoadWellKnownServerNames() {
  if (NamesLoaded) return;
  std::string key = "SOFTWARE\\Norvane\\" + name_.str();
  std::pair<const char*, ZR_TString*> names[] = {
      {"ConfigServerName", &ConfigServerName_}, {"ServerLauncherName", &ServerLauncherName_},
      {"EventBrokerName", &EventBrokerName},    {"TaskManagerName", &TaskManagerName},
      {"LoadServerName", &LoadServerName},
  };
  const char* defaults[] = {"CFS", "ServerLauncher", "EventBroker", "TaskManager", "LoadServer"};
  for (size_t i = 0; i < std::size(names); ++i) {
    std::string value;
    bool read = platform::Store::Default().ReadString(key, names[i].first, value) ==
                platform::kSuccess;
    *names[i].second = ZR_TString(read ? value : defaults[i]);
  }
  NamesLoaded = true;
}

// A linear walk comparing addresses, so it tells whether an entry pointer is still one of the
// table's.
bool ServerTable::InTable(const ZRM_TServerInfo* entry) const {
  return std::any_of(Entries.begin(), Entries.end(),
                     [entry](const auto& e) { return e.get() == entry; });
}

void ServerTable::RemoveEntry(const ZRM_TServerInfo* entry) {
  Entries.Remove(entry);
  DaemonLock.Signal();  // a stop's round may wait for the table to shrink
}

// Only the configuration server's name matters: the first registered entry of that name gives the
// port, 0 when none is registered, and the links hear only of a change, e.g. 0 to 7001 when it
// registers, 7001 to 0 when it goes.
void ServerTable::ConfigServerMayHaveChanged(const ZR_TString& name) {
  LoadWellKnownServerNames();
  if (!(name == ConfigServerName_)) return;
  uint16_t port = 0;
  for (const auto& entry : Entries) {
    if (entry->Name == name && entry->Port != 0) {
      port = entry->Port;
      break;
    }
  }
  if (port == ConfigServerPort) return;
  ConfigServerPort = port;
  links_.ConfigServerPortChanged(port);
}

}  // namespace name_service
