// definitions_load: the daemon's server definitions as its configuration server gives
// them, measured the same way on every daemon it is given (one on a database file, one on
// etcd, say), the daemons taking turns for each run.
//
//   definitions_load reload --daemon LABEL=PORT [--daemon LABEL=PORT ...] --runs N
//       "ReloadCFS", timed from the request until the daemon logs that the load has ended
//       ("Loaded the definitions of ..."); and the load alone, from the daemon's first
//       line of it ("Retrieving the "Servers" list ...") to that end. The lines are taken
//       from the daemon's log stream, which this program follows as an output listener
//       ("MakeConnectionWith").
//   definitions_load fresh --daemon LABEL=PORT [...] --runs N --program PROGRAM
//       A server defined after the daemon's last load: defines a new server of PROGRAM
//       ("Configurations" ["RunAsMaster"]) through the daemon's configuration server,
//       under a name not used before, so that the daemon's tables do not hold it; then
//       times a mode-0 "Locate" of it until the answer (the daemon reads the definition
//       from its configuration server, starts the server and waits for its
//       registration). Then kills the server and waits until every load that the new
//       definition set off has ended: a cfs on etcd has its daemon load the definitions
//       again when one changes.
//
// One run of each daemon before the counted ones warms up. Prints one JSON line per daemon:
// {"scenario":..,"daemon":LABEL,"runs":N,"median_ms":..,"p90_ms":..,"min_ms":..,"max_ms":..}
// ("reload" adds the load alone: "load_median_ms", "load_p90_ms"). Exit status 1 on any
// failure.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/persistent_load.h"
#include "bench/vara_protocol.h"
#include "errors/zrm_errors.h"
#include "types/zr_listen_socket.h"
#include "types/zrm_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Die;
using bench::EnsureStopped;

constexpr char kLoadBegins[] = "Retrieving the \"Servers\" list from the config server";
constexpr char kLoadEnds[] = "Loaded the definitions of ";
/// The daemon sends its log in blocks of at most 256 bytes; more means a broken stream.
constexpr uint32_t kLargestBlock = 1u << 20;
/// A load that a change sets off (cfs on etcd waits for 100 ms of quiet, the daemon
/// 100 ms more) begins well within this time of the change.
constexpr auto kChangeSetsOffLoadWithin = std::chrono::seconds(2);
constexpr auto kLoadLimit = std::chrono::seconds(300);

struct Daemon {
  std::string label;
  unsigned short port = 0;
};

struct Options {
  std::string command;
  std::vector<Daemon> daemons;
  int runs = 10;
  std::string program;
};

[[noreturn]] void Usage() {
  Die("usage: definitions_load reload --daemon LABEL=PORT [--daemon LABEL=PORT ...] --runs N\n"
      "       definitions_load fresh --daemon LABEL=PORT [...] --runs N --program PROGRAM");
}

Options ParseOptions(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  o.command = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--daemon") {
      size_t equals = value.find('=');
      int port = equals == std::string::npos ? 0 : std::atoi(value.c_str() + equals + 1);
      if (port <= 0 || port > 65535) Usage();
      o.daemons.push_back({value.substr(0, equals), static_cast<unsigned short>(port)});
    } else if (arg == "--runs") {
      o.runs = std::atoi(value.c_str());
    } else if (arg == "--program") {
      o.program = value;
    } else {
      Usage();
    }
  }
  bool complete = !o.daemons.empty() && o.runs > 0 &&
                  (o.command == "reload" || (o.command == "fresh" && !o.program.empty()));
  if (!complete || argc % 2 != 0) Usage();
  return o;
}

