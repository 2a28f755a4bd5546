// Database: the configuration database, the tree operations of config_tree.h on a tree
// kept by a Storage: a JSON file (FileStorage) or etcd, shared by several hosts
// (EtcdStorage). Either answers every operation the same; see each for where the tree
// is and what a change has done when the call returns.
//
// Thread-safe as its Storage is: both kinds are.
#pragma once

#include <memory>
#include <string>

#include "configdb/storage.h"
#include "types/zr_types.h"

namespace configdb {

class Database {
 public:
  /// The database in the file at `path` (see FileStorage). Throws LoadError when the
  /// file cannot be loaded or another Database, in any process, holds it.
  explicit Database(std::string path);
  explicit Database(std::unique_ptr<Storage> storage);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Reading; see config_tree.h for each operation. Each throws CFS_EConfigException
  // when the tree cannot be read (etcd out of reach).
  ZR_TAny Expand(const ZR_TString& path) const;
  ZR_TAny ValueAt(const ZR_TString& path) const;

  // Changing; see config_tree.h. Each throws what its operation throws, and
  // CFS_EConfigException (with the reason) when the change cannot be stored. A call
  // that changes nothing stores nothing. SetAt throws ZR_EIllegalCast for a value the
  // file cannot hold exactly (CheckStorable).
  void BranchAt(const ZR_TString& path);
  void SetAt(const ZR_TString& path, const ZR_TAny& value);
  void Delete(const ZR_TString& path);

 private:
  // Constant after construction.
  const std::unique_ptr<Storage> storage_;
};

/// The database `location` names: "etcd://HOST:PORT[,HOST:PORT...]/PREFIX" (see
/// EtcdStorage), otherwise the path of a file. Throws LoadError when it cannot be used.
std::unique_ptr<Database> OpenDatabase(const std::string& location);

}  // namespace configdb
