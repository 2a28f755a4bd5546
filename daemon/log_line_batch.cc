#include "daemon/log_line_batch.h"

#include <unistd.h>

namespace name_service {

namespace {
thread_local std::string* open_batch = nullptr;
}  // namespace

LogLineBatch::LogLineBatch(bool open) : open_(open) {
  if (!open) return;
  outer_ = open_batch;
  open_batch = &lines_;
}

LogLineBatch::~LogLineBatch() { Close(); }

void LogLineBatch::Close() {
  if (!open_) return;
  open_ = false;
  open_batch = outer_;
  if (lines_.empty()) return;
  // As a single line: the result is not checked, a line that cannot be written is lost.
  ssize_t ignored = write(STDOUT_FILENO, lines_.data(), lines_.size());
  (void)ignored;
  lines_.clear();
}

bool LogLineBatch::Append(std::string_view line) {
  if (open_batch == nullptr) return false;
  open_batch->append(line);
  return true;
}

}  // namespace name_service
