// Fatal faults: a handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that describes
// the fault in the original platform's terms and then lets the process end as the signal
// would have ended it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

/// Exception codes, numbered as the original platform numbers them.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kDatatypeMisalignment = 0x80000002;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kIntegerOverflow = 0xC0000095;
constexpr uint32_t kFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFloatInexactResult = 0xC000008F;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kFloatOverflow = 0xC0000091;
constexpr uint32_t kFloatUnderflow = 0xC0000093;
constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kFatalAppExit = 0x40000015;  ///< abort()

/// What a fatal signal tells about its fault.
struct FaultReport {
  uint32_t code = 0;              ///< the exception code (above)
  const void* address = nullptr;  ///< the instruction at which the fault happened
  const char* module = "";        ///< full path of the module that holds it; "" when none
  const void* base = nullptr;     ///< that module's load address; null when none
  int64_t localTime = 0;          ///< now, in seconds since the epoch shifted into local time
};

/// Called in the signal handler on the faulting thread, while other threads go on: it
/// may only make async-signal-safe calls (no allocation, no stdio, no locks).
using FaultReporter = void (*)(const FaultReport& report);

/// Installs `reporter` for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. The calling thread
/// gets an alternate signal stack, so that a stack overflow on it is reported too. When
/// the reporter returns, the signal takes its default action (the process ends, with a
/// core dump where the system keeps them). The local time offset is taken now, because
/// the handler cannot ask for it: a later change of daylight saving time shifts the
/// report's time by that hour. Call once, early, before other threads start.
void InstallFaultHandler(FaultReporter reporter);

/// The descriptor of standard output.
constexpr int kStandardOutput = 1;

/// Async-signal-safe: writes all of `data` to `fd`, retrying after interruptions; gives
/// up silently on an error.
void WriteSignalSafe(int fd, const char* data, size_t size);

/// Async-signal-safe: when `fd` is a pipe, waits until its reader has taken everything in
/// it (at most `maxMilliseconds`), then `settleMilliseconds` more so that the reader can
/// pass it on. Returns at once when `fd` is no pipe.
void AwaitPipeReader(int fd, int maxMilliseconds, int settleMilliseconds);

}  // namespace platform
