// The listing of registered servers and the commands the daemon writes to them on their
// registration connections.
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "daemon/server_table.h"
#include "errors/zrm_errors.h"

namespace name_service {

// Lists only registered entries (Port non-zero), in table order; filter "*" takes every name, and
// any other filter takes only entries whose name equals it. PID is passed on as the entry holds
// it.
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

namespace {

// A null `counts` reads as a default Counts, so an uncounted name shows zeros; LastStartMs appears
// only once a start has registered.
void AddCounts(ZR_TDict& item, const ServerStatistics::Counts* counts) {
  ServerStatistics::Counts none;
  if (counts == nullptr) counts = &none;
  item.Set("Locates", ZR_TAny(counts->locates));
  item.Set("Starts", ZR_TAny(counts->starts));
  item.Set("FailedStarts", ZR_TAny(counts->failedStarts));
  if (counts->lastStartMs) item.Set("LastStartMs", ZR_TAny(*counts->lastStartMs));
}

}  // namespace

// Registered instances come first in table order, then the names known only to Statistics; a name
// listed as registered is not repeated among the others.
void ServerTable::ServerStatus(ZR_TList& list, const ZR_TString& filter) {
  // Whether the daemon started a process reads /proc, so it is asked after DaemonLock is
  // released: the walk under the lock only copies.
  std::vector<std::pair<ZR_TDict, uint32_t>> registered;
  std::map<std::string, ZR_TDict> others;
  {
    ZR_TLockGuard lock(DaemonLock);
    bool all = filter == ZR_TString("*");
    std::set<std::string> listed;
    for (const auto& entry : Entries) {
      if (entry->Port == 0 || (!all && !(filter == entry->Name))) continue;
      // Only a PID held as uint32_t is used; anything else is carried as 0, which makes
      // StartedByDaemon false without asking the links.
      const uint32_t* pid = entry->PID.DynamicCast<uint32_t>();
      ZR_TDict item;
      item.Set("Name", ZR_TAny(entry->Name));
      item.Set("Instance", ZR_TAny(entry->Instance));
      item.Set("Port", ZR_TAny(entry->Port));
      item.Set("PID", entry->PID);
      item.Set("Priority", ZR_TAny(entry->Priority));
      item.Set("Since", ZR_TAny(entry->RegisteredAt));
      AddCounts(item, Statistics.Find(entry->Name.str()));
      registered.emplace_back(std::move(item), pid != nullptr ? *pid : 0);
      listed.insert(entry->Name.str());
    }
    // Names that are not registered now, in order, with what the daemon did for them.
    for (const auto& [name, counts] : Statistics.All()) {
      // The filter is compared with the name's string form; the std::map keys are what sort these
      // entries by name.
      if (listed.contains(name) || !(all || filter.str() == name)) continue;
      ZR_TDict item;
      item.Set("Name", ZR_TAny(ZR_TString(name)));
      item.Set("Instance", ZR_TAny(uint16_t{0}));
      item.Set("Port", ZR_TAny(uint16_t{0}));
      AddCounts(item, &counts);
      others.emplace(name, std::move(item));
    }
  }
  for (auto& [item, pid] : registered) {
    item.Set("StartedByDaemon", ZR_TAny(pid != 0 && links_.IsStartedProcess(pid)));
    list.Add(ZR_TAny(std::move(item)));
  }
  for (auto& [name, item] : others) list.Add(ZR_TAny(std::move(item)));
}

// Only registered entries whose PID is a non-zero uint32_t count; duplicate ids are kept as found.
std::vector<uint32_t> ServerTable::RegisteredProcessIds() {
  ZR_TLockGuard lock(DaemonLock);
  std::vector<uint32_t> pids;
  for (const auto& entry : Entries) {
    const uint32_t* pid = entry->PID.DynamicCast<uint32_t>();
    if (entry->Port != 0 && pid != nullptr && *pid != 0) pids.push_back(*pid);
  }
  return pids;
}

// Walks in table order, so with several instances the earliest made answers.
uint16_t ServerTable::RegisteredPort(const ZR_TString& name) {
  ZR_TLockGuard lock(DaemonLock);
  for (const auto& entry : Entries) {
    if (entry->Port != 0 && entry->Name == name) return entry->Port;
  }
  return 0;
}

// Which instances `instance` matches is up to Matches; a registered entry without a socket is
// skipped, so a later entry of the same name may be the target.
const ZRM_TServerInfo* ServerTable::FindCommandTarget(const ZR_TString& name,
                                                      unsigned short instance) const {
  for (const auto& entry : Entries) {
    if (entry->Matches(name, instance) && entry->Port != 0 && entry->Socket != nullptr) {
      return entry.get();
    }
  }
  return nullptr;
}

// The shutdown check, the lookup and the write run under one hold of DaemonLock, so the target
// cannot be removed before it is written to; otherwise the result is the links'.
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
