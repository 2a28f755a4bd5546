#include "log/current_log_file.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace logging {
namespace {

/// One "LogBlock" answers at most this many bytes, so that the reply stays well inside the
/// wire's frame limit; a caller reads a larger range in several calls.
constexpr uint64_t kMaxLogBlock = 8u << 20;

}  // namespace

void CurrentLogFile::SetName(const ZR_TString& name) {
  ZR_TMutexLock lock(LogLock);
  LogFileName = name;
}

ZR_TString CurrentLogFile::Name() {
  ZR_TMutexLock lock(LogLock);
  return LogFileName;
}

unsigned CurrentLogFile::Size() {
  ZR_TMutexLock lock(LogLock);
  if (LogFileName.Empty()) return 0;
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(LogFileName.str(), error);
  return error ? 0 : static_cast<unsigned>(std::min<uintmax_t>(size, UINT32_MAX));
}

void CurrentLogFile::ReadBlock(unsigned first, unsigned last, ZR_TDataBlock& block) {
  // The size comes from what the file holds, never from the caller's range: a range of
  // 4 GiB over a small file allocates only the file's bytes.
  if (last < first) return;
  ZR_TMutexLock lock(LogLock);
  if (LogFileName.Empty()) return;
  std::ifstream file(LogFileName.str(), std::ios::binary | std::ios::ate);
  if (!file) return;
  std::streamoff size = file.tellg();
  if (size < 0 || static_cast<uint64_t>(size) <= first) return;
  uint64_t wanted =
      std::min({uint64_t{last} - first + 1, static_cast<uint64_t>(size) - first, kMaxLogBlock});
  ZR_TDataBlock bytes(static_cast<size_t>(wanted));
  file.seekg(first);
  file.read(reinterpret_cast<char*>(bytes.Data()), static_cast<std::streamsize>(wanted));
  bytes.Resize(static_cast<size_t>(file.gcount()));
  block = std::move(bytes);
}

}  // namespace logging
