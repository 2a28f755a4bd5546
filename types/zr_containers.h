// The containers of the value library: ZR_TList (a sequence), ZR_TArray (a sequence with
// a lower index bound), ZR_TDict (keyed by narrow text) and ZR_TTree (keyed by text, with
// "/"-separated paths into nested trees). Value types; not thread-safe for mutation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "types/zr_any.h"

class ZR_TList {
 public:
  ZR_TList() = default;
  ZR_TList(std::initializer_list<ZR_TAny> items) : items_(items) {}

  void Add(ZR_TAny value) { items_.push_back(std::move(value)); }
  bool Contains(const ZR_TAny& value) const;
  size_t Entries() const { return items_.size(); }
  bool IsEmpty() const { return items_.empty(); }
  /// REQUIRES: !IsEmpty().
  const ZR_TAny& Head() const { return items_.front(); }
  /// Removes the first item; nothing when empty.
  void RemAtHead();
  /// Removes the first item equal to `value`; false when there is none.
  bool Remove(const ZR_TAny& value);
  const ZR_TAny& operator[](size_t i) const { return items_[i]; }
  ZR_TAny& operator[](size_t i) { return items_[i]; }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

  friend bool operator==(const ZR_TList&, const ZR_TList&) = default;

 private:
  std::vector<ZR_TAny> items_;
};

class ZR_TArray {
 public:
  explicit ZR_TArray(int lowerBound = 1) : lower_(lowerBound) {}
  ZR_TArray(std::initializer_list<ZR_TAny> items, int lowerBound = 1)
      : lower_(lowerBound), items_(items) {}

  int LowerBound() const { return lower_; }
  /// One past the highest index.
  int UpperBound() const { return lower_ + static_cast<int>(items_.size()); }
  size_t Size() const { return items_.size(); }
  void Add(ZR_TAny value) { items_.push_back(std::move(value)); }
  /// The element at `index` (LowerBound() based), or null outside the bounds.
  const ZR_TAny* Find(int index) const;
  const std::vector<ZR_TAny>& Elements() const { return items_; }

  friend bool operator==(const ZR_TArray&, const ZR_TArray&) = default;

 private:
  int lower_;
  std::vector<ZR_TAny> items_;
};

class ZR_TDict {
 public:
  ZR_TDict() = default;

  bool HasKey(const std::string& key) const { return items_.count(key) != 0; }
  /// The value under `key`, or null.
  const ZR_TAny* Find(const std::string& key) const;
  /// The value under `key`, or the illegal value when there is none.
  const ZR_TAny& Get(const std::string& key) const;
  ZR_TAny& operator[](const std::string& key) { return items_[key]; }
  void Set(const std::string& key, ZR_TAny value) { items_[key] = std::move(value); }
  bool Remove(const std::string& key) { return items_.erase(key) != 0; }
  size_t Entries() const { return items_.size(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  friend bool operator==(const ZR_TDict&, const ZR_TDict&) = default;

 private:
  std::map<std::string, ZR_TAny> items_;
};

/// A tree: children keyed by text, in key order; a child that holds a ZR_TTree is a branch.
/// Paths name nested children with a separator ('/' unless told); empty segments (leading,
/// trailing or doubled separators) are ignored, so the empty path names the tree itself.
class ZR_TTree {
 public:
  ZR_TTree() = default;

  bool HasKey(const ZR_TString& key) const { return children_.count(key) != 0; }
  /// The child under `key` (no path splitting), or null.
  const ZR_TAny* Find(const ZR_TString& key) const;
  /// The value at `path`, or null. The empty path has no value (it is the tree itself).
  const ZR_TAny* FindPath(const ZR_TString& path, char separator = '/') const;
  /// The branch at `path` (the empty path: this tree), or null when that is not a branch.
  const ZR_TTree* FindBranch(const ZR_TString& path, char separator = '/') const;
  ZR_TTree* FindBranch(const ZR_TString& path, char separator = '/');

  /// Sets the child `key` (replacing any).
  void Add(const ZR_TString& key, ZR_TAny value) { children_[key] = std::move(value); }
  /// Sets the value at `path`, creating missing branches on the way. False (nothing
  /// changed) when a segment on the way holds a value that is not a branch, or the path
  /// is empty.
  bool AddPath(const ZR_TString& path, ZR_TAny value, char separator = '/');
  /// Replaces the value at an existing `path`; false when there is none.
  bool Replace(const ZR_TString& path, ZR_TAny value, char separator = '/');
  /// Removes the value at `path`; false when there is none.
  bool Remove(const ZR_TString& path, char separator = '/');
  size_t Entries() const { return children_.size(); }
  bool IsEmpty() const { return children_.empty(); }

  auto begin() const { return children_.begin(); }
  auto end() const { return children_.end(); }

  /// Splits a path into its non-empty segments.
  static std::vector<ZR_TString> SplitPath(const ZR_TString& path, char separator = '/');

  friend bool operator==(const ZR_TTree&, const ZR_TTree&) = default;

 private:
  std::map<ZR_TString, ZR_TAny> children_;
};
