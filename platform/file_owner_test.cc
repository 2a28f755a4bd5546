/*
 * Runs GiveTreeToUser as root on a temporary tree of nested directories, a file and a symbolic
 * link to a file outside it, then checks that every entry, the link itself included, belongs to
 * nobody while the link's target stays with root, and that a missing user or path gives
 * kErrorFileNotFound.
 */
#include "platform/file_owner.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/error_codes.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

uid_t OwnerOf(const fs::path& path) {
  struct stat info {};
  // lstat reads the link itself, not its target; a failed call gives uid_t -1, which matches no
  // owner checked here.
  return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

TEST(GiveTreeToUser, EverythingBeneathChangesHandsButNothingALinkPointsAt) {
  passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  char pattern[] = "/tmp/file_owner_test.XXXXXX";
  fs::path dir = mkdtemp(pattern);
  fs::path tree = dir / "tree";
  fs::create_directories(tree / "keys" / "inner");
  std::ofstream(tree / "keys" / "inner" / "file") << "x";
  std::ofstream(dir / "outside") << "y";
  fs::create_symlink(dir / "outside", tree / "link");

  EXPECT_EQ(GiveTreeToUser(tree.string(), "nobody"), kSuccess);
  for (const fs::path& path : {tree, tree / "keys", tree / "keys" / "inner",
                               tree / "keys" / "inner" / "file", tree / "link"}) {
    EXPECT_EQ(OwnerOf(path), nobody->pw_uid) << path;
  }
  EXPECT_EQ(OwnerOf(dir / "outside"), 0u);

  EXPECT_EQ(GiveTreeToUser(tree.string(), "no-such-user-here"), kErrorFileNotFound);
  EXPECT_EQ(GiveTreeToUser((dir / "missing").string(), "nobody"), kErrorFileNotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
