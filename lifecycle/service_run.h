// Running the daemon in the foreground until it is asked to stop.
#pragma once

#include "types/zr_string.h"

namespace lifecycle {

/// Creates the daemon object under `serviceName` ("" for the default), serves requests
/// and returns after SIGTERM, SIGINT or SIGPWR, once every thread of the daemon has
/// ended. Returns the process exit code. REQUIRES: platform::BlockControlSignals() was
/// called before any thread was started.
int RunDaemon(const ZR_TString& serviceName);

}  // namespace lifecycle
