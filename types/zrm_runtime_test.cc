/*
 * Runs end-to-end tests of the request runtime against a real TestServer listening on a
 * kernel-chosen loopback port. Each test drives the server through ZRM_TClient, EB_TSender or raw
 * sockets that write hand-built hello and frame bytes. TestServer shares one mutex and condition
 * variable between its handlers and the test thread, so tests can wait for states such as "a
 * handler is blocked", "a peer registered" or "N connections removed". The free helpers build
 * frames, detect a server-side close, count process threads and poll a condition until a deadline.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/environment.h"
#include "types/eb_sender.h"
#include "types/test_errors.h"
#include "types/zrm_client.h"
#include "types/zrm_server.h"
#include "types/zrm_wire.h"

namespace {

using namespace std::chrono_literals;

// A server with a few methods that show the runtime's behaviour, serving on its own thread.
class TestServer : public ZRM_TServer {
 public:
  // Port 0 lets the kernel pick a free port, which Port() then reports; the event loop gets its
  // own thread because EventLoop does not return until the server stops.
  TestServer() : ZRM_TServer(0, true) {
    loop_ = std::thread([this] { EventLoop(); });
  }
  ~TestServer() override {
    // The gate is opened first so that a Block handler still waiting returns; otherwise Shutdown
    // would wait forever for the loop, which waits for connections held up in a handler.
    OpenGate();
    Shutdown();
    loop_.join();
  }

  void Process(const ZR_TDict& request, ZR_TAny& reply) override {
    const ZR_TString& m = request.Get("M").As<ZR_TString>();
    if (m == ZR_TString("Echo")) {
      // Echo answers with P1 itself, so the reply compares equal to whatever value the caller
      // passed.
      reply = *request.Find("P1");
    } else if (m == ZR_TString("Block")) {  // inline, until the gate opens
      // This runs on the thread that read the request, so this one connection is held up until
      // OpenGate; the tests check that other connections are still served meanwhile.
      std::unique_lock<std::mutex> lock(mutex_);
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return gate_open_; });
      reply = ZR_TAny(true);
    } else if (m == ZR_TString("Delay")) {  // in a worker: sleeps P1 ms, answers P1
      // HandleInThread defers the reply: the request's frame is answered later by the worker,
      // possibly after requests that arrived behind it.
      HandleInThread(request, &TestServer::Delay, nullptr);
    } else if (m == ZR_TString("Track")) {  // in a worker, counting the workers at once
      HandleInThread(request, &TestServer::Track, nullptr);
    } else if (m == ZR_TString("Big")) {  // a data block of P1 bytes
      reply = ZR_TAny(ZR_TDataBlock(request.Find("P1")->As<uint32_t>()));
    } else if (m == ZR_TString("Fail")) {
      ZR_THROW(ZRM_ETestDerived(ZR_TString("Srv")));
    } else if (m == ZR_TString("Register")) {
      std::lock_guard<std::mutex> lock(mutex_);
      // SocketOf returns the socket only for the request being handled on this thread, so it has
      // to be taken here, inside Process.
      registered_ = SocketOf(request);
      changed_.notify_all();
      reply = ZR_TAny(uint16_t{1});
    } else if (m == ZR_TString("Locate")) {
      // The server names itself as the broker, so a single TestServer can act as both daemon and
      // event broker.
      reply = ZR_TAny(Port());
    } else if (m == ZR_TString("Broadcast")) {
      // No reply is set, so the sender receives an empty value; only the recorded request matters
      // to the test.
      std::lock_guard<std::mutex> lock(mutex_);
      broadcasts_.Add(ZR_TAny(request));
      changed_.notify_all();
    } else {
      // Unknown names fall through to the base class, which answers its own methods and throws
      // ZRM_ENoSuchServerMethod for anything else.
      ZRM_TServer::Process(request, reply);
    }
  }

  void ConnectionRemoved(const ZR_TSocket& socket) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the pointer under mutex_ means WriteToRegistered can never write to a socket that
    // has already been removed.
    if (&socket == registered_) registered_ = nullptr;
    ++removed_;
    changed_.notify_all();
  }

  static void Delay(ZRM_TServer*, const ZR_TDict& request, ZR_TAny& reply, void*) {
    uint32_t ms = request.Find("P1")->As<uint32_t>();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    reply = ZR_TAny(ms);
  }
  static void Track(ZRM_TServer* server, const ZR_TDict&, ZR_TAny& reply, void*) {
    auto* self = static_cast<TestServer*>(server);
    int now = ++self->tracked_;
    int seen = self->most_tracked_.load();
    // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored maximum
    // is at least now. For example, with seen 1 and now 2, it stores 2 unless another worker
    // already raised the maximum to 2 or more.
    while (now > seen && !self->most_tracked_.compare_exchange_weak(seen, now)) {
    }
    // The sleep keeps each worker counted long enough for concurrent workers to overlap, which
    // makes the recorded maximum meaningful.
    std::this_thread::sleep_for(100ms);
    --self->tracked_;
    reply = ZR_TAny(true);
  }
  int MostWorkersAtOnce() const { return most_tracked_; }

  void WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return blocked_; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  void WaitRegistered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return registered_ != nullptr; });
  }
  // Under the lock that ConnectionRemoved takes, as a daemon does: the socket stays valid.
  void WriteToRegistered(const ZR_TList& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (registered_ != nullptr) WriteCommand(*registered_, command);
  }
  int Removed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
  }
  ZR_TList WaitBroadcasts(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After 10 s it gives up and returns whatever has arrived, so the test fails on the count
    // instead of hanging.
    changed_.wait_for(lock, 10s, [&] { return broadcasts_.Entries() >= n; });
    return broadcasts_;
  }

 private:
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool gate_open_ = false;
  const ZR_TSocket* registered_ = nullptr;
  int removed_ = 0;
  ZR_TList broadcasts_;
  std::atomic<int> tracked_{0};
  std::atomic<int> most_tracked_{0};
};

// A raw connection for sending bytes the client would never send.
std::unique_ptr<ZR_TSocket> Raw(unsigned short port) {
  // Connects with a 5000 ms limit and speaks no protocol of its own, so the test chooses every
  // byte that is sent.
  return ZR_TSocket::Connect(ZR_TString("127.0.0.1"), port, 5000);
}

// True when the server closes the connection within a few seconds (reading what it sent).
bool ClosedByServer(ZR_TSocket& socket) {
  char buffer[4096];
  // 50 waits of 100 ms bound the check to about five seconds. A read that returns 0 means end of
  // stream; any data that arrives is read and thrown away.
  for (int i = 0; i < 50; ++i) {
    if (!socket.WaitReadable(100)) continue;
    if (socket.ReadSome(buffer, sizeof buffer) == 0) return true;
  }
  return false;
}

// Encodes big-endian: for example U32(6) gives the bytes 00 00 00 06, the length prefix of a
// frame.
std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Request(uint32_t id, const char* method, const ZR_TAny& p1) {
  ZR_TDict request;
  request.Set("M", ZR_TAny(method));
  request.Set("P1", p1);
  // The result is a complete frame with its length prefix; callers put the hello in front of the
  // first one.
  return zrm::wire::EncodeFrame(zrm::wire::FrameKind::Request, id, ZR_TAny(request));
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

template <class Check>
bool Eventually(Check check, std::chrono::milliseconds limit) {
  // Polls every 20 ms, and the final check after the limit means a condition that becomes true at
  // the very end still counts.
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

TEST(Runtime, RepliesAndRemoteFailuresOfTheirOwnClass) {
  TestServer server;
  ZRM_TClient client(ZR_TString("127.0.0.1"), server.Port());
  EXPECT_EQ(client.RPC("Echo", uint16_t{7}), ZR_TAny(uint16_t{7}));
  EXPECT_EQ(client.RPC("Delay", uint32_t{1}), ZR_TAny(uint32_t{1}));
  try {
    client.RPC("Fail");
    FAIL() << "no failure";
  } catch (const ZRM_EException& e) {
    // The remote failure is rethrown on the client as its own class, so its name, message and the
    // line it was thrown from all survive the trip.
    EXPECT_STREQ(e.ClassName(), "ZRM_ETestDerived");
    EXPECT_EQ(e.ZR_Message(), ZR_TString("Srv"));
    EXPECT_GT(e.ZR_ExceptionLine(), 0);
  }
  EXPECT_THROW(client.RPC("NoSuchMethod"), ZRM_ENoSuchServerMethod);
  EXPECT_EQ(client.RPC("Echo", "still served"), ZR_TAny("still served"));
}

TEST(Runtime, CallAllPutsEachReplyOrFailureInItsRequestsPlace) {
  TestServer server;
  ZRM_TClient client(ZR_TString("127.0.0.1"), server.Port());
  // Call ids continue from this earlier call, which checks that CallAll does not restart
  // numbering.
  EXPECT_EQ(client.RPC("Echo", "before"), ZR_TAny("before")) << "ids go on from earlier calls";
  // The slow worker answers after the requests behind it.
  std::vector<ZRM_TReply> replies = client.CallAll(
      {ZRM_TClient::Request("Delay", uint32_t{200}), ZRM_TClient::Request("Fail"),
       ZRM_TClient::Request("Echo", "inline"), ZRM_TClient::Request("NoSuchMethod")});
  ASSERT_EQ(replies.size(), 4u);
  // Replies are placed by request, not by arrival: the 200 ms worker answers last but still fills
  // slot 0, and Value() rethrows the failures held in slots 1 and 3.
  EXPECT_EQ(replies[0].Value(), ZR_TAny(uint32_t{200}));
  EXPECT_THROW(replies[1].Value(), ZRM_ETestDerived);
  EXPECT_EQ(replies[2].Value(), ZR_TAny("inline"));
  EXPECT_THROW(replies[3].Value(), ZRM_ENoSuchServerMethod);
  EXPECT_TRUE(client.CallAll({}).empty());
  EXPECT_EQ(client.RPC("Echo", "after"), ZR_TAny("after")) << "nothing left unread";
}

TEST(Runtime, SlowInlineHandlerHoldsUpOnlyItsConnection) {
  TestServer server;
  // A separate thread is needed because RPC("Block") does not return until the gate opens.
  auto slow = std::async(std::launch::async, [&] {
    ZRM_TClient a(ZR_TString("127.0.0.1"), server.Port());
    return a.RPC("Block");
  });
  server.WaitUntilBlocked();
  ZRM_TClient b(ZR_TString("127.0.0.1"), server.Port());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.RPC("Echo", i), ZR_TAny(i));
  // A zero wait only asks for the status: timeout means the Block call is still outstanding after
  // b's 100 echoes.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the blocked call ended early";
  server.OpenGate();
  EXPECT_EQ(slow.get(), ZR_TAny(true));
}

TEST(Runtime, WorkerRepliesArriveMatchedToTheirRequests) {
  TestServer server;
  auto raw = Raw(server.Port());
  // The raw client sends the hello and all three requests in one write, so the server may see them
  // in a single read.
  std::string out(zrm::wire::kHello, zrm::wire::kHelloSize);
  out += Request(1, "Delay", ZR_TAny(uint32_t{400}));
  out += Request(2, "Delay", ZR_TAny(uint32_t{10}));
  out += Request(3, "Echo", ZR_TAny("inline"));
  raw->WriteAll(out.data(), out.size());
  zrm::FrameReader reader(*raw);
  ASSERT_TRUE(reader.ReadHello(5000));
  std::vector<uint32_t> order;
  std::string body;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader.ReadFrame(body, 5000, 5000));
    auto frame = zrm::wire::DecodeFrameBody(body);
    order.push_back(frame.id);
    // Index 0 is an unused placeholder so the expected value can be looked up by frame id, which
    // runs from 1 to 3.
    const ZR_TAny expected[] = {ZR_TAny(), ZR_TAny(uint32_t{400}), ZR_TAny(uint32_t{10}),
                                ZR_TAny("inline")};
    ASSERT_LE(frame.id, 3u);
    EXPECT_EQ(frame.value, expected[frame.id]);
  }
  // The 400 ms worker for id 1 answers after the 10 ms worker and the inline echo.
  EXPECT_EQ(order.back(), 1u) << "the slow worker's reply came last";
}

TEST(Runtime, BadInputClosesThatConnectionAndOthersAreServed) {
  TestServer server;
  ZRM_TClient bystander(ZR_TString("127.0.0.1"), server.Port());
  const std::string hello(zrm::wire::kHello, zrm::wire::kHelloSize);
  // Each case is written on a fresh connection; the shared bystander client must still be answered
  // after every one.
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"http request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"frame announcing 4 GiB", hello + U32(0xFFFFFFFF) + "\x01"},
      {"frame above the limit", hello + U32(zrm::wire::kMaxFrame + 1)},
      {"unknown type tag", hello + U32(6) + "\x01" + U32(1) + "\x63"},
      {"reply sent by a client", hello + U32(6) + "\x02" + U32(1) + std::string(1, '\0')},
      {"truncated frame then close", hello + U32(100) + "\x01\x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto raw = Raw(server.Port());
    raw->WriteAll(c.bytes.data(), c.bytes.size());
    // Only the truncated case ends its own side; a connection whose peer closed first cannot be
    // checked for a server-side close.
    if (std::string(c.label).find("then close") != std::string::npos) {
      raw->ShutdownBoth();
    } else {
      EXPECT_TRUE(ClosedByServer(*raw));
    }
    EXPECT_EQ(bystander.RPC("Echo", "alive"), ZR_TAny("alive"));
  }
}

TEST(Runtime, WrongArgumentTypeIsAnErrorReply) {
  TestServer server;
  ZRM_TClient client(ZR_TString("127.0.0.1"), server.Port());
  // As<uint32_t> throws inside the worker, and the failure comes back as an error reply instead of
  // closing the connection.
  EXPECT_THROW(client.RPC("Delay", "not a number"), ZR_EIllegalCast);
  ZR_TDict noMethod;
  // A dict with no "M" entry makes the method lookup fail; the test expects some ZR_EException and
  // a connection that keeps working afterwards.
  EXPECT_THROW(client.Call(noMethod), ZR_EException);
  EXPECT_EQ(client.RPC("Echo", 1), ZR_TAny(1));
}

TEST(Runtime, RegisteredServerReceivesTheDaemonsCommands) {
  TestServer daemon;
  // RegisterWithDaemon looks up the daemon's port from VARA_PORT when no port is passed to it, so
  // this points it at the TestServer.
  platform::SetEnv("VARA_PORT", std::to_string(daemon.Port()));

  struct Registered : ZRM_TServer {
    Registered() : ZRM_TServer(0, true) {}
    ~Registered() override { Shutdown(); }
    void OnDaemonCommand(const ZR_TList& command) override {
      std::lock_guard<std::mutex> lock(mutex);
      commands.Add(ZR_TAny(command));
      changed.notify_all();
      // The base class still sees each command, which is how DEBUGLEVEL ends up changing
      // DebugLevel() below.
      ZRM_TServer::OnDaemonCommand(command);
    }
    std::mutex mutex;
    std::condition_variable changed;
    ZR_TList commands;
  } server;

  // The daemon's Register handler answers 1, and that value is returned as the instance number.
  EXPECT_EQ(server.RegisterWithDaemon(ZR_TString("X")), 1);
  daemon.WaitRegistered();
  // Commands are written on the registration connection itself, which the daemon found through
  // SocketOf.
  daemon.WriteToRegistered(ZR_TList{ZR_TAny("DEBUGLEVEL"), ZR_TAny(uint32_t{7})});
  daemon.WriteToRegistered(ZR_TList{ZR_TAny("free text")});
  {
    std::unique_lock<std::mutex> lock(server.mutex);
    server.changed.wait_for(lock, 10s, [&] { return server.commands.Entries() == 2; });
    ASSERT_EQ(server.commands.Entries(), 2u);
    EXPECT_EQ(server.commands[1], ZR_TAny(ZR_TList{ZR_TAny("free text")}));
  }
  EXPECT_EQ(server.DebugLevel(), 7);
  platform::UnsetEnv("VARA_PORT");
}

// The daemon's "SHUTDOWN" can arrive as soon as it has answered the registration, and a
// server that shuts down on it may begin before RegisterWithDaemon has kept the
// registration. The registration must end all the same, or the daemon waits for a server
// that never leaves.
TEST(Runtime, ARegistrationMadeAfterTheShutdownBeganIsEnded) {
  TestServer daemon;
  ZRM_TServer server(0, true);
  // Shutting down first reproduces a SHUTDOWN that arrives before the registration is stored;
  // RegisterWithDaemon must then end the registration itself.
  server.Shutdown();
  // The daemon port is passed directly here, so this test does not depend on VARA_PORT.
  EXPECT_EQ(server.RegisterWithDaemon(ZR_TString("X"), 0, daemon.Port()), 1);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (daemon.Removed() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(daemon.Removed(), 1) << "the registration connection stayed open";
}

TEST(Runtime, ConnectionRemovedOnceForEveryClosedConnection) {
  TestServer server;
  for (int i = 0; i < 3; ++i) {
    ZRM_TClient c(ZR_TString("127.0.0.1"), server.Port());
    c.RPC("Echo", 1);
  }
  // Each client closes at the end of its iteration; the server reports removals asynchronously, so
  // the test polls for up to about 2 s.
  for (int i = 0; i < 100 && server.Removed() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.Removed(), 3);
}

TEST(Runtime, OneRequestConnectionIsClosedByTheServerAfterItsReply) {
  TestServer server;
  struct Case {
    const char* label;
    std::string request;
    ZR_TAny reply;
  } cases[] = {
      {"inline", Request(1, "Echo", ZR_TAny("x")), ZR_TAny("x")},
      {"in a worker", Request(1, "Delay", ZR_TAny(uint32_t{50})), ZR_TAny(uint32_t{50})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto raw = Raw(server.Port());
    // This hello asks for a single request; the second frame sent after it must never be answered.
    std::string out(zrm::wire::kOneRequestHello, zrm::wire::kHelloSize);
    out += c.request + Request(2, "Echo", ZR_TAny("not answered"));
    raw->WriteAll(out.data(), out.size());
    zrm::FrameReader reader(*raw);
    ASSERT_TRUE(reader.ReadHello(5000));
    std::string body;
    ASSERT_TRUE(reader.ReadFrame(body, 5000, 5000));
    EXPECT_EQ(zrm::wire::DecodeFrameBody(body).value, c.reply);
    // ReadFrame fails because the server ends the connection after the first reply.
    EXPECT_FALSE(reader.ReadFrame(body, 5000, 5000)) << "a second request was answered";
  }
  // One removal is expected per case: one for the inline echo and one for the worker.
  EXPECT_TRUE(Eventually([&] { return server.Removed() == 2; }, 5000ms)) << server.Removed();
}

TEST(Runtime, ConnectionRemovedWaitsForItsHeldUpRequest) {
  TestServer server;
  auto raw = Raw(server.Port());
  std::string out(zrm::wire::kHello, zrm::wire::kHelloSize);
  out += Request(1, "Block", ZR_TAny());
  raw->WriteAll(out.data(), out.size());
  server.WaitUntilBlocked();
  // Dropping the socket closes the client side while the inline handler is still blocked.
  raw.reset();  // the client goes away while its request is being handled
  ZRM_TClient other(ZR_TString("127.0.0.1"), server.Port());
  EXPECT_EQ(other.RPC("Echo", 1), ZR_TAny(1));
  // The other client is served, yet the blocked connection must not be reported removed until its
  // handler returns.
  EXPECT_EQ(server.Removed(), 0) << "removed before its request returned";
  server.OpenGate();
  EXPECT_TRUE(Eventually([&] { return server.Removed() == 1; }, 5000ms)) << server.Removed();
}

// Reads frames until the server ends the connection; the ids of the replies, in order.
std::vector<uint32_t> RepliesUntilTheEnd(ZR_TSocket& socket) {
  zrm::FrameReader reader(socket);
  std::vector<uint32_t> ids;
  // A connection closed before the server's hello yields an empty list, which fails any comparison
  // against expected ids.
  if (!reader.ReadHello(5000)) return ids;
  std::string body;
  while (reader.ReadFrame(body, 5000, 5000)) ids.push_back(zrm::wire::DecodeFrameBody(body).id);
  return ids;
}

TEST(Runtime, AClientThatEndsItsSideGetsEveryReplyThenTheEnd) {
  TestServer server;
  struct Case {
    const char* label;
    std::string requests;
    std::vector<uint32_t> replies;  ///< the ids, in the order they come
  } cases[] = {
      {"replies of workers",
       Request(1, "Delay", ZR_TAny(uint32_t{300})) + Request(2, "Echo", ZR_TAny("inline")) +
           Request(3, "Delay", ZR_TAny(uint32_t{10})),
       {2, 3, 1}},
      {"a reply more than the socket takes at once",
       Request(1, "Big", ZR_TAny(uint32_t{12u << 20})), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int removed = server.Removed();
    auto raw = Raw(server.Port());
    std::string out = std::string(zrm::wire::kHello, zrm::wire::kHelloSize) + c.requests;
    raw->WriteAll(out.data(), out.size());
    // Ending only the write side lets the server see end of input while the client can still read
    // every reply.
    ASSERT_EQ(shutdown(raw->Descriptor(), SHUT_WR), 0);
    // The pause makes the server handle end of input before the replies are drained, which is the
    // case under test.
    std::this_thread::sleep_for(200ms);  // the server sees the end before anything is read
    EXPECT_EQ(RepliesUntilTheEnd(*raw), c.replies);
    EXPECT_TRUE(Eventually([&] { return server.Removed() == removed + 1; }, 5000ms));
  }
}

// A connection that registered and then reads nothing: the peer of the commands below.
std::unique_ptr<ZR_TSocket> RegisteredButDeaf(TestServer& server) {
  // The client never reads anything, so everything the server sends piles up in the kernel buffers
  // and then in the server's unsent output.
  auto raw = Raw(server.Port());
  std::string out(zrm::wire::kHello, zrm::wire::kHelloSize);
  out += Request(1, "Register", ZR_TAny("X"));
  raw->WriteAll(out.data(), out.size());
  // Waiting here ensures that registered_ is set before the test writes any commands.
  server.WaitRegistered();
  return raw;
}

TEST(Runtime, CommandsNeverWaitForTheirPeerAndKeepTheirPlaceAmongReplies) {
  TestServer server;
  auto raw = RegisteredButDeaf(server);
  // More than the socket's buffers take, less than the bound on unsent output.
  const ZR_TString text(std::string(1u << 20, 'c'));
  auto begin = std::chrono::steady_clock::now();
  // Six commands of about 1 MiB each are more than the socket buffers take but stay under the
  // unsent-output bound, so the writes are buffered and must not block.
  for (uint32_t i = 0; i < 6; ++i) server.WriteToRegistered(ZR_TList{ZR_TAny(text), ZR_TAny(i)});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "a write waited for the peer";
  std::string echo = Request(2, "Echo", ZR_TAny("after the commands"));
  raw->WriteAll(echo.data(), echo.size());

  zrm::FrameReader reader(*raw);
  ASSERT_TRUE(reader.ReadHello(5000));
  // The registration's reply is written when its handler returns, which may be after the
  // handler let the first command go out: its place among the commands is not fixed. The
  // commands' order is, and the reply to a request sent after them comes after them.
  std::string body;
  uint32_t commands = 0;
  int registrationReplies = 0;
  // Seven frames are expected: six commands plus the registration's reply with id 1, in whichever
  // order that reply lands.
  for (int n = 0; n < 7; ++n) {
    ASSERT_TRUE(reader.ReadFrame(body, 5000, 5000));
    zrm::wire::Frame frame = zrm::wire::DecodeFrameBody(body);
    if (frame.kind == zrm::wire::FrameKind::Command) {
      EXPECT_EQ(frame.value, ZR_TAny(ZR_TList{ZR_TAny(text), ZR_TAny(commands)}));
      ++commands;
    } else {
      EXPECT_EQ(frame.id, 1u) << "only the registration's reply comes among the commands";
      ++registrationReplies;
    }
  }
  EXPECT_EQ(commands, 6u);
  EXPECT_EQ(registrationReplies, 1);
  ASSERT_TRUE(reader.ReadFrame(body, 5000, 5000));
  EXPECT_EQ(zrm::wire::DecodeFrameBody(body).value, ZR_TAny("after the commands"));
}

TEST(Runtime, APeerThatLeavesTooMuchOutputUnreadIsClosed) {
  TestServer server;
  auto raw = RegisteredButDeaf(server);
  const ZR_TList command{ZR_TAny(ZR_TString(std::string(1u << 20, 'c')))};
  auto begin = std::chrono::steady_clock::now();
  // Up to 40 MiB is written until the server closes the connection for exceeding its bound on
  // unsent output; each write must return promptly all the same.
  for (int i = 0; i < 40 && server.Removed() == 0; ++i) server.WriteToRegistered(command);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << "a write waited for the peer";
  EXPECT_TRUE(Eventually([&] { return server.Removed() == 1; }, 5000ms)) << server.Removed();
  // What was sent can still be read, then the end.
  std::vector<char> buffer(1u << 16);
  size_t read = 0, n = 0;
  while (raw->WaitReadable(5000) && (n = raw->ReadSome(buffer.data(), buffer.size())) > 0) read += n;
  // n is left at 0 only when the final read saw end of stream; a wait that times out leaves it
  // nonzero.
  EXPECT_EQ(n, 0u) << "still open after " << read << " bytes";
}

TEST(Runtime, IncompleteInputIsClosedAtItsDeadlineHoweverItTrickles) {
  TestServer server;
  // One second per frame: the limit is counted from a frame's first bytes and is not renewed for
  // each later byte.
  server.SetTimeOut(1);
  const std::string hello(zrm::wire::kHello, zrm::wire::kHelloSize);
  // Each byte comes well within the limit; the whole does not.
  struct Case {
    const char* label;
    std::string start;     // sent at once
    std::string trickled;  // then one byte at a time
    std::chrono::milliseconds every;
    std::chrono::seconds closedWithin;
  } cases[] = {
      {"rest of a frame (limit 1 s)", hello + U32(100) + "\x01", std::string(99, 'x'), 300ms, 5s},
      {"hello (limit 10 s)", "", hello, 2000ms, 16s},
  };
  auto trickle = [&](const Case& c) {
    auto raw = Raw(server.Port());
    raw->WriteAll(c.start.data(), c.start.size());
    // This is the test's own bound: case one trickles 99 bytes at 300 ms each, about 30 s in all,
    // and must be closed within 5 s.
    auto end = std::chrono::steady_clock::now() + c.closedWithin;
    for (char byte : c.trickled) {
      try {
        // A write can throw once the server has closed the connection, and that also counts as
        // closed.
        raw->WriteAll(&byte, 1);
      } catch (const ZR_EException&) {
        return true;  // closed by the server
      }
      // Waiting for readability paces the bytes at the case's interval and at the same time
      // detects the server's close.
      if (raw->WaitReadable(static_cast<int>(c.every.count()))) {
        char buffer[64];
        if (raw->ReadSome(buffer, sizeof buffer) == 0) return true;
      }
      if (std::chrono::steady_clock::now() > end) break;
    }
    return false;
  };
  std::vector<std::future<bool>> closed;
  // Both cases run at once, so the test takes about as long as the slower one.
  for (const auto& c : cases) closed.push_back(std::async(std::launch::async, trickle, c));
  for (size_t i = 0; i < closed.size(); ++i) {
    EXPECT_TRUE(closed[i].get()) << cases[i].label << ": still open";
  }
}

TEST(Runtime, ReplyAboveTheFrameLimitBecomesAnErrorReply) {
  TestServer server;
  ZRM_TClient client(ZR_TString("127.0.0.1"), server.Port());
  // A reply frame's body: kind, id, tag, length, then the block's bytes.
  const uint32_t largest = zrm::wire::kMaxFrame - 10;
  EXPECT_EQ(client.RPC("Big", largest).As<ZR_TDataBlock>().Size(), largest);
  try {
    // The oversized reply is replaced by an error reply on the server, so the connection stays
    // open for the echo that follows.
    client.RPC("Big", largest + 1);
    FAIL() << "a reply above the limit was sent";
  } catch (const ZR_EProtocolError& e) {
    EXPECT_NE(e.ZR_Message().str().find("reply too large"), std::string::npos)
        << e.ZR_Message().str();
  }
  EXPECT_EQ(client.RPC("Echo", "still open"), ZR_TAny("still open"));
}

TEST(Runtime, WorkersBeyondTheLimitWaitTheirTurn) {
  TestServer server;
  // Only two workers may run at once; the other Track requests wait in the queue but are still
  // answered.
  server.SetMaxThreads(2);
  std::vector<std::future<ZR_TAny>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      ZRM_TClient c(ZR_TString("127.0.0.1"), server.Port());
      return c.RPC("Track");
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), ZR_TAny(true));
  EXPECT_LE(server.MostWorkersAtOnce(), 2);
}

TEST(Runtime, IdleWorkerThreadsEnd) {
  TestServer server;
  ZRM_TClient warm(ZR_TString("127.0.0.1"), server.Port());
  // The warm-up call lets the threads a served connection needs exist before the baseline count is
  // taken.
  warm.RPC("Echo", 1);
  // The 16 Delay calls start extra pool threads; those end after two seconds idle, and 8 s is
  // allowed for the count to fall back.
  size_t before = ThreadCount();
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      ZRM_TClient c(ZR_TString("127.0.0.1"), server.Port());
      c.RPC("Delay", uint32_t{200});
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }, 8000ms))
      << ThreadCount() << " threads, " << before << " before";
  // This checks that a new worker can still be started after the idle ones have ended.
  EXPECT_EQ(warm.RPC("Delay", uint32_t{1}), ZR_TAny(uint32_t{1}))
      << "no worker after the idle ones ended";
}

TEST(EventBroker, BroadcastReachesTheBrokerLocatedThroughTheDaemon) {
  TestServer daemonAndBroker;
  // The sender is given the daemon's port and reaches the broker through Locate, which points back
  // at this same server.
  EB_TSender sender(ZR_TString("127.0.0.1"), daemonAndBroker.Port());
  sender.Broadcast(ZR_TString("VARA"))("Host", ZR_TAny("h1"))("Shutdown", ZR_TAny(true)).Send();
  // The broadcast arrives as a Broadcast request whose P1 is the name and whose P2 is the dict of
  // fields.
  ZR_TList got = daemonAndBroker.WaitBroadcasts(1);
  ASSERT_EQ(got.Entries(), 1u);
  const auto& request = got[0].As<ZR_TDict>();
  EXPECT_EQ(*request.Find("P1"), ZR_TAny("VARA"));
  EXPECT_EQ(*request.Find("P2")->As<ZR_TDict>().Find("Host"), ZR_TAny("h1"));
}

}  // namespace
