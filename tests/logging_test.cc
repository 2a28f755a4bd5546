// The daemon's log end to end: rotation through small files configured in the store,
// output listeners (every block, whole and in order; the modes; a listener that stops
// reading or never answers), log retrieval by remote call, and `varactl log`.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "errors/zrm_errors.h"
#include "tests/support/background_program.h"
#include "tests/support/files.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zr_listen_socket.h"
#include "types/zrm_client.h"

namespace {

using testing_support::Daemon;
using testing_support::ReadFile;
using testing_support::SetServiceParameter;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

ZRM_TClient& Client(const Daemon& daemon) {
  thread_local std::map<unsigned short, std::unique_ptr<ZRM_TClient>> clients;
  auto& client = clients[daemon.Port()];
  if (!client) client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), daemon.Port());
  return *client;
}

/// The ports of the daemon's output listeners, in its order.
std::vector<uint16_t> ListedPorts(const Daemon& daemon) {
  std::vector<uint16_t> ports;
  ZR_TAny reply = Client(daemon).RPC("OutputListeners");
  for (const ZR_TAny& item : reply.As<ZR_TList>()) {
    ports.push_back(item.As<ZR_TDict>().Get("Port").As<uint16_t>());
  }
  return ports;
}

/// A client that asks the daemon to connect back and collects what arrives: the blocks of
/// every frame, each checked to be 1 to 256 bytes long, until the daemon closes.
class Listener {
 public:
  Listener() : listen_(0) {}
  ~Listener() {
    if (stream_) stream_->ShutdownBoth();
    if (reader_.joinable()) reader_.join();
  }

  unsigned short Port() const { return listen_.Port(); }

  /// "MakeConnectionWith" for this listener; returns what the daemon answers or throws.
  ZR_TAny Ask(const Daemon& daemon, uint32_t mode) {
    return Client(daemon).RPC("MakeConnectionWith", "127.0.0.1", uint32_t{Port()}, mode);
  }
  /// Takes the daemon's connection; reads it unless `reading` is false.
  void Accept(bool reading = true) {
    stream_ = listen_.Accept(10000);
    ASSERT_TRUE(stream_) << "the daemon did not connect";
    if (reading) StartReading();
  }
  /// Reads the connection from now on.
  void StartReading() {
    reader_ = std::thread([this] { Read(); });
  }
  /// Waits until the stream holds `text`. Each wake-up searches only what arrived since the
  /// last one: the stream grows to megabytes a frame at a time, and searching all of it on
  /// every frame made the waits quadratic (minutes under ThreadSanitizer).
  bool WaitFor(const std::string& text, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t from = 0;
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      if (text_.find(text, from) != std::string::npos) return true;
      from = text_.size() < text.size() ? 0 : text_.size() - text.size() + 1;
      return false;
    });
  }
  /// Waits until the daemon closed the connection; returns all it sent.
  std::string AwaitEnd(int ms = 30000) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closed_; }));
    EXPECT_FALSE(bad_frame_) << "a frame was empty, longer than 256 bytes or cut off";
    return text_;
  }

 private:
  bool ReadExactly(char* data, size_t size) {
    while (size > 0) {
      size_t n = stream_->ReadSome(data, size);
      if (n == 0) return false;
      data += n;
      size -= n;
    }
    return true;
  }

  void Read() {
    bool bad = false;
    try {
      unsigned char h[4];
      while (ReadExactly(reinterpret_cast<char*>(h), 4)) {
        uint32_t length = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
        std::string block(length, '\0');
        if (length == 0 || length > 256 || !ReadExactly(block.data(), length)) {
          bad = true;
          break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += block;
        changed_.notify_all();
      }
    } catch (const ZR_EException&) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    bad_frame_ = bad;
    closed_ = true;
    changed_.notify_all();
  }

  ZR_TListenSocket listen_;
  std::unique_ptr<ZR_TSocket> stream_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;  // GUARDED_BY(mutex_)
  bool closed_ = false;
  bool bad_frame_ = false;
};

class Logging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZRM_InitializeErrors(); }
};

