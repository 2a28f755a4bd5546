// The list readers against a recording stand-in for the configuration server: what they
// read, what they leave out, and the lines they log.
#include "launch/definition_readers.h"

#include <gtest/gtest.h>

#include "tests/support/fake_config_server.h"
#include "types/zr_json.h"

namespace {

using testing_support::FakeConfigServer;

/// Collects the lines the readers log.
class LogCollector final : public ZR_ILog {
 public:
  // Accepts every debug level, so no line is filtered out.
  bool OnDebugLevel(int) const override { return true; }
  void Log(const ZR_TString& line) override { lines.push_back(line.str()); }
  std::vector<std::string> lines;
};

// Converts JSON text into a ZR_TTree; the cast fails when the top-level value is not an object.
ZR_TTree Tree(const char* json) {
  return zr_json::FromJson(nlohmann::json::parse(json)).As<ZR_TTree>();
}

// Each list holds a good entry next to malformed ones. Bad has a numeric CommandLine, NotATree and
// Broken are plain text, and the Echo options mix text, null and a list.
const char kDatabase[] = R"({
  "Servers": {"VARA": {
    "Programs": {
      "Good": {"Executable-win32": "a.exe", "Executable": "b"},
      "Bad": {"CommandLine": 5},
      "NotATree": "text"
    },
    "Servers": {
      "Echo": {"Program": "Good", "Priority": 50},
      "Own": {"CommandLine": "own --flag"}
    }
  }},
  "Resources": {"Servers": {
    "Echo": {"Default": {"-a": "1", "-b": "2", "-c": null}, "this": {"-b": "3", "-d": ["x"]}},
    "Broken": "text"
  }}
})";

// Each test gets its own fake server and a client connected to that server's port, so Fail() in
// one test affects no other.
struct Readers : ::testing::Test {
  FakeConfigServer server{Tree(kDatabase)};
  ZRM_TClient client{ZR_TString("127.0.0.1"), server.Port()};
  LogCollector log;

  // Sends one Expand request and returns its reply unchecked, which is the form the readers take
  // as input.
  ZRM_TReply Expanded(const char* path) {
    return client.CallAll({ZRM_TClient::Request("Expand", ZR_TString(path))}).at(0);
  }
};

TEST_F(Readers, ProgramsThatCannotBeParsedAreLeftOutAndLogged) {
  // Pre-filled with a stale entry to show that the reader empties the map before filling it.
  std::map<ZR_TString, CFSProgramInfo> programs{{ZR_TString("Stale"), CFSProgramInfo()}};
  EXPECT_TRUE(ReadProgramInfos(Expanded(kProgramInfoPath), log, programs));
  ASSERT_EQ(programs.size(), 1u) << "the map is emptied first, the bad children left out";
  // Good has both Executable-win32 and Executable; the win32 key comes first in the parse order,
  // so the architecture is Win32.
  EXPECT_EQ(programs.at(ZR_TString("Good")).Architecture, Win32);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "Retrieving the \"Programs\" list from the config server");
  // Bad is a tree, but its numeric CommandLine makes the parse throw, and the cast error text
  // follows the header line.
  EXPECT_EQ(log.lines[1].rfind("Failed to parse CFS ProgramInfo for Bad\n", 0), 0u) << log.lines[1];
  EXPECT_NE(log.lines[1].find("ZR_EIllegalCast"), std::string::npos) << log.lines[1];
  // NotATree fails at the cast to a tree, and its printed value "text" follows the header line.
  EXPECT_EQ(log.lines[2].rfind("Failed to parse CFS ProgramInfo for NotATree\ntext\n", 0), 0u)
      << log.lines[2];
}

TEST_F(Readers, ServersAreParsed) {
  std::map<ZR_TString, CFSServerInfo> servers;
  EXPECT_TRUE(ReadServerInfos(Expanded(kServerInfoPath), log, servers));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.at(ZR_TString("Echo")).Priority, 50u);
  EXPECT_EQ(servers.at(ZR_TString("Own")).CommandLine, ZR_TString("own --flag"));
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"Retrieving the \"Servers\" list from the config server"});
}

TEST_F(Readers, OptionsMergeThisOverDefaultAndSkipWhatIsNotText) {
  std::map<ZR_TString, CommandLineOptions> options;
  EXPECT_TRUE(ReadCommandLineOptions(Expanded(kCommandLineOptionsPath), log, options));
  // -b comes from "this" over "Default", and the null -c becomes empty text. The list -d is
  // dropped, and its warning is logged after the Broken failure because Broken sorts before Echo.
  CommandLineOptions want{{ZR_TString("-a"), ZR_TString("1")},
                          {ZR_TString("-b"), ZR_TString("3")},
                          {ZR_TString("-c"), ZR_TString("")}};
  EXPECT_EQ(options.at(ZR_TString("Echo")), want);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "Retrieving the \"Resources/Servers\" list from the config server");
  EXPECT_EQ(log.lines[1].rfind("Failed to get command line options for server 'Broken'\n", 0), 0u)
      << log.lines[1];
  EXPECT_EQ(log.lines[2], "WARNING : Ignoring invalid Java option \"-d\" : [\"x\"]");
}

TEST_F(Readers, AFailedReadIsLoggedAndReported) {
  // Makes the fake server's Expand fail, so the reply carries an error that surfaces inside the
  // walk and is reported as a failed read.
  server.Fail("Expand");
  std::map<ZR_TString, CFSServerInfo> servers;
  EXPECT_FALSE(ReadServerInfos(Expanded(kServerInfoPath), log, servers));
  EXPECT_TRUE(servers.empty());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1].rfind("Failed to read Servers/VARA/Servers/ from CFS\nZRM_EException", 0),
            0u)
      << log.lines[1];
}

}  // namespace
