// A program that faults on purpose, for the crash report's tests.
//
//   crash_helper KIND [LOGDIR]
//
// KIND: segv (a bad write in this program), fpe (an integer division by zero), ill (an
// illegal instruction), abort, libc (a bad read inside the C library). Before it faults it
// prints on standard error where this program and the C library are loaded, as
// "exe PATH BASE" and "libc PATH BASE" lines (from /proc/self/maps). With LOGDIR it runs
// the logger first, with its log files in LOGDIR, and the report goes there as a log line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/crash_report.h"
#include "log/logger.h"

namespace {

/// The first mapping of the first module whose path `matches`: its load address.
template <class Match>
void PrintModule(const char* label, Match matches) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (!path.empty() && matches(path)) {
      std::fprintf(stderr, "%s %s %s\n", label, path.c_str(), range.substr(0, range.find('-')).c_str());
      return;
    }
  }
}

// Values the compiler cannot see through, so that each fault happens where it is written.
volatile uintptr_t g_bad_address = 16;
volatile int g_zero = 0;
volatile int g_dividend = 7;  // with a constant dividend the compiler needs no division

__attribute__((no_sanitize("undefined"))) int Divide() { return g_dividend / g_zero; }

}  // namespace

int main(int argc, char** argv) {
  logging::InstallCrashReport();
  const std::string kind = argc > 1 ? argv[1] : "";
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  PrintModule("exe", [&](const std::string& path) { return path == exe; });
  PrintModule("libc", [](const std::string& path) { return path.ends_with("/libc.so.6"); });

  logging::LogSettings settings;
  if (argc > 2) settings.logFilePath = std::string(argv[2]) + "/vara.log";
  logging::Logger logger(settings);
  if (argc > 2) {
    logger.Redirect();
    logger.Start(nullptr);
    logging::SetCrashReportLogPrefix("VARA");
  }

  if (kind == "segv") *reinterpret_cast<volatile int*>(g_bad_address) = 1;
  if (kind == "fpe") std::printf("%d\n", Divide());
  if (kind == "ill") __builtin_trap();
  if (kind == "abort") std::abort();
  if (kind == "libc") std::printf("%zu\n", std::strlen(reinterpret_cast<const char*>(g_bad_address)));
  std::fprintf(stderr, "crash_helper: no fault for \"%s\"\n", kind.c_str());
  return 2;
}
