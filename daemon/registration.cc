// Registration: servers of this host announce their port, get an instance number, and
// have their process priority set as their definition asks.
#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"
#include "platform/process.h"

#include <algorithm>

namespace {

bool Compatible(const ZRM_TServerInfo& entry, const ZR_TString& name, uint16_t instance) {
  return entry.Name == name && (instance == 0 || entry.Instance == 0 || entry.Instance == instance);
}

ZR_TString Quoted(const ZR_TString& name, unsigned instance) {
  return ZR_TString::Format("\"%s:%u\"", name.c_str(), instance);
}

uint32_t PidNumber(const ZR_TAny& pid) {
  const uint32_t* n = pid.DynamicCast<uint32_t>();
  return n ? *n : 0;
}

}  // namespace

uint16_t ZRM_TDaemon::Register(const ZR_TString& name, uint16_t port, uint16_t instance,
                               const ZR_TAny& pid, const ZR_TDict& request) {
  return RegisterEx(HostName(), name, port, instance, pid, request);
}

uint16_t ZRM_TDaemon::RegisterEx(const ZR_TString& host, const ZR_TString& name, uint16_t port,
                                 uint16_t instance, const ZR_TAny& pid, const ZR_TDict& request) {
  DBG_Type(1, ZR_TString::Format("Register: Registration for \"%s:%u\"; port: %u", name.c_str(),
                                 instance, port).c_str());
  ZR_TLockGuard lock(DaemonLock);
  try {
    if (ShuttingDown) ZR_THROW(ZRM_EShutdownInProgress());

    size_t waiting = 0;
    for (const auto& entry : ServerTable) {
      if (Compatible(*entry, name, instance) && entry->Port == 0) ++waiting;
    }

    ZRM_TServerInfo* taken = nullptr;
    for (const auto& entry : ServerTable) {
      if (!Compatible(*entry, name, instance)) continue;
      if (entry->Port != 0) {
        if (instance != 0 && entry->Instance != 0) ZR_THROW(ZRM_EDuplicateInstance(ZR_TString(), ZR_TAny(name)));
        continue;
      }
      if (!(entry->PID == pid) && waiting >= 2) {
        DBG_Type(1, ZR_TString::Format(
                        "Register: PID mismatch for \"%s:%u\"; port: %u; existing pid: %u; new pid: %u",
                        name.c_str(), instance, port, PidNumber(entry->PID), PidNumber(pid)).c_str());
        continue;
      }
      taken = entry.get();
      taken->Port = port;
      taken->Socket = SocketOf(request);
      taken->PID = pid;
      if (taken->Instance == 0) {
        taken->Instance = instance;
        DBG_Type(1, ZR_TString::Format("Assigning(1) instance number %u  to %s port: %u", instance,
                                       name.c_str(), port).c_str());
      } else {
        instance = taken->Instance;
      }
      break;
    }

    if (instance == 0) {
      instance = FreeInstance(name);
      if (taken != nullptr) {
        taken->Instance = instance;
        DBG_Type(1, ZR_TString::Format("Assigning(2) instance number %u  to %s port: %u", instance,
                                       name.c_str(), port).c_str());
      }
    }

    if (taken != nullptr) {
      DBG_Type(1, (ZR_TString("Register: Existing entry for ") + Quoted(name, instance) +
                   ZR_TString::Format("; port: %u; process id: ", port) + pid.PrintString())
                      .c_str());
      ApplyPriorityRule(*taken);
      taken->Events->SignalRegistered();
      return instance;
    }

    auto entry = std::make_unique<ZRM_TServerInfo>();
    entry->Host = host;
    entry->Name = name;
    entry->Port = port;
    entry->Instance = instance;
    entry->Socket = SocketOf(request);
    entry->PID = pid;
    entry->Events = std::make_shared<ZRM_TEntryEvents>(true);
    DBG_Type(1, (ZR_TString("Register: New entry for ") + Quoted(name, instance) +
                 ZR_TString::Format("; port: %u; process id: ", port) + pid.PrintString())
                    .c_str());
    ApplyPriorityRule(*entry);
    ServerTable.push_back(std::move(entry));
    return instance;
  } catch (const std::exception&) {
    DBG_Type((ZR_TString("Exception in RegisterEx for ") + Quoted(name, instance) + ", pid: " +
              pid.PrintString()).c_str());
    throw;
  }
}

