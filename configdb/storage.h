// Storage: where the configuration tree is kept (a JSON file, or etcd shared by several
// hosts). Database runs the tree operations (config_tree.h) on what a Storage gives it;
// a Storage only reads and stores trees, each in its own way.
#pragma once

#include <functional>

#include "types/zr_types.h"

namespace configdb {

class Storage {
 public:
  using Reader = std::function<ZR_TAny(const ZR_TTree&)>;
  /// Changes the tree it is given; returns whether it changed anything.
  using Change = std::function<bool(ZR_TTree&)>;

  virtual ~Storage() = default;

  /// Calls `read` on the tree as stored now and returns what it returns. The tree holds
  /// at least the node at `path` with everything below it and the branches above it, as
  /// the whole tree has them; it may hold more. Throws CFS_EConfigException when the
  /// tree cannot be read.
  virtual ZR_TAny Read(const ZR_TString& path, const Reader& read) = 0;

  /// Calls `change` on a copy of the tree as stored now and, when it returns true, stores
  /// the copy before returning. `change` reads and changes only the value at `path` and
  /// the branches above it (a change of the value replaces it whole). Throws what
  /// `change` throws (nothing is stored then), and CFS_EConfigException when the change
  /// cannot be stored (nothing is changed then). `change` may be called more than once
  /// (etcd calls it again after a conflict), so it must depend on nothing but the tree it
  /// is given.
  virtual void Apply(const ZR_TString& path, const Change& change) = 0;
};

}  // namespace configdb
