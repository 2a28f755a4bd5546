// An exclusive, advisory lock on a file, held while the object lives: lets one process
// own a resource (a database file, say) and makes a second one refuse to start instead
// of overwriting the first one's work. The kernel lets go when the process ends, however
// it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <string>

namespace platform {

/// Not thread-safe: one owner takes the lock and holds it.
class ExclusiveFileLock final {
 public:
  ExclusiveFileLock() = default;
  /// Lets go of the lock when it is held.
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  /// Takes the lock on the file at `path`, created when missing, without waiting, and
  /// writes this process's id into it. Returns kSuccess, or:
  ///  - kErrorLockViolation when another holder has the lock; `holder` is then the
  ///    process id the holder wrote into the file, 0 when none can be read (yet);
  ///  - the code of the failure to open or lock the file (see ErrorFromErrno), with
  ///    `reason` saying "PATH: what went wrong".
  /// REQUIRES: the lock is not held by this object yet.
  long Lock(const std::string& path, int& holder, std::string& reason);

 private:
  int fd_ = -1;
};

}  // namespace platform