TEST_F(Logging, ManyLinesRotateThroughFewSmallFilesAndReachAListenerWhole) {
  TempDir dir;
  const std::string root = dir.Path() + "/root", logs = dir.Path() + "/logs";
  std::filesystem::create_directories(logs);
  SetServiceParameter(root, "LogFile", "REG_SZ", logs + "/anything.txt");
  SetServiceParameter(root, "MaxLogfileSize", "REG_DWORD", "1024");
  SetServiceParameter(root, "MaxNumberLogFiles", "REG_DWORD", "3");
  SetServiceParameter(root, "LogLevel", "REG_DWORD", "10");  // a trace line per request
  Daemon daemon(Env{{"VARA_ROOT", root}});
  Listener listener;
  listener.Ask(daemon, 1);
  listener.Accept();

  constexpr int kLines = 300;
  auto tag = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "\"line-%05d\"", i);
    return std::string(text);
  };
  for (int i = 0; i < kLines; ++i) Client(daemon).RPC("GetNrCPU", tag(i).substr(1, 10));
  ZR_TString current = Client(daemon).RPC("GetLogFile").As<ZR_TURL>().LocalName();
  EXPECT_EQ(std::filesystem::path(current.str()).parent_path(), logs);
  EXPECT_TRUE(std::filesystem::exists(current.str())) << current.str();

  // At the stop the logger takes in what is left; then the daemon closes its listeners.
  daemon.Stop();
  const std::string stream = listener.AwaitEnd();
  size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    at = stream.find(tag(i), at);
    ASSERT_NE(at, std::string::npos) << tag(i) << " is missing or out of order";
  }

  // The files left are the newest: laid end to end they are the end of the stream.
  auto files = testing_support::LogFilesIn(logs);
  ASSERT_GE(files.size(), 2u);
  EXPECT_LE(files.size(), 4u) << "three files before a new one is made";
  std::vector<std::pair<size_t, std::string>> placed;
  for (const auto& file : files) {
    std::string content = ReadFile(file);
    EXPECT_LE(content.size(), 1024u + 256u) << file;
    size_t position = stream.rfind(content);
    ASSERT_NE(position, std::string::npos) << file << " holds bytes the listener never got";
    placed.emplace_back(position, content);
  }
  std::sort(placed.begin(), placed.end());
  for (size_t i = 0; i + 1 < placed.size(); ++i) {
    EXPECT_EQ(placed[i].first + placed[i].second.size(), placed[i + 1].first)
        << "bytes lost or repeated between two files";
  }
  EXPECT_EQ(placed.back().first + placed.back().second.size(), stream.size());
  EXPECT_GT(placed.front().first, 4u * 1280u) << "older files were deleted";
}

TEST_F(Logging, ListenerModes) {
  Daemon daemon;
  EXPECT_THROW(Client(daemon).RPC("MakeConnectionWith", "127.0.0.1",
                                  uint32_t{testing_support::FreePort()}, uint32_t{1}),
               ZR_ESocketException)
      << "nobody listens there";

  struct Case {
    uint32_t mode;
    bool kept;
    const char* failure;  // the message of ZRM_ENoSuchServerMethod, or null
  } cases[] = {{0, false, nullptr}, {7, false, nullptr}, {2, false, "MakeConnectionWith mdf 2"},
               {1, true, nullptr}};
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<uint16_t> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto listener = std::make_unique<Listener>();
    try {
      EXPECT_EQ(listener->Ask(daemon, c.mode), ZR_TAny()) << "the reply is left empty";
      EXPECT_EQ(c.failure, nullptr);
    } catch (const ZRM_ENoSuchServerMethod& e) {
      ASSERT_NE(c.failure, nullptr);
      EXPECT_EQ(e.ZR_Message(), ZR_TString(c.failure));
    }
    listener->Accept();  // the daemon connects in every mode
    if (c.kept) {
      kept.push_back(listener->Port());
    } else {
      EXPECT_EQ(listener->AwaitEnd(5000), "") << "a listener not kept is closed at once";
    }
    listeners.push_back(std::move(listener));
  }
  ZR_TList expected;
  for (uint16_t port : kept) {
    ZR_TDict entry;
    entry.Set("Node", ZR_TAny("127.0.0.1"));
    entry.Set("Port", ZR_TAny(port));
    expected.Add(ZR_TAny(std::move(entry)));
  }
  EXPECT_EQ(Client(daemon).RPC("OutputListeners"), ZR_TAny(expected));
}

