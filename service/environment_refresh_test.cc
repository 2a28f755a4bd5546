/*
 * Tests RefreshEnvironment against a store in a fresh temporary directory, which each test builds
 * and removes. The tests write values of several types under the system environment key. They set
 * or unset the variables those values refer to, then read the results back from the process
 * environment.
 */
#include "service/environment_refresh.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/environment.h"

namespace service {
namespace {

class RefreshEnvironmentTest : public ::testing::Test {
 protected:
  RefreshEnvironmentTest() {
    char dir[] = "/tmp/refresh_env_test.XXXXXX";
    dir_ = mkdtemp(dir);
    store_ = std::make_unique<platform::Store>(dir_);
  }
  ~RefreshEnvironmentTest() override {
    // The store is destroyed before its directory is removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Set(const std::string& name, const platform::RegValue& value) {
    ASSERT_EQ(store_->CreateKey(kSystemEnvironmentKey), platform::kSuccess);
    ASSERT_EQ(store_->WriteValue(kSystemEnvironmentKey, name, value), platform::kSuccess);
  }

  std::string dir_;
  std::unique_ptr<platform::Store> store_;
};

TEST_F(RefreshEnvironmentTest, SetsStringsExpandsReferencesAndSkipsOtherTypes) {
  platform::SetEnv("REFRESH_ROOT", "/opt/root");
  // Ensures the referenced variable is surely unset.
  platform::UnsetEnv("REFRESH_NOT_SET");
  Set("REFRESH_A_PLAIN", platform::RegValue::Sz("%REFRESH_ROOT%/as-is"));
  // Listed after REFRESH_A_PLAIN, so it sees the value set in the same pass.
  Set("REFRESH_B_TOOLS", platform::RegValue::ExpandSz("%REFRESH_ROOT%/tools:%REFRESH_A_PLAIN%"));
  Set("REFRESH_C_MISSING", platform::RegValue::ExpandSz("%REFRESH_NOT_SET%/x 100% %%"));
  Set("REFRESH_D_NUMBER", platform::RegValue::Dword(7));

  EXPECT_EQ(RefreshEnvironment(*store_), platform::kSuccess);
  EXPECT_EQ(platform::GetEnv("REFRESH_A_PLAIN"), "%REFRESH_ROOT%/as-is");
  // REFRESH_A_PLAIN was set literally, and its text is inserted without a second expansion.
  EXPECT_EQ(platform::GetEnv("REFRESH_B_TOOLS"), "/opt/root/tools:%REFRESH_ROOT%/as-is");
  EXPECT_EQ(platform::GetEnv("REFRESH_C_MISSING"), "%REFRESH_NOT_SET%/x 100% %%");
  // The DWORD value is skipped, so the variable stays unset.
  EXPECT_EQ(platform::GetEnv("REFRESH_D_NUMBER"), std::nullopt);
}

TEST_F(RefreshEnvironmentTest, CutsALongExpansionAndAnswersAMissingKey) {
  // The key does not exist until the first Set creates it.
  EXPECT_EQ(RefreshEnvironment(*store_), platform::kErrorFileNotFound);

  platform::SetEnv("REFRESH_LONG", std::string(10000, 'x'));
  // Expands to 20000 characters, beyond the room.
  Set("REFRESH_TWICE", platform::RegValue::ExpandSz("%REFRESH_LONG%%REFRESH_LONG%"));
  EXPECT_EQ(RefreshEnvironment(*store_), platform::kSuccess);
  // "REFRESH_TWICE=" and the value fill the 16384 bytes of room.
  EXPECT_EQ(platform::GetEnv("REFRESH_TWICE")->size(), 16384u - sizeof("REFRESH_TWICE"));
}

}  // namespace
}  // namespace service
