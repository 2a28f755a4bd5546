// The configuration server's methods answered from a tree in memory, as `cfs` answers
// them, for the tests' stand-ins of the configuration server: FakeConfigServer (over a
// socket) and TreeClient (a client without one).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "types/zr_types.h"
#include "types/zrm_client.h"

namespace testing_support {

/// Answers `method` of `request` from `database`, changing it as `cfs` does: "Expand",
/// "[]" (CFS_EIllegalPath when nothing is there), "BranchAt", "SetAt", "SetAtNoNotify",
/// "Delete", "SetSkipNotifyState". False, with nothing done, for any other method.
bool AnswerFromTree(ZR_TTree& database, const std::string& method, const ZR_TDict& request,
                    ZR_TAny& reply);

/// One call as a line: "Method P1", with " P2" when it is set, values in readable form.
std::string CallLine(const std::string& method, const ZR_TAny& p1, const ZR_TAny& p2);

/// A configuration database that records every call it answers. Thread-safe.
class TreeDatabase final {
 public:
  explicit TreeDatabase(ZR_TTree database = ZR_TTree()) : database_(std::move(database)) {}

  /// Records the call and answers it as AnswerFromTree() does; throws
  /// ZRM_ENoSuchServerMethod for another method.
  ZR_TAny Answer(const ZR_TDict& request);
  /// Every call answered so far, as CallLine() writes it.
  std::vector<std::string> CallLines();
  ZR_TTree Database();

 private:
  std::mutex mutex_;
  ZR_TTree database_;               // guarded by mutex_
  std::vector<std::string> calls_;  // guarded by mutex_
};

/// A client of the configuration server that needs no socket: every call is answered by a
/// TreeDatabase, which several clients may share.
class TreeClient final : public ZRM_TClient {
 public:
  explicit TreeClient(std::shared_ptr<TreeDatabase> tree) : tree_(std::move(tree)) {}
  ZR_TAny Call(const ZR_TDict& request) override { return tree_->Answer(request); }

 private:
  std::shared_ptr<TreeDatabase> tree_;
};

}  // namespace testing_support
