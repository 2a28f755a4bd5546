#include "platform/stack_trace.h"

#include <execinfo.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

constexpr int kMaxFrames = 64;

struct Frames {
  void* address[kMaxFrames];
  int count = 0;
};

_Unwind_Reason_Code KeepFrame(_Unwind_Context* context, void* frames) {
  auto& f = *static_cast<Frames*>(frames);
  uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  f.address[f.count++] = reinterpret_cast<void*>(ip);
  return f.count == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

// The unwinder the program links, called directly: the C library's backtrace() loads
// libgcc_s on its first use, about 0.1 ms in the first failure of a daemon that links its
// runtime in, and unwinds with a second copy of what the program already has.
std::vector<void*> CaptureStack(int skip) {
  Frames frames;
  _Unwind_Backtrace(KeepFrame, &frames);
  int first = skip + 1;  // this function's own frame
  if (first >= frames.count) return {};
  return std::vector<void*>(frames.address + first, frames.address + frames.count);
}

std::string SymbolizeStack(const std::vector<void*>& frames) {
  if (frames.empty()) return {};
  char** symbols = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace platform
