// The listing of registered servers and the commands the daemon writes to them on their
// registration connections.
#include "daemon/server_table.h"
#include "errors/zrm_errors.h"

namespace name_service {

void ServerTable::Servers(ZR_TList& list, const ZR_TString& filter) {
  ZR_TLockGuard lock(DaemonLock);
  bool all = filter == ZR_TString("*");
  for (const auto& entry : Entries) {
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

std::vector<uint32_t> ServerTable::RegisteredProcessIds() {
  ZR_TLockGuard lock(DaemonLock);
  std::vector<uint32_t> pids;
  for (const auto& entry : Entries) {
    const uint32_t* pid = entry->PID.DynamicCast<uint32_t>();
    if (entry->Port != 0 && pid != nullptr && *pid != 0) pids.push_back(*pid);
  }
  return pids;
}

uint16_t ServerTable::RegisteredPort(const ZR_TString& name) {
  ZR_TLockGuard lock(DaemonLock);
  for (const auto& entry : Entries) {
    if (entry->Port != 0 && entry->Name == name) return entry->Port;
  }
  return 0;
}

const ZRM_TServerInfo* ServerTable::FindCommandTarget(const ZR_TString& name,
                                                      unsigned short instance) const {
  for (const auto& entry : Entries) {
    if (entry->Matches(name, instance) && entry->Port != 0 && entry->Socket != nullptr) {
      return entry.get();
    }
  }
  return nullptr;
}

bool ServerTable::PutCommand(const ZR_TString& name, unsigned short instance,
                             const ZR_TList& command, bool refuseWhenShuttingDown) {
  ZR_TLockGuard lock(DaemonLock);
  if (refuseWhenShuttingDown && ShuttingDown) {
    ZR_THROW(ZRM_EShutdownInProgress(ZR_TString("Shutting down"), ZR_TAny(name)));
  }
  const ZRM_TServerInfo* target = FindCommandTarget(name, instance);
  if (target == nullptr) return false;
  return links_.WriteCommand(*target->Socket, command);
}

}  // namespace name_service
