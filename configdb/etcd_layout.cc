/*
 * Maps the configuration tree to a flat map of etcd keys and back. AddKeys walks the tree depth
 * first, giving every branch the value "{}" and every leaf its typed JSON, each key made of the
 * escaped names on its path joined by "/". TreeFromKeys reads the map in its sorted key order,
 * rebuilds each key's branches one segment at a time and parses each value back. Escape and
 * Unescape keep a name that holds "/" to one segment, so splitting a key at "/" gives back its
 * path.
 */
#include "configdb/etcd_layout.h"

#include <nlohmann/json.hpp>

#include "configdb/database_file.h"
#include "types/zr_json.h"

namespace configdb {
namespace {

const char kBranchValue[] = "{}";

// An empty name becomes a bare "%", which no escaped non-empty name can be, since each "%" in one
// turns into "%25"; "50%" gives "50%25".
std::string Escape(const std::string& segment) {
  if (segment.empty()) return "%";
  std::string out;
  for (char c : segment) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& segment) {
  if (segment == "%") return "";
  std::string out;
  // Reads each three-character escape as one character; a "%" that does not start one is kept as
  // it is.
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment.compare(i, 3, "%25") == 0) {
      out += '%', i += 2;
    } else if (segment.compare(i, 3, "%2F") == 0) {
      out += '/', i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

void AddKeys(const ZR_TTree& tree, const std::string& above,
             std::map<std::string, std::string>& keys) {
  for (const auto& [name, value] : tree) {
    std::string key = above + Escape(name.str());
    if (const auto* branch = value.DynamicCast<ZR_TTree>()) {
      keys[key] = kBranchValue;
      AddKeys(*branch, key + "/", keys);
    } else {
      keys[key] = zr_json::ToJson(value, zr_json::Style::Typed).dump();
    }
  }
}

// The branch `name` of `parent`, or null; a name may hold "/", so no path is split.
ZR_TTree* Child(ZR_TTree& parent, const ZR_TString& name) {
  const ZR_TAny* child = parent.Find(name);
  return child == nullptr ? nullptr : const_cast<ZR_TTree*>(child->DynamicCast<ZR_TTree>());
}

}  // namespace

std::map<std::string, std::string> TreeToKeys(const ZR_TTree& root) {
  std::map<std::string, std::string> keys;
  AddKeys(root, "", keys);
  return keys;
}

std::string KeyOfPath(const ZR_TString& path) {
  std::string key;
  for (const auto& segment : ZR_TTree::SplitPath(path)) {
    key += (key.empty() ? "" : "/") + Escape(segment.str());
  }
  return key;
}

ZR_TTree TreeFromKeys(const std::map<std::string, std::string>& keys) {
  ZR_TTree root;
  for (const auto& [key, text] : keys) {
    ZR_TAny value;
    try {
      value = zr_json::FromJson(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception& e) {
      throw LoadError("at key " + key + ": " + e.what());
    } catch (const ZR_EIllegalCast& e) {
      throw LoadError("at key " + key + ": " + e.ZR_Message().str());
    }
    ZR_TTree* parent = &root;
    size_t start = 0;
    // A segment that names a leaf makes Child return null, which ends the walk: with "a" holding
    // 1, the key "a/b" is skipped.
    for (size_t slash; parent != nullptr && (slash = key.find('/', start)) != std::string::npos;
         start = slash + 1) {
      ZR_TString name(Unescape(key.substr(start, slash - start)));
      if (!parent->HasKey(name)) parent->Add(name, ZR_TAny(ZR_TTree()));
      parent = Child(*parent, name);
    }
    if (parent == nullptr) continue;  // below a leaf
    ZR_TString name(Unescape(key.substr(start)));
    // A branch's children may have made it already, when a key sorts before its branch's.
    if (value.DynamicCast<ZR_TTree>() != nullptr && Child(*parent, name) != nullptr) continue;
    parent->Add(name, std::move(value));
  }
  return root;
}

}  // namespace configdb
