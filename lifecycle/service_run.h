// The service's run from start to stop: what the service function does between the
// service manager starting the program and the process ending.
#pragma once

#include <string>

#include "service/service_host.h"

namespace lifecycle {

/// The version and build the daemon's middleware server answers.
inline constexpr char kServerVersion[] = "18.1.0";
inline constexpr char kBuildNumber[] = "507";

/// Runs the service `serviceName` ("" for "VARA"): prepares the process, reads the
/// service parameters, starts the logger, the daemon's event loop and the configuration
/// server, applies the host's start-up role, starts the server launcher, reports running
/// and, once the host's StopEvent is set, stops every server, the logger, the event loop
/// and the daemon in that order. The outcome goes to the service manager through the
/// host's status reports (exit code 0 only after a run that could serve) and to the event
/// log (events 1, 2 and 3, and 31 or 33 where they apply). REQUIRES: the crash report
/// was installed (logging::InstallCrashReport) before any thread started.
void ServiceRun(service::ServiceHost& host, const std::string& serviceName);

}  // namespace lifecycle
