// The database's operations on its tree: what each path names, what each change makes
// of the tree, and which failure refuses it (leaving the tree as it was).
#include "configdb/config_tree.h"

#include <gtest/gtest.h>

#include <functional>

#include "errors/zrm_errors.h"
#include "types/zr_json.h"

namespace {

using configdb::BranchAt;
using configdb::Delete;
using configdb::Expand;
using configdb::SetAt;
using configdb::ValueAt;

// Expected values go through the same JSON reader the database file uses, so a plain number such
// as 7 gets the type that reader gives it.
ZR_TAny Json(const char* text) { return zr_json::FromJson(nlohmann::json::parse(text)); }

// The tree every case starts from.
constexpr char kStart[] =
    R"({"Servers": {"VARA": {"Hosts": {}, "CurrentConfiguration": "RunAsMaster"}},
        "leaf": 7})";

// A fresh copy on each call, so a case that changes the tree cannot affect the next case.
ZR_TTree Start() { return Json(kStart).As<ZR_TTree>(); }

// The class of the failure `action` throws, or "" when it throws none.
std::string FailureOf(const std::function<void()>& action) {
  // Only ZR_EException is caught; any other exception escapes and fails the test outright.
  try {
    action();
  } catch (const ZR_EException& e) {
    return e.ClassName();
  }
  return "";
}

TEST(ConfigTree, ExpandAnswersSubtreeLeafOrEmptyTree) {
  struct Case {
    const char* path;
    const char* expected;  // JSON
  };
  // The paths mix leading, trailing and doubled slashes to show that empty segments are ignored.
  // The last three cases show that a missing key, a missing middle branch and a path below a leaf
  // all answer an empty tree.
  const Case cases[] = {
      {"", kStart},
      {"/", kStart},
      {"//Servers//VARA/", R"({"Hosts": {}, "CurrentConfiguration": "RunAsMaster"})"},
      {"/Servers/VARA/CurrentConfiguration/", R"("RunAsMaster")"},
      {"leaf", "7"},
      {"missing", "{}"},
      {"Servers/missing/deeper", "{}"},
      {"leaf/below", "{}"},
  };
  ZR_TTree tree = Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Expand(tree, ZR_TString(c.path)), Json(c.expected));
  }
}

TEST(ConfigTree, ValueAtAnswersTheValueOrFailsWithIllegalPath) {
  struct Case {
    const char* path;
    const char* expected;  // JSON, or null when the path must be refused
  };
  // Unlike Expand, these cases treat an empty branch ("{}") as a real value, while a missing key
  // or a key below a leaf is refused.
  const Case cases[] = {
      {"", kStart},
      {"leaf/", "7"},
      {"/Servers/VARA/Hosts", "{}"},  // an empty branch is there
      {"/Servers/VARA/CurrentConfiguration", R"("RunAsMaster")"},
      {"missing", nullptr},
      {"leaf/below", nullptr},
      {"Servers/VARA/Hosts/h", nullptr},
  };
  ZR_TTree tree = Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.expected != nullptr) {
      EXPECT_EQ(ValueAt(tree, ZR_TString(c.path)), Json(c.expected));
    } else {
      // The value is discarded; only the class of the thrown failure is compared.
      EXPECT_EQ(FailureOf([&] { ValueAt(tree, ZR_TString(c.path)); }), "CFS_EIllegalPath");
    }
  }
}

