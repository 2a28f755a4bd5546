/*
 * Tests Store, a store of keys and values kept in one SQLite file named registry.db inside a given
 * directory, through its public calls and, where a test needs to, by reading or editing that file
 * directly. Most tests use the StoreTest fixture, where a TempDir gives each test an empty
 * directory and a Store is opened on it; tests that need several directories, a child process or
 * an environment change make their own. Values are often read back through a second Store on the
 * same directory, so what is checked is what reached the file. Separate tests cover access modes,
 * damaged or foreign files, concurrent writers, file permissions and close-on-exec descriptors.
 */
#include "platform/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Names = std::vector<std::string>;

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir final {
 public:
  // mkdtemp replaces the six X characters in place, so on success pattern holds the real path; on
  // failure path_ stays empty, which the fixture's SetUp rejects and the destructor skips. A
  // TMPDIR that is set but empty falls back to /tmp, the same as an unset one.
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/store_test.XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    // remove_all also takes any side files SQLite left beside the database; it is skipped when
    // mkdtemp failed and there is no directory.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StoreTest : public ::testing::Test {
 protected:
  // A failed mkdtemp leaves store_ opened on an empty path, so asserting here stops the test
  // before any call relies on it.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  Names Subkeys(Store& store, const std::string& key) {
    // Seeded with a stale entry, so an enumeration that appended to the list instead of replacing
    // it would fail the comparison.
    Names names{"stale"};
    EXPECT_EQ(store.EnumSubkeys(key, names), kSuccess) << key;
    return names;
  }
  Names Values(Store& store, const std::string& key) {
    Names names{"stale"};
    EXPECT_EQ(store.EnumValues(key, names), kSuccess) << key;
    return names;
  }

  // Declared before store_, so the directory exists when the Store is built and is removed only
  // after the Store is destroyed.
  TempDir dir_;
  Store store_{dir_.path()};
};

// Every field is compared, not only the one the type uses, so a leftover in another field also
// fails.
void ExpectSameValue(const RegValue& got, const RegValue& want) {
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.dword, want.dword);
  EXPECT_EQ(got.binary, want.binary);
  EXPECT_EQ(got.strings, want.strings);
}

// Each value is read back through a second Store, so it went through the file.
TEST_F(StoreTest, EveryTypeRoundTrips) {
  // Edge cases for each type: an embedded NUL in a Sz, zero and all-ones DWORDs, and a DWORD with
  // four distinct bytes so a byte-order slip shows. Also an empty binary, and a MultiSz with no
  // strings next to one holding a single empty string, which must stay distinct.
  const struct {
    const char* name;
    RegValue value;
  } cases[] = {
      {"Sz", RegValue::Sz("C:/Program Files/x \xc3\xa9t\xc3\xa9")},
      {"EmptySz", RegValue::Sz("")},
      {"SzWithNul", RegValue::Sz(std::string("a\0b", 3))},
      {"ExpandSz", RegValue::ExpandSz("%VARA_ROOT%/bin")},
      {"DwordZero", RegValue::Dword(0)},
      {"DwordOrder", RegValue::Dword(0x01020304)},
      {"DwordMax", RegValue::Dword(0xffffffff)},
      {"Binary", RegValue::Binary({0x00, 0xff, 0x00, 0x10})},
      {"EmptyBinary", RegValue::Binary({})},
      {"MultiSz", RegValue::MultiSz({"one", "", "three"})},
      {"EmptyMultiSz", RegValue::MultiSz({})},
      {"MultiSzOneEmpty", RegValue::MultiSz({""})},
  };
  ASSERT_EQ(store_.CreateKey("Types"), kSuccess);
  for (const auto& c : cases) {
    ASSERT_EQ(store_.WriteValue("Types", c.name, c.value), kSuccess) << c.name;
  }
  // A second Store on the same directory cannot answer from the writer's memory, so every read
  // here goes through the file.
  Store reader(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegValue got;
    ASSERT_EQ(reader.ReadValue("Types", c.name, got), kSuccess);
    ExpectSameValue(got, c.value);
  }
}

TEST_F(StoreTest, OverwriteReplacesTypeAndData) {
  ASSERT_EQ(store_.CreateKey("K"), kSuccess);
  ASSERT_EQ(store_.WriteValue("K", "V", RegValue::MultiSz({"a", "b"})), kSuccess);
  ASSERT_EQ(store_.WriteValue("K", "V", RegValue::Dword(7)), kSuccess);
  RegValue got;
  ASSERT_EQ(store_.ReadValue("K", "V", got), kSuccess);
  ExpectSameValue(got, RegValue::Dword(7));
}

