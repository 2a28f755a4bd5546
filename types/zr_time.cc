/*
 * Reads the system clock in microseconds and formats the stored count with strftime in local time.
 */
#include "types/zr_time.h"

#include <chrono>
#include <ctime>

ZR_TTime::ZR_TTime()
    : micros_(std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count()) {}

ZR_TTime ZR_TTime::FromMicros(int64_t micros) {
  ZR_TTime t;
  t.micros_ = micros;
  return t;
}

ZR_TString ZR_TTime::Format(const char* pattern) const {
  time_t seconds = static_cast<time_t>(micros_ / 1000000);
  // Division truncates toward zero, so -1500000 gives -1 and is stepped back to -2, the second
  // that contains it.
  if (micros_ < 0 && micros_ % 1000000 != 0) --seconds;
  struct tm parts {};
  localtime_r(&seconds, &parts);
  char buffer[256];
  // strftime gives 0, and so an empty string, when the result exceeds 256 bytes.
  size_t n = std::strftime(buffer, sizeof buffer, pattern, &parts);
  return ZR_TString(buffer, static_cast<int>(n));
}
