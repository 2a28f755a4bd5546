// Facts about the machine and this process.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

/// The kernel release as "%d.%d.%d" (for example "6.1.0").
std::string OsVersionText();
/// The directory of this program's executable, without a trailing slash.
std::string ProgramDirectory();
/// The full path of this program's executable.
std::string ProgramPath();
/// This process's id.
unsigned ProcessId();
/// The processors online (at least 1).
unsigned OnlineProcessorCount();
/// The temporary directory: $TMPDIR when set and not empty, else /tmp.
std::string TempDirectory();
/// Raises this process's limit of open descriptors to the most it may have, and answers
/// the limit now in force.
size_t RaiseOpenFileLimit();

}  // namespace platform
