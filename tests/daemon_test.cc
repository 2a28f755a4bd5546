// The daemon program end to end: informational methods, service levels from the store,
// the trace line, bad input from the network and an orderly stop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "errors/zrm_errors.h"
#include "tests/support/test_programs.h"
#include "types/zrm_client.h"
#include "types/zrm_wire.h"

namespace {

using testing_support::Daemon;
using testing_support::Outcome;

// Writes the most significant byte first: 0x01020304 becomes the bytes 01 02 03 04. The frames
// below use it for lengths, ids and counts.
std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(Daemon, InformationalMethodsThroughVaractl) {
  Daemon daemon;
  // The expected CPU count is taken on this machine, because the daemon runs on the same host.
  std::string cpus = std::to_string(std::thread::hardware_concurrency());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output, or a part of it (of standard error for usage errors)
  } cases[] = {
      {{"call", "GetBuildDate"}, 0, "\"Aug  5 2019\"\n"},
      {{"call", "GetBuildTime"}, 0, "\"18:18:44\"\n"},
      {{"call", "GetReleaseStage"}, 0, "\"\"\n"},
      {{"call", "GetNrCPU"}, 0, cpus + "\n"},
      {{"call", "Locate", "s:Echo", "u16:0", "u8:3"}, 0, "null\n"},
      {{"call", "SetNrCPU"},
       2,
       R"("class":"ZRM_ENoSuchServerMethod","data":null,"message":"SetNrCPU")"},
      {{"call", "NoSuchMethod"}, 2, R"("message":"NoSuchMethod")"},
      {{"call", "GetServiceLevel", "s:xx"}, 2, R"("message":"GetServiceLevel")"},
      {{"call", "GetServiceLevel", "u32:1"},
       2,
       R"("class":"ZR_EIllegalCast","data":null,"message":"GetServiceLevel: argument 1 (level )"
       R"(name (mp, sp, ep or bp)) must be a ZR_TString, not a ZR_TUInt32")"},
      // Usage errors never reach the daemon and exit apart from error replies.
      {{"call", "Locate", "s:EchoDemo"}, 64, "Locate takes 3 arguments"},
      {{"call", "GetNrCPU", "u8:1"}, 64, "GetNrCPU takes no arguments, 1 given"},
      {{"call", "Locate", "s:EchoDemo", "u16:0", "u8:x"}, 64, "bad argument \"u8:x\""},
      {{"call", "GetServiceLevel", "s:mp"}, 0, "-2\n"},
  };
  // Where the expected text is looked for depends on the status. With 0, all of standard output
  // must match. With 64, the text need only appear in standard error. With any other status, the
  // error reply's text must appear in standard output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Outcome o = daemon.Tool("varactl", c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == 0) {
      EXPECT_EQ(o.out, c.out);
    } else if (c.status == 64) {
      EXPECT_NE(o.err.find(c.out), std::string::npos) << o.err;
    } else {
      EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    }
  }
}

TEST(Daemon, ExactTypesAndHostNames) {
  Daemon daemon;
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  EXPECT_EQ(client.RPC("GetNrCPU").Type(), ZR_TType::UInt16);
  EXPECT_EQ(client.RPC("GetStartTime").Type(), ZR_TType::Time);
  // The buffer is zero-filled and one byte shorter is passed to gethostname, so the name stays
  // terminated even if it is cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(client.RPC("ServerName"), ZR_TAny(host));
  EXPECT_EQ(client.RPC("AbsoluteDomainName").Type(), ZR_TType::String);
  EXPECT_EQ(client.RPC("Locate", "X", uint16_t{0}, uint8_t{3}), ZR_TAny());
  // Leaving out the third argument must throw ZR_EIllegalCast, and its message must name argument
  // 3 and the type it needs. Reaching ADD_FAILURE means nothing was thrown.
  try {
    client.RPC("Locate", "X");
    ADD_FAILURE() << "a missing mode was taken";
  } catch (const ZR_EIllegalCast& e) {
    EXPECT_NE(e.ZR_Message().str().find("Locate: argument 3 (location mode"), std::string::npos);
    EXPECT_NE(e.ZR_Message().str().find("is missing; it must be a ZR_TUInt8"), std::string::npos);
  }
}

