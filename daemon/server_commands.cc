// The listing of registered servers and the commands the daemon writes to them on their
// registration connections.
#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"

void ZRM_TDaemon::Servers(ZR_TList& list, const ZR_TString& filter) {
  ZR_TLockGuard lock(DaemonLock);
  bool all = filter == ZR_TString("*");
  for (const auto& entry : ServerTable) {
    if (entry->Port == 0 || (!all && !(filter == entry->Name))) continue;
    ZR_TDict item;
    item.Set("Host", ZR_TAny(entry->Host));
    item.Set("IPAddressHost", ZR_TAny(entry->IPAddressHost));
    item.Set("Name", ZR_TAny(entry->Name));
    item.Set("Instance", ZR_TAny(entry->Instance));
    item.Set("Port", ZR_TAny(entry->Port));
    item.Set("PID", entry->PID);
    item.Set("Priority", ZR_TAny(entry->Priority));
    list.Add(ZR_TAny(std::move(item)));
  }
}

const ZRM_TServerInfo* ZRM_TDaemon::FindCommandTarget(const ZR_TString& name,
                                                      unsigned short instance) const {
  for (const auto& entry : ServerTable) {
    bool instanceMatches = instance == 0 || entry->Instance == 0 || entry->Instance == instance;
    if (entry->Name == name && instanceMatches && entry->Port != 0 && entry->Socket != nullptr) {
      return entry.get();
    }
  }
  return nullptr;
}

bool ZRM_TDaemon::PutCommand(const ZR_TString& name, unsigned short instance,
                             const ZR_TString& command, bool refuseWhenShuttingDown) {
  ZR_TLockGuard lock(DaemonLock);
  if (refuseWhenShuttingDown && ShuttingDown) {
    ZR_THROW(ZRM_EShutdownInProgress(ZR_TString("Shutting down"), ZR_TAny(name)));
  }
  const ZRM_TServerInfo* target = FindCommandTarget(name, instance);
  if (target == nullptr) return false;
  WriteCommand(*target->Socket, ZR_TList{ZR_TAny(command)});
  return true;
}

bool ZRM_TDaemon::PutDebugLevel(const ZR_TString& name, unsigned short instance, unsigned level) {
  ZR_TLockGuard lock(DaemonLock);
  if (ShuttingDown) ZR_THROW(ZRM_EShutdownInProgress(ZR_TString("Shutting down"), ZR_TAny(name)));
  const ZRM_TServerInfo* target = FindCommandTarget(name, instance);
  if (target == nullptr) return false;
  WriteCommand(*target->Socket,
               ZR_TList{ZR_TAny("DEBUGLEVEL"), ZR_TAny(static_cast<uint32_t>(level))});
  return true;
}

bool ZRM_TDaemon::PutDumpThreads(const ZR_TString& name, unsigned short instance) {
  return PutCommand(name, instance, ZR_TString("THREADDUMP"), true);
}
