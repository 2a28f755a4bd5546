#include "configdb/database.h"

#include "configdb/config_tree.h"
#include "configdb/database_file.h"
#include "errors/zrm_errors.h"
#include "platform/error_codes.h"
#include "platform/whole_file.h"

namespace configdb {
namespace {

// Two servers writing one file would each overwrite the other's changes: the second one
// refuses to load instead, naming the process that has the file.
ZR_TTree LockAndLoad(platform::ExclusiveFileLock& lock, const std::string& path) {
  const std::string lockPath = path + ".lock";
  int holder = 0;
  std::string reason;
  long rc = lock.Lock(lockPath, holder, reason);
  if (rc == platform::kErrorLockViolation) {
    std::string by = holder > 0 ? "process " + std::to_string(holder) : "another process";
    throw LoadError(path + " is in use: " + lockPath + " is held by " + by);
  }
  if (rc != platform::kSuccess) throw LoadError(path + ": cannot lock: " + reason);
  return LoadDatabase(path);
}

}  // namespace

Database::Database(std::string path)
    : path_(std::move(path)), tree_(LockAndLoad(lock_, path_)) {}

ZR_TAny Database::Expand(const ZR_TString& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configdb::Expand(tree_, path);
}

ZR_TAny Database::ValueAt(const ZR_TString& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configdb::ValueAt(tree_, path);
}

void Database::BranchAt(const ZR_TString& path) {
  Apply([&](ZR_TTree& tree) { return configdb::BranchAt(tree, path); });
}

void Database::SetAt(const ZR_TString& path, const ZR_TAny& value) {
  CheckStorable(value);
  Apply([&](ZR_TTree& tree) { return configdb::SetAt(tree, path, value); });
}

void Database::Delete(const ZR_TString& path) {
  Apply([&](ZR_TTree& tree) { return configdb::Delete(tree, path); });
}

template <class Change>
void Database::Apply(Change change) {
  std::lock_guard<std::mutex> lock(mutex_);
  ZR_TTree next = tree_;
  if (!change(next)) return;
  std::string reason;
  if (platform::ReplaceWholeFile(path_, EncodeDatabase(next), reason) != 0) {
    ZR_THROW(CFS_EConfigException(ZR_TString("The change was not made: ") + reason,
                                  ZR_TAny(ZR_TString(path_))));
  }
  tree_ = std::move(next);
}

}  // namespace configdb
