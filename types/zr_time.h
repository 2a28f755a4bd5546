// ZR_TTime and ZR_TInterval: points in time with microsecond resolution (wall clock,
// since the epoch) and signed differences between them. Value types.
#pragma once

#include <cstdint>

#include "types/zr_string.h"

class ZR_TInterval {
 public:
  ZR_TInterval() = default;
  ZR_TInterval(int64_t seconds, int64_t micros) : micros_(seconds * 1000000 + micros) {}
  static ZR_TInterval FromMicros(int64_t micros) { return ZR_TInterval(0, micros); }

  /// Whole seconds, truncated toward zero.
  int64_t Seconds() const { return micros_ / 1000000; }
  /// The sub-second rest in microseconds; negative for a negative interval.
  int64_t Micros() const { return micros_ % 1000000; }
  int64_t TotalMicros() const { return micros_; }

  friend auto operator<=>(const ZR_TInterval&, const ZR_TInterval&) = default;

 private:
  int64_t micros_ = 0;
};

class ZR_TTime {
 public:
  /// The current time.
  ZR_TTime();
  static ZR_TTime FromMicros(int64_t micros);

  int64_t MicrosSinceEpoch() const { return micros_; }
  /// strftime-style pattern, in local time.
  ZR_TString Format(const char* pattern) const;

  ZR_TTime operator+(const ZR_TInterval& i) const { return FromMicros(micros_ + i.TotalMicros()); }
  ZR_TInterval operator-(const ZR_TTime& o) const { return ZR_TInterval::FromMicros(micros_ - o.micros_); }
  friend auto operator<=>(const ZR_TTime&, const ZR_TTime&) = default;

 private:
  int64_t micros_;
};
