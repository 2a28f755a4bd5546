// Database: the configuration database, a tree held in memory and in its file.
//
// Every change is on disk before the call that made it returns: the change is made on a
// copy of the tree, the copy is written to the file (platform::ReplaceWholeFile: a new
// file, flushed, renamed over the old, directory flushed), and only then does the copy
// become the tree. A change that cannot be written is therefore never seen, and the call
// fails; a call that returned has its change in the file.
//
// Thread-safe: one mutex serialises every operation, the file write included, so that
// changes reach the file in the order in which they are made. One process at a time: a
// Database holds an exclusive lock on PATH.lock (beside the file) while it lives.
#pragma once

#include <mutex>
#include <string>

#include "platform/file_lock.h"
#include "types/zr_types.h"

namespace configdb {

class Database {
 public:
  /// Takes the lock, then loads the file at `path` (see LoadDatabase). Throws LoadError
  /// when the file cannot be loaded or another Database, in any process, holds it.
  /// Nothing is written to the database.
  explicit Database(std::string path);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Path() const { return path_; }

  // Reading; see config_tree.h for each operation.
  ZR_TAny Expand(const ZR_TString& path) const;
  ZR_TAny ValueAt(const ZR_TString& path) const;

  // Changing; see config_tree.h. Each throws what its operation throws, and
  // CFS_EConfigException (with the reason) when the change cannot be written. A call
  // that changes nothing writes nothing. SetAt throws ZR_EIllegalCast for a value the
  // file cannot hold exactly (CheckStorable).
  void BranchAt(const ZR_TString& path);
  void SetAt(const ZR_TString& path, const ZR_TAny& value);
  void Delete(const ZR_TString& path);

 private:
  // Applies `change` (which returns whether it changed anything) to a copy of the tree
  // and makes the copy the tree once it is in the file.
  template <class Change>
  void Apply(Change change);

  // Constant after construction.
  const std::string path_;
  platform::ExclusiveFileLock lock_;

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  ZR_TTree tree_;
};

}  // namespace configdb