uint16_t ZRM_TDaemon::FreeInstance(const ZR_TString& name) const {
  size_t s = ServerTable.size();
  std::vector<bool> held(s + 2, false);
  for (const auto& entry : ServerTable) {
    if (entry->Name == name && entry->Instance >= 1 && entry->Instance <= s) held[entry->Instance] = true;
  }
  for (size_t k = 1; k <= s; ++k) {
    if (!held[k]) return static_cast<uint16_t>(k);
  }
  return static_cast<uint16_t>(s + 1);
}

int32_t ZRM_TDaemon::PriorityOfProcess(const ZR_TAny& pid) {
  ZR_TLockGuard lock(DaemonLock);
  if (pid.IsIllegal()) return -1;
  for (const auto& entry : ServerTable) {
    if (entry->PID == pid) return entry->Priority;
  }
  return -1;
}

void ZRM_TDaemon::ApplyPriorityRule(ZRM_TServerInfo& entry) {
  entry.Priority = PriorityOfProcess(entry.PID);
  int32_t required = entry.Name == ConfigServerName
                         ? 75
                         : static_cast<int32_t>(RequiredPriority(entry.Name));
  if (entry.Priority >= 0 && entry.Priority >= required) return;  // only ever raised
  entry.Priority = required;
  DBG_Type(3, ZR_TString::Format("Register: Determine priority for \"%s:%u\"", entry.Name.c_str(),
                                 entry.Instance).c_str());
  const uint32_t* pid = entry.PID.DynamicCast<uint32_t>();
  if (pid == nullptr) {
    DBG_Type(ZR_TString::Format("Register: Priority not changed; no PID defined for \"%s:%u\"",
                                entry.Name.c_str(), entry.Instance));
    return;
  }
  platform::PriorityClass cls;
  const char* how;
  if (required < 25) {
    cls = platform::PriorityClass::Idle;
    how = "Lower";
  } else if (required < 75) {
    cls = platform::PriorityClass::Normal;
    how = "Normal";
  } else {
    cls = platform::PriorityClass::High;
    how = "Boost";
  }
  DBG_Type(3, ZR_TString::Format("Register: %s priority for \"%s:%u\": %d", how,
                                 entry.Name.c_str(), entry.Instance, required).c_str());
  platform::SetPriorityClass(*pid, cls);  // a process that cannot be changed keeps its class
}

void ZRM_TDaemon::RemoveEntry(const ZRM_TServerInfo* entry) {
  std::erase_if(ServerTable, [entry](const auto& e) { return e.get() == entry; });
}

void ZRM_TDaemon::ConnectionRemoved(const ZR_TSocket& socket) {
  ZR_TLockGuard lock(DaemonLock);
  DBG_Type(5, "A connection was dropped, check whether it came from a server ...");
  auto it = std::find_if(ServerTable.begin(), ServerTable.end(),
                         [&socket](const auto& e) { return e->Socket == &socket; });
  if (it == ServerTable.end()) return;  // a client's connection, not a server's
  ZRM_TServerInfo& entry = **it;
  DBG_Type(1, ZR_TString::Format("Lost the connection with \"%s:%u\".", entry.Name.c_str(),
                                 entry.Instance).c_str());
  entry.Port = 0;
  entry.Socket = nullptr;
  if (entry.WaitCounter != 0) {
    entry.Events->SignalFailed();  // the last waiting request removes it
  } else {
    ServerTable.erase(it);
  }
  if (ShuttingDown) DaemonLock.Signal();
}
