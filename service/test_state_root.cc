#include "service/test_state_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/event_log.h"

namespace service {
namespace {

/// Sets VARA_ROOT before any test, so that the process-wide store opens in the scratch
/// root, and removes the root after the last.
class ScratchStateRoot final : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/vara_state_root.XXXXXX";
    root_ = mkdtemp(dir);
    setenv("VARA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

 private:
  std::string root_;
};

[[maybe_unused]] ::testing::Environment* const scratchStateRoot =
    ::testing::AddGlobalTestEnvironment(new ScratchStateRoot);

}  // namespace

std::vector<LoggedEvent> LoggedEvents(size_t from) {
  std::vector<LoggedEvent> events;
  std::ifstream file(platform::EventLogPath());
  for (std::string line; std::getline(file, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (fields.size() < 3) continue;  // time, type, id, strings...
    events.push_back({fields[1], static_cast<unsigned>(std::stoul(fields[2])),
                      std::vector<std::string>(fields.begin() + 3, fields.end())});
  }
  events.erase(events.begin(), events.begin() + static_cast<long>(std::min(from, events.size())));
  return events;
}

}  // namespace service
