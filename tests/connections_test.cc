// The daemon's connections with clients that behave oddly: a registered server that
// never reads its commands, and a client that ends its side right after its requests.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "errors/zrm_errors.h"
#include "tests/support/requests.h"
#include "tests/support/server_list.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zrm_client.h"
#include "types/zrm_frame_reader.h"
#include "types/zrm_wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Daemon;
using testing_support::Eventually;
using testing_support::Request;
using testing_support::Servers;

// Every client the tests make gets a timeout of 20, as SetTimeOut takes it, so a call that the
// daemon holds up ends instead of blocking the test for good.
std::unique_ptr<ZRM_TClient> Client(const Daemon& daemon) {
  auto client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), daemon.Port());
  client->SetTimeOut(20);
  return client;
}

TEST(Connections, CommandsToAServerThatNeverReadsHoldUpNobody) {
  Daemon daemon;
  // This client registers under port 4001 and then never reads, so whatever the daemon sends it
  // builds up unread.
  auto deaf = Client(daemon);  // registers, then reads nothing
  deaf->RPC("Register", "Deaf", uint16_t{4001}, uint16_t{0});
  auto other = Client(daemon);
  other->RPC("Register", "Other", uint16_t{4002}, uint16_t{0});

  // Lookups of another name go on beside the commands; the slowest one counts.
  std::atomic<bool> done{false};
  // This thread looks up "Other" in mode 2 again and again, 10 ms apart, until `done` is set, and
  // returns the longest single call. It shares `done`, `daemon` and `client` with the test by
  // reference.
  auto slowestLocate = std::async(std::launch::async, [&] {
    auto client = Client(daemon);
    Clock::duration slowest{};
    while (!done) {
      auto begin = Clock::now();
      client->RPC("Locate", "Other", uint16_t{0}, uint8_t{2});
      slowest = std::max(slowest, Clock::now() - begin);
      std::this_thread::sleep_for(10ms);
    }
    return slowest;
  });

  auto admin = Client(daemon);
  const ZR_TString text(std::string(1u << 20, 'c'));
  bool delivered = true;
  int commands = 0;
  Clock::duration slowestCommand{};
  // `delivered` starts true, so at least one command goes out. The loop stops at the first
  // PutCommand answered false, or after 40 commands (40 MiB).
  while (delivered && commands < 40) {
    auto begin = Clock::now();
    delivered = admin->RPC("PutCommand", "Deaf", uint16_t{0}, text).As<bool>();
    slowestCommand = std::max(slowestCommand, Clock::now() - begin);
    ++commands;
  }
  // This must come before slowestLocate.get(). Without it the lookup thread would never leave its
  // loop, and get() would never return.
  done = true;
  EXPECT_LT(slowestCommand, 2s) << "a command waited for its reader";
  EXPECT_LT(slowestLocate.get(), 2s) << "a lookup waited for the commands";
  EXPECT_FALSE(delivered) << commands << " MiB of commands left unread, still registered";
  EXPECT_NE(daemon.Log().find("bytes of output left unread"), std::string::npos);

  // Eventually polls, because the daemon drops the deaf server some time after refusing it.
  EXPECT_TRUE(Eventually([&] { return Servers(daemon, "Deaf").Entries() == 0; }));
  EXPECT_THROW(admin->RPC("Locate", "Deaf", uint16_t{0}, uint8_t{2}), ZRM_EServerNotFound);
  EXPECT_EQ(admin->RPC("Locate", "Other", uint16_t{0}, uint8_t{2}), ZR_TAny(uint16_t{4002}));
  EXPECT_EQ(admin->RPC("PutCommand", "Other", uint16_t{0}, "still served"), ZR_TAny(true));
}

TEST(Connections, AClientThatEndsItsSideGetsTheRepliesOfWorkersToo) {
  Daemon daemon;
  auto served = Client(daemon);
  served->RPC("Register", "Served", uint16_t{4003}, uint16_t{0});

  // Locate in modes 0 and 1 and LogSize are answered by worker threads, GetNrCPU inline.
  const std::vector<ZR_TDict> requests = {
      Request("Locate", {ZR_TAny("Served"), ZR_TAny(uint16_t{0}), ZR_TAny(uint8_t{0})}),
      Request("Locate", {ZR_TAny("Served"), ZR_TAny(uint16_t{0}), ZR_TAny(uint8_t{1})}),
      Request("LogSize", {}),
      Request("GetNrCPU", {}),
  };
  // A bare socket, not a ZRM_TClient, so the test can end its own write side after sending.
  auto raw = ZR_TSocket::Connect(ZR_TString("127.0.0.1"), daemon.Port(), 5000);
  std::string out(zrm::wire::kHello, zrm::wire::kHelloSize);
  // Ids run from 1 to 4, and id N carries requests[N - 1]. All frames go into one buffer after the
  // hello and are written at once.
  for (uint32_t id = 1; id <= requests.size(); ++id) {
    out += zrm::wire::EncodeFrame(zrm::wire::FrameKind::Request, id, ZR_TAny(requests[id - 1]));
  }
  raw->WriteAll(out.data(), out.size());
  // Only the write side is shut. The daemon sees end of input right after the requests, while the
  // read side stays open for the replies.
  ASSERT_EQ(shutdown(raw->Descriptor(), SHUT_WR), 0);

  zrm::FrameReader reader(*raw);
  ASSERT_TRUE(reader.ReadHello(5000));
  std::vector<uint32_t> answered;
  std::string body;
  // Reading goes on until ReadFrame returns false. Worker threads may answer out of order, which
  // is why the ids are sorted afterwards.
  while (reader.ReadFrame(body, 5000, 10000)) {
    zrm::wire::Frame frame = zrm::wire::DecodeFrameBody(body);
    EXPECT_EQ(frame.kind, zrm::wire::FrameKind::Reply) << "request " << frame.id;
    answered.push_back(frame.id);
  }
  std::sort(answered.begin(), answered.end());
  // Each id must appear exactly once. A missing or repeated reply would make the vectors unequal.
  EXPECT_EQ(answered, (std::vector<uint32_t>{1, 2, 3, 4}));
}

}  // namespace
