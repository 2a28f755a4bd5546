#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace logging {
namespace {

/// Keeps every block the logger forwards.
class RecordingSink final : public LogSink {
 public:
  void SetLogFile(const ZR_TString&) override {}
  void ForwardOutput(const char* data, unsigned length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.emplace_back(data, length);
  }
  bool SendQueuedOutput() override { return false; }
  void DBG_Type(const char*) override {}

  std::vector<std::string> Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> blocks_;
};

// A writer that puts out far more than one read of the pipe takes (a dump, a trace at a
// high level): every byte reaches the file and the listeners once and in order, and no
// block is larger than a listener's frame.
TEST(Logger, ABurstReachesTheFileAndTheSinkWholeInFrameSizedBlocks) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/logger_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string data;
  for (int i = 0; data.size() < 10 * kPipeReadSize; ++i) {
    data += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x') + "\n";
  }

  LogSettings settings;
  settings.logFilePath = dir + "/vara.log";
  RecordingSink sink;
  Logger logger(settings);
  logger.Redirect();
  logger.Start(&sink);
  // One write of many pipes' worth: the writer blocks until the thread has read enough.
  for (size_t written = 0; written < data.size();) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + written, data.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ASSERT_TRUE(logger.Stop());

  std::string forwarded;
  for (const std::string& block : sink.Blocks()) {
    EXPECT_LE(block.size(), kLogBlockSize);
    forwarded += block;
  }
  EXPECT_EQ(forwarded, data);
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path());
    std::stringstream content;
    content << file.rdbuf();
    logged += content.str();
  }
  EXPECT_EQ(logged, data);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace logging