// SQLite's file change counter: it moves at every commit that changed the file.
uint32_t FileChangeCounter(const std::string& directory) {
  // The SQLite file format keeps this counter as four bytes at offset 24 of the header, most
  // significant byte first; the shift expression rebuilds it in that order.
  unsigned char b[4] = {};
  int fd = ::open((directory + "/registry.db").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, b, sizeof b, 24), 4);
  ::close(fd);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Writing the value already stored leaves the file alone: no journal, no sync (a start-up
// saves its role again at every start). The same data under another type is a change.
TEST_F(StoreTest, RewritingTheStoredValueChangesNothingInTheFile) {
  ASSERT_EQ(store_.CreateKey("K"), kSuccess);
  ASSERT_EQ(store_.WriteValue("K", "V", RegValue::Sz("v")), kSuccess);
  // Each write is judged against the one before it. The same Sz is a no-op, and the same text as
  // ExpandSz changes the type. Repeating that ExpandSz is a no-op again, and new text changes the
  // data.
  const struct {
    RegValue value;
    bool changes;
  } writes[] = {{RegValue::Sz("v"), false},
                {RegValue::ExpandSz("v"), true},
                {RegValue::ExpandSz("v"), false},
                {RegValue::ExpandSz("w"), true}};
  for (const auto& write : writes) {
    SCOPED_TRACE(write.value.text + (write.changes ? ", a change" : ", the same"));
    uint32_t before = FileChangeCounter(dir_.path());
    ASSERT_EQ(store_.WriteValue("K", "V", write.value), kSuccess);
    EXPECT_EQ(FileChangeCounter(dir_.path()) != before, write.changes);
    RegValue got;
    // A fresh Store for each check shows what the file holds after the write, not what the writer
    // remembers.
    ASSERT_EQ(Store(dir_.path()).ReadValue("K", "V", got), kSuccess);
    ExpectSameValue(got, write.value);
  }
}

TEST_F(StoreTest, NamesIgnoreCaseAndKeepFirstSpelling) {
  ASSERT_EQ(store_.CreateKey("Software\\Norvane"), kSuccess);
  EXPECT_EQ(store_.OpenKey("SOFTWARE\\NORVANE"), kSuccess);
  // The differently cased path finds the existing keys and adds only the new last segment, so
  // enumeration still shows each parent as first spelled.
  ASSERT_EQ(store_.CreateKey("software\\NORVANE\\Vara"), kSuccess);
  EXPECT_EQ(Subkeys(store_, ""), Names{"Software"});
  EXPECT_EQ(Subkeys(store_, "software"), Names{"Norvane"});

  ASSERT_EQ(store_.WriteValue("Software", "Port", RegValue::Dword(1)), kSuccess);
  // The second write finds the existing value regardless of case: it replaces the data with 2, but
  // the enumeration keeps the name Port as first written.
  ASSERT_EQ(store_.WriteValue("SOFTWARE", "PORT", RegValue::Dword(2)), kSuccess);
  EXPECT_EQ(Values(store_, "Software"), Names{"Port"});
  RegValue got;
  ASSERT_EQ(store_.ReadValue("software", "port", got), kSuccess);
  EXPECT_EQ(got.dword, 2u);
}

TEST_F(StoreTest, EmptyPathSegmentsAreIgnored) {
  // Leading, doubled and trailing backslashes all drop out, so this creates only A and A\B.
  ASSERT_EQ(store_.CreateKey("\\A\\\\B\\"), kSuccess);
  for (const char* path : {"A\\B", "\\A\\B", "A\\B\\", "A\\\\B", "\\\\A\\B\\\\"}) {
    EXPECT_EQ(store_.OpenKey(path), kSuccess) << path;
  }
  EXPECT_EQ(Subkeys(store_, ""), Names{"A"});
  EXPECT_EQ(Subkeys(store_, "A"), Names{"B"});
  // An empty path and a lone backslash both name the root, so opening it and creating it both
  // succeed.
  EXPECT_EQ(store_.OpenKey(""), kSuccess);
  EXPECT_EQ(store_.OpenKey("\\"), kSuccess);
  EXPECT_EQ(store_.CreateKey(""), kSuccess);
}

TEST_F(StoreTest, CreateKeyMakesEveryMissingParent) {
  ASSERT_EQ(store_.CreateKey("A\\B\\C\\D"), kSuccess);
  EXPECT_EQ(Subkeys(store_, "A"), Names{"B"});
  EXPECT_EQ(Subkeys(store_, "A\\B"), Names{"C"});
  EXPECT_EQ(Subkeys(store_, "A\\B\\C"), Names{"D"});
  EXPECT_EQ(Subkeys(store_, "A\\B\\C\\D"), Names{});
  EXPECT_EQ(store_.CreateKey("A\\B\\C\\D"), kSuccess);  // existing: still success
}

TEST_F(StoreTest, DeleteKeyRemovesTheWholeSubtreeAndNothingElse) {
  // The doomed subtree is created last, so its ids are the highest and get reused.
  for (const char* key : {"A2", "A\\B2", "A\\B\\C\\D"}) {
    ASSERT_EQ(store_.CreateKey(key), kSuccess);
  }
  for (const char* key : {"A", "A\\B", "A\\B\\C", "A\\B\\C\\D", "A\\B2", "A2"}) {
    ASSERT_EQ(store_.WriteValue(key, "V", RegValue::Sz(key)), kSuccess);
  }

  // A lower-case path deletes the mixed-case keys; the parent A and the siblings A\B2 and A2 must
  // keep their values.
  ASSERT_EQ(store_.DeleteKey("a\\b"), kSuccess);
  EXPECT_EQ(store_.OpenKey("A\\B"), kErrorFileNotFound);
  EXPECT_EQ(store_.OpenKey("A\\B\\C\\D"), kErrorFileNotFound);
  EXPECT_EQ(Subkeys(store_, "A"), Names{"B2"});
  for (const char* key : {"A", "A\\B2", "A2"}) {
    RegValue got;
    EXPECT_EQ(store_.ReadValue(key, "V", got), kSuccess) << key;
    EXPECT_EQ(got.text, key);
  }

  // Recreated keys get the freed ids back: they must start empty.
  ASSERT_EQ(store_.CreateKey("A\\B\\C\\D"), kSuccess);
  for (const char* key : {"A\\B", "A\\B\\C", "A\\B\\C\\D"}) {
    EXPECT_EQ(Values(store_, key), Names{}) << key;
  }
  EXPECT_EQ(Subkeys(store_, "A\\B\\C\\D"), Names{});
}

TEST_F(StoreTest, RootCannotBeDeleted) {
  ASSERT_EQ(store_.CreateKey("A"), kSuccess);
  // Both spellings of the root are refused with access denied rather than not found, and the
  // existing child must stay.
  EXPECT_EQ(store_.DeleteKey(""), kErrorAccessDenied);
  EXPECT_EQ(store_.DeleteKey("\\"), kErrorAccessDenied);
  EXPECT_EQ(store_.OpenKey("A"), kSuccess);
}

TEST_F(StoreTest, EnumerationsAreInCaseInsensitiveNameOrder) {
  for (const char* key : {"K\\b", "K\\A", "K\\c", "K\\B2"}) {
    ASSERT_EQ(store_.CreateKey(key), kSuccess);
  }
  // The empty value name is included to show that it sorts before every other name.
  for (const char* name : {"y", "X", "", "z"}) {
    ASSERT_EQ(store_.WriteValue("K", name, RegValue::Dword(0)), kSuccess);
  }
  // Order ignores case: A, then b, then B2, because a prefix sorts first, then c. Each name keeps
  // the case it was created with.
  EXPECT_EQ(Subkeys(store_, "K"), (Names{"A", "b", "B2", "c"}));
  EXPECT_EQ(Values(store_, "K"), (Names{"", "X", "y", "z"}));
  EXPECT_EQ(Values(store_, "K\\A"), Names{});
}

TEST_F(StoreTest, MissingKeysAndValuesAnswerNotFound) {
  ASSERT_EQ(store_.CreateKey("Present"), kSuccess);
  ASSERT_EQ(store_.WriteValue("Present", "V", RegValue::Dword(1)), kSuccess);
  RegValue v;
  Names names;
  // Outputs shared by the calls below; the lambdas capture them by reference.
  KeyAccess access;
  const struct {
    const char* what;
    std::function<long()> call;
  } cases[] = {
      {"OpenKey", [&] { return store_.OpenKey("Present\\Missing"); }},
      {"ReadValue key", [&] { return store_.ReadValue("Missing", "V", v); }},
      {"ReadValue value", [&] { return store_.ReadValue("Present", "Missing", v); }},
      {"WriteValue key", [&] { return store_.WriteValue("Missing", "V", RegValue::Dword(1)); }},
      {"DeleteValue key", [&] { return store_.DeleteValue("Missing", "V"); }},
      {"DeleteValue value", [&] { return store_.DeleteValue("Present", "Missing"); }},
      {"DeleteKey", [&] { return store_.DeleteKey("Missing"); }},
      {"EnumSubkeys", [&] { return store_.EnumSubkeys("Missing", names); }},
      {"EnumValues", [&] { return store_.EnumValues("Missing", names); }},
      {"SetKeyAccess", [&] { return store_.SetKeyAccess("Missing", KeyAccess::Read); }},
      {"GetKeyAccess", [&] { return store_.GetKeyAccess("Missing", access); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), kErrorFileNotFound) << c.what;
  // WriteValue must not have created the key on the way.
  EXPECT_EQ(store_.OpenKey("Missing"), kErrorFileNotFound);
  // The present key and value must survive every failed call, including the deletes aimed at other
  // names.
  EXPECT_EQ(store_.ReadValue("Present", "V", v), kSuccess);
}

// Each typed read answers its own type only; the output is left alone on every failure.
TEST_F(StoreTest, TypedReadsAcceptOnlyTheirType) {
  ASSERT_EQ(store_.CreateKey("K"), kSuccess);
  for (const auto& [name, value] : {std::pair{"Sz", RegValue::Sz("text")},
                                    {"ExpandSz", RegValue::ExpandSz("%X%")},
                                    {"Dword", RegValue::Dword(7)},
                                    {"Binary", RegValue::Binary({7, 0, 0, 0})},
                                    {"MultiSz", RegValue::MultiSz({"text"})}}) {
    ASSERT_EQ(store_.WriteValue("K", name, value), kSuccess) << name;
  }
  // stringCode is the expected result of ReadString and dwordCode that of ReadDword for the same
  // value. The names "sz" and "DWORD" also check that typed reads match names without regard to
  // case. ExpandSz and a one-string MultiSz with the same text are refused by ReadString, and
  // ReadDword refuses the four-byte Binary {7, 0, 0, 0}.
  const struct {
    const char* key;
    const char* name;
    long stringCode;
    long dwordCode;
  } cases[] = {
      {"K", "sz", kSuccess, kErrorUnsupportedType},
      {"K", "ExpandSz", kErrorUnsupportedType, kErrorUnsupportedType},
      {"K", "DWORD", kErrorUnsupportedType, kSuccess},
      {"K", "Binary", kErrorUnsupportedType, kErrorUnsupportedType},
      {"K", "MultiSz", kErrorUnsupportedType, kErrorUnsupportedType},
      {"K", "Missing", kErrorFileNotFound, kErrorFileNotFound},
      {"Missing", "Sz", kErrorFileNotFound, kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    // Sentinels: on success they become "text" and 7; on every other result they must come back as
    // set here.
    std::string text = "unchanged";
    uint32_t dword = 99;
    EXPECT_EQ(store_.ReadString(c.key, c.name, text), c.stringCode) << c.key << " " << c.name;
    EXPECT_EQ(text, c.stringCode == kSuccess ? "text" : "unchanged") << c.name;
    EXPECT_EQ(store_.ReadDword(c.key, c.name, dword), c.dwordCode) << c.key << " " << c.name;
    EXPECT_EQ(dword, c.dwordCode == kSuccess ? 7u : 99u) << c.name;
  }
}

TEST_F(StoreTest, DeleteValueRemovesOnlyThatValue) {
  ASSERT_EQ(store_.CreateKey("K"), kSuccess);
  ASSERT_EQ(store_.WriteValue("K", "Keep", RegValue::Dword(1)), kSuccess);
  ASSERT_EQ(store_.WriteValue("K", "Drop", RegValue::Dword(2)), kSuccess);
  // Both the key and the value are found regardless of case; a second delete of the same name then
  // reports not found.
  ASSERT_EQ(store_.DeleteValue("k", "DROP"), kSuccess);
  EXPECT_EQ(Values(store_, "K"), Names{"Keep"});
  EXPECT_EQ(store_.DeleteValue("K", "Drop"), kErrorFileNotFound);
}

TEST_F(StoreTest, UnstorableInputIsRejected) {
  ASSERT_EQ(store_.CreateKey("K"), kSuccess);
  // A three-byte string with an embedded NUL: EveryTypeRoundTrips stores it as Sz data, but here
  // it is refused in names and as a MultiSz element.
  const std::string nul("a\0b", 3);
  RegValue v;
  const struct {
    const char* what;
    std::function<long()> call;
  } cases[] = {
      {"NUL in key", [&] { return store_.CreateKey("K\\" + nul); }},
      {"NUL in value name", [&] { return store_.WriteValue("K", nul, RegValue::Dword(1)); }},
      {"NUL in read name", [&] { return store_.ReadValue("K", nul, v); }},
      {"NUL in a MultiSz string",
       [&] {
         return store_.WriteValue("K", "M", RegValue::MultiSz({"x", nul}));
       }},
      {"type None", [&] { return store_.WriteValue("K", "N", RegValue()); }},
      {"access beyond read and write", [&] { return store_.SetKeyAccess("K", KeyAccess(4)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), kErrorInvalidParameter) << c.what;
  // Nothing got partly stored: K gained no subkey and no value.
  EXPECT_EQ(Subkeys(store_, "K"), Names{});
  EXPECT_EQ(Values(store_, "K"), Names{});
}

// Rows another tool might have written: each must read as invalid data, never crash, and
// leave the other values readable.
TEST_F(StoreTest, UndecodableStoredDataAnswersInvalidData) {
  ASSERT_EQ(store_.CreateKey("K"), kSuccess);
  ASSERT_EQ(store_.WriteValue("K", "Good", RegValue::Dword(5)), kSuccess);
  const struct {
    const char* name;
    const char* type;
    const char* data;
  } cases[] = {
      {"ShortDword", "4", "x'010203'"},
      {"LongDword", "4", "x'0102030405'"},
      {"UnterminatedMultiSz", "7", "x'610062'"},
      {"UnknownType", "99", "x'00'"},
      {"NoneType", "0", "x''"},
      {"NullData", "1", "NULL"},
      {"IntegerData", "4", "5"},
      {"TextType", "'REG_SZ'", "x'61'"},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() + "/registry.db").c_str(), &db), SQLITE_OK);
  for (const auto& c : cases) {
    // Inserts a raw row into the vals table under the id of the key named K whose parent is 1,
    // which the test takes to be the root. Type and data are spliced in as SQL literals, so x'..'
    // gives a blob, NULL a null and 5 an integer.
    std::string sql = std::string("INSERT INTO vals(key, name, type, data) SELECT id, '") + c.name +
                      "', " + c.type + ", " + c.data + " FROM keys WHERE parent = 1 AND name = 'K'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  sqlite3_close(db);

  // Each malformed row fails on its own with invalid data.
  for (const auto& c : cases) {
    RegValue got;
    EXPECT_EQ(store_.ReadValue("K", c.name, got), kErrorInvalidData) << c.name;
  }
  // The broken rows still count in the enumeration: the eight malformed names plus Good.
  EXPECT_EQ(Values(store_, "K").size(), std::size(cases) + 1);
  RegValue good;
  ASSERT_EQ(store_.ReadValue("K", "Good", good), kSuccess);
  EXPECT_EQ(good.dword, 5u);
}

// The contents of a key as the tests compare them: its subkeys, then each value's name
// and data, read with the key opened up for the reading.
std::string Contents(Store& store, const std::string& key) {
  // Defaults to ReadWrite in case GetKeyAccess fails and leaves it unset.
  KeyAccess access = KeyAccess::ReadWrite;
  store.GetKeyAccess(key, access);
  // Opening the key fully lets the snapshot be taken in every mode. The old mode is put back
  // before returning, so the helper leaves the mode as it found it.
  store.SetKeyAccess(key, KeyAccess::ReadWrite);
  std::string text;
  Names names;
  if (store.EnumSubkeys(key, names) != kSuccess) return "no key";
  for (const std::string& name : names) text += name + "\\ ";
  // The list is reused for the value names; the result goes unchecked because EnumSubkeys already
  // succeeded on this key.
  store.EnumValues(key, names);
  for (const std::string& name : names) {
    RegValue v;
    store.ReadValue(key, name, v);
    // Only the text field is shown, so each value adds its name and its text; the Sz value's data
    // and the set of names reveal any change.
    text += name + "=" + v.text + " ";
  }
  store.SetKeyAccess(key, access);
  return text;
}

// Every operation against every mode of the key "K": allowed when the mode has what the
// operation needs, else answered with 5 and nothing changed.
TEST(StoreAccessTest, EachOperationNeedsItsPartOfTheMode) {
  RegValue v;
  std::string text;
  uint32_t dword;
  Names names;
  const struct {
    const char* what;
    KeyAccess needs;
    // needs is the part of the mode the operation requires; each case is run under each of the
    // four modes.
    std::function<long(Store&)> call;
  } cases[] = {
      {"ReadValue", KeyAccess::Read, [&](Store& s) { return s.ReadValue("K", "Sz", v); }},
      {"ReadString", KeyAccess::Read, [&](Store& s) { return s.ReadString("K", "Sz", text); }},
      {"ReadDword", KeyAccess::Read, [&](Store& s) { return s.ReadDword("K", "Dword", dword); }},
      {"EnumValues", KeyAccess::Read, [&](Store& s) { return s.EnumValues("K", names); }},
      {"EnumSubkeys", KeyAccess::Read, [&](Store& s) { return s.EnumSubkeys("K", names); }},
      {"WriteValue new", KeyAccess::Write,
       [](Store& s) { return s.WriteValue("K", "New", RegValue::Sz("n")); }},
      {"WriteValue replace", KeyAccess::Write,
       [](Store& s) { return s.WriteValue("K", "Sz", RegValue::Sz("changed")); }},
      {"DeleteValue", KeyAccess::Write, [](Store& s) { return s.DeleteValue("K", "Sz"); }},
      {"CreateKey beneath", KeyAccess::Write, [](Store& s) { return s.CreateKey("K\\New\\X"); }},
      {"DeleteKey beneath", KeyAccess::Write, [](Store& s) { return s.DeleteKey("K\\Sub"); }},
      {"DeleteKey itself", KeyAccess::Write, [](Store& s) { return s.DeleteKey("k"); }},
      // Existence checks and walking through the key to a subkey need neither.
      {"OpenKey", KeyAccess::None, [](Store& s) { return s.OpenKey("K"); }},
      {"CreateKey existing", KeyAccess::None, [](Store& s) { return s.CreateKey("K\\Sub"); }},
      {"WriteValue in a subkey", KeyAccess::None,
       [](Store& s) { return s.WriteValue("K\\Sub", "V", RegValue::Sz("s")); }},
      {"EnumValues of a subkey", KeyAccess::None,
       [&](Store& s) { return s.EnumValues("K\\Sub", names); }},
  };
  for (KeyAccess mode :
       {KeyAccess::None, KeyAccess::Read, KeyAccess::Write, KeyAccess::ReadWrite}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " with mode " + std::to_string(uint32_t(mode)));
      // A new directory and Store for each pairing of case and mode, so a change one case was
      // allowed to make never reaches the next.
      TempDir dir;
      Store store(dir.path());
      ASSERT_EQ(store.CreateKey("K\\Sub"), kSuccess);
      ASSERT_EQ(store.WriteValue("K", "Sz", RegValue::Sz("text")), kSuccess);
      ASSERT_EQ(store.WriteValue("K", "Dword", RegValue::Dword(7)), kSuccess);
      // Taken before the mode is set; Contents opens the key for itself, so this works even when
      // the mode is None.
      const std::string before = Contents(store, "K");
      ASSERT_EQ(store.SetKeyAccess("K", mode), kSuccess);
      KeyAccess got = KeyAccess::ReadWrite;
      ASSERT_EQ(store.GetKeyAccess("K", got), kSuccess);
      EXPECT_EQ(got, mode);

      // Allowed when every bit of needs is in the mode. For example, a Write operation passes
      // under ReadWrite and fails under Read.
      bool allowed = (uint32_t(mode) & uint32_t(c.needs)) == uint32_t(c.needs);
      EXPECT_EQ(c.call(store), allowed ? kSuccess : kErrorAccessDenied);
      if (!allowed) {
        // A refused call must leave the key's subkeys, value names and texts exactly as before.
        EXPECT_EQ(Contents(store, "K"), before);
      }
    }
  }
}

// Deleting a key deletes everything beneath it: one key there without write keeps the
// whole subtree.
TEST(StoreAccessTest, DeleteKeyNeedsWriteOnEveryKeyBeneath) {
  TempDir dir;
  Store store(dir.path());
  ASSERT_EQ(store.CreateKey("K\\A\\B"), kSuccess);
  ASSERT_EQ(store.WriteValue("K\\A", "V", RegValue::Sz("kept")), kSuccess);
  // Only the deepest key lacks write; K and A keep their default mode.
  ASSERT_EQ(store.SetKeyAccess("K\\A\\B", KeyAccess::Read), kSuccess);
  // The whole delete is refused, so neither B nor the value on A, a key that was itself writable,
  // is removed.
  EXPECT_EQ(store.DeleteKey("K"), kErrorAccessDenied);
  EXPECT_EQ(store.OpenKey("K\\A\\B"), kSuccess);
  RegValue v;
  EXPECT_EQ(store.ReadValue("K\\A", "V", v), kSuccess);
}

// The mode is in the file; deleting a key drops its mode and those beneath it, so that
// keys made later on the freed ids start open.
TEST(StoreAccessTest, ModeSurvivesReopeningAndDiesWithItsKey) {
  TempDir dir;
  {
    Store store(dir.path());
    ASSERT_EQ(store.CreateKey("K\\Sub"), kSuccess);
    // The first Store is closed at the end of this block, so the modes are read back from the file
    // by a new one.
    ASSERT_EQ(store.SetKeyAccess("K", KeyAccess::Read), kSuccess);
    ASSERT_EQ(store.SetKeyAccess("K\\Sub", KeyAccess::Write), kSuccess);
  }
  Store store(dir.path());
  KeyAccess got = KeyAccess::ReadWrite;
  ASSERT_EQ(store.GetKeyAccess("k", got), kSuccess);
  EXPECT_EQ(got, KeyAccess::Read);
  // Read without Write refuses a new value.
  EXPECT_EQ(store.WriteValue("K", "V", RegValue::Dword(1)), kErrorAccessDenied);

  // Write is given back to K so the delete can proceed; Sub already has Write.
  ASSERT_EQ(store.SetKeyAccess("K", KeyAccess::ReadWrite), kSuccess);
  ASSERT_EQ(store.DeleteKey("K"), kSuccess);
  ASSERT_EQ(store.CreateKey("K\\Sub"), kSuccess);
  // Both recreated keys report ReadWrite, the mode of a key with no stored one.
  for (const char* key : {"K", "K\\Sub"}) {
    ASSERT_EQ(store.GetKeyAccess(key, got), kSuccess);
    EXPECT_EQ(got, KeyAccess::ReadWrite) << key;
  }
}

// Makes the store in `dir` look like one written before keys had modes.
void DropAccessTable(const std::string& dir) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/registry.db").c_str(), &db), SQLITE_OK);
  // Only the table of modes goes; keys and values stay.
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE access", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(StoreAccessTest, StoreFromBeforeModesOpensAndTakesThem) {
  TempDir dir;
  {
    Store store(dir.path());
    ASSERT_EQ(store.CreateKey("K\\Sub"), kSuccess);
    ASSERT_EQ(store.WriteValue("K", "V", RegValue::Sz("old")), kSuccess);
  }
  DropAccessTable(dir.path());
  {
    Store store(dir.path());
    // Problem() gives the text of any failure, so it is shown if the open is refused.
    ASSERT_EQ(store.OpenError(), kSuccess) << store.Problem();
    RegValue v;
    ASSERT_EQ(store.ReadValue("K", "V", v), kSuccess);
    EXPECT_EQ(v.text, "old");
    KeyAccess got = KeyAccess::None;
    ASSERT_EQ(store.GetKeyAccess("K", got), kSuccess);
    // With the table gone, every key reads as ReadWrite.
    EXPECT_EQ(got, KeyAccess::ReadWrite);
    EXPECT_EQ(store.WriteValue("K", "W", RegValue::Dword(2)), kSuccess);
    // Setting a mode succeeds on the old file, so opening it must have made room for modes again.
    ASSERT_EQ(store.SetKeyAccess("K", KeyAccess::Write), kSuccess);
  }
  Store store(dir.path());
  RegValue v;
  // The Write-only mode set above was stored: a new Store refuses the read.
  EXPECT_EQ(store.ReadValue("K", "V", v), kErrorAccessDenied);
}

// A store its opener cannot write (another user's file, a read-only file system) reads as
// before, with or without the access table, and refuses every change, modes included.
// Run in a child process that, under root, becomes an unprivileged user.
TEST(StoreAccessTest, UnwritableStoreReadsWithOrWithoutModes) {
  for (bool from_before_modes : {false, true}) {
    SCOPED_TRACE(from_before_modes ? "without the access table" : "with the access table");
    TempDir dir;
    {
      Store store(dir.path());
      ASSERT_EQ(store.CreateKey("K"), kSuccess);
      ASSERT_EQ(store.WriteValue("K", "V", RegValue::Sz("v")), kSuccess);
      ASSERT_EQ(store.CreateKey("Closed"), kSuccess);
      ASSERT_EQ(store.SetKeyAccess("Closed", KeyAccess::Write), kSuccess);
    }
    if (from_before_modes) DropAccessTable(dir.path());
    // The directory stays readable by others and the file becomes read-only for everyone, so a
    // child without privileges can read but not write.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir.path() + "/registry.db").c_str(), 0444), 0);
    // Expected mode of Closed: the Write set above when the table is present, ReadWrite when it
    // was dropped.
    const KeyAccess closed = from_before_modes ? KeyAccess::ReadWrite : KeyAccess::Write;
    // EXPECT_EXIT runs the block in a child process. Each failing check exits with its own code,
    // so the reported code tells which check failed, and 0 means all passed.
    EXPECT_EXIT(
        {
          if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(10);
          Store store(dir.path());
          RegValue v;
          KeyAccess got = KeyAccess::None;
          Names names;
          if (store.OpenError() != kSuccess) std::_Exit(11);
          if (store.ReadValue("K", "V", v) != kSuccess || v.text != "v") std::_Exit(12);
          if (store.GetKeyAccess("Closed", got) != kSuccess || got != closed) std::_Exit(13);
          if (store.WriteValue("K", "W", RegValue::Dword(1)) != kErrorAccessDenied) std::_Exit(14);
          // Refused even when it would change nothing: a caller learns that it cannot write.
          if (store.WriteValue("K", "V", RegValue::Sz("v")) != kErrorAccessDenied) std::_Exit(17);
          if (store.SetKeyAccess("K", KeyAccess::Read) != kErrorAccessDenied) std::_Exit(15);
          if (store.EnumValues("K", names) != kSuccess || names != Names{"V"}) std::_Exit(16);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(StoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
  // A second Store on the same directory, which the file shares with store_.
  Store other(dir_.path());
  ASSERT_EQ(store_.CreateKey("Shared\\Sub"), kSuccess);
  ASSERT_EQ(store_.WriteValue("Shared", "V", RegValue::Sz("from first")), kSuccess);
  RegValue got;
  // Lower-case names find what the first Store wrote.
  ASSERT_EQ(other.ReadValue("shared", "v", got), kSuccess);
  EXPECT_EQ(got.text, "from first");

  // Changes flow the other way too: a delete and an overwrite made through other must show through
  // store_.
  ASSERT_EQ(other.DeleteKey("Shared\\Sub"), kSuccess);
  ASSERT_EQ(other.WriteValue("Shared", "V", RegValue::Sz("from second")), kSuccess);
  EXPECT_EQ(store_.OpenKey("Shared\\Sub"), kErrorFileNotFound);
  ASSERT_EQ(store_.ReadValue("Shared", "V", got), kSuccess);
  EXPECT_EQ(got.text, "from second");
}

// Two connections writing at once contend for SQLite's file lock: every write must wait
// its turn rather than fail with "busy".
TEST_F(StoreTest, ConcurrentWritersThroughTwoStoresAllSucceed) {
  constexpr int kWrites = 100;
  Store other(dir_.path());
  // Each round creates a key, writes a value and reads it back, saving the first failing code. The
  // lambda captures nothing because kWrites is a constant. Each thread gets its own error list, so
  // no two threads push into one vector.
  auto writer = [](Store* store, std::string key, std::vector<long>* errors) {
    for (int i = 0; i < kWrites; ++i) {
      std::string sub = key + "\\" + std::to_string(i);
      long rc = store->CreateKey(sub);
      if (rc == kSuccess) rc = store->WriteValue(sub, "N", RegValue::Dword(uint32_t(i)));
      if (rc == kSuccess) {
        RegValue v;
        rc = store->ReadValue(sub, "N", v);
      }
      if (rc != kSuccess) errors->push_back(rc);
    }
  };
  std::vector<long> errors_a, errors_b, errors_c;
  std::thread a(writer, &store_, "A", &errors_a);
  std::thread b(writer, &other, "B", &errors_b);
  std::thread c(writer, &store_, "C", &errors_c);  // shares a connection with `a`
  a.join();
  b.join();
  c.join();
  // Empty lists mean every call in every thread succeeded, with no busy error.
  EXPECT_EQ(errors_a, std::vector<long>{});
  EXPECT_EQ(errors_b, std::vector<long>{});
  EXPECT_EQ(errors_c, std::vector<long>{});
  for (const char* key : {"A", "B", "C"}) {
    // A, B and C must each hold all 100 subkeys, so no write was lost.
    EXPECT_EQ(Subkeys(store_, key).size(), size_t(kWrites)) << key;
  }
}

TEST_F(StoreTest, FileIsCreatedOwnerOnly) {
  TempDir dir;
  mode_t old_mask = ::umask(0);  // so that only the mode we ask for shows
  { Store store(dir.path()); }
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/registry.db").c_str(), &st), 0);
  // Only permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Servers launched by the daemon must not inherit the database descriptors.
TEST_F(StoreTest, DescriptorsAreCloseOnExec) {
  ASSERT_EQ(store_.CreateKey("K"), kSuccess);
  // canonical resolves symlinks in the temporary path, because /proc/self/fd links show resolved
  // paths and the prefix test below would miss them otherwise.
  const std::string dir = std::filesystem::canonical(dir_.path()).string();
  int seen = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = ::readdir(fds)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(std::string("/proc/self/fd/") + entry->d_name, ec);
    // Skips entries whose link cannot be read, such as . and .., and descriptors outside the test
    // directory; rfind at position 0 is a prefix test.
    if (ec || target.string().rfind(dir, 0) != 0) continue;
    ++seen;
    EXPECT_TRUE(::fcntl(std::atoi(entry->d_name), F_GETFD) & FD_CLOEXEC) << target;
  }
  ::closedir(fds);
  // At least one descriptor must have been checked, or the loop would pass without testing
  // anything.
  EXPECT_GT(seen, 0);
}

TEST_F(StoreTest, UnopenableStoreAnswersEveryCallWithAnError) {
  // The directory does not exist, so the open fails and every call must report access denied.
  Store broken(dir_.path() + "/no/such/dir");
  RegValue v;
  Names names;
  EXPECT_EQ(broken.CreateKey("K"), kErrorAccessDenied);
  EXPECT_EQ(broken.OpenKey(""), kErrorAccessDenied);
  EXPECT_EQ(broken.ReadValue("", "V", v), kErrorAccessDenied);
  EXPECT_EQ(broken.WriteValue("", "V", RegValue::Dword(1)), kErrorAccessDenied);
  EXPECT_EQ(broken.EnumSubkeys("", names), kErrorAccessDenied);
}

TEST_F(StoreTest, GarbageFileAnswersAnErrorNotACrash) {
  TempDir dir;
  std::string path = dir.path() + "/registry.db";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A 4096-byte file of one repeated character, which SQLite cannot take for a database; the test
  // asks only that calls fail.
  std::string junk(4096, 'x');
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
  ::close(fd);
  Store store(dir.path());
  EXPECT_NE(store.OpenKey(""), kSuccess);
  EXPECT_NE(store.CreateKey("K"), kSuccess);
}

// A store damaged outside this class must not read as an empty or partial one: the open
// finds it and names the file and the reason, and every call answers kErrorBadDb.
TEST(StoreDamageTest, DamagedFileIsFoundAtOpenWithItsReason) {
  const struct {
    const char* label;
    // damage gets the path and the size the file had before damage; reason is text that Problem()
    // must contain.
    std::function<void(const std::string& path, off_t size)> damage;
    const char* reason;
  } cases[] = {
      {"emptied", [](const std::string& path, off_t) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); },
       "the file is empty"},
      {"truncated to half",
       [](const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size / 2), 0); },
       "database disk image is malformed"},
      {"overwritten",
       [](const std::string& path, off_t size) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         std::string junk(size_t(size), 'x');
         ASSERT_EQ(::write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
         ::close(fd);
       },
       "file is not a database"},
      // The first page (the tables' definitions) intact: only the quick check finds it.
      {"last page overwritten",
       [](const std::string& path, off_t size) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         std::string junk(4096, '\x55');
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), size - 4096), ssize_t(junk.size()));
         ::close(fd);
       },
       "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string path = dir.path() + "/registry.db";
    {
      Store store(dir.path());
      ASSERT_EQ(store.OpenError(), kSuccess);
      EXPECT_EQ(store.Problem(), "");
      // Forty keys with 500-byte values make a file of several pages, so halving it or overwriting
      // its end still leaves the first page in place.
      for (int i = 0; i < 40; ++i) {  // several pages
        std::string key = "Software\\K" + std::to_string(i);
        ASSERT_EQ(store.CreateKey(key), kSuccess);
        ASSERT_EQ(store.WriteValue(key, "V", RegValue::Sz(std::string(500, 'v'))), kSuccess);
      }
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The damage is applied only after the writing Store is closed.
    c.damage(path, st.st_size);

    Store store(dir.path());
    EXPECT_EQ(store.OpenError(), kErrorBadDb);
    std::string problem = store.Problem();
    // The message must start with the file's path and a colon, then contain the case's reason.
    EXPECT_EQ(problem.rfind(path + ": ", 0), 0u) << problem;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    Names names;
    // Both a read and a write are checked after the failed open.
    EXPECT_EQ(store.EnumSubkeys("Software", names), kErrorBadDb);
    EXPECT_EQ(store.CreateKey("K"), kErrorBadDb);
  }
}

