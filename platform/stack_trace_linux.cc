#include "platform/stack_trace.h"

#include <execinfo.h>

#include <cstdlib>

namespace platform {

std::vector<void*> CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  int first = skip + 1;  // this function's own frame
  if (first >= n) return {};
  return std::vector<void*>(frames + first, frames + n);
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
