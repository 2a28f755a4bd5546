// ZRM_TServerInfo: one server instance the daemon knows on its host, registered or being
// started. Entries live in the daemon's ServerTable and are guarded by DaemonLock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>

#include "platform/thread_annotations.h"
#include "types/zr_mutex.h"
#include "types/zr_socket.h"
#include "types/zr_types.h"

/// The two manual-reset events of an entry: registered (the instance has registered) and
/// failed (it was lost while location requests wait on it; this resets registered, so
/// that the waiters fail rather than find it registered again). Waited on together;
/// copies of an entry share them. Thread-safe.
class ZRM_TEntryEvents {
 public:
  enum class Woken { Registered, Failed, TimedOut };

  explicit ZRM_TEntryEvents(bool registered);

  /// Marks the instance registered. The waiting requests see it once woken by
  /// WakeWaiters(), which the registration calls after it has let go of DaemonLock: each
  /// of them takes that lock first, and woken under it they would only wait again.
  void MarkRegistered() EXCLUDES(mutex_);
  void WakeWaiters();
  /// `reason`: why the instance is lost, for the failure the waiting requests report;
  /// empty for a lost connection.
  void SignalFailed(const ZR_TString& reason = ZR_TString()) EXCLUDES(mutex_);
  ZR_TString FailureReason() EXCLUDES(mutex_);
  /// Waits up to `milliseconds` for either event.
  Woken WaitAny(int64_t milliseconds) EXCLUDES(mutex_);

 private:
  ZR_TMutex mutex_;  ///< a leaf
  std::condition_variable_any changed_;
  bool registered_ GUARDED_BY(mutex_);
  bool failed_ GUARDED_BY(mutex_) = false;
  ZR_TString reason_ GUARDED_BY(mutex_);
};

struct ZRM_TServerInfo {
  ZR_TString Host;           ///< the daemon's host name, or the caller's for "RegisterEx"
  ZR_TString IPAddressHost;  ///< created empty; listed by "Servers"
  ZR_TString Name;           ///< server name, the key of its definition
  uint16_t Port = 0;         ///< 0: not registered (being started, or its connection was lost)
  uint16_t Instance = 0;     ///< 1 or more; 0: none assigned yet
  /// The connection the instance registered on; not owned. Null when none.
  const ZR_TSocket* Socket = nullptr;
  ZR_TAny PID;               ///< ZR_TUInt32 process id, or the illegal value when unknown
  /// The user whose process registered the instance, when known.
  bool OwnerKnown = false;
  uint32_t OwnerUid = 0;
  bool Launching = false;    ///< made by a location request that starts the process itself
  int32_t Priority = -1;     ///< priority given to the process, 0–100; -1: none yet
  uint32_t WaitCounter = 0;  ///< location requests waiting on this entry
  std::shared_ptr<ZRM_TEntryEvents> Events;
  bool LastReturned = false;  ///< the instance handed out last for instance 0 (round robin)
  ZR_TTime RegisteredAt;      ///< when the instance registered (meaningful once Port != 0)

  /// True when this entry may answer for `name` and `instance`: the same name, and either
  /// instance is 0 (any, or none assigned yet) or they are equal.
  bool Matches(const ZR_TString& name, uint16_t instance) const {
    return Name == name && (instance == 0 || Instance == 0 || Instance == instance);
  }
};
