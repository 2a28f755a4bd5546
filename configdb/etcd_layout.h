// How the configuration tree is laid out in etcd: one key per node under the prefix,
// branches included (so that an empty branch survives), each holding its value in the
// JSON of the database file: "{}" for a branch, the file's form of the value for a leaf.
// A node's key is its path below the prefix, each segment escaped ("%" → "%25", "/" →
// "%2F", an empty segment → "%"), so that every key names one node and the nodes of a
// branch are the keys that start with its key and "/". See docs/cfs-database.md.
#pragma once

#include <map>
#include <string>

#include "types/zr_types.h"

namespace configdb {

/// The keys (below the prefix, without a leading "/") of every node of `root` and their
/// values.
std::map<std::string, std::string> TreeToKeys(const ZR_TTree& root);

/// The key (below the prefix) of the node at `path` (see config_tree.h); "" for the root.
std::string KeyOfPath(const ZR_TString& path);

/// The tree that `keys` (as TreeToKeys makes them) describe. A key whose branch has no
/// key of its own has that branch made; a key below a leaf is left out. Throws LoadError,
/// naming the key, for a value that is not the file's JSON of a value.
ZR_TTree TreeFromKeys(const std::map<std::string, std::string>& keys);

}  // namespace configdb
