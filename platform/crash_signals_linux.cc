#include "platform/crash_signals.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace platform {
namespace {

// Set once by InstallFaultHandler, before any fault can be handled.
FaultReporter g_reporter = nullptr;
long g_utc_offset = 0;
const void* g_program_base = nullptr;
// The program's own module: the loader names it by argv[0], which may be relative, so its
// full path is taken from /proc/self/exe at installation.
char g_program_path[4096];
alignas(16) char g_alternate_stack[64 * 1024];

uint32_t FaultCode(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      return kAccessViolation;
    case SIGBUS:
      return code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? kPrivilegedInstruction
                                                      : kIllegalInstruction;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return kIntegerDivideByZero;
        case FPE_INTOVF: return kIntegerOverflow;
        case FPE_FLTDIV: return kFloatDivideByZero;
        case FPE_FLTOVF: return kFloatOverflow;
        case FPE_FLTUND: return kFloatUnderflow;
        case FPE_FLTRES: return kFloatInexactResult;
        case FPE_FLTSUB: return kArrayBoundsExceeded;
        default: return kFloatInvalidOperation;
      }
    default:
      return kFatalAppExit;
  }
}

const void* InstructionAddress(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

void SleepMilliseconds(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  int saved_errno = errno;
  FaultReport report;
  report.code = FaultCode(signal, info->si_code);
  report.address = InstructionAddress(context);
  report.localTime = static_cast<int64_t>(time(nullptr)) + g_utc_offset;
  // dladdr's only lock is the loader's recursive one: a thread that faults while holding it
  // takes it again, and another thread that holds it goes on and releases it.
  Dl_info module{};
  if (report.address != nullptr && dladdr(report.address, &module) != 0) {
    report.base = module.dli_fbase;
    if (module.dli_fbase == g_program_base) {
      report.module = g_program_path;
    } else if (module.dli_fname != nullptr) {
      report.module = module.dli_fname;
    }
  }
  if (g_reporter != nullptr) g_reporter(report);
  errno = saved_errno;
  // SA_RESETHAND has restored the default action. The signal is blocked while this handler
  // runs, so the raised copy is delivered as soon as it returns; a fault caused by an
  // instruction would also recur when that instruction runs again.
  raise(signal);
}

}  // namespace

void InstallFaultHandler(FaultReporter reporter) {
  g_reporter = reporter;
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) g_utc_offset = local.tm_gmtoff;
  ssize_t n = readlink("/proc/self/exe", g_program_path, sizeof g_program_path - 1);
  g_program_path[n > 0 ? n : 0] = '\0';
  Dl_info self{};
  if (dladdr(&g_program_base, &self) != 0) g_program_base = self.dli_fbase;

  stack_t stack{};
  stack.ss_sp = g_alternate_stack;
  stack.ss_size = sizeof g_alternate_stack;
  sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
}

void WriteSignalSafe(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void AwaitPipeReader(int fd, int maxMilliseconds, int settleMilliseconds) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  constexpr int kStepMs = 5;
  int pending = 0;
  for (int waited = 0; waited < maxMilliseconds; waited += kStepMs) {
    if (ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) break;
    SleepMilliseconds(kStepMs);
  }
  SleepMilliseconds(settleMilliseconds);
}

}  // namespace platform
