// The index by name stays in step with the entries through every way they go.
#include "daemon/server_entries.h"

#include <gtest/gtest.h>

namespace {

using name_service::ServerEntries;

// Returns the raw pointer before the entry is moved in, so the test can remove that exact entry
// later while the table keeps ownership.
ZRM_TServerInfo* AddEntry(ServerEntries& entries, const char* name, uint16_t port) {
  auto entry = std::make_unique<ZRM_TServerInfo>();
  entry->Name = ZR_TString(name);
  entry->Port = port;
  ZRM_TServerInfo* added = entry.get();
  entries.Add(std::move(entry));
  return added;
}

// Ports identify entries here, so the list shows which entries the index holds and in what order.
std::vector<uint16_t> Ports(const std::vector<ZRM_TServerInfo*>& named) {
  std::vector<uint16_t> ports;
  for (const ZRM_TServerInfo* e : named) ports.push_back(e->Port);
  return ports;
}

TEST(ServerEntries, NamedFollowsAddRemoveAndRemoveIfInOrder) {
  ServerEntries entries;
  AddEntry(entries, "Echo", 1);
  ZRM_TServerInfo* middle = AddEntry(entries, "Echo", 2);
  AddEntry(entries, "Other", 3);
  AddEntry(entries, "Echo", 4);
  EXPECT_EQ(Ports(entries.Named(ZR_TString("Echo"))), (std::vector<uint16_t>{1, 2, 4}));
  EXPECT_TRUE(entries.Named(ZR_TString("echo")).empty()) << "names compare exactly";

  entries.Remove(middle);
  EXPECT_EQ(Ports(entries.Named(ZR_TString("Echo"))), (std::vector<uint16_t>{1, 4}));

  // A predicate may change the entries it keeps.
  entries.RemoveIf([](ZRM_TServerInfo& e) {
    // Port 1 goes; Echo 4 becomes 14 and Other 3 becomes 13, showing the index points at the same
    // objects the predicate changed.
    if (e.Port == 1) return true;
    e.Port += 10;
    return false;
  });
  EXPECT_EQ(Ports(entries.Named(ZR_TString("Echo"))), (std::vector<uint16_t>{14}));
  EXPECT_EQ(Ports(entries.Named(ZR_TString("Other"))), (std::vector<uint16_t>{13}));
  EXPECT_EQ(entries.size(), 2u);

  // Removing every entry leaves Named empty for both names, so no pointer to a destroyed entry
  // stays indexed.
  entries.RemoveIf([](ZRM_TServerInfo&) { return true; });
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(entries.Named(ZR_TString("Echo")).empty());
  EXPECT_TRUE(entries.Named(ZR_TString("Other")).empty());
}

}  // namespace
