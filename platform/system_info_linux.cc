/*
 * Answers the system_info.h queries on Linux using uname, /proc/self/exe, getpid, sysconf, the
 * environment and the file limit calls. Most of these fall back to a fixed answer when the call
 * fails.
 */
#include "platform/system_info.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/environment.h"

namespace platform {

std::string OsVersionText() {
  utsname names{};
  if (uname(&names) != 0) return "0.0.0";
  int major = 0, minor = 0, patch = 0;
  // Fields that sscanf cannot read stay 0, so a release such as "6.1-rc2" gives "6.1.0", and
  // anything after the patch number is dropped.
  std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch);
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, patch);
  return text;
}

std::string ProgramPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // A link that cannot be read gives an empty string, and ProgramDirectory then returns an empty
  // string too.
  return error ? std::string() : path.string();
}

std::string ProgramDirectory() {
  return std::filesystem::path(ProgramPath()).parent_path().string();
}

unsigned ProcessId() { return static_cast<unsigned>(getpid()); }

unsigned OnlineProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which is mapped to 1 to keep the promised minimum.
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::string TempDirectory() {
  auto dir = GetEnv("TMPDIR");
  return dir && !dir->empty() ? *dir : "/tmp";
}

size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // The soft limit is raised to the hard limit; if setrlimit refuses, the unchanged soft limit is
  // returned.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace platform
