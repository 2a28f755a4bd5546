// CurrentLogFile: the log file the logger writes now, as the daemon knows it: its name,
// set by the logger thread at each new file, and reads of it for remote callers
// ("LogSize", "LogBlock", "GetLogFile").
//
// Thread-safe. LogLock is a leaf, held for the whole file access, so that a rotation
// waits until a read ends.
#pragma once

#include "platform/thread_annotations.h"
#include "types/zr_mutex.h"
#include "types/zr_types.h"

namespace logging {

class CurrentLogFile final {
 public:
  void SetName(const ZR_TString& name) EXCLUDES(LogLock);
  /// Empty until the logger names its first file.
  ZR_TString Name() EXCLUDES(LogLock);
  /// The file's size; 0 before the logger has named one, or when it cannot be read.
  unsigned Size() EXCLUDES(LogLock);
  /// Bytes `first` to `last` (inclusive) of the file, as far as the file holds them and at
  /// most 8 MiB. An empty range or file, or a failure, leaves `block`.
  void ReadBlock(unsigned first, unsigned last, ZR_TDataBlock& block) EXCLUDES(LogLock);

 private:
  ZR_TMutex LogLock;
  ZR_TString LogFileName GUARDED_BY(LogLock);
};

}  // namespace logging
