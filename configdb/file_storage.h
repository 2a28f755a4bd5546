// FileStorage: the configuration tree held in memory and in its JSON file.
//
// Every change is on disk before the call that made it returns: the change is made on a
// copy of the tree, the copy is written to the file (platform::ReplaceWholeFile: a new
// file, flushed, renamed over the old, directory flushed), and only then does the copy
// become the tree. A change that cannot be written is therefore never seen, and the call
// fails; a call that returned has its change in the file.
//
// Thread-safe: one mutex serialises every operation, the file write included, so that
// changes reach the file in the order in which they are made. One process at a time: a
// FileStorage holds an exclusive lock on PATH.lock (beside the file) while it lives.
#pragma once

#include <mutex>
#include <string>

#include "configdb/storage.h"
#include "platform/file_lock.h"

namespace configdb {

class FileStorage final : public Storage {
 public:
  /// Takes the lock, then loads the file at `path` (see LoadDatabase). Throws LoadError
  /// when the file cannot be loaded or another FileStorage, in any process, holds it.
  /// Nothing is written to the file.
  explicit FileStorage(std::string path);

  /// Gives `read` the whole tree.
  ZR_TAny Read(const ZR_TString& path, const Reader& read) override;
  void Apply(const ZR_TString& path, const Change& change) override;

 private:
  // Constant after construction.
  const std::string path_;
  platform::ExclusiveFileLock lock_;

  // State below is protected by mutex_.
  std::mutex mutex_;
  ZR_TTree tree_;
};

}  // namespace configdb
