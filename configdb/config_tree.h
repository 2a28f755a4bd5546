// The operations of the configuration database on its tree. A path names a value by the
// keys that lead to it, separated by "/"; empty segments (leading, trailing or doubled
// slashes) are ignored, so "", "/" and "//" all name the root. A value that is a ZR_TTree
// is a branch; any other value is a leaf.
//
// Pure functions on a tree: no locking, no files (see Database for both).
#pragma once

#include "types/zr_types.h"

namespace configdb {

/// The subtree at `path` (the whole tree for the root), the value when `path` names a
/// leaf, or an empty tree when nothing is there.
ZR_TAny Expand(const ZR_TTree& root, const ZR_TString& path);

/// The value at `path` (the whole tree for the root). Throws CFS_EIllegalPath when
/// nothing is there.
ZR_TAny ValueAt(const ZR_TTree& root, const ZR_TString& path);

/// Makes `path` a branch, making every missing branch above it too. An existing branch
/// is left as it is. Returns whether anything was made. Throws CFS_EIllegalPath when the
/// path leads through a leaf, CFS_EValueAlreadySet when a leaf is at `path`; nothing
/// changes then.
bool BranchAt(ZR_TTree& root, const ZR_TString& path);

/// Sets the value at `path`, replacing whatever is there. The branch that holds it must
/// exist: throws CFS_EIllegalPath when it does not, or when `path` names the root.
/// Returns whether the tree changed (false when the same value was there).
bool SetAt(ZR_TTree& root, const ZR_TString& path, const ZR_TAny& value);

/// Removes the value at `path` (a whole subtree for a branch). Returns false when
/// nothing is there, which is no failure. Throws CFS_EIllegalPath for the root.
bool Delete(ZR_TTree& root, const ZR_TString& path);

}  // namespace configdb
