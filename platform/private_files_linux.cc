/*
 * Creates directories and files with owner-only permissions at creation and tests who owns a path.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_codes.h"

namespace platform {

long MakePrivateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return kSuccess;
  return ErrorFromErrno(errno);
}

std::FILE* CreatePrivateFile(const std::string& path, int& error) {
  // O_EXCL makes any existing name, a link included, fail with EEXIST.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    error = errno;
    close(fd);
  }
  return file;
}

bool OwnedByThisUser(const std::string& path) {
  struct stat info {};
  // lstat tests a link itself, not its target.
  return lstat(path.c_str(), &info) == 0 && info.st_uid == geteuid();
}

}  // namespace platform
