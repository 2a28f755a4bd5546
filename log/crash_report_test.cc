// The crash report's text, built without the C library: the log prefix's time must read
// as the line writer's would, and a short buffer must cut the line, not overrun it.
#include "log/crash_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string Format(const platform::FaultReport& report, const char* typeName) {
  char out[512];
  return std::string(out, logging::FormatCrashReport(report, typeName, out, sizeof out));
}

TEST(CrashReport, PrefixTimeReadsAsTheLineWriters) {
  const int64_t times[] = {
      0,            // the epoch
      951782399,    // 28 Feb 2000 23:59:59, a leap year divisible by 400
      951782400,    // 29 Feb 2000
      4107542400,   // 1 Mar 2100, not a leap year
      1709251199,   // 29 Feb 2024 23:59:59
      1735689599,   // 31 Dec 2024 23:59:59
      1735689600,   // 1 Jan 2025
      -1,           // 31 Dec 1969 23:59:59
      1797095395,
  };
  for (int64_t t : times) {
    platform::FaultReport report;
    report.localTime = t;
    time_t seconds = static_cast<time_t>(t);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char expected[64];
    strftime(expected, sizeof expected, "VARA %d %b %H:%M:%S - ERROR: System Error 0x", &parts);
    EXPECT_TRUE(Format(report, "VARA").starts_with(expected)) << t << ": " << Format(report, "VARA");
  }
}

TEST(CrashReport, LineShapes) {
  platform::FaultReport report;
  report.code = platform::kIntegerDivideByZero;
  report.address = reinterpret_cast<const void*>(0x7f0012345678);
  report.module = "/usr/lib/x86_64-linux-gnu/libc.so.6";
  report.base = reinterpret_cast<const void*>(0x7f0012300000);
  EXPECT_EQ(Format(report, nullptr),
            "ERROR: System Error 0xc0000094 at memory location 0x7f0012345678 "
            "(/usr/lib/x86_64-linux-gnu/libc.so.6 loaded at base address 0x7f0012300000)\n\n");
  report.module = "";
  report.base = nullptr;
  EXPECT_TRUE(Format(report, nullptr).ends_with("( loaded at base address 0x0)\n\n"))
      << "no module: an empty name and a zero base";

  char small[20];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(logging::FormatCrashReport(report, "VARA", small, 16), 16u);
  EXPECT_EQ(small[16], '#') << "wrote past the buffer";
}

}  // namespace