// A new store is never seen half made: stores opened at once on a fresh directory all
// open the one file the first of them made.
TEST(StoreDamageTest, StoresOpenedAtOnceOnAFreshDirectoryAllOpen) {
  // Twenty rounds give the race over creating the file several chances to show.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    // Seeded with -1, so a thread that never reached its open still fails the comparison.
    std::vector<long> errors(4, -1);
    std::vector<std::thread> openers;
    for (size_t i = 0; i < errors.size(); ++i) {
      openers.emplace_back([&, i] {
        Store store(dir.path());
        errors[i] = store.OpenError();
        // Each thread creates a different key, so finding four keys at the root afterwards shows
        // that all of them wrote the same file.
        if (errors[i] == kSuccess) errors[i] = store.CreateKey("K" + std::to_string(i));
      });
    }
    for (auto& t : openers) t.join();
    EXPECT_EQ(errors, std::vector<long>(errors.size(), kSuccess)) << "round " << round;
    Names keys;
    EXPECT_EQ(Store(dir.path()).EnumSubkeys("", keys), kSuccess);
    EXPECT_EQ(keys.size(), errors.size());
  }
}

TEST(StateRootTest, DefaultStoreLivesUnderVaraRoot) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A path two levels below the temporary directory that does not exist yet, so StateRoot has to
  // create it.
  std::string root = dir.path() + "/state/root";
  ::setenv("VARA_ROOT", root.c_str(), 1);
  // StateRoot returns the path from the environment variable set above and has created the
  // directory with mode 0700, as the stat below checks.
  EXPECT_EQ(StateRoot(), root);
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Default() opens its store under that root: a key it creates is found, regardless of case, by a
  // Store opened on the root directly.
  ASSERT_EQ(Store::Default().CreateKey("K"), kSuccess);
  EXPECT_EQ(Store(root).OpenKey("k"), kSuccess);
  ::unsetenv("VARA_ROOT");
}

}  // namespace
}  // namespace platform
