// ZR_ILog: the log as a component sees it, one line at a time and gated by the debug
// level. The daemon writes the lines; components and their tests only need this.
#pragma once

#include "types/zr_string.h"

class ZR_ILog {
 public:
  virtual ~ZR_ILog() = default;
  /// True when lines of debug level `level` are written (lines without a level always are).
  virtual bool OnDebugLevel(int level) const = 0;
  /// Writes one line.
  virtual void Log(const ZR_TString& line) = 0;
  /// Writes one line when lines of `level` are written.
  void Log(int level, const ZR_TString& line) {
    if (OnDebugLevel(level)) Log(line);
  }
};
