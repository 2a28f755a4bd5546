// ConfigServer: serves a configuration Database over the runtime. Each method takes its
// arguments as "P1", "P2":
//
//   "Expand"(path)              → the subtree or leaf at path, an empty tree when nothing
//   "[]"(path)                  → the value at path, or CFS_EIllegalPath
//   "BranchAt"(path)            → nothing; makes the branch and any missing above it
//   "SetAt"(path, value)        → nothing; the branch holding path must exist
//   "SetAtNoNotify"(path, value)→ the same as "SetAt"
//   "Delete"(path)              → nothing; a missing path is no failure
//   "SetSkipNotifyState"(bool)  → nothing; records the flag
//
// There are no change notifications in this system yet, so the two forms of setting are
// the same and the flag only records what the client asked. An argument of the wrong
// type fails with ZR_EIllegalCast; every other name goes to the runtime's own methods.
//
// Thread-safe: requests run on their connections' threads and meet in the Database.
#pragma once

#include <atomic>
#include <memory>

#include "configdb/database.h"
#include "types/zrm_server.h"

namespace configdb {

class ConfigServer final : public ZRM_TServer {
 public:
  /// Listens on a free port and serves `database`. Throws ZR_ESocketException.
  explicit ConfigServer(std::unique_ptr<Database> database);
  ~ConfigServer() override;

  void Process(const ZR_TDict& request, ZR_TAny& reply) override;

  /// The flag last given to "SetSkipNotifyState" (false at start).
  bool SkipNotify() const { return skip_notify_.load(); }

 private:
  using Method = void (ConfigServer::*)(const ZR_TDict& request, ZR_TAny& reply);
  struct MethodEntry {
    const char* name;
    Method method;
  };
  static const MethodEntry kMethods[];

  void Expand(const ZR_TDict& request, ZR_TAny& reply);
  void ValueAt(const ZR_TDict& request, ZR_TAny& reply);
  void BranchAt(const ZR_TDict& request, ZR_TAny& reply);
  void SetAt(const ZR_TDict& request, ZR_TAny& reply);
  void Delete(const ZR_TDict& request, ZR_TAny& reply);
  void SetSkipNotifyState(const ZR_TDict& request, ZR_TAny& reply);

  // Constant after construction.
  const std::unique_ptr<Database> database_;

  std::atomic<bool> skip_notify_{false};
};

}  // namespace configdb
