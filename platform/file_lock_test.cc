#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error_codes.h"

namespace platform {
namespace {

// flock locks belong to an open file, so a second lock in this same process conflicts
// with the first as one in another process would.
TEST(ExclusiveFileLockTest, ASecondLockerLearnsTheHolderUntilTheFirstLetsGo) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/file_lock_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/db.lock";
  int holder = -1;
  std::string reason;

  std::optional<ExclusiveFileLock> first(std::in_place);
  ASSERT_EQ(first->Lock(path, holder, reason), kSuccess) << reason;
  ExclusiveFileLock second;
  EXPECT_EQ(second.Lock(path, holder, reason), kErrorLockViolation);
  EXPECT_EQ(holder, getpid());

  first.reset();
  EXPECT_EQ(second.Lock(path, holder, reason), kSuccess) << reason;

  ExclusiveFileLock nowhere;
  EXPECT_EQ(nowhere.Lock(dir + "/missing/db.lock", holder, reason), kErrorFileNotFound);
  EXPECT_EQ(reason.rfind(dir + "/missing/db.lock: ", 0), 0u) << reason;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
