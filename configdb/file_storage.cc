/*
 * Keeps the configuration tree in memory for one process and in its file. Construction takes
 * PATH.lock before loading the file; reads hand the tree to the reader under the mutex; each
 * change is written to the file before it replaces the tree.
 */
#include "configdb/file_storage.h"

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
    // A holder of 0 or less means the lock did not name the process.
    std::string by = holder > 0 ? "process " + std::to_string(holder) : "another process";
    throw LoadError(path + " is in use: " + lockPath + " is held by " + by);
  }
  if (rc != platform::kSuccess) throw LoadError(path + ": cannot lock: " + reason);
  return LoadDatabase(path);
}

}  // namespace

// tree_ is built from lock_ and path_, which works only because both are declared before it and so
// are constructed first.
FileStorage::FileStorage(std::string path)
    : path_(std::move(path)), tree_(LockAndLoad(lock_, path_)) {}

ZR_TAny FileStorage::Read(const ZR_TString&, const Reader& read) {
  std::lock_guard<std::mutex> lock(mutex_);
  return read(tree_);
}

void FileStorage::Apply(const ZR_TString&, const Change& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Working on a copy leaves tree_ untouched when the change throws or the file write fails.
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
