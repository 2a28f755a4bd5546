// The `cfs` program's run: load the database, serve it, register with the local daemon
// as "CFS", and serve until the daemon says "SHUTDOWN" or goes away, or a stop signal
// arrives.
#pragma once

#include <string>

namespace configdb {

/// Runs the configuration server on the database `dbPath` names (see OpenDatabase).
/// Returns the exit code: 0 after a stop; 1, with a message on standard error, when the
/// database cannot be loaded or the daemon does not take the registration.
/// REQUIRES: platform::BlockControlSignals() was called before any thread was started.
int RunConfigServer(const std::string& dbPath);

}  // namespace configdb
