/*
 * Implements the path operations on a ZR_TTree: reads answer a copy of what a path names, and
 * changes edit the tree in place and answer whether they altered it. Each one splits the path with
 * ZR_TTree::SplitPath, so an empty segment list means the root. Reads answer the root whole, SetAt
 * and Delete refuse it, and BranchAt accepts it and makes nothing. Failures go through
 * IllegalPath, which quotes the path in the message and carries the path as the exception's data.
 */
#include "configdb/config_tree.h"

#include "errors/zrm_errors.h"

namespace configdb {
namespace {

// Fails with the path as the data; `format` has one %s for the quoted path.
[[noreturn]] void IllegalPath(const ZR_TString& path, const char* format) {
  ZR_THROW(CFS_EIllegalPath(ZR_TString::Format(format, ("\"" + path.str() + "\"").c_str()),
                            ZR_TAny(path)));
}

}  // namespace

ZR_TAny Expand(const ZR_TTree& root, const ZR_TString& path) {
  if (ZR_TTree::SplitPath(path).empty()) return ZR_TAny(root);
  const ZR_TAny* value = root.FindPath(path);
  // A missing key, or a path through a leaf (the tests' "leaf/below"), answers an empty tree
  // rather than failing; ValueAt is the variant that throws.
  return value ? *value : ZR_TAny(ZR_TTree());
}

ZR_TAny ValueAt(const ZR_TTree& root, const ZR_TString& path) {
  if (ZR_TTree::SplitPath(path).empty()) return ZR_TAny(root);
  const ZR_TAny* value = root.FindPath(path);
  if (value == nullptr) IllegalPath(path, "Nothing is set at %s");
  return *value;
}

bool BranchAt(ZR_TTree& root, const ZR_TString& path) {
  auto segments = ZR_TTree::SplitPath(path);
  // Check the whole path first, so that a refused call changes nothing.
  const ZR_TTree* branch = &root;
  // This first pass only reads. It stops at the first missing key, since everything below it will
  // be made, and it throws when a leaf lies on the path. For example, "leaf/x/y" meets the leaf at
  // i=0, which is not the last segment, so IllegalPath is thrown; "leaf" alone meets it at the
  // last segment, so CFS_EValueAlreadySet is thrown.
  for (size_t i = 0; i < segments.size() && branch != nullptr; ++i) {
    const ZR_TAny* child = branch->Find(segments[i]);
    if (child == nullptr) break;
    branch = child->DynamicCast<ZR_TTree>();
    if (branch != nullptr) continue;
    if (i + 1 == segments.size()) {
      ZR_THROW(CFS_EValueAlreadySet(
          ZR_TString("A value that is not a branch is set at \"") + path + "\"", ZR_TAny(path)));
    }
    IllegalPath(path, "%s leads through a value that is not a branch");
  }
  // The first pass proved that every existing segment is a branch, so FindBranch after HasKey or
  // Add cannot answer null here.
  ZR_TTree* tree = &root;
  bool made = false;
  for (const auto& segment : segments) {
    if (!tree->HasKey(segment)) {
      tree->Add(segment, ZR_TAny(ZR_TTree()));
      made = true;
    }
    tree = tree->FindBranch(segment);
  }
  // False when every segment already existed, which includes the root, whose segment list is
  // empty.
  return made;
}

bool SetAt(ZR_TTree& root, const ZR_TString& path, const ZR_TAny& value) {
  auto segments = ZR_TTree::SplitPath(path);
  if (segments.empty()) IllegalPath(path, "The root cannot be set (path %s)");
  // The last segment is the key to set; the segments before it must already be branches, and none
  // is made.
  ZR_TString key = segments.back();
  segments.pop_back();
  ZR_TTree* parent = &root;
  for (const auto& segment : segments) {
    parent = parent->FindBranch(segment);
    if (parent == nullptr) IllegalPath(path, "The branch that would hold %s does not exist");
  }
  const ZR_TAny* old = parent->Find(key);
  // ZR_TAny equality compares type as well as value: the tests show 7u equals the stored 7, but
  // uint16_t{7} does not, so that one replaces it.
  if (old != nullptr && *old == value) return false;
  parent->Add(key, value);
  return true;
}

bool Delete(ZR_TTree& root, const ZR_TString& path) {
  if (ZR_TTree::SplitPath(path).empty()) IllegalPath(path, "The root cannot be deleted (path %s)");
  // Remove takes the whole path; the tests show it answers false for a missing key or a path below
  // a leaf.
  return root.Remove(path);
}

}  // namespace configdb
