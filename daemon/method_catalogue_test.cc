#include "daemon/method_catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "daemon/zrm_tdaemon.h"

namespace {

using name_service::MethodCatalogue;

// The catalogue is what callers read: it must hold the dispatch table's methods in the
// table's order, then the runtime's own, and the reference page must be its current text.
TEST(MethodCatalogue, HoldsTheDispatchTableAndTheReferencePageIsItsText) {
  std::vector<std::string> described, runtime;
  for (const auto& spec : MethodCatalogue())
    (spec.runtime ? runtime : described).push_back(spec.name);
  EXPECT_EQ(described, ZRM_TDaemon::MethodNames());
  EXPECT_EQ(runtime, (std::vector<std::string>{"GetDebugLevel", "SetDebugLevel", "GetServerVersion",
                                               "GetBuildNumber"}));

  std::ifstream page(VARA_SOURCE_DIR "/docs/methods.md");
  std::string text((std::istreambuf_iterator<char>(page)), {});
  EXPECT_EQ(text, name_service::MethodListMarkdown())
      << "docs/methods.md is out of date: build/apps/varactl methods --markdown > docs/methods.md";
}

TEST(MethodCatalogue, ArgumentErrorsNameTheMethodTheArgumentAndTheTypes) {
  using name_service::ArgumentError;
  EXPECT_EQ(ArgumentError("Kill", 2, "ZR_TUInt16", "ZR_TString"),
            "Kill: argument 2 (instance) must be a ZR_TUInt16, not a ZR_TString");
  EXPECT_EQ(ArgumentError("Kill", 1, "ZR_TString", nullptr),
            "Kill: argument 1 (server name) is missing; it must be a ZR_TString");
  EXPECT_EQ(ArgumentError("Kill", 9, "ZR_TString", "ZR_TBool"),
            "Kill: argument 9 must be a ZR_TString, not a ZR_TBool");
}

}  // namespace
