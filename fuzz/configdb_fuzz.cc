// libFuzzer target: the configuration database's file format. Any text either reads as a
// tree or fails with LoadError, and a tree that was read is written and read back as the
// same tree: what cfs writes it can always load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "configdb/database_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ZR_TTree tree;
  try {
    tree = configdb::ParseDatabase(text, "fuzz.json");
  } catch (const configdb::LoadError&) {
    return 0;
  }
  ZR_TTree again = configdb::ParseDatabase(configdb::EncodeDatabase(tree), "again.json");
  if (!(again == tree)) std::abort();
  return 0;
}
