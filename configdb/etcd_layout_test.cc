// The etcd layout of the tree (one key per node, segments escaped) and etcd locations.
// Storage in a real etcd is covered by tests/cfs_test.cc.
#include "configdb/etcd_layout.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "configdb/database_file.h"
#include "configdb/definitions_watch.h"
#include "configdb/etcd_storage.h"
#include "types/zr_json.h"

namespace {

using configdb::TreeFromKeys;
using configdb::TreeToKeys;
using Keys = std::map<std::string, std::string>;

// Builds a tree from JSON in the typed form, the same form the layout stores its leaves in.
ZR_TTree Tree(const char* json) {
  return zr_json::FromJson(nlohmann::json::parse(json)).As<ZR_TTree>();
}

TEST(EtcdLayout, OneKeyPerNodeAndBackAgain) {
  // Covers nested and empty branches, names holding "/" and "%", a list leaf and an empty name.
  ZR_TTree tree = Tree(R"({"Servers": {"VARA": {"Hosts": {}, "Port": {"$u16": 8088}}},
                          "a/b": {"50%": "x"}, "list": [1, "two"], "": true})");
  Keys expected = {{"Servers", "{}"},
                   {"Servers/VARA", "{}"},
                   {"Servers/VARA/Hosts", "{}"},
                   {"Servers/VARA/Port", R"({"$u16":8088})"},
                   {"a%2Fb", "{}"},
                   {"a%2Fb/50%25", R"("x")"},
                   {"list", R"([1,"two"])"},
                   {"%", "true"}};
  EXPECT_EQ(TreeToKeys(tree), expected);
  // Reading the keys back must give the same tree, so no name is lost to escaping.
  EXPECT_EQ(TreeFromKeys(expected), tree);
  EXPECT_EQ(TreeFromKeys({}), ZR_TTree());
}

TEST(EtcdLayout, KeysWithoutTheirBranchOrBelowALeaf) {
  EXPECT_EQ(TreeFromKeys({{"a/b/c", "1"}}), Tree(R"({"a": {"b": {"c": 1}}})"))
      << "a missing branch is made";
  // Only "a" survives: its value is a leaf, so nothing can hang below it.
  EXPECT_EQ(TreeFromKeys({{"a", "1"}, {"a/b", "2"}}), Tree(R"({"a": 1})"))
      << "a key below a leaf is left out";
  try {
    // The branch "a" parses, then the bad value at "a/b" must raise a LoadError naming that key.
    TreeFromKeys({{"a", "{}"}, {"a/b", "{not json"}});
    ADD_FAILURE() << "a value that is not JSON was read";
  } catch (const configdb::LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("at key a/b: "), std::string::npos) << e.what();
  }
}

TEST(EtcdLocation, EndpointsAndPrefix) {
  auto one = configdb::ParseEtcdLocation("etcd://127.0.0.1:2379/vara");
  EXPECT_EQ(one.endpoints, std::vector<std::string>{"127.0.0.1:2379"});
  EXPECT_EQ(one.prefix, "vara");
  // Several endpoints are split at commas, and the slashes around the prefix are dropped.
  auto two = configdb::ParseEtcdLocation("etcd://h1:1,h2:2//site/a/");
  EXPECT_EQ(two.endpoints, (std::vector<std::string>{"h1:1", "h2:2"}));
  EXPECT_EQ(two.prefix, "site/a");
  // Each lacks a prefix, a port or a host, or holds an empty endpoint, and must be refused.
  for (const char* bad : {"etcd://h1:1", "etcd://h1:1/", "etcd://h1/p", "etcd://h1:1,/p",
                          "etcd:///p", "etcd://:1/p"}) {
    EXPECT_THROW(configdb::ParseEtcdLocation(bad), configdb::LoadError) << bad;
  }
}

// The keys whose change makes a daemon load its definitions again.
TEST(DefinitionsWatch, DefinitionKeys) {
  // Keys inside a definition branch, the branch itself and its ancestors all count.
  for (const char* key :
       {"Servers/VARA/Programs/Echo/CommandLine", "Servers/VARA/Servers", "Servers/VARA/Hosts/h1",
        "Resources/Servers/R/Default", "Servers", "Servers/VARA"}) {
    EXPECT_TRUE(configdb::IsDefinitionKey(key)) << key;
  }
  // A name that only begins like a branch, such as "HostsOld", does not count, since a match needs
  // the whole segment.
  for (const char* key : {"Servers/VARA/CurrentConfiguration", "Servers/VARA/HostsOld",
                          "ResourcesOld", "Burst/a1", "Serv"}) {
    EXPECT_FALSE(configdb::IsDefinitionKey(key)) << key;
  }
}

}  // namespace
