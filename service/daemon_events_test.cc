/*
 * Checks the filling of event texts and that each report becomes one tab-separated line of
 * events.log in the directory that VARA_ROOT names.
 */
#include "service/daemon_events.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/environment.h"
#include "platform/event_log.h"

namespace service {
namespace {

TEST(DaemonEvents, TextsTakeTheirStringsInOrder) {
  EXPECT_EQ(EventText(33, {"CFSDatabase", "Data of this type is not supported."}),
            "The service parameter CFSDatabase cannot be read: Data of this type is not "
            "supported.");
  EXPECT_EQ(EventText(2, {"VARA"}), "The VARA service has started and is running.");
  EXPECT_EQ(EventText(999, {"x"}), "Event 999");
}

TEST(DaemonEvents, OneLinePerEventInTheStateRoot) {
  char dir[] = "/tmp/events_test.XXXXXX";
  std::string root = mkdtemp(dir);
  platform::SetEnv("VARA_ROOT", root);  // the environment the platform layer reads
  ReportDaemonEvent(kEventInformation, 1, "VARA");
  // "My\tService\n" is 11 characters, so cutting the 311 to 199 leaves it with 188 of the n's.
  ReportDaemonEvent(77, 22, "My\tService\n" + std::string(300, 'n'));  // an unknown type
  ReportDaemonEventStrings(kEventError, 33, {"CFSDatabase", "Unknown error"});
  // Unset before reading, so no later test writes its events into this directory.
  platform::UnsetEnv("VARA_ROOT");

  std::ifstream file(root + "/events.log");
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(file, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    lines.push_back(fields);
  }
  std::filesystem::remove_all(root);
  ASSERT_EQ(lines.size(), 3u);
  // The first field of each line is left out of the comparison.
  EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 1, lines[0].end()),
            (std::vector<std::string>{"information", "1", "VARA"}));
  // The string is cut to 199 characters, its control characters made blanks.
  EXPECT_EQ(std::vector<std::string>(lines[1].begin() + 1, lines[1].end()),
            (std::vector<std::string>{"information", "22",
                                      "My Service " + std::string(188, 'n')}));
  EXPECT_EQ(std::vector<std::string>(lines[2].begin() + 1, lines[2].end()),
            (std::vector<std::string>{"error", "33", "CFSDatabase", "Unknown error"}));
}

}  // namespace
}  // namespace service
