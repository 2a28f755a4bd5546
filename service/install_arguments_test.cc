#include "service/install_arguments.h"

#include <gtest/gtest.h>

namespace service {
namespace {

/// The request for `name` with every other setting at its default.
InstallRequest Defaults(const std::string& name) {
  InstallRequest request;
  request.serviceName = name;
  return request;
}

TEST(InstallArguments, KeywordsAnywhereAndPositionsInOrder) {
  InstallRequest manual = Defaults("MyDaemon");
  manual.startType = StartType::kManual;
  manual.interactive = true;
  manual.databasePath = "/srv/db";
  InstallRequest userOnly = Defaults("MyDaemon");
  userOnly.userOnly = true;
  InstallRequest userThenInteractive = userOnly;  // the flag is set, to no effect
  userThenInteractive.interactive = true;
  InstallRequest everything{"X", "/srv/db", "shutdown now", "true", "/var/log/v.log",
                            false, false, StartType::kDisabled};
  InstallRequest lastStartWins = Defaults("X");
  lastStartWins.startType = StartType::kManual;
  const struct {
    std::vector<std::string> args;
    InstallRequest request;
  } cases[] = {
      {{"MyDaemon"}, Defaults("MyDaemon")},
      {{"manual", "MyDaemon", "/srv/db", "interactive"}, manual},
      {{"user", "MyDaemon"}, userOnly},
      {{"interactive", "user", "MyDaemon"}, userOnly},
      {{"user", "interactive", "MyDaemon"}, userThenInteractive},
      {{"user", "quiet", "MyDaemon"}, userOnly},
      {{"X", "/srv/db", "shutdown now", "disabled", "true", "/var/log/v.log"}, everything},
      {{"disabled", "X", "manual"}, lastStartWins},
      {{"interactive", "X", "quiet"}, Defaults("X")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"vara", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int usageExitCode = -1;
    std::optional<InstallRequest> request = ParseInstallArguments(args, usageExitCode);
    ASSERT_TRUE(request) << testing::PrintToString(c.args);
    EXPECT_EQ(*request, c.request) << testing::PrintToString(c.args);
  }
}

TEST(InstallArguments, UsageWithoutANameFailsAndWithASixthSucceeds) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{}, 1},
      {{"auto", "quiet"}, 1},
      {{"a", "b", "c", "d", "e", "f"}, 0},
      {{"a", "b", "c", "d", "e", "f", "g"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"vara", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int usageExitCode = -1;
    EXPECT_FALSE(ParseInstallArguments(args, usageExitCode)) << testing::PrintToString(c.args);
    EXPECT_EQ(usageExitCode, c.exitCode) << testing::PrintToString(c.args);
  }
}

TEST(InstallArguments, UsageNamesTheProgramAsCalled) {
  EXPECT_EQ(UsageText("./vara"),
            "Usage:\t./vara\n"
            "or:\t./vara install [quiet | interactive | user] [auto | manual | disabled]\n"
            "\t\t<service-name> [<database-path> [<shutdown-command> "
            "[<configure-phase=\"true\"|\"false\"> [<log-file-path>]]]]\n"
            "or:\t./vara remove <service-name>\n");
}

}  // namespace
}  // namespace service
