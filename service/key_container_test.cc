#include "service/key_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/error_codes.h"
#include "platform/store.h"
#include "platform/whole_file.h"

namespace service {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string Contents(const std::string& path) {
  std::string text, reason;
  platform::ReadWholeFile(path, text, reason);
  return text;
}

TEST(KeyContainer, HoldsTwoPrivateKeyPairsThatStayUntilDeleted) {
  const std::string container = platform::StateRoot() + "/keys/WMEEYlwhbeusn";
  const std::string signature = container + "/signature.pem";
  const std::string exchange = container + "/exchange.pem";
  ASSERT_EQ(PrepareKeyContainer(), platform::kSuccess);
  EXPECT_EQ(KeyContainerPath(), container);
  EXPECT_EQ(ModeOf(platform::StateRoot() + "/keys"), 0700u);
  EXPECT_EQ(ModeOf(container), 0700u);
  for (const std::string& file : {signature, exchange}) {
    EXPECT_EQ(ModeOf(file), 0600u) << file;
    EXPECT_TRUE(Contents(file).starts_with("-----BEGIN PRIVATE KEY-----\n")) << file;
  }
  const std::string signatureKey = Contents(signature);
  EXPECT_NE(signatureKey, Contents(exchange));

  // Only what is missing is made anew.
  std::filesystem::remove(exchange);
  ASSERT_EQ(PrepareKeyContainer(), platform::kSuccess);
  EXPECT_EQ(Contents(signature), signatureKey);
  EXPECT_TRUE(Contents(exchange).starts_with("-----BEGIN PRIVATE KEY-----\n"));

  EXPECT_EQ(DeleteKeyContainer(), platform::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(container));
  EXPECT_EQ(DeleteKeyContainer(), platform::kErrorFileNotFound);
}

}  // namespace
}  // namespace service