TEST(ConfigTree, ChangesMakeTheTreeOrAreRefusedWithoutChange) {
  struct Case {
    const char* name;
    std::function<bool(ZR_TTree&)> change;
    const char* failure;  // class name, or "" for success
    bool changed;         // what a successful change answers
    const char* after;    // JSON of the tree after it; null: as at the start
  };
  auto path = [](const char* p) { return ZR_TString(p); };
  // The width cases show that SetAt compares by type: 7u matches the 7 read from JSON, so nothing
  // changes. uint16_t{7} differs, so it is stored and shows as {"$u16": 7}.
  const Case cases[] = {
      {"BranchAt a new branch", [&](ZR_TTree& t) { return BranchAt(t, path("/new")); }, "", true,
       R"({"Servers": {"VARA": {"Hosts": {}, "CurrentConfiguration": "RunAsMaster"}},
           "leaf": 7, "new": {}})"},
      {"BranchAt makes missing parents",
       [&](ZR_TTree& t) { return BranchAt(t, path("Servers/x/y/")); }, "", true,
       R"({"Servers": {"VARA": {"Hosts": {}, "CurrentConfiguration": "RunAsMaster"},
                       "x": {"y": {}}}, "leaf": 7})"},
      {"BranchAt an existing branch", [&](ZR_TTree& t) { return BranchAt(t, path("/Servers")); },
       "", false, nullptr},
      {"BranchAt the root", [&](ZR_TTree& t) { return BranchAt(t, path("")); }, "", false, nullptr},
      {"BranchAt a leaf", [&](ZR_TTree& t) { return BranchAt(t, path("leaf")); },
       "CFS_EValueAlreadySet", false, nullptr},
      {"BranchAt through a leaf", [&](ZR_TTree& t) { return BranchAt(t, path("leaf/x/y")); },
       "CFS_EIllegalPath", false, nullptr},
      {"BranchAt through a leaf further down",
       [&](ZR_TTree& t) { return BranchAt(t, path("Servers/VARA/CurrentConfiguration/x")); },
       "CFS_EIllegalPath", false, nullptr},
      {"SetAt a new key",
       [&](ZR_TTree& t) { return SetAt(t, path("/Servers/VARA/Port/"), ZR_TAny(uint16_t{8088})); },
       "", true,
       R"({"Servers": {"VARA": {"Hosts": {}, "CurrentConfiguration": "RunAsMaster",
                                "Port": {"$u16": 8088}}}, "leaf": 7})"},
      {"SetAt replaces a value of another type",
       [&](ZR_TTree& t) { return SetAt(t, path("leaf"), ZR_TAny("seven")); }, "", true,
       R"({"Servers": {"VARA": {"Hosts": {}, "CurrentConfiguration": "RunAsMaster"}},
           "leaf": "seven"})"},
      {"SetAt replaces a branch", [&](ZR_TTree& t) { return SetAt(t, path("Servers"), ZR_TAny()); },
       "", true, R"({"Servers": null, "leaf": 7})"},
      {"SetAt the same value", [&](ZR_TTree& t) { return SetAt(t, path("leaf"), ZR_TAny(7u)); }, "",
       false, nullptr},
      {"SetAt the same number of another width",
       [&](ZR_TTree& t) { return SetAt(t, path("leaf"), ZR_TAny(uint16_t{7})); }, "", true,
       R"({"Servers": {"VARA": {"Hosts": {}, "CurrentConfiguration": "RunAsMaster"}},
           "leaf": {"$u16": 7}})"},
      {"SetAt without its parent", [&](ZR_TTree& t) { return SetAt(t, path("a/b"), ZR_TAny(1u)); },
       "CFS_EIllegalPath", false, nullptr},
      {"SetAt below a leaf", [&](ZR_TTree& t) { return SetAt(t, path("leaf/x"), ZR_TAny(1u)); },
       "CFS_EIllegalPath", false, nullptr},
      {"SetAt the root", [&](ZR_TTree& t) { return SetAt(t, path("/"), ZR_TAny(ZR_TTree())); },
       "CFS_EIllegalPath", false, nullptr},
      {"Delete a leaf", [&](ZR_TTree& t) { return Delete(t, path("leaf")); }, "", true,
       R"({"Servers": {"VARA": {"Hosts": {}, "CurrentConfiguration": "RunAsMaster"}}})"},
      {"Delete a subtree", [&](ZR_TTree& t) { return Delete(t, path("/Servers/VARA/")); }, "", true,
       R"({"Servers": {}, "leaf": 7})"},
      {"Delete a missing key", [&](ZR_TTree& t) { return Delete(t, path("Servers/VARA/Hosts/h")); },
       "", false, nullptr},
      {"Delete below a leaf", [&](ZR_TTree& t) { return Delete(t, path("leaf/x")); }, "", false,
       nullptr},
      {"Delete the root", [&](ZR_TTree& t) { return Delete(t, path("//")); }, "CFS_EIllegalPath",
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own fresh tree, so a refused case can check that the tree is
    // exactly as Start built it.
    ZR_TTree tree = Start();
    // A change that throws never assigns this, so it is then checked as false against the case's
    // changed field.
    bool changed = false;
    EXPECT_EQ(FailureOf([&] { changed = c.change(tree); }), c.failure);
    EXPECT_EQ(changed, c.changed);
    // A null after means the tree must still equal kStart; this covers both refusals and calls
    // that answered false.
    EXPECT_EQ(ZR_TAny(tree), Json(c.after ? c.after : kStart));
  }
}

// The calls the daemon makes to record a host: "BranchAt" on every prefix of the path,
// the empty one first, then "SetAt" of the host's tree on the path with its slash.
TEST(ConfigTree, TheDaemonsHostSequenceRecordsTheHost) {
  // The tree starts empty, so every branch on the path is made by the BranchAt calls.
  ZR_TTree tree;
  ZR_TString path("/Servers/VARA/Hosts/h1/");
  // The loop visits each slash in turn. For "/Servers/VARA/Hosts/h1/" the prefixes are "",
  // "/Servers", "/Servers/VARA", "/Servers/VARA/Hosts" and "/Servers/VARA/Hosts/h1", so the last
  // call makes h1 as an empty branch.
  for (int slash = path.Find('/'); slash >= 0; slash = path.Find('/', slash + 1)) {
    BranchAt(tree, path.Substring(0, slash));
  }
  ZR_TTree host;
  host.Add(ZR_TString("ServerConfiguration"), ZR_TAny("RunAsMaster"));
  host.Add(ZR_TString("Enabled"), ZR_TAny(true));
  // SetAt replaces the empty h1 branch with the host's tree, so it answers true; the trailing
  // slash names the same key.
  EXPECT_TRUE(SetAt(tree, path, ZR_TAny(host)));
  EXPECT_EQ(Expand(tree, ZR_TString("Servers/VARA/Hosts/")),
            Json(R"({"h1": {"ServerConfiguration": "RunAsMaster", "Enabled": true}})"));
}

}  // namespace
