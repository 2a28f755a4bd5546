/*
 * Checks the unit text by looking for whole lines in it, built from settings with a fixed display
 * name. Checks quoting, account names, User= editing and the helper's unit names against literal
 * strings. UnitText's own output drives the tests of UnitUserOf and WithUnitUser.
 */
#include "service/service_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace service {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each line break, and a trailing break adds no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matching whole lines keeps a key from matching inside another line's value.
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

ServiceSettings Settings(const std::string& commandLine, const std::string& account,
                         StartType startType = StartType::kAuto) {
  ServiceSettings settings;
  settings.commandLine = commandLine;
  settings.displayName = "MyDaemon";
  settings.startType = startType;
  settings.account = account;
  return settings;
}

TEST(UnitWords, QuotedOnlyWhenTheirCharactersMeanSomethingInAUnit) {
  // The empty word and words holding a space, quote, backslash, apostrophe or ";" come back
  // quoted; "%" is always doubled, and "$" only when dollars is set.
  const struct {
    std::string word;
    bool dollars;
    std::string quoted;
  } cases[] = {
      {"/usr/sbin/vara", true, "/usr/sbin/vara"},
      {"--SERVICE--", true, "--SERVICE--"},
      {"My.Daemon@host-1", true, "My.Daemon@host-1"},
      {"", true, R"("")"},
      {"/opt/my tools/vara", true, R"("/opt/my tools/vara")"},
      {R"(/opt/a"b\c)", true, R"("/opt/a\"b\\c")"},
      {"/opt/it's", true, R"("/opt/it's")"},
      {"/opt/100%$HOME;", true, R"("/opt/100%%$$HOME;")"},
      {"VARA_ROOT=/srv/100%$x", false, R"("VARA_ROOT=/srv/100%%$x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteUnitWord(c.word, c.dollars), c.quoted) << c.word;
}

TEST(UnitUser, TheAccountsNameWithoutItsDomain) {
  // Both backslash and "@" domains are cut, a nested backslash domain keeps only its last part,
  // and LocalSystem in any letter case gives no user.
  const struct {
    std::string account;
    std::string user;
  } cases[] = {
      {".\\DAVUZURU", "DAVUZURU"},
      {"vm\\alice", "alice"},
      {"corp\\team\\bob", "bob"},
      {"carol@corp", "carol"},
      {"LocalSystem", ""},
      {"localsystem", ""},
      {"dave", "dave"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitUser(c.account), c.user) << c.account;
}

TEST(UnitText, RunsTheCommandLineAsTheAccountAfterTheNetworkWithTheStopTimeOut) {
  // The program path and the state root both hold a space, so their lines must come back quoted.
  std::string text = UnitText(
      "MyDaemon", Settings(R"("/opt/vara tools/vara" --SERVICE-- MyDaemon)", ".\\DAVUZURU"),
      "/var/lib/vara 2");
  for (const char* line : {
           "[Unit]",
           "Wants=network-online.target",
           "After=network-online.target",
           "[Service]",
           "Type=notify",
           R"(ExecStart="/opt/vara tools/vara" --SERVICE-- MyDaemon)",
           "User=DAVUZURU",
           R"(Environment="VARA_ROOT=/var/lib/vara 2")",
           "AmbientCapabilities=CAP_SYS_NICE",
           "SupplementaryGroups=shadow",
           "TimeoutStopSec=360",
           "KillMode=mixed",
           "[Install]",
           "WantedBy=multi-user.target",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << " is not in\n" << text;
  }
  // An automatic start type adds no RefuseManualStart line.
  EXPECT_EQ(text.find("RefuseManualStart"), std::string::npos);
}

TEST(UnitText, ADisabledServiceRefusesManualStartsAndLocalSystemRunsAsRoot) {
  std::string text = UnitText(
      "MyDaemon", Settings("/usr/sbin/vara --SERVICE-- MyDaemon", "LocalSystem",
                           StartType::kDisabled),
      "/var/lib/vara");
  EXPECT_TRUE(HasLine(text, "RefuseManualStart=yes")) << text;
  EXPECT_TRUE(HasLine(text, "ExecStart=/usr/sbin/vara --SERVICE-- MyDaemon")) << text;
  // LocalSystem gives no User= line at all.
  EXPECT_EQ(text.find("User="), std::string::npos) << text;
}

TEST(UnitText, NoUnitForWhatAUnitLineCannotCarry) {
  // A line break in any setting would let it add lines of its own to the unit.
  EXPECT_EQ(UnitText("A", Settings("/usr/sbin/vara", ".\\bob\nExecStartPre=/bin/evil"), "/r"),
            "");
  // A break in the command line, the state root or a dependency gives no unit either.
  EXPECT_EQ(UnitText("A", Settings("/usr/sbin/vara\n--x", ".\\bob"), "/r"), "");
  EXPECT_EQ(UnitText("A", Settings("/usr/sbin/vara", ".\\bob"), "/r\n"), "");
  ServiceSettings dependent = Settings("/usr/sbin/vara", ".\\bob");
  dependent.dependencies = {"net\twork"};
  EXPECT_EQ(UnitText("A", dependent, "/r"), "");
  // systemd reads a leading "-", "@", "+" or "!" of the program as a flag.
  EXPECT_EQ(UnitText("A", Settings("-/usr/sbin/vara", ".\\bob"), "/r"), "");
  // A relative program and an empty command line leave no absolute path, so no unit.
  EXPECT_EQ(UnitText("A", Settings("vara --SERVICE--", ".\\bob"), "/r"), "");
  EXPECT_EQ(UnitText("A", Settings("", ".\\bob"), "/r"), "");
}

// The account helper changes a generated unit's user and nothing else; a root service
// (no User=) gets one after its ExecStart=.
TEST(UnitUser, ChangedOrAddedAndNothingElseMoves) {
  // The two units come from the same command line and root and differ only in their User= line.
  const std::string withUser = UnitText("A", Settings("/usr/sbin/vara --SERVICE-- A", ".\\bob"), "/r");
  const std::string asRoot = UnitText("A", Settings("/usr/sbin/vara --SERVICE-- A", "LocalSystem"), "/r");
  EXPECT_EQ(UnitUserOf(withUser), "bob");
  EXPECT_EQ(UnitUserOf(asRoot), "");

  const std::string changed = WithUnitUser(withUser, "carol%1");
  // The "%" of the new user is doubled on the line and undone by UnitUserOf.
  EXPECT_TRUE(HasLine(changed, "User=carol%%1"));
  EXPECT_EQ(UnitUserOf(changed), "carol%1");
  // Setting the user back gives the original text exactly, so no other line moved.
  EXPECT_EQ(WithUnitUser(changed, "bob"), withUser);

  const std::string added = WithUnitUser(asRoot, "bob");
  std::vector<std::string> lines = Lines(added);
  auto execStart = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("ExecStart=", 0) == 0;
  });
  ASSERT_NE(execStart, lines.end());
  EXPECT_EQ(*(execStart + 1), "User=bob");
  // Adding a user adds exactly one line.
  EXPECT_EQ(lines.size(), Lines(asRoot).size() + 1);
  EXPECT_EQ(WithUnitUser("[Service]\nType=notify\n", "bob"), "");
}

TEST(HelperUnits, NamedSoThatSystemdReadsNoTemplateInAServiceName) {
  auto units = HelperUnits("a@b", "/r", "/u");
  ASSERT_EQ(units.size(), 2u);
  // The "@" of the name appears as \x40, so only the helper's own "@.service" is a template.
  EXPECT_EQ(units[0].first, "a\\x40b-accounts.socket");
  EXPECT_EQ(units[1].first, "a\\x40b-accounts@.service");
  // VARA_UNIT_DIR=/u holds only plain characters, so the whole assignment is written without
  // quotes.
  EXPECT_TRUE(HasLine(units[1].second, "Environment=VARA_UNIT_DIR=/u"));
}

}  // namespace
}  // namespace service
