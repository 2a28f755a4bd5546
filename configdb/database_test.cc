// The database file: loading refuses what it cannot use and says where; every change is
// in the file before the call returns, and a change that cannot be written is not made.
#include "configdb/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "configdb/database_file.h"
#include "errors/zrm_errors.h"
#include "tests/support/test_programs.h"
#include "types/zr_json.h"

namespace {

namespace fs = std::filesystem;
using configdb::Database;
using configdb::LoadError;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class DatabaseTest : public testing::Test {
 protected:
  // The file is written before any Database is built, since the constructor loads it.
  DatabaseTest() { WriteFile(path_, R"({"Servers": {"VARA": {}}, "leaf": 7})"); }

  // What the file holds now, read as a fresh start would read it.
  ZR_TTree Reloaded() const { return configdb::LoadDatabase(path_); }

  testing_support::TempDir dir_;
  const std::string path_ = dir_.Path() + "/db.json";
};

TEST_F(DatabaseTest, LoadRefusesWithFileAndPlace) {
  struct Case {
    const char* name;
    const char* contents;  // null: no file at all
    const char* message;   // what follows the path in the message
  };
  const Case cases[] = {
      {"missing file", nullptr, ": open: No such file or directory"},
      {"empty file", "", ":1:1: syntax error while parsing value - unexpected end of input"},
      {"syntax error", "{\n  \"a\": 1,\n  \"b\": ,\n}", ":3:8: syntax error"},
      {"trailing text", "{}\n}", ":2:1: syntax error"},
      {"root is an array", "[1, 2]", ": the database must be a JSON object, not array"},
      {"root is a string", "\"text\"", ": the database must be a JSON object, not string"},
      {"a fraction", R"({"Servers": {"VARA": {"Priority": 1.5}}})",
       ": at Servers/VARA/Priority: JSON value cannot be read"},
      {"an integer beyond 32 bits", R"({"a": [4294967296]})", ": at a: JSON value cannot be read"},
      {"a marked value out of range", R"({"a": {"b": {"$u8": 256}}})",
       ": at a/b: JSON value cannot be read: $u8 out of range"},
      {"a number beyond every type (found by fuzzing)", R"({"a": 5E555})",
       ": [json.exception.out_of_range.406] number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Path() + "/case.json";
    // Removed first, so the missing-file case does not find the file an earlier case wrote.
    fs::remove(path);
    if (c.contents != nullptr) WriteFile(path, c.contents);
    try {
      Database database(path);
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& e) {
      // Position 0 means the message begins with the path followed by the expected text; anything
      // after that text is not checked.
      EXPECT_EQ(std::string(e.what()).find(path + c.message), 0u) << e.what();
    }
    // A failed load must neither create the file nor leave the .new file behind.
    EXPECT_EQ(fs::exists(path), c.contents != nullptr) << "a failed load never writes";
    EXPECT_FALSE(fs::exists(path + ".new"));
  }
}

TEST_F(DatabaseTest, LoadRefusesADirectory) {
  EXPECT_THROW(Database database(dir_.Path()), LoadError);
}

TEST_F(DatabaseTest, ChangesAreInTheFileWithTheirExactTypes) {
  Database database(path_);
  ZR_TTree host;
  host.Add(ZR_TString("Enabled"), ZR_TAny(false));
  host.Add(ZR_TString("Port"), ZR_TAny(uint16_t{80}));
  database.BranchAt(ZR_TString("/Servers/VARA/Hosts/h"));
  // The trailing slash names the key BranchAt just made, so SetAt replaces that empty branch with
  // the host.
  database.SetAt(ZR_TString("/Servers/VARA/Hosts/h/"), ZR_TAny(host));
  database.SetAt(ZR_TString("Servers/VARA/Offset"), ZR_TAny(int32_t{5}));
  database.SetAt(ZR_TString("Servers/VARA/Parameters"), ZR_TAny(ZR_TArray({ZR_TAny("-v")}, 0)));
  database.SetAt(ZR_TString("Servers/VARA/Path"),
                 ZR_TAny(ZR_TList{ZR_TAny(ZR_TURL(ZR_TString("file:///opt/x")))}));
  database.SetAt(ZR_TString("Servers/VARA/Unset"), ZR_TAny());
  database.Delete(ZR_TString("leaf"));

  // Reloading from disk and comparing it with Expand of the root shows the file holds every
  // change. The Port and Offset checks show that uint16_t and int32_t were kept, not just the
  // numbers.
  ZR_TTree file = Reloaded();
  EXPECT_EQ(ZR_TAny(file), database.Expand(ZR_TString("")));
  EXPECT_EQ(*file.FindPath(ZR_TString("Servers/VARA/Hosts/h/Port")), ZR_TAny(uint16_t{80}));
  EXPECT_EQ(*file.FindPath(ZR_TString("Servers/VARA/Offset")), ZR_TAny(int32_t{5}));
  EXPECT_EQ(file.FindPath(ZR_TString("leaf")), nullptr);
}

TEST_F(DatabaseTest, ValuesTheFileCannotHoldAreRefused) {
  ZR_TDict dict;
  dict.Set("k", ZR_TAny(1u));
  ZR_TTree marked;  // would read back as a URL
  marked.Add(ZR_TString("$url"), ZR_TAny("file:///x"));
  ZR_TTree outOfRange;  // would not read back at all
  outOfRange.Add(ZR_TString("$u8"), ZR_TAny(300u));
  struct Case {
    const char* name;
    ZR_TAny value;
  };
  // Each value is one that CheckStorable refuses; the list case shows that one bad element refuses
  // the whole value.
  const Case cases[] = {
      {"time", ZR_TAny(ZR_TTime())},
      {"data block", ZR_TAny(ZR_TDataBlock(std::vector<uint8_t>{1, 2}))},
      {"dict", ZR_TAny(dict)},
      {"user", ZR_TAny(ZR_TUserInfo("u", "d"))},
      {"tree with a marker key", ZR_TAny(marked)},
      {"tree with a marker key and a bad value", ZR_TAny(outOfRange)},
      {"list holding a time", ZR_TAny(ZR_TList{ZR_TAny(1u), ZR_TAny(ZR_TTime())})},
      {"text that is not UTF-8", ZR_TAny(ZR_TString("\xff\xfe"))},
  };
  Database database(path_);
  std::string before = ReadFile(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After each refusal the leaf still reads 7 and the file's bytes are unchanged, so the check
    // ran before anything was stored.
    EXPECT_THROW(database.SetAt(ZR_TString("leaf"), c.value), ZR_EIllegalCast);
    EXPECT_EQ(database.ValueAt(ZR_TString("leaf")), ZR_TAny(7u));
    EXPECT_EQ(ReadFile(path_), before);
  }
}

// A directory where the new file would go makes every write fail, even for root.
class UnwritableDatabaseTest : public DatabaseTest {
 protected:
  // Creating the .new file fails because a directory has that name; fs::remove can take it away
  // again only while it is empty.
  void BlockWrites() { fs::create_directory(path_ + ".new"); }
  void AllowWrites() { fs::remove(path_ + ".new"); }
};

TEST_F(UnwritableDatabaseTest, AChangeThatCannotBeWrittenIsNotMade) {
  Database database(path_);
  std::string before = ReadFile(path_);
  BlockWrites();
  // One change of each kind. Each would alter the tree, so each must reach the write and fail
  // there.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"BranchAt", [&] { database.BranchAt(ZR_TString("new/branch")); }},
      {"SetAt", [&] { database.SetAt(ZR_TString("leaf"), ZR_TAny(8u)); }},
      {"Delete", [&] { database.Delete(ZR_TString("Servers")); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    try {
      change();
      ADD_FAILURE() << "reported as done";
    } catch (const CFS_EConfigException& e) {
      // The reason names the .new file and the create step that failed.
      EXPECT_NE(e.ZR_Message().str().find(path_ + ".new: create: "), std::string::npos)
          << e.ZR_Message().c_str();
    }
    // The tree in memory must still match the file, so the refused change was not kept in memory
    // either.
    EXPECT_EQ(database.Expand(ZR_TString("")), ZR_TAny(Reloaded()));
    EXPECT_EQ(ReadFile(path_), before);
  }
  // With writes allowed again, a change succeeds, so the failed writes left the Database usable.
  AllowWrites();
  database.SetAt(ZR_TString("leaf"), ZR_TAny(8u));
  EXPECT_EQ(*Reloaded().FindPath(ZR_TString("leaf")), ZR_TAny(8u));
}

TEST_F(UnwritableDatabaseTest, ACallThatChangesNothingWritesNothing) {
  Database database(path_);
  BlockWrites();
  // Each call leaves the tree as it was (an existing branch, the same value, a missing key), so
  // none tries the blocked write and none throws.
  EXPECT_NO_THROW(database.BranchAt(ZR_TString("/Servers/VARA")));
  EXPECT_NO_THROW(database.SetAt(ZR_TString("leaf"), ZR_TAny(7u)));
  EXPECT_NO_THROW(database.Delete(ZR_TString("missing")));
}

TEST_F(DatabaseTest, ReplacingTheFileKeepsItsPermissions) {
  // These are not the default permissions, so the test passes only if the replacement file gets
  // them from the old one.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Database database(path_);
  database.SetAt(ZR_TString("leaf"), ZR_TAny(8u));
  EXPECT_EQ(fs::status(path_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The .new file is gone after a successful replace.
  EXPECT_FALSE(fs::exists(path_ + ".new"));
}

// Without the one lock around change and write, concurrent writers lose each other's
// changes: each would write its own copy of the tree.
TEST_F(DatabaseTest, ConcurrentChangesAreAllInTheFile) {
  Database database(path_);
  // 4 threads times 25 distinct keys: all 100 must be in the file.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&database, t] {
      for (int i = 0; i < kEach; ++i) {
        database.SetAt(ZR_TString::Format("Servers/VARA/t%d_%d", t, i), ZR_TAny(uint32_t(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ZR_TTree file = Reloaded();
  const ZR_TTree* vara = file.FindBranch(ZR_TString("Servers/VARA"));
  ASSERT_NE(vara, nullptr);
  // VARA starts empty, so exactly 100 entries means no thread's write was lost.
  EXPECT_EQ(vara->Entries(), size_t{kThreads * kEach});
}

}  // namespace
