// Location requests: where a named server listens. A registered instance is answered at
// once (several in rotation); in mode 0 a missing server is started and the request waits
// until it registers, fails, or its time runs out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "daemon/server_table.h"
#include "errors/zrm_errors.h"
#include "platform/environment.h"
#include "platform/store.h"

namespace name_service {
namespace {

// This is the floor for a stored LocateTimeout and also the value written when none is stored.
constexpr uint16_t kMinimumLocateTimeout = 300;
constexpr uint16_t kLongStartTimeout = 1800;  // servers known to start slowly
// FindRegistered rotates over at most this many registered entries; further matching registered
// entries are never returned.
constexpr size_t kMaxCollected = 20;

// A nonzero signal takes precedence, so the exit code is reported only when no signal ended the
// process.
ZR_TString EndText(const ZR_TString& name, platform::ProcessEnd end) {
  return end.signal != 0 ? ZR_TString::Format("%s was ended by signal %d before it registered",
                                              name.c_str(), end.signal)
                         : ZR_TString::Format("%s exited with status %d before it registered",
                                              name.c_str(), end.exitCode);
}

}  // namespace

// Takes DaemonLock because RequestTimeout loads and caches LocateTimeout; LocateServer calls
// RequestTimeout while already holding the lock.
uint16_t ServerTable::LocationTimeout(const ZR_TString& name) {
  ZR_TLockGuard lock(DaemonLock);
  return RequestTimeout(name);
}

uint16_t ServerTable::RequestTimeout(const ZR_TString& name) {
  // LocateTimeout 0 means the value is not loaded yet. It is loaded once and then shared by every
  // name. A stored "45" becomes 300, "100000" becomes 65535, and non-numeric text parses to 0 and
  // so becomes 300. A missing value is created with "300".
  if (LocateTimeout == 0) {
    platform::Store& store = platform::Store::Default();
    std::string key = "SOFTWARE\\Norvane\\" + name_.str();
    std::string value;
    if (store.ReadString(key, "LocateTimeout", value) == platform::kSuccess) {
      long seconds = std::strtol(value.c_str(), nullptr, 10);
      LocateTimeout =
          static_cast<uint16_t>(std::clamp<long>(seconds, kMinimumLocateTimeout, 65535));
    } else {
      LocateTimeout = kMinimumLocateTimeout;
      store.CreateKey(key);
      store.WriteValue(key, "LocateTimeout", platform::RegValue::Sz("300"));
    }
    // Test-only: lets a test wait seconds instead of minutes for a server that never registers.
    if (auto forTests = platform::GetEnv("VARA_TEST_LOCATE_TIMEOUT")) {
      LocateTimeout = static_cast<uint16_t>(std::clamp(std::atoi(forTests->c_str()), 1, 65535));
    }
  }
  // With LocateTimeout 300 these two names get 1800 seconds; with 3600 they keep 3600.
  bool slowStarter = name == ZR_TString("ElemServer") || name == ZR_TString("TaskManager");
  return slowStarter ? std::max(LocateTimeout, kLongStartTimeout) : LocateTimeout;
}

void ServerTable::LocateServer(ZRM_TServerInfo& result, const ZR_TString& name, uint16_t instance,
                               int mode) {
  // Cleared first so that a request that throws leaves an empty result.
  result = ZRM_TServerInfo();
  // A name that is not canonical is never started: "EchoA/" is not a second EchoA.
  if (!IsCanonicalName(name)) {
    ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Not a server name"), ZR_TAny(name)));
  }
  ZR_TLockGuard lock(DaemonLock);
  // The request number r tags every log line of this request, so its lines can be followed among
  // concurrent requests.
  uint32_t r = ++LocationRequestCounter;
  if (log_.OnDebugLevel(1)) {
    Log(ZR_TString::Format("Location request (%u) for %s:%u started", r, name.c_str(), instance));
  }
  ZRM_TServerInfo* created = nullptr;  // the launch entry this request made
  ZRM_TServerInfo* waited = nullptr;   // the entry this request last waited on
  try {
    LoadWellKnownServerNames();
    uint16_t timeout = RequestTimeout(name);
    // The deadline is fixed once, so repeated waits in the loop share one budget of timeout
    // seconds.
    ZR_TTime deadline = ZR_TTime() + ZR_TInterval(timeout, 0);
    for (;;) {
      // While the daemon is neither ready nor configuring, only the configuration server and the
      // launcher can be located. During shutdown this check is skipped so that the shutdown error
      // below is raised instead.
      if (!ShuttingDown && !ConfiguringPhaseLocked() && !Ready && !(name == ConfigServerName_) &&
          !(name == ServerLauncherName_)) {
        ZR_THROW(ZRM_EServerCouldNotStart(ZR_TString("VARA name service is not ready.")));
      }
      ZRM_TServerInfo* waiting = nullptr;
      // A registered instance is answered at once as a copy. Otherwise waiting is set to an
      // unregistered entry of this name that the request may wait on, or left null.
      if (ZRM_TServerInfo* found = FindRegistered(name, instance, created, &waiting)) {
        if (log_.OnDebugLevel(1)) {
          Log(ZR_TString::Format("Location request (%u) for \"%s:%u\"; returning port nr: %u", r,
                                 name.c_str(), found->Instance, found->Port));
        }
        Statistics.Answered(name.str());
        result = *found;
        return;
      }
      if (ShuttingDown) {
        ZR_THROW(ZRM_EShutdownInProgress(
            ZR_TString("VARA is shutting down and not launching any more processes"),
            ZR_TAny(name)));
      }
      if (mode == 2) ZR_THROW(ZRM_EServerNotFound(name));
      // Mode 1 only waits for an entry already being started. The configuration server is never
      // started here, only waited for.
      if (waiting == nullptr && !(name == ConfigServerName_)) {
        if (mode != 0) ZR_THROW(ZRM_EServerNotFound(name));
        // StartInstance records its entry in created. After the wait the loop looks again, so the
        // request is answered once that entry registers.
        waiting = StartInstance(r, name, instance, created);
        if (waiting != nullptr) {
          Log(ZR_TString::Format(
              "Location request (%u): waiting up to %u seconds for %s:%u to register", r, timeout,
              name.c_str(), instance));
        }
      }
      if (waiting == nullptr) ZR_THROW(ZRM_EServerNotFound(name));
      WaitForEntry(*waiting, waited, name, deadline, timeout);
    }
  } catch (const ZR_EException& e) {
    // A start cut short by shutdown is not counted as a failed start.
    if (created != nullptr && !e.IsA("ZRM_EShutdownInProgress")) Statistics.StartFailed(name.str());
    OnLocationFailure(&e, r, name, instance, mode, created, waited);
    // The original exception reaches the caller only after the failure has been logged and cleaned
    // up.
    throw;
  } catch (...) {
    if (created != nullptr) Statistics.StartFailed(name.str());
    OnLocationFailure(nullptr, r, name, instance, mode, created, waited);
    throw;
  }
}

// Each registered match is collected, up to kMaxCollected. An unregistered entry with the same
// instance becomes exact; any other unregistered match becomes other. The rotation answers the
// entry after the one marked LastReturned. For example, with three registered entries and the
// second marked, index 2 is chosen; with the third marked, index 0 is chosen.
ZRM_TServerInfo* ServerTable::FindRegistered(const ZR_TString& name, uint16_t instance,
                                             ZRM_TServerInfo* created, ZRM_TServerInfo** waitable) {
  std::vector<ZRM_TServerInfo*> registered;
  int marked = -1;
  ZRM_TServerInfo* exact = nullptr;
  ZRM_TServerInfo* other = nullptr;
  for (ZRM_TServerInfo* e : Entries.Named(name)) {
    if (!e->Matches(name, instance)) continue;
    if (e->Port != 0) {
      if (instance != 0) e->Instance = instance;
      // Once a registered match exists, the entry this request launched stops counting as
      // launching, so Kill no longer skips it.
      if (created != nullptr) created->Launching = false;
      if (registered.size() < kMaxCollected) {
        if (e->LastReturned) marked = static_cast<int>(registered.size());
        registered.push_back(e);
      }
    } else if (e->Instance == instance) {
      exact = e;
    } else {
      other = e;
    }
  }

  if (!registered.empty()) {
    size_t chosen = marked < 0 ? 0 : (static_cast<size_t>(marked) + 1) % registered.size();
    // Only a request for any instance (0) moves the LastReturned mark, so requests for a specific
    // instance do not disturb the rotation.
    if (instance == 0) {
      if (marked >= 0) registered[static_cast<size_t>(marked)]->LastReturned = false;
      registered[chosen]->LastReturned = true;
    }
    return registered[chosen];
  }
  // An entry being started for another instance is taken over for this one.
  if (exact == nullptr && other != nullptr) {
    other->Instance = instance;
    exact = other;
  }
  *waitable = exact;
  return nullptr;
}

ZRM_TServerInfo* ServerTable::StartInstance(uint32_t r, const ZR_TString& name, uint16_t instance,
                                            ZRM_TServerInfo*& created) {
  if (log_.OnDebugLevel(1)) {
    Log(ZR_TString::Format("Location request (%u): Need to start a server %s ...", r,
                           name.c_str()));
  }
  // The entry is added before the lock is released, so a concurrent request for the same instance
  // finds it in FindRegistered and waits on it instead of starting a second process.
  auto entry = std::make_unique<ZRM_TServerInfo>();
  entry->Host = host_name_;
  entry->Name = name;
  entry->Instance = instance;
  entry->PID = ZR_TAny(uint32_t{0});
  entry->Launching = true;
  entry->Events = std::make_shared<ZRM_TEntryEvents>(false);
  created = entry.get();
  Entries.Add(std::move(entry));

  // Working out the start may wait for the configuration server: not under DaemonLock.
  int32_t priority = created->Priority;
  // ReleaseAll returns how many times this thread held the lock. Retake restores exactly that
  // count, on the throwing path as well as the normal one.
  unsigned held = DaemonLock.ReleaseAll();
  std::optional<launch::StartPlan> plan;
  try {
    plan = PlanStart(r, name, instance, priority);
  } catch (...) {
    DaemonLock.Retake(held);
    throw;
  }
  DaemonLock.Retake(held);
  // Checked after retaking the lock because shutdown may have begun while it was released.
  if (ShuttingDown) {
    ZR_THROW(ZRM_EShutdownInProgress(
        ZR_TString("VARA is shutting down and not launching any more processes"), ZR_TAny(name)));
  }
  // Clearing created keeps this request's cleanup from touching an entry that is no longer in the
  // table.
  if (!InTable(created)) {
    created = nullptr;  // removed by another request while the start was worked out
    ZR_THROW(ZRM_EServerStartFailed(ZR_TString::Format("%s could not be reached", name.c_str())));
  }
  // The process is made under DaemonLock, so that its registration finds the entry with
  // its process id.
  Statistics.StartBegins(name.str());
  int pid = links_.StartProcess(*plan);
  created->PID = ZR_TAny(static_cast<uint32_t>(pid));
  Log(1, ZR_TString::Format("Location request (%u): Started process for \"%s:%u\"; process id: %d",
                            r, name.c_str(), instance, pid));
  return created;
}

void ServerTable::WaitForEntry(ZRM_TServerInfo& entry, ZRM_TServerInfo*& waited,
                               const ZR_TString& name, const ZR_TTime& deadline, uint16_t timeout) {
  ZR_TInterval remaining = deadline - ZR_TTime();
  // Any remainder under one full second counts as timed out. For example, 0 s and 400000 µs left
  // throws here.
  if (remaining.Seconds() <= 0 || remaining.Micros() < 0) {
    ZR_THROW(ZRM_EServerCouldNotStart(
        ZR_TString::Format("Timeout waiting for the server to start (%u seconds)", timeout),
        ZR_TAny(timeout)));
  }
  waited = &entry;
  // The seconds are capped at 3600. For example, 299 s and 250000 µs left gives 299250 ms.
  int64_t waitMs = 1000 * std::min<int64_t>(remaining.Seconds(), 3600) + remaining.Micros() / 1000;
  // The shared_ptr copy keeps the events object alive while DaemonLock is released.
  std::shared_ptr<ZRM_TEntryEvents> events = entry.Events;
  // A nonzero WaitCounter makes the cleanup paths signal failure to the waiters instead of
  // removing the entry under them.
  ++entry.WaitCounter;
  unsigned held = DaemonLock.ReleaseAll();
  ZRM_TEntryEvents::Woken woken = events->WaitAny(waitMs);
  DaemonLock.Retake(held);
  --entry.WaitCounter;  // entries are not removed while requests wait on them
  if (ShuttingDown) return;  // the request's loop fails it
  if (woken == ZRM_TEntryEvents::Woken::Failed) {
    ZR_TString reason = events->FailureReason();
    ZR_THROW(ZRM_EServerStartFailed(
        reason.Empty() ? ZR_TString::Format("%s could not be reached", name.c_str()) : reason));
  }
  if (woken == ZRM_TEntryEvents::Woken::TimedOut) {
    ZR_THROW(ZRM_EServerCouldNotStart(
        ZR_TString::Format("%s did not respond (timeout after %d seconds)", name.c_str(),
                           static_cast<int>(waitMs / 1000))));
  }
}

// Shutdown and not-found failures are expected outcomes: they are logged only at debug level 2 and
// nothing is cleaned up. Every other failure is logged and cleaned up.
void ServerTable::OnLocationFailure(const ZR_EException* failure, uint32_t r,
                                    const ZR_TString& name, uint16_t instance, int mode,
                                    ZRM_TServerInfo* created, ZRM_TServerInfo* waited) {
  if (failure == nullptr) {
    Log(ZR_TString::Format("Location request (%u) for %s:%u terminated with an exception", r,
                           name.c_str(), instance));
    CleanUpFailedRequest(r, name, instance, mode, created, waited, false);
  } else if (failure->IsA("ZRM_EShutdownInProgress")) {
    if (log_.OnDebugLevel(2)) {
      Log(
          ZR_TString::Format("Location request (%u) for %s:%u, server not running, VARA "
                             "shutting down. No attempt was made to start the server.",
                             r, name.c_str(), instance));
    }
  } else if (failure->IsA("ZRM_EServerNotFound")) {
    if (log_.OnDebugLevel(2)) {
      Log(
          ZR_TString::Format("Location request (%u) for %s:%u, server not running. No "
                             "attempt was made to start the server.",
                             r, name.c_str(), instance));
    }
  } else {
    Log(ZR_TString::Format("Location request (%u) for %s:%u terminated with an exception\n", r,
                           name.c_str(), instance) +
        failure->PrintString() + "\n");
    CleanUpFailedRequest(r, name, instance, mode, created, waited, true);
  }
}

void ServerTable::CleanUpFailedRequest(uint32_t r, const ZR_TString& name, uint16_t instance,
                                       int mode, ZRM_TServerInfo* created, ZRM_TServerInfo* waited,
                                       bool libraryFailure) {
  // When this request made the launch entry and it is still in the table, the process is killed if
  // one was started. Its waiters are then failed, or the entry is removed when nobody waits on it.
  if (created != nullptr && InTable(created)) {
    Log(ZR_TString::Format(
        "Location request (%u): an attempt was made to start a new instance of %s", r,
        name.c_str()));
    // A PID of 0 means no process was started, for example because PlanStart threw.
    if (const auto* pid = created->PID.DynamicCast<uint32_t>(); pid && *pid != 0) {
      links_.KillStarted(static_cast<int>(*pid));
    }
    if (created->WaitCounter != 0) {
      created->Events->SignalFailed();
    } else {
      RemoveEntry(created);
    }
    return;
  }
  Log(ZR_TString::Format("Location request (%u): no attempt was made to start a new instance of %s",
                         r, name.c_str()));
  // A mode 2 request that failed with a library exception returns here without touching the entry
  // it waited on.
  if (!libraryFailure && mode == 2) {
    Log(ZR_TString::Format("Location request (%u): mode OnlyUpAndRunning for %s:%u", r,
                           name.c_str(), instance));
    return;
  }
  // The entry this request last waited on was made by another request: its waiters are failed too,
  // or it is removed when nobody waits on it.
  if (waited == nullptr || !InTable(waited)) return;
  if (waited->WaitCounter != 0) {
    waited->Events->SignalFailed();
  } else {
    Log(ZR_TString::Format("Location request (%u): WaitCounter 0 for %s:%u", r, name.c_str(),
                           instance));
    RemoveEntry(waited);
  }
}

void ServerTable::OnProcessEnded(int pid, platform::ProcessEnd end) {
  if (end.exitCode == 0 && end.signal == 0) return;  // a launcher that handed over: wait on
  ZR_TLockGuard lock(DaemonLock);
  ZR_TAny id(static_cast<uint32_t>(pid));
  // Only unregistered entries (Port 0) are matched, so a registered server's end is not handled
  // here.
  auto it = std::find_if(Entries.begin(), Entries.end(),
                         [&](const auto& e) { return e->Port == 0 && e->PID == id; });
  if (it == Entries.end()) return;
  ZRM_TServerInfo& entry = **it;
  ZR_TString reason = EndText(entry.Name, end);
  if (log_.OnDebugLevel(1)) {
    Log(ZR_TString::Format("Process %d of \"%s:%u\" ended before it registered: %s", pid,
                           entry.Name.c_str(), entry.Instance, reason.c_str()));
  }
  if (entry.WaitCounter != 0) {
    entry.Events->SignalFailed(reason);  // the waiting requests fail and clean up
  } else {
    RemoveEntry(&entry);
  }
}

// An instance of 0 matches every instance of the name. Launching and unregistered entries are
// skipped. The result is false when an entry's PID is not a uint32_t or a kill fails. It is true
// when nothing matched. A code of 2 means the started process has already ended, which is not a
// failure.
bool ServerTable::Kill(const ZR_TString& name, uint16_t instance) {
  ZR_TLockGuard lock(DaemonLock);
  bool result = true;
  for (const auto& e : Entries) {
    if (e->Launching || e->Port == 0 || !(e->Name == name) ||
        (instance != 0 && e->Instance != instance)) {
      continue;
    }
    const uint32_t* pid = e->PID.DynamicCast<uint32_t>();
    if (pid == nullptr) {
      result = false;
      continue;
    }
    int id = static_cast<int>(*pid);
    // A process this daemon started is killed through its pidfd only: once it has ended,
    // its id may belong to another program.
    long rc = links_.IsStartedAndRunning(id)  ? links_.KillStarted(id)
              : links_.HasStartedAndEnded(id) ? 2
                                              : links_.KillProcess(id);
    if (rc == 0) {
      Log(ZR_TString::Format("Killing \"%s\"", name.c_str()));
    } else if (rc != 2) {
      std::fprintf(stderr, "Process %d could not be killed (error %ld) Kill:%s\n", id, rc,
                   name.c_str());
      result = false;
    }
  }
  return result;
}

}  // namespace name_service
