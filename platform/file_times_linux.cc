/*
 * Reads a file's birth time through statx, falling back to its status change time where none is
 * recorded, as nanoseconds.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/error_codes.h"

namespace platform {

long FileCreationTime(const std::string& path, int64_t& nanoseconds) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_CTIME, &info) != 0) {
    return ErrorFromErrno(errno);
  }
  const statx_timestamp& t = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
  // E.g. 2 s and 5 ns give 2000000005.
  nanoseconds = t.tv_sec * int64_t{1000000000} + t.tv_nsec;
  return kSuccess;
}

}  // namespace platform
