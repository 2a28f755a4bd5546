#include "tests/support/store.h"

#include <gtest/gtest.h>

#include "tests/support/test_programs.h"

namespace testing_support {

void SetServiceParameter(const std::string& root, const std::string& name, const std::string& type,
                         const std::string& data) {
  Outcome o = Run(BinDir() + "/vara-reg", {"set", kServiceParameters, name, type, data},
                  {{"VARA_ROOT", root}});
  EXPECT_EQ(o.status, 0) << "vara-reg set " << name << ": " << o.err;
}

}  // namespace testing_support