TEST_F(Logging, AListenerThatStopsReadingIsDroppedWhileTheDaemonGoesOn) {
  Daemon daemon(Env{{"ZRM_TSERVER_DEBUG", "10"}});
  Listener stalled, reader;
  stalled.Ask(daemon, 1);
  stalled.Accept(false);  // takes the connection, never reads
  reader.Ask(daemon, 1);
  reader.Accept();

  // Trace lines of half a megabyte fill the stalled listener's connection soon. Each is
  // followed by a marker, which the reading listener must get within a few seconds.
  const std::string big(512 * 1024, 'x');
  for (int i = 0; i < 80 && ListedPorts(daemon).size() > 1; ++i) {
    const std::string marker = "marker-" + std::to_string(i);
    auto start = Clock::now();
    Client(daemon).RPC("GetNrCPU", big);
    Client(daemon).RPC("GetNrCPU", marker);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6)) << "a stalled listener held up requests";
    EXPECT_TRUE(reader.WaitFor(marker, 30000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6)) << "a stalled listener held up the log";
  }
  EXPECT_EQ(ListedPorts(daemon), std::vector<uint16_t>{reader.Port()});
  Client(daemon).RPC("GetNrCPU", "after-the-drop");
  EXPECT_TRUE(reader.WaitFor("after-the-drop"));
  EXPECT_NE(daemon.Log().find("after-the-drop"), std::string::npos);
}

