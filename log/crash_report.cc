#include "log/crash_report.h"

#include <atomic>
#include <cstdint>

namespace logging {
namespace {

std::atomic<const char*> g_type_name{nullptr};

/// Appends text to a fixed buffer, cutting off what does not fit. Async-signal-safe.
class LineBuilder {
 public:
  LineBuilder(char* out, size_t size) : out_(out), size_(size) {}

  void Text(const char* text) {
    while (*text != '\0') Char(*text++);
  }
  void Char(char c) {
    if (length_ < size_) out_[length_++] = c;
  }
  /// Lower-case hexadecimal, no leading zeros.
  void Hex(uint64_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n > 0) Char(digits[--n]);
  }
  void TwoDigits(unsigned value) {
    Char(static_cast<char>('0' + value / 10 % 10));
    Char(static_cast<char>('0' + value % 10));
  }
  size_t Length() const { return length_; }

 private:
  char* out_;
  size_t size_;
  size_t length_ = 0;
};

/// "%d %b %H:%M:%S" of a time in seconds since the epoch, computed without the C library
/// (which takes locks): days since the epoch to a Gregorian date counted in 400-year eras
/// of 146097 days, with years starting in March so that the leap day comes last.
void AppendTime(LineBuilder& line, int64_t seconds) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March = 0
  const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  line.TwoDigits(static_cast<unsigned>(day));
  line.Char(' ');
  line.Text(kMonths[month - 1]);
  line.Char(' ');
  line.TwoDigits(static_cast<unsigned>(rest / 3600));
  line.Char(':');
  line.TwoDigits(static_cast<unsigned>(rest / 60 % 60));
  line.Char(':');
  line.TwoDigits(static_cast<unsigned>(rest % 60));
}

void Report(const platform::FaultReport& report) {
  const char* typeName = g_type_name.load();
  char line[5120];
  size_t length = FormatCrashReport(report, typeName, line, sizeof line);
  platform::WriteSignalSafe(platform::kStandardOutput, line, length);
  // The process ends when this returns: give the logger thread a moment to move the
  // report from the pipe into the log file.
  if (typeName != nullptr) platform::AwaitPipeReader(platform::kStandardOutput, 1000, 100);
}

}  // namespace

void InstallCrashReport() { platform::InstallFaultHandler(Report); }

void SetCrashReportLogPrefix(const char* typeName) { g_type_name = typeName; }

size_t FormatCrashReport(const platform::FaultReport& report, const char* typeName, char* out,
                         size_t size) {
  LineBuilder line(out, size);
  if (typeName != nullptr) {
    line.Text(typeName);
    line.Char(' ');
    AppendTime(line, report.localTime);
    line.Text(" - ");
  }
  line.Text("ERROR: System Error 0x");
  line.Hex(report.code);
  line.Text(" at memory location 0x");
  line.Hex(reinterpret_cast<uintptr_t>(report.address));
  line.Text(" (");
  line.Text(report.module != nullptr ? report.module : "");
  line.Text(" loaded at base address 0x");
  line.Hex(reinterpret_cast<uintptr_t>(report.base));
  line.Text(")\n");
  // The report's own line feed ends it, and the line writer (or the plain writer) adds one.
  line.Char('\n');
  return line.Length();
}

}  // namespace logging