uint32_t Microseconds(Clock::duration d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Follows one daemon's log stream and notes when each load begins and ends. Thread-safe.
class LoadWatch {
 public:
  explicit LoadWatch(unsigned short daemonPort) : listener_(0) {
    ZRM_TClient daemon(ZR_TString("127.0.0.1"), daemonPort);
    daemon.SetTimeOut(10);
    daemon.RPC("MakeConnectionWith", ZR_TString("127.0.0.1"), uint32_t{listener_.Port()},
               uint32_t{1});
    stream_ = listener_.Accept(10000);
    if (!stream_) Die("the daemon on port " + std::to_string(daemonPort) + " did not connect back");
    reader_ = std::thread([this] { Read(); });
  }
  ~LoadWatch() {
    stream_->ShutdownBoth();
    reader_.join();
  }

  /// How many loads have begun and ended so far.
  std::pair<size_t, size_t> Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {begins_.size(), ends_.size()};
  }
  /// When load number `n` (from 0) began and ended; waits for its end.
  std::pair<Clock::time_point, Clock::time_point> Load(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kLoadLimit, [&] { return ends_.size() > n || broken_; }) ||
        broken_) {
      Die("no end of a load in the daemon's log");
    }
    return {begins_.at(n), ends_[n]};
  }
  /// Waits until no load has begun for `quiet` after `since`, and every load has ended.
  void Settle(Clock::time_point since, Clock::duration quiet) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto settled = [&] { return begins_.size() == ends_.size() || broken_; };
    changed_.wait_until(lock, since + quiet, [] { return false; });
    if (!changed_.wait_for(lock, kLoadLimit, settled) || broken_) Die("a load did not end");
  }

 private:
  void Read() {
    std::string text;
    for (;;) {
      unsigned char header[4];
      std::string block;
      if (!ReadExactly(reinterpret_cast<char*>(header), sizeof header)) break;
      uint32_t length = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                        uint32_t{header[2]} << 8 | header[3];
      if (length > kLargestBlock) break;
      block.resize(length);
      if (!ReadExactly(block.data(), length)) break;
      auto now = Clock::now();
      text += block;
      for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
        Note(std::string_view(text).substr(0, end), now);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
    changed_.notify_all();
  }
  void Note(std::string_view line, Clock::time_point at) {
    bool begins = line.find(kLoadBegins) != std::string_view::npos;
    bool ends = line.find(kLoadEnds) != std::string_view::npos;
    if (!begins && !ends) return;
    std::lock_guard<std::mutex> lock(mutex_);
    (begins ? begins_ : ends_).push_back(at);
    changed_.notify_all();
  }
  bool ReadExactly(char* data, size_t size) {
    try {
      while (size > 0) {
        size_t n = stream_->ReadSome(data, size);
        if (n == 0) return false;
        data += n;
        size -= n;
      }
      return true;
    } catch (const ZR_ESocketException&) {
      return false;  // the stream ended under the reader
    }
  }

  ZR_TListenSocket listener_;
  std::unique_ptr<ZR_TSocket> stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> begins_;  // guarded by mutex_
  std::vector<Clock::time_point> ends_;    // guarded by mutex_
  bool broken_ = false;                    // guarded by mutex_
  std::thread reader_;
};

// One daemon under measurement: its connections and the times of its runs.
struct Subject {
  Subject(const Daemon& d, std::unique_ptr<LoadWatch> w) : daemon(d), watch(std::move(w)) {
    client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), daemon.port);
    client->SetTimeOut(300);
  }

  Daemon daemon;
  std::unique_ptr<LoadWatch> watch;
  std::unique_ptr<ZRM_TClient> client;
  std::unique_ptr<ZRM_TClient> cfs;
  std::vector<uint32_t> us, load_us;
};

void PrintTimes(const char* scenario, Subject& s) {
  std::printf(
      "{\"scenario\":\"%s\",\"daemon\":\"%s\",\"runs\":%zu,\"median_ms\":%.3f,"
      "\"p90_ms\":%.3f,\"min_ms\":%.3f,\"max_ms\":%.3f",
      scenario, s.daemon.label.c_str(), s.us.size(), bench::PercentileMs(s.us, 0.5),
      bench::PercentileMs(s.us, 0.9), bench::PercentileMs(s.us, 0), bench::PercentileMs(s.us, 1));
  if (!s.load_us.empty()) {
    std::printf(",\"load_median_ms\":%.3f,\"load_p90_ms\":%.3f",
                bench::PercentileMs(s.load_us, 0.5), bench::PercentileMs(s.load_us, 0.9));
  }
  std::printf("}\n");
}