TEST(Daemon, ServiceLevelsOfAnApplicationFromTheStore) {
  Daemon daemon;
  const std::string product = "SOFTWARE\\Norvane\\App\\1.0";
  // An ASSERT inside this lambda returns only from the lambda, so the test goes on after a
  // vara-reg call that failed.
  auto reg = [&](std::vector<std::string> args) {
    ASSERT_EQ(daemon.Tool("vara-reg", args).status, 0);
  };
  auto level = [&](const char* name) {
    ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
    return client.RPC("GetServiceLevelApp", name, "App", "1.0").As<int32_t>();
  };
  // Each step adds one key under the product and checks the level that results. With no product
  // key the answer is -3; with the key but no MP subkey it is 0.
  EXPECT_EQ(level("mp"), -3) << "product key missing";
  reg({"set", product, "Vendor", "REG_SZ", "x"});
  EXPECT_EQ(level("mp"), 0) << "no MP key";
  // The SP subkeys are written in the order 1, 12, 3. The expected 12 is their numeric maximum,
  // not the last one written and not the largest as text (that would be "3").
  for (const char* sp : {"1", "12", "3"}) reg({"set", product + "\\SP\\" + sp, "x", "REG_SZ", "y"});
  EXPECT_EQ(level("sp"), 12);
  reg({"set", product + "\\MP\\4", "x", "REG_SZ", "y"});
  EXPECT_EQ(level("mp"), 4);
  reg({"set", product + "\\MP\\5", "x", "REG_SZ", "y"});
  // Once MP has two subkeys, 4 and 5, the answer is -2 instead of either number.
  EXPECT_EQ(level("mp"), -2) << "two subkeys under MP";
  reg({"set", product + "\\EP", "x", "REG_SZ", "y"});
  EXPECT_EQ(level("ep"), -1) << "EP without subkeys";
  reg({"set", product + "\\BP", "Build", "REG_SZ", "612"});
  EXPECT_EQ(level("bp"), 612);
  // Writing Build again as REG_DWORD with the same digits gives -2, because only a string is read.
  reg({"set", product + "\\BP", "Build", "REG_DWORD", "612"});
  EXPECT_EQ(level("bp"), -2) << "Build must be a string";
}

TEST(Daemon, ServiceLevelOfItsOwnProductFollowsTheProgramDirectory) {
  testing_support::TempDir dir;
  std::string bin = dir.Path() + "/zr_prog_tidewright_v181/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(testing_support::BinDir() + "/vara", bin + "/vara");
  Daemon daemon({}, bin + "/vara");
  auto level = [&](const char* name) {
    ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
    return client.RPC("GetServiceLevel", name).As<int32_t>();
  };
  EXPECT_EQ(level("bp"), 507) << "product key missing: the daemon's own build";
  EXPECT_EQ(level("mp"), -3);
  const std::string product = "SOFTWARE\\Norvane\\tidewright\\v181";
  ASSERT_EQ(daemon.Tool("vara-reg", {"set", product + "\\MP\\7", "x", "REG_SZ", "y"}).status, 0);
  EXPECT_EQ(level("mp"), 7);
  EXPECT_EQ(level("bp"), 0) << "no BP key";
}

