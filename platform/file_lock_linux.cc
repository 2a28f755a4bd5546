#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/error_codes.h"

namespace platform {
namespace {

long Failure(const std::string& path, std::string& reason) {
  int error = errno;
  reason = path + ": " + std::strerror(error);
  return ErrorFromErrno(error);
}

// The process id the holder wrote into the file; 0 when there is none (yet).
int HolderOf(int fd) {
  char buffer[32];
  ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return 0;
  int pid = 0;
  auto [end, ec] = std::from_chars(buffer, buffer + n, pid);
  return ec == std::errc() && end == buffer + n ? pid : 0;
}

}  // namespace

long ExclusiveFileLock::Lock(const std::string& path, int& holder, std::string& reason) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failure(path, reason);
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    long code = kErrorLockViolation;
    if (errno == EWOULDBLOCK) {
      holder = HolderOf(fd);
    } else {
      code = Failure(path, reason);
    }
    close(fd);
    return code;
  }
  // The holder's id is only for the message of a process that finds the lock taken.
  std::string pid = std::to_string(getpid());
  if (ftruncate(fd, 0) == 0) {
    ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  fd_ = fd;
  return kSuccess;
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform
