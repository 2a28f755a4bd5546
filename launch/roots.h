// Roots: the product's data and program roots that "@DATAROOT" and "@PROGROOT" stand for
// in definitions. Found at the first use that succeeds: the program root from the
// environment, the data root through the variable the configuration server names, else
// the environment's data-root variable. A failed search is repeated at the next use.
// Thread-safe.
#pragma once

#include <optional>

#include "launch/config_source.h"
#include "platform/thread_annotations.h"
#include "types/zr_mutex.h"
#include "types/zr_types.h"

namespace launch {

class Roots final {
 public:
  explicit Roots(ConfigSource& source) : source_(source) {}

  /// Replaces "@DATAROOT" and "@PROGROOT" in `text`. Throws ZRM_EServerCouldNotStart
  /// when the roots cannot be found.
  ZR_TString Expand(const ZR_TString& text) EXCLUDES(lock_);

 private:
  struct Found {
    ZR_TString dataRoot;
    ZR_TString progRoot;
  };
  Found Find();

  ConfigSource& source_;
  /// Held through the search, so that concurrent first uses search once. Taken before the
  /// configuration server client's lock, and never while DaemonLock is held.
  ZR_TMutex lock_;
  std::optional<Found> found_ GUARDED_BY(lock_);
};

}  // namespace launch