TEST(Daemon, TraceLineAtLevelTen) {
  Daemon daemon(std::map<std::string, std::string>{{"ZRM_TSERVER_DEBUG", "10"}});
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  client.RPC("GetServiceLevelApp", "sp", "App", "1.0");
  // At debug level 10, each call is logged as ":Method(arguments)" with its arguments quoted.
  std::string expected = ":GetServiceLevelApp(\"sp\",\"App\",\"1.0\")\n";
  EXPECT_NE(daemon.Log().find(expected), std::string::npos) << daemon.Log();
  EXPECT_NE(daemon.Log().find("VARA "), std::string::npos);
  // A method name cannot start a line of its own in the log.
  EXPECT_ANY_THROW(client.RPC("Get\nServers"));
  // The newline in the method name is logged as \x0a, so the entry stays on one line.
  EXPECT_NE(daemon.Log().find(":Get\\x0aServers()\n"), std::string::npos) << daemon.Log();
  // Passwords never reach the log, whatever the call comes to.
  EXPECT_ANY_THROW(client.RPC("SetServiceAccount", "x", "new-secret", "old-secret"));
  std::string log = daemon.Log();
  EXPECT_NE(log.find(":SetServiceAccount(\"x\",***,***)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(Daemon, BadInputGetsAClosedConnectionAndOthersAreServed) {
  Daemon daemon;
  ZRM_TClient bystander(ZR_TString("127.0.0.1"), daemon.Port());
  bystander.RPC("GetNrCPU");
  // The baseline is taken after the bystander's first call, so the memory for serving a connection
  // is already counted.
  long before = testing_support::ResidentKiB(daemon.Pid());

  const std::string hello(zrm::wire::kHello, zrm::wire::kHelloSize);
  std::string deep;
  // Each level is a List tag followed by a count of 1, repeated 10000 times, and a single zero
  // byte ends it. deepFrame is 1 + 4 + 10000 × 5 + 1 = 50,006 bytes, and its header announces
  // exactly that length.
  for (int i = 0; i < 10000; ++i)
    deep += std::string(1, static_cast<char>(ZR_TType::List)) + U32(1);
  deep += std::string(1, '\0');
  std::string deepFrame = std::string("\x01") + U32(1) + deep;
  const std::pair<const char*, std::string> cases[] = {
      {"http request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"frame announcing 4 GiB", hello + U32(0xFFFFFFFF) + "\x01\x00\x00"},
      {"frame announcing 16 MiB, sending little", hello + U32(16u << 20) + "\x01"},
      {"unknown type tag", hello + U32(6) + "\x01" + U32(1) + "\x77"},
      {"nesting 10000 deep", hello + U32(static_cast<uint32_t>(deepFrame.size())) + deepFrame},
      {"string longer than its frame", hello + U32(10) + "\x01" + U32(1) + "\x06" + U32(0xFFFFFF)},
  };
  std::vector<std::unique_ptr<ZR_TSocket>> open;
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    auto raw = ZR_TSocket::Connect(ZR_TString("127.0.0.1"), daemon.Port(), 5000);
    raw->WriteAll(bytes.data(), bytes.size());
    // Every connection stays open until the test ends, so each unfinished frame is still pending
    // while the bystander is being served.
    open.push_back(std::move(raw));  // keep it open: an unfinished frame holds nothing else
    EXPECT_EQ(bystander.RPC("GetBuildTime"), ZR_TAny("18:18:44"));
  }
  ZRM_TClient newcomer(ZR_TString("127.0.0.1"), daemon.Port());
  EXPECT_EQ(newcomer.RPC("GetBuildDate"), ZR_TAny("Aug  5 2019"));
  // Growth must stay under 8 × 1024 KiB (8 MiB). That is far below the 16 MiB and 4 GiB that two
  // of the frames announce.
  EXPECT_LT(testing_support::ResidentKiB(daemon.Pid()) - before, 8 * 1024)
      << "allocated what a caller announced";
  EXPECT_NE(daemon.Log().find("exceeds the limit"), std::string::npos);
  EXPECT_NE(daemon.Log().find("nested too deeply"), std::string::npos);
}

TEST(Daemon, EndsCleanlyOnSigterm) {
  Daemon daemon;
  ZRM_TClient idle(ZR_TString("127.0.0.1"), daemon.Port());
  idle.RPC("GetNrCPU");
  // Stop is called while an idle client connection is still open; the daemon must still exit
  // normally with status 0.
  int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