// Twenty listeners that never read, and trace lines of half a megabyte: the daemon answers
// location requests as promptly as without them, and a reading listener gets each line.
TEST_F(Logging, ListenersThatNeverReadHoldUpNeitherRequestsNorTheLog) {
  Daemon daemon(Env{{"ZRM_TSERVER_DEBUG", "10"}});
  std::vector<std::unique_ptr<Listener>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Listener>());
    stalled.back()->Ask(daemon, 1);
    stalled.back()->Accept(false);
  }
  Listener reader;
  reader.Ask(daemon, 1);
  reader.Accept();

  std::atomic<bool> done{false};
  std::atomic<Clock::rep> slowest{0};
  std::thread locating([&] {
    ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
    client.SetTimeOut(10);
    while (!done) {
      auto start = Clock::now();
      EXPECT_THROW(client.RPC("Locate", "Nobody", uint16_t{0}, uint8_t{2}), ZRM_EServerNotFound);
      Clock::rep took = (Clock::now() - start).count();
      if (took > slowest) slowest = took;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  client.SetTimeOut(10);
  const std::string big(512 * 1024, 'x');
  try {
    for (int i = 0; i < 20; ++i) {
      const std::string marker = "marker-" + std::to_string(i);
      client.RPC("GetNrCPU", big);
      client.RPC("GetNrCPU", marker);
      if (!reader.WaitFor(marker, 5000)) {
        ADD_FAILURE() << "the log waited for the listeners";
        break;
      }
    }
  } catch (const ZR_EException& e) {
    ADD_FAILURE() << "a request failed: " << e.ZR_Message().c_str();
  }
  done = true;
  locating.join();
  EXPECT_LT(Clock::duration(slowest.load()), std::chrono::seconds(2))
      << "a location request waited for the listeners";
}

TEST_F(Logging, AListenerThatReadsAgainIsToldOnceHowMuchItLost) {
  Daemon daemon(Env{{"ZRM_TSERVER_DEBUG", "10"}});
  Listener late;
  late.Ask(daemon, 1);
  late.Accept(false);
  // Five megabytes of trace lines: more than its connection and the queue hold.
  const std::string big(512 * 1024, 'x');
  for (int i = 0; i < 10; ++i) Client(daemon).RPC("GetNrCPU", big);

  late.StartReading();
  const std::string notice = " bytes of log output were lost\n";
  // The notice goes out in front of the first block the listener takes again.
  for (int i = 0; i < 50 && !late.WaitFor(notice, 100); ++i) {
    Client(daemon).RPC("GetNrCPU", "nudge");
  }
  Client(daemon).RPC("GetNrCPU", "after-the-loss");
  ASSERT_TRUE(late.WaitFor("after-the-loss"));
  EXPECT_EQ(ListedPorts(daemon), std::vector<uint16_t>{late.Port()}) << "the listener was dropped";
  daemon.Stop();
  const std::string stream = late.AwaitEnd();
  std::smatch lost;
  ASSERT_TRUE(
      std::regex_search(stream, lost, std::regex("\n([0-9]+) bytes of log output were lost\n")));
  EXPECT_GT(std::stoul(lost[1]), 0u);
  EXPECT_EQ(stream.find(notice, static_cast<size_t>(lost.position(0) + lost.length(0))),
            std::string::npos)
      << "told more than once";
  EXPECT_LT(stream.find(notice), stream.find("after-the-loss"));
}

TEST_F(Logging, AListenerThatNeverAnswersTheConnectHoldsUpOnlyItsCaller) {
  Daemon daemon(Env{{"ZRM_TSERVER_DEBUG", "10"}});
  Listener reader;
  reader.Ask(daemon, 1);
  reader.Accept();

  // A port whose accept queue is full: a connect to it gets no answer at all.
  int deaf = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(deaf, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(deaf, 0), 0);
  getsockname(deaf, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  bool refused = false;
  Clock::duration took{};
  std::thread caller([&] {
    ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
    auto start = Clock::now();
    try {
      client.RPC("MakeConnectionWith", "127.0.0.1", uint32_t{ntohs(addr.sin_port)}, uint32_t{1});
    } catch (const ZR_ESocketException&) {
      refused = true;
    }
    took = Clock::now() - start;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Client(daemon).RPC("GetNrCPU", "while-connecting");
  EXPECT_TRUE(reader.WaitFor("while-connecting", 2000)) << "log output waited for the connect";
  caller.join();
  close(filler);
  close(deaf);
  EXPECT_TRUE(refused);
  EXPECT_LT(took, std::chrono::seconds(15)) << "the connect is bounded";
  EXPECT_EQ(ListedPorts(daemon), std::vector<uint16_t>{reader.Port()});
}

TEST_F(Logging, LogBlockAnswersWhatTheFileHoldsAndAllocatesNoMore) {
  Daemon daemon;
  daemon.Log();  // the start-up lines are in the file; nothing else logs at level 0
  ZRM_TClient& client = Client(daemon);
  const std::string name = client.RPC("GetLogFile").As<ZR_TURL>().LocalName().str();
  EXPECT_EQ(std::filesystem::path(name).parent_path(), daemon.LogDirectory());
  const std::string content = ReadFile(name);
  ASSERT_GT(content.size(), 20u);
  const auto size = static_cast<uint32_t>(content.size());
  EXPECT_EQ(client.RPC("LogSize"), ZR_TAny(static_cast<int32_t>(size)));

  long before = testing_support::ResidentKiB(daemon.Pid());
  struct Case {
    uint32_t first, last;
    std::string expected;
  } cases[] = {
      {0, size + 59, content},            // asks beyond the end: what the file holds
      {0, 4294967295u, content},          // asks for 4 GiB
      {5, 9, content.substr(5, 5)},
      {0, 0, content.substr(0, 1)},
      {size - 1, 4294967295u, content.substr(size - 1)},
      {size, size + 10, ""},              // starts at the end
      {4294967295u, 4294967295u, ""},
      {10, 5, ""},                        // last before first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    ZR_TAny reply = client.RPC("LogBlock", "not read", c.first, c.last);
    EXPECT_EQ(reply, ZR_TAny(ZR_TDataBlock(std::vector<uint8_t>(c.expected.begin(), c.expected.end()))));
  }
  EXPECT_LT(testing_support::ResidentKiB(daemon.Pid()) - before, 64 * 1024) << "allocated what the caller asked for";
}

TEST_F(Logging, WithoutALogFileTheSizeIsZeroAndListenersStillReceive) {
  TempDir dir;
  const std::string root = dir.Path() + "/root", missing = dir.Path() + "/missing";
  SetServiceParameter(root, "LogFile", "REG_SZ", missing + "/vara.log");
  Daemon daemon({{"VARA_ROOT", root}, {"ZRM_TSERVER_DEBUG", "10"}});
  ZRM_TClient& client = Client(daemon);
  EXPECT_EQ(client.RPC("LogSize"), ZR_TAny(int32_t{0}));
  EXPECT_EQ(client.RPC("LogBlock", "", uint32_t{0}, uint32_t{99}), ZR_TAny(ZR_TDataBlock()));
  std::string name = client.RPC("GetLogFile").As<ZR_TURL>().LocalName().str();
  EXPECT_TRUE(name.starts_with(missing + "/vara_") && name.ends_with(".log"))
      << "the name is recorded although the file could not be made: " << name;

  Listener listener;
  listener.Ask(daemon, 1);
  listener.Accept();
  client.RPC("GetNrCPU", "no-file-needed");
  EXPECT_TRUE(listener.WaitFor("no-file-needed"));
}

TEST_F(Logging, VaractlLogPrintsTheStreamUntilInterrupted) {
  Daemon daemon(Env{{"ZRM_TSERVER_DEBUG", "10"}});
  testing_support::BackgroundProgram tail(testing_support::BinDir() + "/varactl", {"log"},
                                          daemon.ClientEnv());
  testing_support::Eventually([&] { return !ListedPorts(daemon).empty(); });
  ASSERT_EQ(ListedPorts(daemon).size(), 1u) << tail.Output();
  Client(daemon).RPC("GetNrCPU", "seen-by-varactl");
  EXPECT_TRUE(tail.WaitForOutput("\"seen-by-varactl\"")) << tail.Output();
  int status = tail.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
