// Registration: servers of this host announce their port, get an instance number, and
// have their process priority set as their definition asks; a closed registration
// connection takes its server out of the table.
#include <algorithm>
#include <memory>
#include <vector>

#include "daemon/server_table.h"
#include "errors/zrm_errors.h"

namespace name_service {
namespace {

// For example, "FileServer" and 2 give "FileServer:2" in double quotes.
ZR_TString Quoted(const ZR_TString& name, unsigned instance) {
  return ZR_TString::Format("\"%s:%u\"", name.c_str(), instance);
}

// Gives 0 when the value holds no uint32_t, as for an illegal ZR_TAny, so 0 means there is no
// usable process id.
uint32_t PidNumber(const ZR_TAny& pid) {
  const uint32_t* n = pid.DynamicCast<uint32_t>();
  return n ? *n : 0;
}

constexpr size_t kMaxNameLength = 255;

/// Wakes the requests waiting for an entry's registration as it goes out of scope.
struct WakeOnExit {
  std::shared_ptr<ZRM_TEntryEvents> events;
  ~WakeOnExit() {
    // Null events, as when no existing entry was taken, wake nothing.
    if (events) events->WakeWaiters();
  }
};

}  // namespace

// Accepts 1 to 255 bytes with no leading or trailing '/', no empty segment and no byte below 0x20
// or equal to 0x7f. For example, "a/b" passes, while "/a", "a/" and "a//b" fail. Bytes of 0x80 and
// above pass.
bool IsCanonicalName(const ZR_TString& name) {
  const std::string& text = name.str();
  if (text.empty() || text.size() > kMaxNameLength) return false;
  if (text.front() == '/' || text.back() == '/' || text.find("//") != std::string::npos) {
    return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Returns the pid to store. Administrators, the caller's own process and processes the daemon
// started keep their claim; any other claim becomes an empty ZR_TAny. Port 0, a name that is not
// canonical and each ownership rule below throw.
ZR_TAny ServerTable::CheckRegistration(const ZR_TString& name, uint16_t port, const ZR_TAny& pid,
                                       const Registrant& who) {
  if (port == 0) ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Port 0 cannot be registered")));
  if (!IsCanonicalName(name)) {
    ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Not a server name"), ZR_TAny(name)));
  }
  // An administrator's claim is kept as it is: the look through the claimed process's
  // descriptors below is needed only for other callers.
  if (who.administrator) return pid;
  uint32_t claimed = PidNumber(pid);
  // isCaller means the claimed process holds the socket this registration came on; started means
  // the daemon started that process.
  bool isCaller = claimed != 0 && links_.ProcessHoldsSocket(claimed, who.socket_inode);
  bool started = claimed != 0 && links_.IsStartedProcess(claimed);

  LoadWellKnownServerNames();
  if (name == ConfigServerName_) {
    int supervised = links_.ConfigServerProcess();
    // Only the process the supervisor started; without one, only an administrator.
    if (supervised == 0 || !isCaller || claimed != static_cast<uint32_t>(supervised)) {
      ZR_THROW(ZRM_EAccessDenied(
          ZR_TString::Format("Only the configuration server the daemon started registers as %s",
                             name.c_str()),
          ZR_TAny(name)));
    }
  }
  // Only entries with a port that is not zero and a known owner block; entries still waiting for
  // registration (port 0) block nobody. A caller whose user is unknown is blocked just like a
  // different uid.
  for (const ZRM_TServerInfo* entry : Entries.Named(name)) {
    if (entry->Port != 0 && entry->OwnerKnown &&
        (!who.user_known || entry->OwnerUid != who.uid)) {
      ZR_THROW(ZRM_EAccessDenied(
          ZR_TString::Format("%s is registered by another user", name.c_str()), ZR_TAny(name)));
    }
  }
  if (who.name_defined && !(isCaller && started)) {
    ZR_THROW(ZRM_EAccessDenied(
        ZR_TString::Format("%s is defined: only a process the daemon started registers it",
                           name.c_str()),
        ZR_TAny(name)));
  }
  // A claim that is neither of these is dropped, but the registration still goes on, without a
  // process id.
  if (isCaller || started) return pid;
  if (!pid.IsIllegal()) {
    Log(1, ZR_TString::Format("Register: process id %u of \"%s\" is neither the caller's nor one "
                              "the daemon started; it is not kept",
                              claimed, name.c_str()));
  }
  return ZR_TAny();
}

uint16_t ServerTable::RegisterEx(const ZR_TString& host, const ZR_TString& name, uint16_t port,
                                 uint16_t instance, const ZR_TAny& claimedPid,
                                 const ZR_TSocket* socket, const Registrant& who) {
  // Names are logged once they are known to hold no control characters.
  bool canonical = IsCanonicalName(name);
  if (canonical) {
    Log(1, ZR_TString::Format("Register: Registration for \"%s:%u\"; port: %u", name.c_str(),
                              instance, port));
  }
  // Declared before the lock's guard, so that it wakes the waiting requests after the
  // guard has let go of DaemonLock.
  WakeOnExit woken;
  ZR_TLockGuard lock(DaemonLock);
  ZR_TAny pid = claimedPid;
  try {
    if (ShuttingDown) ZR_THROW(ZRM_EShutdownInProgress());
    pid = CheckRegistration(name, port, claimedPid, who);

    // Counted first because with a single waiting entry a PID mismatch does not stop it being
    // taken; with two or more, an entry whose PID differs is passed over.
    size_t waiting = 0;
    for (const ZRM_TServerInfo* entry : Entries.Named(name)) {
      if (entry->Matches(name, instance) && entry->Port == 0) ++waiting;
    }

    ZRM_TServerInfo* taken = nullptr;
    for (ZRM_TServerInfo* entry : Entries.Named(name)) {
      if (!entry->Matches(name, instance)) continue;
      if (entry->Port != 0) {
        // A live entry is a duplicate only when both the request and the entry name an instance
        // other than 0.
        if (instance != 0 && entry->Instance != 0) {
          ZR_THROW(ZRM_EDuplicateInstance(ZR_TString(), ZR_TAny(name)));
        }
        continue;
      }
      if (!(entry->PID == pid) && waiting >= 2) {
        Log(1, ZR_TString::Format(
                   "Register: PID mismatch for \"%s:%u\"; port: %u; existing pid: %u; new pid: %u",
                   name.c_str(), instance, port, PidNumber(entry->PID), PidNumber(pid)));
        continue;
      }
      taken = entry;
      taken->Port = port;
      taken->Socket = socket;
      taken->PID = pid;
      taken->OwnerKnown = who.user_known;
      taken->OwnerUid = who.uid;
      taken->RegisteredAt = ZR_TTime();
      Statistics.StartRegistered(name.str());
      // A waiting entry without an instance takes the requested one; an entry that already has one
      // overrides the request, and that number is returned.
      if (taken->Instance == 0) {
        taken->Instance = instance;
        Log(1, ZR_TString::Format("Assigning(1) instance number %u  to %s port: %u", instance,
                                  name.c_str(), port));
      } else {
        instance = taken->Instance;
      }
      break;
    }

    // Still 0 when neither the request nor a taken entry had an instance, so the lowest free
    // number is used: it is stored in the taken entry here, and a new entry gets it below.
    if (instance == 0) {
      instance = FreeInstance(name);
      if (taken != nullptr) {
        taken->Instance = instance;
        Log(1, ZR_TString::Format("Assigning(2) instance number %u  to %s port: %u", instance,
                                  name.c_str(), port));
      }
    }

    if (taken != nullptr) {
      Log(1, ZR_TString("Register: Existing entry for ") + Quoted(name, instance) +
                 ZR_TString::Format("; port: %u; process id: ", port) + pid.PrintString());
      ApplyPriorityRule(*taken);
      taken->Events->MarkRegistered();
      // The waiters are woken by WakeOnExit after the guard has released DaemonLock, not at this
      // line.
      woken.events = taken->Events;
      ConfigServerMayHaveChanged(name);
      return instance;
    }

    auto entry = std::make_unique<ZRM_TServerInfo>();
    entry->Host = host;
    entry->Name = name;
    entry->Port = port;
    entry->Instance = instance;
    entry->Socket = socket;
    entry->PID = pid;
    entry->OwnerKnown = who.user_known;
    entry->OwnerUid = who.uid;
    entry->RegisteredAt = ZR_TTime();
    entry->Events = std::make_shared<ZRM_TEntryEvents>(true);
    Log(1, ZR_TString("Register: New entry for ") + Quoted(name, instance) +
               ZR_TString::Format("; port: %u; process id: ", port) + pid.PrintString());
    ApplyPriorityRule(*entry);
    Entries.Add(std::move(entry));
    ConfigServerMayHaveChanged(name);
    return instance;
  } catch (const std::exception&) {
    Log(ZR_TString("Exception in RegisterEx for ") +
        (canonical ? Quoted(name, instance) : ZR_TString("a name that is not canonical")) +
        ", pid: " + claimedPid.PrintString());
    throw;
  }
}

// With instances {1, 3}, s is 2: slot 1 is held, 3 is out of range and ignored, and 2 is returned.
// With {1, 2}, every slot is held and 3 is returned.
uint16_t ServerTable::FreeInstance(const ZR_TString& name) const {
  // Of n entries of the name, one of the instances 1 to n + 1 is free.
  const std::vector<ZRM_TServerInfo*>& named = Entries.Named(name);
  size_t s = named.size();
  std::vector<bool> held(s + 2, false);
  for (const ZRM_TServerInfo* entry : named) {
    if (entry->Instance >= 1 && entry->Instance <= s) held[entry->Instance] = true;
  }
  for (size_t k = 1; k <= s; ++k) {
    if (!held[k]) return static_cast<uint16_t>(k);
  }
  return static_cast<uint16_t>(s + 1);
}

// Gives the priority of the first entry with an equal PID, which may be the entry itself when it
// is already in the table, or -1 when the pid is illegal or no entry matches.
int32_t ServerTable::PriorityOfProcess(const ZR_TAny& pid) const {
  if (pid.IsIllegal()) return -1;
  for (const auto& entry : Entries) {
    if (entry->PID == pid) return entry->Priority;
  }
  return -1;
}

uint32_t ServerTable::RequiredPriority(const ZR_TString& name) {
  // During the configuring phase every server needs 50, whatever its definition says.
  if (ConfiguringPhaseLocked()) return 50;
  return links_.DefinedPriority(name);
}

// Starts from the priority already known for the same process, and the configuration server always
// needs 75. Priority is only ever raised. The required value is stored even when there is no PID
// to apply it to. Classes: below 25 is Idle, 25 to 74 is Normal, 75 and up is High; for example,
// 50 gives Normal.
void ServerTable::ApplyPriorityRule(ZRM_TServerInfo& entry) {
  entry.Priority = PriorityOfProcess(entry.PID);
  LoadWellKnownServerNames();
  int32_t required =
      entry.Name == ConfigServerName_ ? 75 : static_cast<int32_t>(RequiredPriority(entry.Name));
  if (entry.Priority >= 0 && entry.Priority >= required) return;  // only ever raised
  entry.Priority = required;
  Log(3, ZR_TString::Format("Register: Determine priority for \"%s:%u\"", entry.Name.c_str(),
                            entry.Instance));
  const uint32_t* pid = entry.PID.DynamicCast<uint32_t>();
  if (pid == nullptr) {
    Log(ZR_TString::Format("Register: Priority not changed; no PID defined for \"%s:%u\"",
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
  Log(3, ZR_TString::Format("Register: %s priority for \"%s:%u\": %d", how, entry.Name.c_str(),
                            entry.Instance, required));
  links_.SetPriorityClass(*pid, cls);
}

// Every entry on this socket loses its port and socket. It is removed at once when no request
// waits on it; otherwise its waiters are told it failed and the entry stays in the table.
void ServerTable::ConnectionRemoved(const ZR_TSocket& socket) {
  ZR_TLockGuard lock(DaemonLock);
  Log(5, ZR_TString("A connection was dropped, check whether it came from a server ..."));
  // One connection may carry several registrations: every one of them goes, since the
  // socket they name is about to be destroyed.
  std::vector<ZR_TString> lost;
  Entries.RemoveIf([&](ZRM_TServerInfo& entry) {
    if (entry.Socket != &socket) return false;
    Log(1, ZR_TString::Format("Lost the connection with \"%s:%u\".", entry.Name.c_str(),
                              entry.Instance));
    lost.push_back(entry.Name);
    entry.Port = 0;
    entry.Socket = nullptr;
    if (entry.WaitCounter == 0) return true;
    entry.Events->SignalFailed();  // the last waiting request removes it
    return false;
  });
  for (const ZR_TString& name : lost) ConfigServerMayHaveChanged(name);
  // A stop's round, in either mode, may wait for the table to shrink.
  if (!lost.empty()) DaemonLock.Signal();
}

}  // namespace name_service
