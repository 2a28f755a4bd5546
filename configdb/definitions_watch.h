// DefinitionsWatch: follows a prefix of etcd and, when a program, server or host
// definition under it changes (from this host or any other), calls `reload`: cfs then
// tells the daemon of its host to load its definitions again, as "ReloadCFS" does, so
// that every host's daemon follows a change made on one of them.
//
// A burst of changes makes one call once the last is seen, and one more for changes
// that came during that call. Runs two threads of its own (one follows etcd, one calls
// `reload`), ended by the destructor within about a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "configdb/etcd_client.h"

namespace configdb {

/// Whether the key (below the prefix) is in, or above, the branches the daemon loads its
/// definitions from: Servers/VARA/Programs, Servers/VARA/Servers, Servers/VARA/Hosts
/// and Resources.
bool IsDefinitionKey(const std::string& key);

class DefinitionsWatch {
 public:
  /// Follows the etcd `location` (see EtcdStorage) from now on. When etcd cannot be
  /// reached it tries again every second; changes made meanwhile are seen when it is back
  /// (all at once, or by one call of `reload` when etcd no longer has them).
  DefinitionsWatch(const std::string& location, std::function<void()> reload);
  ~DefinitionsWatch();
  DefinitionsWatch(const DefinitionsWatch&) = delete;
  DefinitionsWatch& operator=(const DefinitionsWatch&) = delete;

 private:
  void Follow();
  void CallReload();
  void Request();
  // Waits `ms` or until the stop; returns whether to go on.
  bool Pause(int ms);

  // Constant after construction.
  const std::string prefix_;  // "PREFIX/"
  const std::function<void()> reload_;
  EtcdClient client_;

  std::atomic<bool> stop_{false};
  // pending_ is protected by mutex_; wake_ signals a change of it or of stop_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;

  std::thread follower_;
  std::thread caller_;
};

}  // namespace configdb
