/*
 * Checks ErrorFromErrno against a table: the four errno values that callers compare map onto the
 * layer's codes, and every other value comes back unchanged.
 */
#include "platform/error_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

TEST(ErrorFromErrnoTest, MapsWhatCallersCompareAndPassesTheRestThrough) {
  const struct {
    int error;
    long code;
  } cases[] = {
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorFileNotFound},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EINVAL, EINVAL},
      {ENOSPC, ENOSPC},
      {EMFILE, EMFILE},
      {EEXIST, EEXIST},
  };
  // The errno in the message names the failing row.
  for (const auto& c : cases) EXPECT_EQ(ErrorFromErrno(c.error), c.code) << "errno " << c.error;
}

}  // namespace
}  // namespace platform
