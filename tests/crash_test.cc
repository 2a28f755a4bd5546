// The crash report end to end: a program that faults leaves one line naming the fault
// code, the faulting address, the module that holds it and that module's load address,
// and then dies of its signal as it would have without the report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/test_programs.h"

namespace {

using testing_support::TempDir;

struct Outcome {
  int status = 0;
  std::string output;  // standard output and error
};

Outcome Crash(const std::vector<std::string>& args) {
  TempDir dir;
  std::string log = dir.Path() + "/out";
  pid_t pid = testing_support::Spawn(CRASH_HELPER, args, {}, log);
  Outcome run;
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(log);
  run.output.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

/// The "LABEL PATH BASE" line the helper printed about a module.
std::pair<std::string, uint64_t> Module(const std::string& output, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("(^|\n)" + label + " (\\S+) ([0-9a-f]+)\n"))) {
    return {};
  }
  return {m[2], std::stoull(m[3], nullptr, 16)};
}

const std::regex kReport(
    "ERROR: System Error 0x([0-9a-f]+) at memory location 0x([0-9a-f]+) \\((.*) loaded at base "
    "address 0x([0-9a-f]+)\\)\n\n");

TEST(CrashReport, NamesTheFaultItsModuleAndLoadAddressThenDiesOfTheSignal) {
  struct Case {
    const char* kind;
    const char* code;
    int signal;
    const char* module;  // "exe" or "libc": where the faulting instruction is
  } cases[] = {
      {"segv", "c0000005", SIGSEGV, "exe"},
      {"fpe", "c0000094", SIGFPE, "exe"},
      {"ill", "c000001d", SIGILL, "exe"},
      {"libc", "c0000005", SIGSEGV, "libc"},
      {"abort", "40000015", SIGABRT, "libc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Outcome run = Crash({c.kind});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.output, m, kReport)) << run.output;
    EXPECT_EQ(m.position(0) == 0 || run.output[m.position(0) - 1] == '\n', true)
        << "the report begins a line";
    EXPECT_EQ(m[1], c.code);
    auto [path, base] = Module(run.output, c.module);
    ASSERT_FALSE(path.empty()) << run.output;
    std::error_code error;  // the loader may name the file by another path (/lib, /usr/lib)
    EXPECT_TRUE(std::filesystem::equivalent(m[3].str(), path, error)) << m[3] << " is not " << path;
    EXPECT_EQ(std::stoull(m[4], nullptr, 16), base);
    EXPECT_GE(std::stoull(m[2], nullptr, 16), base) << "the faulting address lies in the module";
  }
}

TEST(CrashReport, WithTheLoggerRunningTheReportIsALogLineInTheLogFile) {
  TempDir logs;
  Outcome run = Crash({"segv", logs.Path()});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  auto files = testing_support::LogFilesIn(logs.Path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::string log(std::istreambuf_iterator<char>(in), {});
  std::regex line("(^|\n)VARA \\d\\d [A-Z][a-z][a-z] \\d\\d:\\d\\d:\\d\\d - ERROR: System Error "
                  "0xc0000005 at memory location 0x[0-9a-f]+ \\(\\S+crash_helper loaded at base "
                  "address 0x[0-9a-f]+\\)\n\n");
  EXPECT_TRUE(std::regex_search(log, line)) << "log file: " << log << "\noutput: " << run.output;
}

}  // namespace
