// The log files of one directory: "vara_<stamp>.log", named with the local time formatted
// "%d%b_%H%M%S" (vara_05Dec_155721.log), a new one started whenever the current one has
// grown past a size limit, the oldest deleted beyond a count limit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace logging {

/// Deletes the oldest log files (names "vara_*.log") of `directory` until at most
/// `maxCount` remain. Oldest means earliest creation time; files created within the same
/// tick of the file system's clock are ordered by name, with runs of digits compared as
/// numbers (so "..._9.log" comes before "..._10.log"). A file that cannot be deleted is
/// passed over and the next oldest is tried, so a foreign file the daemon may not delete
/// neither stops the pruning nor makes it loop.
void PruneLogFiles(const std::string& directory, uint32_t maxCount);

/// True when `a` comes before `b` in that name order.
bool NaturalLess(const std::string& a, const std::string& b);

/// The current log file of a run and its rotation. Not thread-safe: the logger thread
/// owns it.
///
/// Writes are buffered (64 KiB) and handed to the file system when the buffer is full, by
/// Flush() (the logger calls it soon after the pipe runs empty) and at rotation, so that a
/// burst of small blocks costs few system calls. A write that fails then loses what was
/// buffered; the byte count, which decides the rotation, counts it all the same.
class LogFiles final {
 public:
  /// The largest block NextBlock() makes room for.
  static constexpr size_t kMaxBlock = 64 * 1024;

  LogFiles(std::string directory, uint32_t maxFiles, uint32_t maxSize);
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  /// Prunes the directory to `maxFiles`, then creates the first file. Returns its full
  /// name, which is recorded even when the file could not be created; nothing is written
  /// then, and no rotation is tried in this run.
  const std::string& Start();
  /// Room for the next block, of at most `size` bytes, inside the write buffer, so that a
  /// block read from the pipe is not copied again. What is put there stays readable until
  /// the next call, also after Commit(). REQUIRES: size <= kMaxBlock.
  char* NextBlock(size_t size);
  /// Appends the `size` bytes put at NextBlock() to the current file. Once the bytes
  /// written to it exceed the size limit, the file is closed, the directory pruned and a
  /// new file created: true then, and CurrentName() names the new file.
  bool Commit(size_t size);
  /// Hands buffered bytes to the file system, so that readers of the file see them.
  void Flush();
  const std::string& CurrentName() const { return name_; }

 private:
  void StartFile();
  /// Creates the next file and names it in name_; null when it cannot be created.
  std::FILE* CreateUnique();
  /// Flushes and closes the current file.
  void Close();

  // Constant after construction.
  const std::string directory_;
  const uint32_t max_files_;
  const uint32_t max_size_;
  const std::unique_ptr<char[]> buffer_;  // the current file's write buffer

  std::FILE* file_ = nullptr;  // null when the current file could not be created
  size_t buffered_ = 0;        // bytes in buffer_ not yet written to file_
  uint64_t written_ = 0;       // bytes appended to the current file
  std::string name_;
  std::string stem_;      // directory and "vara_<stamp>" of the last file made
  unsigned counter_ = 0;  // the next counter to try with stem_
};

}  // namespace logging
