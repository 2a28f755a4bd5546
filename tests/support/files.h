// Whole-file reads and writes for tests.
#pragma once

#include <string>

namespace testing_support {

/// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);
/// Replaces the contents of the file at `path` with `text`, creating it when missing.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace testing_support
