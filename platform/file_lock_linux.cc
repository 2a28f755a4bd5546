#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_lock.h"

namespace platform {
namespace {

int OpenLocked(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  int error = errno;
  if (error != EWOULDBLOCK) {
    close(fd);
    throw std::runtime_error(path + ": " + std::strerror(error));
  }
  char buffer[32];
  ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  close(fd);
  std::string holder = n > 0 ? "process " + std::string(buffer, static_cast<size_t>(n))
                             : std::string("another process");
  throw LockHeld(path + " is held by " + holder);
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::string& path) : fd_(OpenLocked(path)) {
  // The holder's id is only for the message of a process that finds the lock taken.
  std::string pid = std::to_string(getpid());
  if (ftruncate(fd_, 0) == 0) {
    ssize_t ignored = pwrite(fd_, pid.data(), pid.size(), 0);
    (void)ignored;
  }
}

ExclusiveFileLock::~ExclusiveFileLock() { close(fd_); }

}  // namespace platform
