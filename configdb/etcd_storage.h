// EtcdStorage: the configuration tree held in etcd under a key prefix, laid out as
// etcd_layout.h says, and shared by the configuration servers of several hosts.
//
// Nothing is cached: every read reads etcd, so each answer shows every host's changes
// made before it. A read reads only the keys it needs (those of the node asked for, all
// below it, and of the branches above it, at one revision), so that reading one server's
// definition costs the same however many servers the tree holds. A change reads the
// prefix, makes the change on the tree it read and writes the keys that differ in one
// transaction, guarded by the revision at which each written key and each branch above it
// was last changed (0: not there). When another host changed any of them in between, the
// transaction does nothing and the change is made again on a fresh read; so concurrent
// changes from several hosts are each made once, in some order, and a call that returned
// has its change in etcd.
//
// Thread-safe: calls share nothing but the client, which is thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "configdb/etcd_client.h"
#include "configdb/storage.h"

namespace configdb {

inline constexpr char kEtcdScheme[] = "etcd://";

struct EtcdSnapshot;

struct EtcdLocation {
  std::vector<std::string> endpoints;  // "HOST:PORT" each
  std::string prefix;                  // without a leading or trailing "/"
};

/// Reads "etcd://HOST:PORT[,HOST:PORT...]/PREFIX". Throws LoadError when it is not that.
EtcdLocation ParseEtcdLocation(const std::string& location);

class EtcdStorage final : public Storage {
 public:
  /// Reads the tree once, so that a cfs on an etcd out of reach ends at its start.
  /// Throws LoadError when `location` is not an etcd location, etcd cannot be reached or
  /// the tree cannot be read.
  explicit EtcdStorage(const std::string& location);

  /// Gives `read` the node at `path` and the branches above it (the root: the whole tree).
  ZR_TAny Read(const ZR_TString& path, const Reader& read) override;
  void Apply(const ZR_TString& path, const Change& change) override;

  /// Puts `tree` under the prefix, which must hold no key unless `replace`; with it, what
  /// the prefix held goes first. Not one transaction (etcd limits the writes of one):
  /// meant for setting a prefix up, not while servers change it. Throws LoadError.
  void Import(const ZR_TTree& tree, bool replace);

 private:
  // Every key under the prefix, read now.
  EtcdSnapshot Fetch();
  // The keys (below the prefix) and values of the node at `key` (not the root), of all
  // below it and of the branches above it, read now at one revision.
  std::map<std::string, std::string> FetchNode(const std::string& key);
  // The reason `e` (an EtcdError or LoadError) gives, as the failure of a call.
  [[noreturn]] void Fail(const char* what, const std::exception& e) const;

  // Constant after construction.
  const std::string location_;
  const std::string prefix_;  // "PREFIX/"
  EtcdClient client_;
};

}  // namespace configdb
