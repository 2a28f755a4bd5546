// ServerEntries: the entries of the server table in the order they were made, with an
// index by name, so that a location request looks at the entries of its server only
// instead of walking every registration of the host.
//
// Not thread-safe: the server table guards it with DaemonLock. An entry's name does not
// change while it is here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/zrm_tserverinfo.h"

namespace name_service {

class ServerEntries final {
 public:
  using Entry = std::unique_ptr<ZRM_TServerInfo>;
  using const_iterator = std::vector<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// Keeps `entry` after the others.
  void Add(Entry entry);
  /// The entries named `name`, in the order they were made.
  const std::vector<ZRM_TServerInfo*>& Named(const ZR_TString& name) const;
  /// Removes `entry` when it is here.
  void Remove(const ZRM_TServerInfo* entry);
  /// Removes every entry for which `remove(entry)` is true, in order; `remove` may change
  /// the entries it keeps, but not their names.
  template <class Predicate>
  void RemoveIf(Predicate remove) {
    std::erase_if(entries_, [&](const Entry& e) {
      if (!remove(*e)) return false;
      Unindex(*e);
      return true;
    });
  }

 private:
  void Unindex(const ZRM_TServerInfo& entry);

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::vector<ZRM_TServerInfo*>> by_name_;
};

}  // namespace name_service
