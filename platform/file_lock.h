// An exclusive, advisory lock on a file, held while the object lives: lets one process
// own a resource (a database file, say) and makes a second one refuse to start instead
// of overwriting the first one's work. The kernel lets go when the process ends, however
// it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

/// Another holder has the lock.
class LockHeld : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ExclusiveFileLock {
 public:
  /// Takes the lock on the file at `path`, created when missing, without waiting, and
  /// writes this process's id into it. Throws LockHeld when another holder has the lock
  /// ("PATH is held by process N"), std::runtime_error when the file cannot be opened or
  /// locked ("PATH: reason").
  explicit ExclusiveFileLock(const std::string& path);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

 private:
  const int fd_;
};

}  // namespace platform
