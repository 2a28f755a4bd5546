// The name service's and the configuration server's classes are known by name once the
// program has registered its errors, each under its own parent.
#include "errors/zrm_errors.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(ZrmErrors, RegisteredByNameWithTheirParents) {
  ASSERT_TRUE(ZRM_InitializeErrors());
  struct Case {
    const char* name;
    const char* parent;
  } cases[] = {
      {"ZRM_EShutdownInProgress", "ZRM_EException"},
      {"ZRM_EAccessDenied", "ZRM_EException"},
      {"ZRM_ELimitReached", "ZRM_EException"},
      {"ZRM_EWrongConfiguration", "ZRM_EServerCouldNotStart"},
      {"ZRM_ENoServerImplementation", "ZRM_EServerCouldNotStart"},
      {"CFS_EValueNotSet", "CFS_EConfigException"},
      {"CFS_EAccessViolation", "CFS_EConfigException"},
      {"CFS_EConfigException", "ZR_EException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZR_TClass* cls = ZR_TClass::Find(c.name);
    ASSERT_NE(cls, nullptr);
    ASSERT_NE(cls->Parent(), nullptr);
    EXPECT_EQ(cls->Parent()->Name(), c.parent);
    std::unique_ptr<ZR_EException> made(cls->Create());
    EXPECT_STREQ(made->ClassName(), c.name);
  }
}

}  // namespace
