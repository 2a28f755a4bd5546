/*
 * Implements lookup, removal and path navigation for the containers. List search uses ZR_TAny
 * equality, array lookup maps a bounded index onto its vector, and tree paths are split into
 * non-empty segments that are then walked branch by branch through the children map.
 */
#include "types/zr_containers.h"

#include <algorithm>

// Equality is type-exact, so a list holding the uint32_t 5 does not contain the uint16_t 5.
bool ZR_TList::Contains(const ZR_TAny& value) const {
  return std::find(items_.begin(), items_.end(), value) != items_.end();
}

// Erasing the front shifts all the remaining items down by one.
void ZR_TList::RemAtHead() {
  if (!items_.empty()) items_.erase(items_.begin());
}

bool ZR_TList::Remove(const ZR_TAny& value) {
  auto it = std::find(items_.begin(), items_.end(), value);
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

const ZR_TAny* ZR_TArray::Find(int index) const {
  // With lower bound 1 and three items, indices 1 to 3 are valid and UpperBound is 4; index 3 maps
  // to items_[2].
  if (index < lower_ || index >= UpperBound()) return nullptr;
  return &items_[static_cast<size_t>(index - lower_)];
}

const ZR_TAny* ZR_TDict::Find(const std::string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

const ZR_TAny& ZR_TDict::Get(const std::string& key) const {
  // A static illegal value lets Get return a reference that outlives the call even when the key is
  // missing.
  static const ZR_TAny kIllegal;
  const ZR_TAny* value = Find(key);
  return value ? *value : kIllegal;
}

std::vector<ZR_TString> ZR_TTree::SplitPath(const ZR_TString& path, char separator) {
  std::vector<ZR_TString> segments;
  const std::string& p = path.str();
  size_t start = 0;
  // The loop runs while start <= size so the final segment is still checked; empty segments are
  // dropped, so "/a//b/" gives ["a", "b"] and "" gives nothing.
  while (start <= p.size()) {
    size_t end = p.find(separator, start);
    if (end == std::string::npos) end = p.size();
    if (end > start) segments.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

const ZR_TAny* ZR_TTree::Find(const ZR_TString& key) const {
  auto it = children_.find(key);
  return it == children_.end() ? nullptr : &it->second;
}

const ZR_TAny* ZR_TTree::FindPath(const ZR_TString& path, char separator) const {
  auto segments = SplitPath(path, separator);
  if (segments.empty()) return nullptr;
  const ZR_TTree* tree = this;
  // Every segment but the last must name a branch; the last may hold any value.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const ZR_TAny* child = tree->Find(segments[i]);
    tree = child ? child->DynamicCast<ZR_TTree>() : nullptr;
    if (tree == nullptr) return nullptr;
  }
  return tree->Find(segments.back());
}

const ZR_TTree* ZR_TTree::FindBranch(const ZR_TString& path, char separator) const {
  const ZR_TTree* tree = this;
  // An empty path skips the loop and returns this tree.
  for (const auto& segment : SplitPath(path, separator)) {
    const ZR_TAny* child = tree->Find(segment);
    tree = child ? child->DynamicCast<ZR_TTree>() : nullptr;
    if (tree == nullptr) return nullptr;
  }
  return tree;
}

ZR_TTree* ZR_TTree::FindBranch(const ZR_TString& path, char separator) {
  return const_cast<ZR_TTree*>(static_cast<const ZR_TTree*>(this)->FindBranch(path, separator));
}

bool ZR_TTree::AddPath(const ZR_TString& path, ZR_TAny value, char separator) {
  auto segments = SplitPath(path, separator);
  if (segments.empty()) return false;
  ZR_TTree* tree = this;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    auto it = tree->children_.find(segments[i]);
    if (it == tree->children_.end()) {
      // A missing intermediate segment becomes a new empty branch.
      it = tree->children_.emplace(segments[i], ZR_TAny(ZR_TTree())).first;
    }
    // An existing child that is not a branch gives null here, which ends the walk with false.
    tree = it->second.DynamicCast<ZR_TTree>();
    if (tree == nullptr) return false;
  }
  // operator[] inserts a missing key or overwrites an existing one.
  tree->children_[segments.back()] = std::move(value);
  return true;
}

bool ZR_TTree::Replace(const ZR_TString& path, ZR_TAny value, char separator) {
  // The const_cast is sound because this object is non-const and FindPath points into its own
  // children.
  auto* existing = const_cast<ZR_TAny*>(FindPath(path, separator));
  if (existing == nullptr) return false;
  *existing = std::move(value);
  return true;
}

// Walks to the parent of the last segment, then erases that one key; erase returns 0 when the key
// is missing.
bool ZR_TTree::Remove(const ZR_TString& path, char separator) {
  auto segments = SplitPath(path, separator);
  if (segments.empty()) return false;
  ZR_TString last = segments.back();
  segments.pop_back();
  ZR_TTree* parent = this;
  for (const auto& segment : segments) {
    auto it = parent->children_.find(segment);
    parent = it == parent->children_.end() ? nullptr : it->second.DynamicCast<ZR_TTree>();
    if (parent == nullptr) return false;
  }
  return parent->children_.erase(last) != 0;
}
