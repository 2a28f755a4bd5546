/*
 * Prepares a daemon's state root before it starts by running the built vara-reg with VARA_ROOT set
 * to that root. WithDatabase writes a JSON database file, names it as the CFSDatabase parameter,
 * and returns the environment to start the Daemon with.
 */
#include "tests/support/store.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/test_programs.h"

namespace testing_support {

void SetServiceParameter(const std::string& root, const std::string& name, const std::string& type,
                         const std::string& data) {
  Outcome o = Run(BinDir() + "/vara-reg", {"set", kServiceParameters, name, type, data},
                  {{"VARA_ROOT", root}});
  EXPECT_EQ(o.status, 0) << "vara-reg set " << name << ": " << o.err;
}

std::map<std::string, std::string> WithDatabase(std::map<std::string, std::string> env,
                                                const std::string& dir,
                                                const std::string& database) {
  WriteFile(dir + "/db.json", database);
  // try_emplace keeps a VARA_ROOT the caller gave and otherwise inserts dir/root; either way the
  // reference names the root actually used.
  const std::string& root = env.try_emplace("VARA_ROOT", dir + "/root").first->second;
  SetServiceParameter(root, "CFSDatabase", "REG_SZ", dir + "/db.json");
  return env;
}

}  // namespace testing_support
