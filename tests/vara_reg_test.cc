// Runs the vara-reg program against a state root of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_programs.h"

namespace {

using testing_support::Outcome;

// Each test gets its own temporary directory; its root subfolder is the VARA_ROOT, and the store
// file registry.db is created there by the first writing command.
class VaraRegTest : public ::testing::Test {
 protected:
  // Runs vara-reg with `args` and VARA_ROOT set to this test's state root.
  Outcome Reg(const std::vector<std::string>& args) {
    // Only VARA_ROOT is set; the rest of the environment is this process's.
    return testing_support::Run(program_, args, {{"VARA_ROOT", Root()}});
  }

  // The same path for every call of a test, so each command sees what the earlier ones wrote.
  std::string Root() const { return dir_.Path() + "/root"; }

  // Runs a command that must succeed quietly.
  void Ok(const std::vector<std::string>& args) {
    Outcome run = Reg(args);
    // Ok checks the status and an empty standard error, but not standard output.
    EXPECT_EQ(run.status, 0) << Describe(args) << run.err;
    EXPECT_EQ(run.err, "") << Describe(args);
  }

  // Quotes each argument so that empty ones show in failure messages: {"set", "", ""} prints
  // vara-reg 'set' '' ''.
  static std::string Describe(const std::vector<std::string>& args) {
    std::ostringstream s;
    s << "vara-reg";
    for (const std::string& a : args) s << " '" << a << "'";
    s << "\n";
    return s.str();
  }

