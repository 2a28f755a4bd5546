// The current log file as the daemon knows it: its name, set by the logger thread at each
// new file, and reads of it for remote callers ("LogSize", "LogBlock", "GetLogFile").
// LogLock is held for the whole file access, so that a rotation waits until a read ends.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "daemon/zrm_tdaemon.h"

namespace {

/// One "LogBlock" answers at most this many bytes, so that the reply stays well inside the
/// wire's frame limit; a caller reads a larger range in several calls.
constexpr uint64_t kMaxLogBlock = 8u << 20;

}  // namespace

void ZRM_TDaemon::SetLogFile(const ZR_TString& name) {
  ZR_TLockGuard lock(LogLock);
  LogFileName = name;
}

void ZRM_TDaemon::GetLogFileName(ZR_TString& name) {
  ZR_TLockGuard lock(LogLock);
  name = LogFileName;
}

unsigned ZRM_TDaemon::LogFileSize() {
  ZR_TLockGuard lock(LogLock);
  if (LogFileName.Empty()) return 0;
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(LogFileName.str(), error);
  return error ? 0 : static_cast<unsigned>(std::min<uintmax_t>(size, UINT32_MAX));
}

void ZRM_TDaemon::ReadLogBlock(unsigned first, unsigned last, ZR_TDataBlock& block) {
  // The size comes from what the file holds, never from the caller's range: a range of
  // 4 GiB over a small file allocates only the file's bytes.
  if (last < first) return;
  ZR_TLockGuard lock(LogLock);
  if (LogFileName.Empty()) return;
  std::ifstream file(LogFileName.str(), std::ios::binary | std::ios::ate);
  if (!file) return;
  std::streamoff size = file.tellg();
  if (size < 0 || static_cast<uint64_t>(size) <= first) return;
  uint64_t wanted = std::min({uint64_t{last} - first + 1, static_cast<uint64_t>(size) - first,
                              kMaxLogBlock});
  ZR_TDataBlock bytes(static_cast<size_t>(wanted));
  file.seekg(first);
  file.read(reinterpret_cast<char*>(bytes.Data()), static_cast<std::streamsize>(wanted));
  bytes.Resize(static_cast<size_t>(file.gcount()));
  block = std::move(bytes);
}
