#include "log/log_files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/file_times.h"
#include "platform/private_files.h"
#include "types/zr_time.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

constexpr size_t kWriteBuffer = LogFiles::kMaxBlock;

bool IsLogFileName(const std::string& name) {
  return name.size() >= 9 && name.starts_with("vara_") && name.ends_with(".log");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// The run of digits at `text[i]`, without its leading zeros; `i` moves past it.
std::string_view DigitRun(const std::string& text, size_t& i) {
  size_t start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  while (start + 1 < i && text[start] == '0') ++start;
  return std::string_view(text).substr(start, i - start);
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

std::string StemOf(const std::string& directory) {
  return Join(directory, "vara_" + ZR_TTime().Format("%d%b_%H%M%S").str());
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::string_view x = DigitRun(a, i), y = DigitRun(b, j);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

void PruneLogFiles(const std::string& directory, uint32_t maxCount) {
  struct Entry {
    int64_t created;
    std::string name;
  };
  std::vector<Entry> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    // Only the daemon's own files: another user's files in a shared directory stay.
    if (!IsLogFileName(name) || !entry.is_regular_file(error) ||
        !platform::OwnedByThisUser(entry.path().string())) {
      continue;
    }
    int64_t created = 0;
    if (platform::FileCreationTime(entry.path().string(), created) == 0) {
      files.push_back({created, std::move(name)});
    }
  }
  if (files.size() <= maxCount) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.created != b.created ? a.created < b.created : NaturalLess(a.name, b.name);
  });
  size_t excess = files.size() - maxCount;
  for (const Entry& file : files) {
    if (excess == 0) break;
    if (fs::remove(Join(directory, file.name), error)) --excess;
  }
}

LogFiles::LogFiles(std::string directory, uint32_t maxFiles, uint32_t maxSize)
    : directory_(std::move(directory)),
      max_files_(maxFiles),
      max_size_(maxSize),
      buffer_(std::make_unique<char[]>(kWriteBuffer)) {}

LogFiles::~LogFiles() { Close(); }

const std::string& LogFiles::Start() {
  StartFile();
  return name_;
}

void LogFiles::StartFile() {
  PruneLogFiles(directory_, max_files_);
  file_ = CreateUnique();
  // The buffering is this class's own: the C library's would lock the stream for each
  // block and write every 4 KiB.
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
  written_ = 0;
}

std::FILE* LogFiles::CreateUnique() {
  std::string stem = StemOf(directory_);
  if (stem != stem_) {
    stem_ = stem;
    counter_ = 0;
  }
  // A rotation or restart within the same second finds its name taken: a counter goes
  // before ".log", so an earlier file is never overwritten. Within a run the counter only
  // grows, so that a name freed by pruning is not used again for a newer file: names of
  // one second then sort in the order the files were made, which pruning relies on when
  // their creation times are equal.
  for (;; ++counter_) {
    std::string candidate =
        counter_ == 0 ? stem + ".log" : stem + "_" + std::to_string(counter_) + ".log";
    // Fails when the name exists; close-on-exec, so that started processes do not inherit
    // the log file; only the daemon's user reads it.
    int error = 0;
    if (std::FILE* file = platform::CreatePrivateFile(candidate, error)) {
      name_ = candidate;
      ++counter_;
      return file;
    }
    if (error != EEXIST) {
      name_ = candidate;
      return nullptr;
    }
  }
}

char* LogFiles::NextBlock(size_t size) {
  if (buffered_ + size > kWriteBuffer) Flush();
  return buffer_.get() + buffered_;
}

bool LogFiles::Commit(size_t size) {
  if (file_ == nullptr) return false;
  buffered_ += size;
  written_ += size;
  if (written_ <= max_size_) return false;
  Close();
  StartFile();
  return true;
}

void LogFiles::Flush() {
  if (file_ != nullptr && buffered_ > 0) std::fwrite(buffer_.get(), 1, buffered_, file_);
  buffered_ = 0;
}

void LogFiles::Close() {
  if (file_ == nullptr) return;
  Flush();
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace logging
