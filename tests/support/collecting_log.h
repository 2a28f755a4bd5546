// A log that keeps every line a component writes, at every debug level, so that a test
// can look for the lines it expects. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "types/zr_log.h"

namespace testing_support {

class CollectingLog final : public ZR_ILog {
 public:
  using ZR_ILog::Log;
  bool OnDebugLevel(int) const override { return true; }
  void Log(const ZR_TString& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line.str());
  }

  /// The number of lines that contain `text`.
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Contains(const std::string& text) const { return Count(text) != 0; }
  /// Every line, one after the other: for the message of a failed expectation.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace testing_support