 private:
  // BinDir() throws when VARA_BIN_DIR is unset, which fails the test when the fixture is built.
  const std::string program_ = testing_support::BinDir() + "/vara-reg";
  testing_support::TempDir dir_;
};

// Each case writes value V<i> and reads it back; types and data are normalized on output:
// "reg_dword" is accepted, 0042 prints 42, and binary prints in lowercase hex.
TEST_F(VaraRegTest, GetPrintsTheDataAsSetTookIt) {
  const struct {
    std::vector<std::string> set;  // TYPE DATA...
    std::string printed;
  } cases[] = {
      {{"REG_SZ", "hello world"}, "hello world\n"},
      {{"REG_SZ", ""}, "\n"},
      {{"REG_EXPAND_SZ", "%VARA_ROOT%\\bin"}, "%VARA_ROOT%\\bin\n"},
      {{"REG_DWORD", "0"}, "0\n"},
      {{"REG_DWORD", "4294967295"}, "4294967295\n"},
      {{"reg_dword", "0042"}, "42\n"},
      {{"REG_BINARY", "00FF1a"}, "00ff1a\n"},
      {{"REG_BINARY", "0001", "02"}, "000102\n"},
      {{"REG_BINARY"}, "\n"},
      {{"REG_MULTI_SZ", "first", "second string", ""}, "first\nsecond string\n\n"},
      {{"REG_MULTI_SZ"}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index keeps the cases apart: case 7 writes V7.
    std::vector<std::string> set{"set", "Software\\Test", "V" + std::to_string(i)};
    // Data may span several arguments: binary "0001" "02" reads back 000102, and REG_MULTI_SZ
    // prints one line per string.
    set.insert(set.end(), cases[i].set.begin(), cases[i].set.end());
    Ok(set);
    // Key and value names differ in case from the set, so matching must ignore case.
    Outcome get = Reg({"get", "SOFTWARE\\test", "v" + std::to_string(i)});
    EXPECT_EQ(get.status, 0) << Describe(set) << get.err;
    EXPECT_EQ(get.out, cases[i].printed) << Describe(set);
  }
}

// Subkeys print first with a trailing backslash, then values as name, tab, type, tab, data. Both
// are ordered ignoring case (child0 before Child1), the unnamed value comes first, and a tab
// inside the data prints as \x09.
TEST_F(VaraRegTest, ListShowsSubkeysThenValues) {
  Ok({"set", "App\\Child1", "X", "REG_SZ", "x"});
  Ok({"set", "App\\child0", "X", "REG_SZ", "x"});
  Ok({"set", "App", "Port", "REG_DWORD", "7000"});
  Ok({"set", "App", "Hosts", "REG_MULTI_SZ", "a", "b c"});
  Ok({"set", "App", "Blob", "REG_BINARY", "0a0b"});
  Ok({"set", "App", "Path", "REG_EXPAND_SZ", "tab\there"});
  Ok({"set", "App", "", "REG_SZ", "unnamed"});
  Outcome list = Reg({"list", "app"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "child0\\\n"
            "Child1\\\n"
            "\tREG_SZ\tunnamed\n"
            "Blob\tREG_BINARY\t0a0b\n"
            "Hosts\tREG_MULTI_SZ\ta\tb c\n"
            "Path\tREG_EXPAND_SZ\ttab\\x09here\n"
            "Port\tREG_DWORD\t7000\n");

  // An empty key names the root, whose only subkey is App.
  Outcome root = Reg({"list", ""});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_EQ(root.out, "App\\\n");
}

// Deleting the last value keeps its key, which then lists empty; deleting a key removes its
// subkeys too.
TEST_F(VaraRegTest, DeleteRemovesValuesAndWholeKeys) {
  Ok({"set", "A\\B", "V", "REG_SZ", "x"});
  Ok({"set", "A", "W", "REG_DWORD", "1"});
  Ok({"delete", "a\\b", "v"});
  // Exit status 1 means the value is missing.
  EXPECT_EQ(Reg({"get", "A\\B", "V"}).status, 1);
  EXPECT_EQ(Reg({"list", "A\\B"}).out, "");

  // With no value name, the key itself is deleted, together with its subkeys.
  Ok({"delete", "A"});
  EXPECT_EQ(Reg({"list", "A"}).status, 1);
  EXPECT_EQ(Reg({"list", "A\\B"}).status, 1);
  EXPECT_EQ(Reg({"list", ""}).out, "");
}

// Usage errors exit 2, a missing key or value 1, and refusals 3; every case must explain itself on
// standard error and print nothing on standard output.
TEST_F(VaraRegTest, ErrorsExitWithTheirStatusAndChangeNothing) {
  Ok({"set", "Present", "V", "REG_SZ", "kept"});
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"list"}, 2},
      {{"list", "A", "B"}, 2},
      {{"get", "Present"}, 2},
      {{"delete"}, 2},
      {{"delete", "Present", "V", "extra"}, 2},
      {{"set", "New", "V"}, 2},
      {{"set", "New", "V", "REG_QWORD", "1"}, 2},
      {{"set", "New", "V", "REG_SZ"}, 2},
      {{"set", "New", "V", "REG_SZ", "a", "b"}, 2},
      {{"set", "New", "V", "REG_DWORD", "-1"}, 2},
      {{"set", "New", "V", "REG_DWORD", "4294967296"}, 2},
      {{"set", "New", "V", "REG_DWORD", "12x"}, 2},
      {{"set", "New", "V", "REG_DWORD", ""}, 2},
      {{"set", "New", "V", "REG_DWORD", "0x10"}, 2},
      {{"set", "New", "V", "REG_BINARY", "abc"}, 2},
      {{"set", "New", "V", "REG_BINARY", "zz"}, 2},
      {{"get", "Missing", "V"}, 1},
      {{"get", "Present", "Missing"}, 1},
      {{"list", "Missing"}, 1},
      {{"delete", "Missing"}, 1},
      {{"delete", "Present", "Missing"}, 1},
      {{"delete", ""}, 3},  // the root cannot be deleted
      {{"access"}, 2},
      {{"access", "Present", "read", "x"}, 2},
      {{"access", "Present", "rw"}, 2},
      {{"access", "Missing"}, 1},
      {{"access", "Missing", "read"}, 1},
  };
  for (const auto& c : cases) {
    Outcome run = Reg(c.args);
    EXPECT_EQ(run.status, c.status) << Describe(c.args) << run.err;
    EXPECT_NE(run.err, "") << Describe(c.args);
    EXPECT_EQ(run.out, "") << Describe(c.args);
  }
  // All the rejected sets target key New, so its absence shows that none created the key before
  // rejecting its arguments.
  EXPECT_EQ(Reg({"list", "New"}).status, 1) << "a rejected set must not create its key";
  EXPECT_EQ(Reg({"get", "Present", "V"}).out, "kept\n");
  // The access mode of Present stayed at the default, read,write.
  EXPECT_EQ(Reg({"access", "Present"}).out, "read,write\n");
}

