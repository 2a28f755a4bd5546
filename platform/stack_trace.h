// Stack traces for failures: capture is cheap (addresses only); symbolising is done
// only when a trace is read.
#pragma once

#include <string>
#include <vector>

namespace platform {

/// Return addresses of the calling thread's stack, innermost first, without the
/// `skip` innermost frames.
std::vector<void*> CaptureStack(int skip);

/// One line per frame: module, symbol where known, address.
std::string SymbolizeStack(const std::vector<void*>& frames);

}  // namespace platform
