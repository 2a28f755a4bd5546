// Stopping every server the daemon knows, in rounds: "Shutdown" (the daemon ends) and
// "FlushServers" (the host is emptied of servers; the daemon and its configuration server
// go on).
#include <algorithm>
#include <chrono>

#include "daemon/server_table.h"

namespace name_service {
namespace {

/// How long each of the five rounds waits for the servers told to quit.
constexpr int kRoundWaitSeconds[] = {10, 30, 10, 30, 30};
/// A round's wait looks at the table at least this often.
constexpr int64_t kRoundWaitSliceMs = 5000;
/// The load server is told to shut down at most this often, once a second.
constexpr int kLoadServerTries = 30;

/// How a kill list shows a server.
ZR_TString Printed(const ZRM_TServerInfo& entry) {
  return ZR_TString::Format("\"%s:%u\" on %s:%u, process id %s", entry.Name.c_str(),
                            entry.Instance, entry.Host.c_str(), entry.Port,
                            entry.PID.PrintString().c_str());
}

int64_t MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

}  // namespace

void ServerTable::StopServers(bool flush) {
  // A second run (a "Shutdown" while another stop runs) waits for the first and then
  // finds little or nothing left.
  ZR_TMutexLock run(StopRunLock);
  Log(ZR_TString(flush ? "FlushServer started" : "Shutdown started"));
  if (!flush) links_.SendShutdownAlert();
  {
    ZR_TLockGuard lock(DaemonLock);
    try {
      if (!flush) FailWaitersForShutdown();
      StopServerLauncher();
      ShutDownLoadServer();
      if (!flush) {
        unsigned held = DaemonLock.ReleaseAll();  // a loading supervisor needs the lock
        links_.StopConfigServerThread();
        DaemonLock.Retake(held);
      }
      RunRounds(flush);
    } catch (const std::exception&) {
      // The job is still ended and the stop finished below.
    }
  }
  long rc = links_.TerminateStartedProcesses(/*spareConfigServer=*/flush);
  if (rc != 0) Log(ZR_TString::Format("Failed to kill remaining servers, error code = %ld", rc));
  if (!flush) links_.ShutDownServer();
  Log(ZR_TString(flush ? "FlushServer done." : "Shutdown done."));
}

void ServerTable::SendShutdown(const ZRM_TServerInfo& entry) {
  // The write never waits for the server: it is queued on the connection.
  if (entry.Socket == nullptr || !links_.WriteCommand(*entry.Socket, ZR_TList{ZR_TAny("SHUTDOWN")})) {
    ZR_THROW(ZR_ECouldNotWriteToSocket(ZR_TString("Server did not register"), ZR_TAny(entry.Name)));
  }
}

const ZRM_TServerInfo* ServerTable::FindByName(const ZR_TString& name) const {
  for (const auto& entry : Entries) {
    if (entry->Name == name) return entry.get();
  }
  return nullptr;
}

void ServerTable::StopServerLauncher() {
  LoadWellKnownServerNames();
  const ZRM_TServerInfo* launcher = FindByName(ServerLauncherName_);
  if (launcher == nullptr) return;
  Log(ZR_TString("Stopping ServerLauncher"));
  // What the call needs is copied: the entry may go while the lock is given up.
  ZR_TString host = launcher->Host, name = ServerLauncherName_;
  uint16_t port = launcher->Port;
  unsigned held = DaemonLock.ReleaseAll();
  try {
    links_.CallStop(host, port);
  } catch (const std::exception&) {
    Log(ZR_TString("Failed to stop ServerLauncher"));
    bool killed = false;
    try {
      killed = Kill(name, 0);
    } catch (const std::exception&) {
    }
    Log(ZR_TString(killed ? "Killed ServerLauncher" : "Failed to kill ServerLauncher"));
  }
  DaemonLock.Retake(held);
}

void ServerTable::ShutDownLoadServer() {
  Log(ZR_TString("Shutting down LoadServer"));
  for (int attempt = 0; attempt < kLoadServerTries; ++attempt) {
    const ZRM_TServerInfo* loadServer = FindByName(LoadServerName);
    if (loadServer == nullptr) {
      Log(ZR_TString("LoadServer has been shut down"));
      return;
    }
    try {
      SendShutdown(*loadServer);
    } catch (const ZR_EException&) {
      Log(ZR_TString("Failed to shut down LoadServer"));
    }
    DaemonLock.Wait(1000);
  }
}

long ServerTable::LeftToWaitFor(size_t kept,
                                std::vector<const ZRM_TServerInfo*>& unreachable) const {
  // An unreachable entry that went meanwhile is no longer counted.
  for (auto it = unreachable.begin(); it != unreachable.end();) {
    it = InTable(*it) ? it + 1 : unreachable.erase(it);
  }
  // Below zero on paper when kept names are not registered: signed.
  return static_cast<long>(Entries.size()) - static_cast<long>(kept + unreachable.size());
}

void ServerTable::RunRounds(bool flush) {
  std::vector<ZR_TString> kept;
  if (flush) kept.push_back(ConfigServerName_);
  kept.push_back(EventBrokerName);
  std::vector<const ZRM_TServerInfo*> unreachable;
  const long allowedToRemain = flush ? 1 : 0;
  auto isKept = [&kept](const ZR_TString& name) {
    return std::find(kept.begin(), kept.end(), name) != kept.end();
  };

  for (int round = 1; round <= 5; ++round) {
    // Servers not yet told, unreachable ones aside (kept names are not subtracted here).
    if (LeftToWaitFor(0, unreachable) <= allowedToRemain) break;
    Log(ZR_TString::Format("Shutting down %ld servers, round #%d",
                           LeftToWaitFor(kept.size(), unreachable), round));
    for (const auto& entry : Entries) {
      if (isKept(entry->Name) ||
          std::find(unreachable.begin(), unreachable.end(), entry.get()) != unreachable.end()) {
        continue;
      }
      Log(ZR_TString::Format("Shutting down %s", entry->Name.c_str()));
      try {
        SendShutdown(*entry);
      } catch (const ZR_ECouldNotWriteToSocket& e) {
        Log(entry->Name + ZR_TString(" could not be reached: \n") + e.PrintString() +
            ZR_TString("\n"));
        unreachable.push_back(entry.get());
      } catch (const ZR_EException& e) {
        Log(entry->Name + ZR_TString(" could not be shut down: \n") + e.PrintString() +
            ZR_TString("\n"));
      }
    }
    if (LeftToWaitFor(kept.size(), unreachable) > 0) {
      int seconds = kRoundWaitSeconds[round - 1];
      Log(ZR_TString::Format("Waiting %d seconds for %ld servers to quit ...", seconds,
                             LeftToWaitFor(kept.size(), unreachable)));
      // Every removal of an entry signals the lock's event, so the wait ends as soon as
      // the servers have gone; the table is looked at after every slice all the same.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (int64_t left; (left = MillisecondsUntil(deadline)) > 0;) {
        bool signalled = DaemonLock.Wait(std::min(left, kRoundWaitSliceMs));
        long waited = LeftToWaitFor(kept.size(), unreachable);
        if (waited <= 0) break;
        if (signalled) Log(ZR_TString::Format("%ld servers left", waited));
      }
    }
    // From round 2 on the event broker is shut down like any other server.
    std::erase(kept, EventBrokerName);
  }
  Log(ZR_TString("Shutdown loop stopped ..."));
  if (Entries.size() > kept.size()) {
    ZR_TString list = ZR_TString::Format("All %zu remaining servers will be killed:\n",
                                         Entries.size() - kept.size());
    for (const auto& entry : Entries) {
      if (!isKept(entry->Name)) list += Printed(*entry) + ZR_TString("\n");
    }
    Log(list);
  }
}

}  // namespace name_service
