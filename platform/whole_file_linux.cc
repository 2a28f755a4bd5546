/*
 * Reads whole files and replaces them through a temporary sibling file that is flushed, renamed
 * over the target and followed by a flush of the directory. Every failure goes through Failure(),
 * which turns errno into the returned code and a "path: step: text" reason.
 */
#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error_codes.h"

namespace platform {
namespace {

// The code for errno, with `reason` set to "path: what: text".
long Failure(const char* what, const std::string& path, std::string& reason) {
  // errno is saved before building the string, because the allocations may change it.
  int error = errno;
  reason = path + ": " + what + ": " + std::strerror(error);
  return ErrorFromErrno(error);
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so that the loop cannot spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes and flushes the new file; closes it in every case.
long WriteNewFile(const std::string& path, const std::string& contents, mode_t mode,
                  std::string& reason) {
  // O_TRUNC clears a ".new" file left over from an earlier failed attempt.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Failure("create", path, reason);
  long rc = 0;
  // open() applies the umask to the mode and ignores it when the file already exists, so the bits
  // are set again explicitly.
  if (fchmod(fd, mode) != 0) {
    rc = Failure("chmod", path, reason);
  } else if (!WriteAll(fd, contents)) {
    rc = Failure("write", path, reason);
  } else if (fsync(fd) != 0) {
    rc = Failure("fsync", path, reason);
  }
  // A close failure is reported only when no earlier step failed, so the first reason is kept.
  if (close(fd) != 0 && rc == 0) rc = Failure("close", path, reason);
  return rc;
}

long SyncDirectory(const std::string& dir, std::string& reason) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure("open", dir, reason);
  // Flushing the directory is what makes the rename itself durable.
  long rc = fsync(fd) == 0 ? 0 : Failure("fsync", dir, reason);
  close(fd);
  return rc;
}

}  // namespace

long ReadWholeFile(const std::string& path, std::string& contents, std::string& reason) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure("open", path, reason);
  // Data builds up in a local string, so `contents` stays unchanged on any failure; reading until
  // read() returns 0 does not depend on the file's size.
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      long rc = Failure("read", path, reason);
      close(fd);
      return rc;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  contents = std::move(data);
  return 0;
}

long ReplaceWholeFile(const std::string& path, const std::string& contents, std::string& reason) {
  struct stat old {};
  // Only the permission bits are kept: 0100644 becomes 0644. Any stat failure, not only a missing
  // file, falls back to 0600.
  mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0600;
  std::string fresh = path + ".new";
  if (long rc = WriteNewFile(fresh, contents, mode, reason)) {
    // A partly written ".new" file is removed, so the target is never replaced by it.
    unlink(fresh.c_str());
    return rc;
  }
  if (rename(fresh.c_str(), path.c_str()) != 0) {
    long rc = Failure("rename", fresh, reason);
    unlink(fresh.c_str());
    return rc;
  }
  return SyncDirectory(DirectoryOf(path), reason);
}

}  // namespace platform
