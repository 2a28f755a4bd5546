// The crash report: when a fault that nothing handles ends the process (an access
// violation, for example), one line names the fault code, the faulting address, the
// module that holds it and that module's load address, so that the fault can be placed
// in the program or one of its libraries afterwards:
//
//   ERROR: System Error 0xc0000005 at memory location 0x55d0c1a2b3c4 (/usr/sbin/vara loaded at base address 0x55d0c1a00000)
//
// The codes are those of the original platform (see platform/crash_signals.h).
#pragma once

#include <cstddef>

#include "platform/crash_signals.h"

namespace logging {

/// Installs the crash report. The line goes to standard output, which is the log pipe
/// while the logger runs; an empty line follows it. Call first thing in the program.
void InstallCrashReport();

/// From now on the report is written as the daemon's line writer writes a log line, with
/// "<typeName> <time> - " before it, and the report waits briefly for the logger thread
/// to take it into the log file. `typeName` must stay valid; null goes back to the plain
/// line on standard output.
void SetCrashReportLogPrefix(const char* typeName);

/// Builds what the report writes: the prefix when `typeName` is not null, the report
/// line and its line feed, and the empty line. Allocates nothing and takes no lock, so
/// that a signal handler may call it. Returns the length written into `out` (at most
/// `size`, cut short when `out` is too small).
size_t FormatCrashReport(const platform::FaultReport& report, const char* typeName, char* out,
                         size_t size);

}  // namespace logging
