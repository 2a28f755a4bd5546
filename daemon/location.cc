// Location requests: where a named server listens. A registered instance is answered at
// once (several in rotation); in mode 0 a missing server is started and the request waits
// until it registers, fails, or its time runs out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"
#include "platform/environment.h"
#include "platform/store.h"

namespace {

constexpr uint16_t kMinimumLocateTimeout = 300;
constexpr uint16_t kLongStartTimeout = 1800;  // servers known to start slowly
constexpr size_t kMaxCollected = 20;

bool Qualifies(const ZRM_TServerInfo& entry, const ZR_TString& name, uint16_t instance) {
  return entry.Name == name && (instance == 0 || entry.Instance == 0 || entry.Instance == instance);
}

ZR_TString EndText(const ZR_TString& name, platform::ProcessEnd end) {
  return end.signal != 0 ? ZR_TString::Format("%s was ended by signal %d before it registered",
                                              name.c_str(), end.signal)
                         : ZR_TString::Format("%s exited with status %d before it registered",
                                              name.c_str(), end.exitCode);
}

}  // namespace

uint16_t ZRM_TDaemon::RequestTimeout(const ZR_TString& name) {
  if (LocateTimeout == 0) {
    platform::Store& store = platform::Store::Default();
    std::string key = "SOFTWARE\\Norvane\\" + Name_.str();
    platform::RegValue value;
    if (store.ReadValue(key, "LocateTimeout", value) == platform::kSuccess &&
        value.type == platform::RegType::Sz) {
      long seconds = std::strtol(value.text.c_str(), nullptr, 10);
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
  bool slowStarter = name == ZR_TString("ElemServer") || name == ZR_TString("TaskManager");
  return slowStarter ? std::max(LocateTimeout, kLongStartTimeout) : LocateTimeout;
}

bool ZRM_TDaemon::InTable(const ZRM_TServerInfo* entry) const {
  return std::any_of(ServerTable.begin(), ServerTable.end(),
                     [entry](const auto& e) { return e.get() == entry; });
}

uint16_t ZRM_TDaemon::Locate(const ZR_TString& name, uint16_t instance, int mode) {
  ZRM_TServerInfo result;
  LocateServer(result, name, instance, mode);
  return result.Port;
}

void ZRM_TDaemon::LocateEx(ZR_TString& url, const ZR_TString& name, uint16_t instance, int mode) {
  ZRM_TServerInfo result;
  LocateServer(result, name, instance, mode);
  url = result.Port != 0 ? ZR_TString::Format("tcp://%s:%u/%s", result.Host.c_str(), result.Port,
                                              result.Name.c_str())
                         : ZR_TString();
}

void ZRM_TDaemon::LocateServer(ZRM_TServerInfo& result, const ZR_TString& name, uint16_t instance,
                               int mode) {
  result = ZRM_TServerInfo();
  ZR_TLockGuard lock(DaemonLock);
  uint32_t r = ++LocationRequestCounter;
  if (OnDebugLevel(1)) {
    DBG_Type(
        1, ZR_TString::Format("Location request (%u) for %s:%u started", r, name.c_str(), instance)
               .c_str());
  }
  ZRM_TServerInfo* created = nullptr;  // the launch entry this request made
  ZRM_TServerInfo* waited = nullptr;   // the entry this request last waited on
  try {
    LoadWellKnownServerNames();
    uint16_t timeout = RequestTimeout(name);
    ZR_TTime deadline = ZR_TTime() + ZR_TInterval(timeout, 0);
    for (;;) {
      bool shuttingDown = ShuttingDown;
      if (!shuttingDown && !IsConfiguringPhase() && !IsReady() && !(name == ConfigServerName) &&
          !(name == ServerLauncherName)) {
        ZR_THROW(ZRM_EServerCouldNotStart(ZR_TString("VARA name service is not ready.")));
      }

      std::vector<ZRM_TServerInfo*> registered;
      int marked = -1;
      ZRM_TServerInfo* exact = nullptr;
      ZRM_TServerInfo* other = nullptr;
      for (const auto& e : ServerTable) {
        if (!Qualifies(*e, name, instance)) continue;
        if (e->Port != 0) {
          if (instance != 0) e->Instance = instance;
          if (created != nullptr) created->Launching = false;
          if (registered.size() < kMaxCollected) {
            if (e->LastReturned) marked = static_cast<int>(registered.size());
            registered.push_back(e.get());
          }
        } else if (e->Instance == instance) {
          exact = e.get();
        } else {
          other = e.get();
        }
      }

      if (!registered.empty()) {
        size_t chosen = marked < 0 ? 0 : (static_cast<size_t>(marked) + 1) % registered.size();
        if (instance == 0) {
          if (marked >= 0) registered[static_cast<size_t>(marked)]->LastReturned = false;
          registered[chosen]->LastReturned = true;
        }
        ZRM_TServerInfo& found = *registered[chosen];
        if (OnDebugLevel(1)) {
          DBG_Type(
              1, ZR_TString::Format("Location request (%u) for \"%s:%u\"; returning port nr: %u", r,
                                    name.c_str(), found.Instance, found.Port)
                     .c_str());
        }
        result = found;
        return;
      }

      if (exact == nullptr && other != nullptr) {
        other->Instance = instance;
        exact = other;
      }
      ZRM_TServerInfo* waiting = exact;
      if (shuttingDown) {
        ZR_THROW(ZRM_EShutdownInProgress(
            ZR_TString("VARA is shutting down and not launching any more processes"),
            ZR_TAny(name)));
      }
      if (mode == 2) ZR_THROW(ZRM_EServerNotFound(name));
      if (waiting == nullptr && !(name == ConfigServerName)) {
        if (mode != 0) ZR_THROW(ZRM_EServerNotFound(name));
        if (OnDebugLevel(1)) {
          DBG_Type(1, ZR_TString::Format("Location request (%u): Need to start a server %s ...", r,
                                         name.c_str())
                          .c_str());
        }
        auto entry = std::make_unique<ZRM_TServerInfo>();
        entry->Host = HostName();
        entry->Name = name;
        entry->Instance = instance;
        entry->PID = ZR_TAny(uint32_t{0});
        entry->Launching = true;
        entry->Events = std::make_shared<ZRM_TEntryEvents>(false);
        created = entry.get();
        ServerTable.push_back(std::move(entry));
        StartServerProcess(r, name, instance, *created);
        if (!InTable(created)) {
          created = nullptr;  // removed by another request while the command line was built
          ZR_THROW(
              ZRM_EServerStartFailed(ZR_TString::Format("%s could not be reached", name.c_str())));
        }
        waiting = created;
      }
      if (waiting == nullptr) ZR_THROW(ZRM_EServerNotFound(name));

      ZR_TInterval remaining = deadline - ZR_TTime();
      if (remaining.Seconds() <= 0 || remaining.Micros() < 0) {
        ZR_THROW(ZRM_EServerCouldNotStart(
            ZR_TString::Format("Timeout waiting for the server to start (%u seconds)", timeout),
            ZR_TAny(timeout)));
      }
      int64_t waitMs =
          1000 * std::min<int64_t>(remaining.Seconds(), 3600) + remaining.Micros() / 1000;
      waited = waiting;
      std::shared_ptr<ZRM_TEntryEvents> events = waiting->Events;
      ++waiting->WaitCounter;
      unsigned held = DaemonLock.ReleaseAll();
      ZRM_TEntryEvents::Woken woken = events->WaitAny(waitMs);
      DaemonLock.Retake(held);
      --waiting->WaitCounter;  // entries are not removed while requests wait on them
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
  } catch (const ZR_EException& e) {
    if (e.IsA("ZRM_EShutdownInProgress")) {
      if (OnDebugLevel(2)) {
        DBG_Type(2, ZR_TString::Format("Location request (%u) for %s:%u, server not running, VARA "
                                       "shutting down. No attempt was made to start the server.",
                                       r, name.c_str(), instance)
                        .c_str());
      }
    } else if (e.IsA("ZRM_EServerNotFound")) {
      if (OnDebugLevel(2)) {
        DBG_Type(2, ZR_TString::Format("Location request (%u) for %s:%u, server not running. No "
                                       "attempt was made to start the server.",
                                       r, name.c_str(), instance)
                        .c_str());
      }
    } else {
      DBG_Type(ZR_TString::Format("Location request (%u) for %s:%u terminated with an exception\n",
                                  r, name.c_str(), instance) +
               e.PrintString() + "\n");
      CleanUpFailedRequest(r, name, instance, mode, created, waited, true);
    }
    throw;
  } catch (...) {
    DBG_Type(ZR_TString::Format("Location request (%u) for %s:%u terminated with an exception", r,
                                name.c_str(), instance));
    CleanUpFailedRequest(r, name, instance, mode, created, waited, false);
    throw;
  }
}

void ZRM_TDaemon::CleanUpFailedRequest(uint32_t r, const ZR_TString& name, uint16_t instance,
                                       int mode, ZRM_TServerInfo* created, ZRM_TServerInfo* waited,
                                       bool libraryFailure) {
  if (created != nullptr && InTable(created)) {
    DBG_Type(ZR_TString::Format(
        "Location request (%u): an attempt was made to start a new instance of %s", r,
        name.c_str()));
    if (const auto* pid = created->PID.DynamicCast<uint32_t>(); pid && *pid != 0) {
      Job_.Kill(static_cast<int>(*pid));
    }
    if (created->WaitCounter != 0) {
      created->Events->SignalFailed();
    } else {
      RemoveEntry(created);
    }
    return;
  }
  DBG_Type(ZR_TString::Format(
      "Location request (%u): no attempt was made to start a new instance of %s", r, name.c_str()));
  if (!libraryFailure && mode == 2) {
    DBG_Type(ZR_TString::Format("Location request (%u): mode OnlyUpAndRunning for %s:%u", r,
                                name.c_str(), instance));
    return;
  }
  if (waited == nullptr || !InTable(waited)) return;
  if (waited->WaitCounter != 0) {
    waited->Events->SignalFailed();
  } else {
    DBG_Type(ZR_TString::Format("Location request (%u): WaitCounter 0 for %s:%u", r, name.c_str(),
                                instance));
    RemoveEntry(waited);
  }
}

void ZRM_TDaemon::OnProcessEnded(int pid, platform::ProcessEnd end) {
  if (end.exitCode == 0 && end.signal == 0) return;  // a launcher that handed over: wait on
  ZR_TLockGuard lock(DaemonLock);
  ZR_TAny id(static_cast<uint32_t>(pid));
  auto it = std::find_if(ServerTable.begin(), ServerTable.end(),
                         [&](const auto& e) { return e->Port == 0 && e->PID == id; });
  if (it == ServerTable.end()) return;
  ZRM_TServerInfo& entry = **it;
  ZR_TString reason = EndText(entry.Name, end);
  if (OnDebugLevel(1)) {
    DBG_Type(1, ZR_TString::Format("Process %d of \"%s:%u\" ended before it registered: %s", pid,
                                   entry.Name.c_str(), entry.Instance, reason.c_str())
                    .c_str());
  }
  if (entry.WaitCounter != 0) {
    entry.Events->SignalFailed(reason);  // the waiting requests fail and clean up
  } else {
    ServerTable.erase(it);
  }
}

bool ZRM_TDaemon::Kill(const ZR_TString& name, uint16_t instance) {
  ZR_TLockGuard lock(DaemonLock);
  bool result = true;
  for (const auto& e : ServerTable) {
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
    long rc = Job_.IsRunning(id)  ? Job_.Kill(id)
              : Job_.HasEnded(id) ? 2
                                  : platform::KillProcess(id);
    if (rc == 0) {
      DBG_Type(ZR_TString::Format("Killing \"%s\"", name.c_str()));
    } else if (rc != 2) {
      std::fprintf(stderr, "Process %d could not be killed (error %ld) Kill:%s\n", id, rc,
                   name.c_str());
      result = false;
    }
  }
  return result;
}
