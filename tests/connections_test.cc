// The daemon's connections with clients that behave oddly: a registered server that
// never reads its commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "errors/zrm_errors.h"
#include "tests/support/server_list.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zrm_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Daemon;
using testing_support::Eventually;
using testing_support::Servers;

std::unique_ptr<ZRM_TClient> Client(const Daemon& daemon) {
  auto client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), daemon.Port());
  client->SetTimeOut(20);
  return client;
}

TEST(Connections, CommandsToAServerThatNeverReadsHoldUpNobody) {
  Daemon daemon;
  auto deaf = Client(daemon);  // registers, then reads nothing
  deaf->RPC("Register", "Deaf", uint16_t{4001}, uint16_t{0});
  auto other = Client(daemon);
  other->RPC("Register", "Other", uint16_t{4002}, uint16_t{0});

  // Lookups of another name go on beside the commands; the slowest one counts.
  std::atomic<bool> done{false};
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
  while (delivered && commands < 40) {
    auto begin = Clock::now();
    delivered = admin->RPC("PutCommand", "Deaf", uint16_t{0}, text).As<bool>();
    slowestCommand = std::max(slowestCommand, Clock::now() - begin);
    ++commands;
  }
  done = true;
  EXPECT_LT(slowestCommand, 2s) << "a command waited for its reader";
  EXPECT_LT(slowestLocate.get(), 2s) << "a lookup waited for the commands";
  EXPECT_FALSE(delivered) << commands << " MiB of commands left unread, still registered";
  EXPECT_NE(daemon.Log().find("bytes of output left unread"), std::string::npos);

  EXPECT_TRUE(Eventually([&] { return Servers(daemon, "Deaf").Entries() == 0; }));
  EXPECT_THROW(admin->RPC("Locate", "Deaf", uint16_t{0}, uint8_t{2}), ZRM_EServerNotFound);
  EXPECT_EQ(admin->RPC("Locate", "Other", uint16_t{0}, uint8_t{2}), ZR_TAny(uint16_t{4002}));
  EXPECT_EQ(admin->RPC("PutCommand", "Other", uint16_t{0}, "still served"), ZR_TAny(true));
}

}  // namespace
