#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {

long FileCreationTime(const std::string& path, int64_t& nanoseconds) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_CTIME, &info) !=
      0) {
    if (errno == ENOENT || errno == ENOTDIR) return 2;
    return errno == EACCES || errno == EPERM ? 5 : errno;
  }
  const statx_timestamp& t = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
  nanoseconds = t.tv_sec * int64_t{1000000000} + t.tv_nsec;
  return 0;
}

}  // namespace platform