// Whoever runs the tests, root included, is bound by the mode; setting it stays allowed.
TEST_F(VaraRegTest, AccessShowsAndSetsTheKeysMode) {
  const std::string key = "SOFTWARE\\Norvane\\VARA";
  Ok({"set", key, "V", "REG_SZ", "kept"});
  EXPECT_EQ(Reg({"access", key}).out, "read,write\n");
  // Each mode round-trips, with the key named in another case; the last one set is read, which
  // makes the key read-only for the checks below.
  for (std::string mode : {"none", "write", "read,write", "read"}) {
    Ok({"access", "software\\norvane\\vara", mode});
    Outcome show = Reg({"access", key});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, mode + "\n");
  }

  const std::string denied = ": access denied (vara-reg access KEY shows what a key allows)\n";
  // The refusal has status 3 and an exact message naming the value and the key.
  Outcome set = Reg({"set", key, "V", "REG_SZ", "changed"});
  EXPECT_EQ(set.status, 3);
  EXPECT_EQ(set.err, "vara-reg: value V in " + key + denied);
  // Creating a subkey, deleting a value and deleting the key are each refused on the read-only
  // key.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"set", key + "\\New", "V", "REG_SZ", "x"},
        {"delete", key, "V"},
        {"delete", key}}) {
    Outcome run = Reg(refused);
    EXPECT_EQ(run.status, 3) << Describe(refused) << run.err;
    EXPECT_NE(run.err.find(denied), std::string::npos) << Describe(refused) << run.err;
  }
  // The refused commands changed nothing.
  EXPECT_EQ(Reg({"get", key, "V"}).out, "kept\n");

  // Changing the mode is still allowed on a read-only key; with only write, reading the value is
  // refused the same way.
  Ok({"access", key, "write"});
  Outcome get = Reg({"get", key, "V"});
  EXPECT_EQ(get.status, 3);
  EXPECT_EQ(get.err, "vara-reg: value V in " + key + denied);
}

// The reading commands need a store: on a fresh root they fail naming the file and leave
// nothing behind, while the writing ones create it. --verbose names the store either way.
TEST_F(VaraRegTest, ReadingCommandsNeedAnExistingStore) {
  // The store file the messages must name, under this test's root.
  const std::string file = Root() + "/registry.db";
  for (const std::vector<std::string>& read :
       {std::vector<std::string>{"list", ""}, {"get", "App", "V"}, {"access", "App"},
        {"--verbose", "list", "App"}}) {
    Outcome run = Reg(read);
    EXPECT_EQ(run.status, 3) << Describe(read);
    EXPECT_NE(run.err.find("vara-reg: " + file + ": no such store"), std::string::npos)
        << Describe(read) << run.err;
    EXPECT_EQ(run.out, "") << Describe(read);
    // A failed read must not create the store file.
    EXPECT_FALSE(std::filesystem::exists(file)) << Describe(read);
  }
  // With --verbose, the store's path comes first on standard error, and the error then adds a hint
  // that set creates the store.
  EXPECT_EQ(Reg({"--verbose", "get", "App", "V"}).err,
            "vara-reg: store " + file + "\nvara-reg: " + file +
                ": no such store (vara-reg set creates one)\n");

  // A writing command creates the store, and --verbose names it on standard error.
  Outcome set = Reg({"--verbose", "set", "App", "V", "REG_SZ", "x"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "vara-reg: store " + file + "\n");
  Outcome get = Reg({"--verbose", "get", "App", "V"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "x\n");
  EXPECT_EQ(get.err, "vara-reg: store " + file + "\n");
  // Once set has created the store, a reading command succeeds quietly.
  Ok({"access", "App"});
}

}  // namespace
