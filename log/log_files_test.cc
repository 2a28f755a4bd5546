// Log files: rotation past the size limit, pruning by creation time, names that never
// overwrite an earlier file, and what happens when files cannot be made or deleted.
#include "log/log_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using logging::LogFiles;
using logging::NaturalLess;
using logging::PruneLogFiles;

// Each test gets a fresh directory made by mkdtemp under /tmp, and the destructor removes it with
// everything in it, so tests never see each other's files.
class LogFilesTest : public ::testing::Test {
 protected:
  LogFilesTest() {
    char pattern[] = "/tmp/vara_log_files.XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~LogFilesTest() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Creates the file, or truncates it when it exists, and writes `content`; the stream is closed
  // at the end of the statement.
  void Touch(const std::string& name, const std::string& content = "x") const {
    std::ofstream(Path(name)) << content;
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    // Bare file names, not paths, so tests compare them against literal names.
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  /// Appends a block as the logger does: read into NextBlock(), then Commit().
  static bool Append(LogFiles& files, const std::string& block) {
    // The block goes straight into the write buffer, then is committed, so the block must not
    // exceed LogFiles::kMaxBlock; these tests use at most 256 bytes.
    std::memcpy(files.NextBlock(block.size()), block.data(), block.size());
    return files.Commit(block.size());
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

/// Keeps a file from being deleted (the immutable attribute) for a scope.
class Undeletable {
 public:
  // Three steps must all succeed for ok_: open, read the inode flags, and set them again with
  // FS_IMMUTABLE_FL added. The comma expression saves the original flags in flags_ before adding
  // the bit, so the destructor can restore them.
  explicit Undeletable(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags_ = flags, flags |= FS_IMMUTABLE_FL, ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~Undeletable() {
    // Restoring the flags before the fixture's remove_all lets the directory be deleted; the
    // Undeletable local is destroyed first because it lives in the test body.
    if (ok_) ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  int flags_ = 0;
  bool ok_ = false;
};

TEST_F(LogFilesTest, RotationKeepsEveryByteInOrderAndDropsTheOldest) {
  constexpr uint32_t kMaxSize = 1024, kMaxFiles = 3;
  std::string written;
  std::vector<std::string> created;  // in creation order
  {
    LogFiles files(dir_, kMaxFiles, kMaxSize);
    created.push_back(files.Start());
    // Blocks of 1 to 256 bytes, many rotations within the same second.
    for (int i = 0; written.size() < 40000; ++i) {
      // Block sizes run from 1 to 256 as i*37 % 256 + 1, e.g. i = 7 gives 259 % 256 + 1 = 4. Each
      // byte comes from its position in the whole stream, so a misplaced or repeated stretch
      // cannot match by chance.
      std::string block(static_cast<size_t>(i * 37 % 256 + 1), '\0');
      for (size_t k = 0; k < block.size(); ++k) {  // no two stretches of the stream alike
        uint64_t position = written.size() + k;
        block[k] = static_cast<char>((position * 2654435761u) >> 11);
      }
      written += block;
      if (Append(files, block)) created.push_back(files.CurrentName());
    }
  }
  // At most 1024 + 256 = 1280 bytes fit in one file, so 40000 bytes need at least 32 files.
  ASSERT_GT(created.size(), 30u);
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), created.size())
      << "a name was used twice";
  std::set<std::string> kept = Names();
  // Pruning runs before each new file is created, leaving 3 files, and the new file makes 4.
  ASSERT_EQ(kept.size(), kMaxFiles + 1);
  std::string tail;
  for (size_t i = created.size() - kept.size(); i < created.size(); ++i) {
    std::string name = fs::path(created[i]).filename().string();
    ASSERT_EQ(kept.count(name), 1u) << name << " is not among the newest";
    std::string content = Read(created[i]);
    // Rotation follows the block that pushes the count past 1024, so a file holds at most 1024
    // plus one block of at most 256 bytes.
    EXPECT_LE(content.size(), kMaxSize + 256) << name;
    if (i + 1 < created.size()) {
      EXPECT_GT(content.size(), kMaxSize) << name << " rotated early";
    }
    tail += content;
  }
  ASSERT_LE(tail.size(), written.size());
  // The kept files, joined in creation order, must be exactly the end of the written stream.
  EXPECT_EQ(tail, written.substr(written.size() - tail.size()));
}

TEST_F(LogFilesTest, PruningDeletesTheOldestLogFilesOnly) {
  for (int i = 0; i < 12; ++i) {
    Touch("vara_01Jan_0000" + std::to_string(10 + i) + ".log");
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // distinct creation times
  }
  // None of these four names matches: no "vara_" prefix, no ".log" ending, or only 8 characters.
  for (const char* other : {"vara.log", "vara_x.txt", "other_1.log", "vara_.lo"}) Touch(other);
  PruneLogFiles(dir_, 10);
  std::set<std::string> names = Names();
  EXPECT_EQ(names.count("vara_01Jan_000010.log"), 0u);
  EXPECT_EQ(names.count("vara_01Jan_000011.log"), 0u);
  EXPECT_EQ(names.count("vara_01Jan_000012.log"), 1u);
  EXPECT_EQ(names.size(), 10u + 4u) << "files of other names are not log files";
}

TEST_F(LogFilesTest, AFileThatCannotBeDeletedIsPassedOver) {
  Touch("vara_a.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  Touch("vara_b.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  Touch("vara_c.log");
  Undeletable oldest(Path("vara_a.log"));
  if (!oldest.ok()) GTEST_SKIP() << "the file system cannot make a file undeletable here";
  // vara_a.log cannot be removed, so the loop goes on to vara_b.log, and that single removal
  // satisfies the excess of 1.
  PruneLogFiles(dir_, 2);  // the next oldest goes in its place
  EXPECT_EQ(Names(), (std::set<std::string>{"vara_a.log", "vara_c.log"}));
}

TEST_F(LogFilesTest, ARestartWithinTheSameSecondKeepsTheEarlierFile) {
  std::string first, second;
  {
    LogFiles files(dir_, 10, 1024);
    first = files.Start();
    Append(files, "first run\n");
  }
  {
    LogFiles files(dir_, 10, 1024);
    // Within the same second the stem is taken, so the second run gets the "_1" name.
    second = files.Start();
    Append(files, "second run\n");
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(Read(first), "first run\n");
  EXPECT_EQ(Read(second), "second run\n");
  EXPECT_TRUE(fs::path(second).filename().string().starts_with("vara_"));
  EXPECT_TRUE(second.ends_with(".log"));
}

TEST_F(LogFilesTest, AFileThatCannotBeCreatedIsNamedButNeverRotated) {
  LogFiles files(dir_ + "/missing", 3, 1024);
  std::string name = files.Start();
  EXPECT_TRUE(name.starts_with(dir_ + "/missing/vara_")) << name;
  std::string block(256, 'x');
  // The 20 blocks total 5120 bytes, over the limit of 1024, yet Commit returns false because no
  // file was created.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(Append(files, block));
  EXPECT_EQ(files.CurrentName(), name);
}

TEST(NaturalLess, DigitRunsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"vara_05Dec_155721.log", "vara_05Dec_155721_1.log", true},
      {"vara_05Dec_155721_9.log", "vara_05Dec_155721_10.log", true},
      {"vara_05Dec_155721_10.log", "vara_05Dec_155721_9.log", false},
      {"vara_05Dec_155721_7.log", "vara_05Dec_155722.log", true},
      {"vara_05Dec_155722.log", "vara_05Dec_155721_7.log", false},
      {"vara_a.log", "vara_a.log", false},
      {"vara_a.log", "vara_b.log", true},
      {"x1", "x01", false},
      {"x01", "x1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
