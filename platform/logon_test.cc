/*
 * Tests InstallPamService in a fresh temporary directory. A missing service file is written with
 * the expected text and mode 0644, an existing file is kept unchanged, and a directory that does
 * not exist gives the not-found code.
 */
#include "platform/logon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/error_codes.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

// The read's result is ignored, so a failed read gives an empty string and the comparison fails.
std::string Contents(const std::string& path) {
  std::string text, reason;
  platform::ReadWholeFile(path, text, reason);
  return text;
}

TEST(PamService, WrittenWhenMissingAndAnExistingOneKept) {
  char dir[] = "/tmp/pam_service_test.XXXXXX";
  const std::string directory = mkdtemp(dir);
  const std::string file = directory + "/vara";
  ASSERT_EQ(InstallPamService(directory), kSuccess);
  EXPECT_EQ(Contents(file), kPamServiceText);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Other text is written by hand so the second install can be shown to leave an existing file as
  // it is.
  std::ofstream(file) << "auth required pam_unix.so nodelay\n";
  ASSERT_EQ(InstallPamService(directory), kSuccess);
  EXPECT_EQ(Contents(file), "auth required pam_unix.so nodelay\n");
  std::filesystem::remove_all(directory);

  EXPECT_EQ(InstallPamService("/no/such/vara/folder"), kErrorFileNotFound);
}

}  // namespace
}  // namespace platform