// ---- reload ----------------------------------------------------------------------------

void ReloadOnce(Subject& s, bool counted) {
  s.watch->Settle(Clock::now(), Clock::duration::zero());
  size_t n = s.watch->Counts().first;
  auto t0 = Clock::now();
  try {
    if (!s.client->RPC("ReloadCFS").As<bool>()) Die(s.daemon.label + ": ReloadCFS answered false");
  } catch (const ZR_EException& e) {
    Die(s.daemon.label + ": ReloadCFS: " + e.ZR_Message().str());
  }
  auto [begun, ended] = s.watch->Load(n);
  if (!counted) return;
  s.us.push_back(Microseconds(ended - t0));
  s.load_us.push_back(Microseconds(ended - begun));
}

// ---- fresh -----------------------------------------------------------------------------

// Connects to the configuration server that the daemon supervises.
std::unique_ptr<ZRM_TClient> ConfigServerOf(ZRM_TClient& daemon) {
  uint16_t port = daemon.RPC("Locate", "CFS", uint16_t{0}, uint8_t{2}).As<uint16_t>();
  auto cfs = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), port);
  cfs->SetTimeOut(300);
  return cfs;
}

ZR_TTree Definition(const std::string& program) {
  ZR_TList configurations;
  configurations.Add(ZR_TAny("RunAsMaster"));
  ZR_TTree server;
  server.Add(ZR_TString("Configurations"), ZR_TAny(configurations));
  server.Add(ZR_TString("Program"), ZR_TAny(ZR_TString(program)));
  return server;
}

void FreshOnce(Subject& s, const Options& o, int run) {
  std::string name = "Fresh" + std::to_string(getpid()) + "x" + std::to_string(run);
  s.watch->Settle(Clock::now(), Clock::duration::zero());
  auto defined = Clock::now();
  try {
    s.cfs->RPC("SetAt", ZR_TString("Servers/VARA/Servers/" + name), Definition(o.program));
  } catch (const ZR_EException& e) {
    Die(s.daemon.label + ": defining " + name + ": " + e.ZR_Message().str());
  }
  auto t0 = Clock::now();
  try {
    s.client->RPC("Locate", name.c_str(), uint16_t{0}, uint8_t{0}).As<uint16_t>();
  } catch (const ZR_EException& e) {
    Die(s.daemon.label + ": Locate " + name + " in mode 0: " + e.ZR_Message().str());
  }
  auto t1 = Clock::now();
  if (run > 0) s.us.push_back(Microseconds(t1 - t0));
  EnsureStopped(*s.client, name);
  s.watch->Settle(defined, kChangeSetsOffLoadWithin);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgramName("definitions_load");
  signal(SIGPIPE, SIG_IGN);
  ZRM_InitializeErrors();
  Options o = ParseOptions(argc, argv);
  std::vector<Subject> subjects;
  subjects.reserve(o.daemons.size());
  try {
    for (const Daemon& d : o.daemons) {
      subjects.emplace_back(d, std::make_unique<LoadWatch>(d.port));
      if (o.command == "fresh") subjects.back().cfs = ConfigServerOf(*subjects.back().client);
    }
  } catch (const ZR_EException& e) {
    Die(e.ZR_Message().str());
  }
  for (int run = 0; run <= o.runs; ++run) {  // run 0 warms up
    for (Subject& s : subjects) {
      if (o.command == "reload") {
        ReloadOnce(s, run > 0);
      } else {
        FreshOnce(s, o, run);
      }
    }
  }
  for (Subject& s : subjects)
    PrintTimes(o.command == "reload" ? "definitions_reload" : "fresh_locate", s);
  return 0;
}
