/*
 * Owns the entries in Add order in entries_, while by_name_ holds raw pointers into them per name;
 * each removal goes through RemoveIf, which unindexes an entry before it is destroyed.
 */
#include "daemon/server_entries.h"


namespace name_service {

void ServerEntries::Add(Entry entry) {
  by_name_[entry->Name.str()].push_back(entry.get());
  entries_.push_back(std::move(entry));
}

const std::vector<ZRM_TServerInfo*>& ServerEntries::Named(const ZR_TString& name) const {
  // A shared empty vector, so an unknown name still yields a valid reference.
  static const std::vector<ZRM_TServerInfo*> none;
  auto it = by_name_.find(name.str());
  return it == by_name_.end() ? none : it->second;
}

void ServerEntries::Remove(const ZRM_TServerInfo* entry) {
  RemoveIf([entry](ZRM_TServerInfo& e) { return &e == entry; });
}

void ServerEntries::Unindex(const ZRM_TServerInfo& entry) {
  auto it = by_name_.find(entry.Name.str());
  if (it == by_name_.end()) return;
  std::erase(it->second, &entry);
  if (it->second.empty()) by_name_.erase(it);
}

}  // namespace name_service
