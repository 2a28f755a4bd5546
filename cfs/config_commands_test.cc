// The remote calls each configuration command makes, against a recording stand-in for
// the configuration server.
#include "cfs/config_commands.h"

#include <gtest/gtest.h>

#include "tests/support/fake_config_server.h"

namespace {

using testing_support::FakeConfigServer;

// Builds a command dict by setting each key/value pair in turn.
ZR_TDict Command(std::initializer_list<std::pair<const char*, ZR_TAny>> entries) {
  ZR_TDict command;
  for (const auto& [key, value] : entries) command.Set(key, value);
  return command;
}

// A database in which only the shared configuration path exists, holding `configuration`.
ZR_TTree Stored(const char* configuration) {
  ZR_TTree tree;
  tree.AddPath(ZR_TString("Servers/VARA/CurrentConfiguration"), ZR_TAny(configuration));
  return tree;
}

// Table-driven test: each case runs one command against a fake server seeded with that case's
// database and compares the calls it recorded, in order.
TEST(ConfigCommands, EachCommandMakesItsCalls) {
  ZR_TTree host;
  host.Add(ZR_TString("ServerConfiguration"), ZR_TAny("RunAsSlave"));
  host.Add(ZR_TString("Enabled"), ZR_TAny(false));
  // The expected SetAt argument is rendered the same way the server records it, from a tree with
  // the same keys that HostEntry writes.
  const std::string hostTree = ZR_TAny(host).ReadableString().str();
  struct Case {
    const char* what;
    ZR_TDict command;
    ZR_TTree database;
    std::vector<std::string> calls;
  } cases[] = {
      {"AddHost makes every branch, the empty one first, then sets the host",
       Command({{"Command", ZR_TAny("AddHost")},
                {"Host", ZR_TAny("h")},
                {"Configuration", ZR_TAny("RunAsSlave")},
                {"Enabled", ZR_TAny(false)}}),
       ZR_TTree(),
       {"BranchAt \"\"", "BranchAt \"/Servers\"", "BranchAt \"/Servers/VARA\"",
        "BranchAt \"/Servers/VARA/Hosts\"", "BranchAt \"/Servers/VARA/Hosts/h\"",
        "SetAt \"/Servers/VARA/Hosts/h/\" " + hostTree}},
      {"AddHost without Enabled does nothing",
       Command({{"Command", ZR_TAny("AddHost")},
                {"Host", ZR_TAny("h")},
                {"Configuration", ZR_TAny("RunAsSlave")}}),
       ZR_TTree(),
       {}},
      {"RemoveHost deletes the host",
       Command({{"Command", ZR_TAny("RemoveHost")}, {"Host", ZR_TAny("h")}}),
       ZR_TTree(),
       {"Delete \"Servers/VARA/Hosts/h\""}},
      {"RemoveHost of the empty host never deletes the hosts branch",
       Command({{"Command", ZR_TAny("RemoveHost")}, {"Host", ZR_TAny("")}}),
       ZR_TTree(),
       {}},
      {"SetConfiguration of the stored value writes nothing",
       Command(
           {{"Command", ZR_TAny("SetConfiguration")}, {"Configuration", ZR_TAny("RunAsMaster")}}),
       Stored("RunAsMaster"),
       {"[] \"/Servers/VARA/CurrentConfiguration\""}},
      {"SetConfiguration of another value writes it",
       Command(
           {{"Command", ZR_TAny("SetConfiguration")}, {"Configuration", ZR_TAny("RunAsSlave")}}),
       Stored("RunAsMaster"),
       {"[] \"/Servers/VARA/CurrentConfiguration\"",
        "SetAtNoNotify \"/Servers/VARA/CurrentConfiguration\" \"RunAsSlave\""}},
      {"SetConfiguration where the path is missing makes the branches first",
       Command(
           {{"Command", ZR_TAny("SetConfiguration")}, {"Configuration", ZR_TAny("RunAsSlave")}}),
       ZR_TTree(),
       {"[] \"/Servers/VARA/CurrentConfiguration\"", "BranchAt \"\"", "BranchAt \"/Servers\"",
        "BranchAt \"/Servers/VARA\"",
        "SetAtNoNotify \"/Servers/VARA/CurrentConfiguration\" \"RunAsSlave\""}},
      {"SetConfiguration over a value that is not text writes",
       Command(
           {{"Command", ZR_TAny("SetConfiguration")}, {"Configuration", ZR_TAny("RunAsSlave")}}),
       [] {
         // A number rather than text at the shared path makes the read's text conversion fail with
         // something other than an illegal path, so the value is written with no BranchAt calls.
         ZR_TTree t;
         t.AddPath(ZR_TString("Servers/VARA/CurrentConfiguration"), ZR_TAny(uint32_t{7}));
         return t;
       }(),
       {"[] \"/Servers/VARA/CurrentConfiguration\"",
        "SetAtNoNotify \"/Servers/VARA/CurrentConfiguration\" \"RunAsSlave\""}},
      {"SetConfiguration naming its daemon reads both paths, then writes the shared one, "
       "then the daemon's own",
       Command({{"Command", ZR_TAny("SetConfiguration")},
                {"Configuration", ZR_TAny("RunAsSlave")},
                {"Daemon", ZR_TAny("h:9001")}}),
       Stored("RunAsMaster"),
       {"[] \"/Servers/VARA/CurrentConfiguration\"",
        "[] \"/Servers/VARA/CurrentConfigurations/h:9001\"",
        "SetAtNoNotify \"/Servers/VARA/CurrentConfiguration\" \"RunAsSlave\"", "BranchAt \"\"",
        "BranchAt \"/Servers\"", "BranchAt \"/Servers/VARA\"",
        "BranchAt \"/Servers/VARA/CurrentConfigurations\"",
        "SetAtNoNotify \"/Servers/VARA/CurrentConfigurations/h:9001\" \"RunAsSlave\""}},
      {"SetConfiguration naming its daemon writes only what differs",
       Command({{"Command", ZR_TAny("SetConfiguration")},
                {"Configuration", ZR_TAny("RunAsSlave")},
                {"Daemon", ZR_TAny("h")}}),
       [] {
         // The shared path already holds the new role while the daemon's path holds another, so
         // only the daemon's path is written. The "other" daemon's entry shows that only the named
         // daemon's path is read.
         ZR_TTree t = Stored("RunAsSlave");
         t.AddPath(ZR_TString("Servers/VARA/CurrentConfigurations/h"), ZR_TAny("RunAsMaster"));
         t.AddPath(ZR_TString("Servers/VARA/CurrentConfigurations/other"), ZR_TAny("RunAsSlave"));
         return t;
       }(),
       {"[] \"/Servers/VARA/CurrentConfiguration\"", "[] \"/Servers/VARA/CurrentConfigurations/h\"",
        "SetAtNoNotify \"/Servers/VARA/CurrentConfigurations/h\" \"RunAsSlave\""}},
      {"an unknown command does nothing",
       Command({{"Command", ZR_TAny("Format")}}),
       ZR_TTree(),
       {}},
  };
  // A new server for each case keeps both the recorded calls and the database from carrying over
  // between cases.
  for (const Case& c : cases) {
    FakeConfigServer server(c.database);
    // The client reaches the fake server on the loopback address at the port the fake chose.
    ZRM_TClient client(ZR_TString("127.0.0.1"), server.Port());
    cfs::CarryOutCommand(client, c.command);
    // On a mismatch, `what` tells which case failed.
    EXPECT_EQ(server.CallLines(), c.calls) << c.what;
  }
}

// Checks the resulting database contents rather than the calls, using an empty database so that
// every branch has to be made.
TEST(ConfigCommands, AddedHostAndWrittenConfigurationAreInTheDatabase) {
  FakeConfigServer server;
  ZRM_TClient client(ZR_TString("127.0.0.1"), server.Port());
  cfs::CarryOutCommand(client, Command({{"Command", ZR_TAny("AddHost")},
                                        {"Host", ZR_TAny("h")},
                                        {"Configuration", ZR_TAny("RunAsMaster")},
                                        {"Enabled", ZR_TAny(true)}}));
  cfs::CarryOutCommand(client, Command({{"Command", ZR_TAny("SetConfiguration")},
                                        {"Configuration", ZR_TAny("RunAsMaster")}}));
  // The database is read once, after both commands have run.
  ZR_TTree db = server.Database();
  // ASSERT stops the test before the dereference below if the host entry was never written.
  ASSERT_NE(db.FindPath(ZR_TString("Servers/VARA/Hosts/h/Enabled")), nullptr);
  EXPECT_EQ(*db.FindPath(ZR_TString("Servers/VARA/Hosts/h/Enabled")), ZR_TAny(true));
  EXPECT_EQ(*db.FindPath(ZR_TString("Servers/VARA/Hosts/h/ServerConfiguration")),
            ZR_TAny("RunAsMaster"));
  // The shared path was missing, so this value also shows that the branches were made before the
  // write.
  EXPECT_EQ(*db.FindPath(ZR_TString("Servers/VARA/CurrentConfiguration")), ZR_TAny("RunAsMaster"));
}

}  // namespace
