// scale_load: measures the daemon on 127.0.0.1 with many servers registered, and a start
// storm of many stopped servers at once.
//
//   scale_load locate --port P --servers N --clients C --seconds D
//       Registers N servers ("ScaleServer00000" ...), each on a connection of its own as a
//       server does, then measures "Locate" in mode 2 of the middle one on C persistent
//       connections (one second of warm-up, then D seconds counted).
//   scale_load servers --port P --servers N --seconds D --daemon-pid PID
//       The daemon's resident memory (VmRSS of PID) before and with N servers registered,
//       then "Servers" (all entries) on one persistent connection for D seconds: its rate,
//       latency and reply size.
//   scale_load storm --port P --names A,B,... --per-server K --runs R
//       The servers named are defined and stopped. Each run opens K connections per name,
//       then sends a mode-0 "Locate" on every one at once and times until the last answer;
//       between runs every instance is killed ("Kill" NAME 0) until "Servers" lists none,
//       and 200 ms pass.
//       One run before them warms up.
//
// The registrations end with the program: the daemon forgets a server when its
// registration connection closes. Before registering, the program waits until no earlier
// run's registrations are listed any more. Each command prints one JSON line; exit status
// 1 on any failure or a wrong answer.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/persistent_load.h"
#include "bench/vara_protocol.h"
#include "errors/zrm_errors.h"
#include "types/zrm_client.h"
#include "types/zrm_wire.h"

namespace {

namespace wire = zrm::wire;
using Clock = std::chrono::steady_clock;
using bench::Die;

constexpr const char* kPrefix = "ScaleServer";
constexpr int kFirstPort = 1024;  // registered ports: nobody connects to them
constexpr auto kWaitLimit = std::chrono::seconds(60);

struct Options {
  std::string command;
  int port = 0;
  int servers = 0;
  int clients = 8;
  int seconds = 5;
  int daemon_pid = 0;
  std::vector<std::string> names;
  int per_server = 10;
  int runs = 5;
};

[[noreturn]] void Usage() {
  Die("usage: scale_load locate --port P --servers N --clients C --seconds D\n"
      "       scale_load servers --port P --servers N --seconds D --daemon-pid PID\n"
      "       scale_load storm --port P --names A,B,... --per-server K --runs R");
}

std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

Options ParseOptions(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  o.command = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--port") {
      o.port = std::atoi(value);
    } else if (arg == "--servers") {
      o.servers = std::atoi(value);
    } else if (arg == "--clients") {
      o.clients = std::atoi(value);
    } else if (arg == "--seconds") {
      o.seconds = std::atoi(value);
    } else if (arg == "--daemon-pid") {
      o.daemon_pid = std::atoi(value);
    } else if (arg == "--names") {
      o.names = SplitNames(value);
    } else if (arg == "--per-server") {
      o.per_server = std::atoi(value);
    } else if (arg == "--runs") {
      o.runs = std::atoi(value);
    } else {
      Usage();
    }
  }
  if (argc % 2 != 0 || o.port <= 0 || o.port > 65535) Usage();
  if (o.clients <= 0 || o.seconds <= 0 || o.per_server <= 0 || o.runs <= 0) Usage();
  if (o.command == "locate" && o.servers <= 0) Usage();
  if (o.command == "servers" && (o.servers <= 0 || o.daemon_pid <= 0)) Usage();
  if (o.command == "storm" && o.names.empty()) Usage();
  if (o.command != "locate" && o.command != "servers" && o.command != "storm") Usage();
  return o;
}

std::unique_ptr<ZRM_TClient> Connect(int port) {
  auto client =
      std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), static_cast<unsigned short>(port));
  client->SetTimeOut(60);
  return client;
}

/// A whole request frame with id 1 (the load replaces the id on every send).
std::string RequestFrame(const char* method, std::vector<ZR_TAny> args) {
  ZR_TDict request;
  request.Set("M", ZR_TAny(method));
  for (size_t i = 0; i < args.size(); ++i) {
    request.Set(ZRM_TClient::ArgumentKey(static_cast<int>(i + 1)), args[i]);
  }
  return wire::EncodeFrame(wire::FrameKind::Request, 1, ZR_TAny(std::move(request)));
}

std::string LocateFrame(const std::string& name, uint8_t mode) {
  return RequestFrame("Locate", {ZR_TAny(name.c_str()), ZR_TAny(uint16_t{0}), ZR_TAny(mode)});
}

/// The servers "Servers" lists whose names `wanted` accepts.
template <class Wanted>
size_t CountListed(ZRM_TClient& daemon, Wanted wanted) {
  ZR_TAny reply = daemon.RPC("Servers", "*");
  size_t n = 0;
  for (const ZR_TAny& item : reply.As<ZR_TList>()) {
    if (wanted(item.As<ZR_TDict>().Get("Name").As<ZR_TString>().str())) ++n;
  }
  return n;
}

/// Waits until the daemon lists no server that `wanted` accepts.
template <class Wanted>
void WaitUntilUnlisted(ZRM_TClient& daemon, Wanted wanted, const char* what) {
  for (auto end = Clock::now() + kWaitLimit; CountListed(daemon, wanted) > 0;) {
    if (Clock::now() > end) Die(std::string(what) + " are still registered after 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool IsScaleServer(const std::string& name) { return name.rfind(kPrefix, 0) == 0; }

std::string ScaleName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%05d", kPrefix, i);
  return name;
}

/// One process holding many registrations, each on a connection of its own.
class Registrations {
 public:
  Registrations(int port, int count) {
    RaiseOpenFileLimit(count);
    auto daemon = Connect(port);
    WaitUntilUnlisted(*daemon, IsScaleServer, "an earlier run's servers");
    auto t0 = Clock::now();
    clients_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      try {
        clients_.push_back(Connect(port));
        clients_.back()->RPC("Register", ScaleName(i).c_str(), PortOf(i), uint16_t{0});
      } catch (const ZR_EException& e) {
        Die("Register " + ScaleName(i) + ": " + e.ZR_Message().str());
      }
    }
    seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
    size_t listed = CountListed(*daemon, IsScaleServer);
    if (listed != static_cast<size_t>(count)) {
      Die("the daemon lists " + std::to_string(listed) + " of " + std::to_string(count) +
          " registrations");
    }
  }

  static uint16_t PortOf(int i) { return static_cast<uint16_t>(kFirstPort + i % 60000); }
  double Seconds() const { return seconds_; }

 private:
  static void RaiseOpenFileLimit(int count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
      Die("the open-file limit " + std::to_string(limit.rlim_cur) + " is too low for " +
          std::to_string(count) + " connections");
    }
  }

  std::vector<std::unique_ptr<ZRM_TClient>> clients_;
  double seconds_ = 0;
};

void PrintLoad(const char* scenario, const Options& o, bench::LoadResult& r,
               const std::string& extra) {
  double p50 = bench::PercentileMs(r.latencies_us, 0.50);
  double p99 = bench::PercentileMs(r.latencies_us, 0.99);
  std::printf(
      "{\"scenario\":\"%s\",\"servers\":%d,\"clients\":%d,\"requests\":%zu,\"rps\":%.1f,"
      "\"p50_ms\":%.3f,\"p99_ms\":%.3f%s}\n",
      scenario, o.servers, o.clients, r.requests, static_cast<double>(r.requests) / r.seconds, p50,
      p99, extra.c_str());
}

// ---- Locate with N registered ------------------------------------------------------------

void Locate(const Options& o) {
  Registrations held(o.port, o.servers);
  int middle = o.servers / 2;
  uint16_t port = Registrations::PortOf(middle);
  // The reply's value: a UInt16 type byte and the port, big-endian.
  const std::string value = {static_cast<char>(ZR_TType::UInt16), static_cast<char>(port >> 8),
                             static_cast<char>(port & 0xff)};
  auto check = [&value](std::string_view body) {
    bool right = body.size() == 5 + value.size() &&
                 body[0] == static_cast<char>(wire::FrameKind::Reply) && body.substr(5) == value;
    return right ? std::string() : "unexpected answer: " + bench::Describe(body);
  };
  bench::LoadResult r =
      bench::RunPersistentLoad(o.port, o.clients, o.seconds,
                               bench::VaraDialect(LocateFrame(ScaleName(middle), 2), check));
  if (r.requests == 0) Die("no reply arrived during the run");
  PrintLoad("locate_at_scale", o, r, ",\"register_seconds\":" + std::to_string(held.Seconds()));
}

// ---- "Servers" and memory with N registered ----------------------------------------------

long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  Die("no VmRSS for process " + std::to_string(pid));
}

void Servers(const Options& o) {
  long before = ResidentKiB(o.daemon_pid);
  Registrations held(o.port, o.servers);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the daemon settles
  long with = ResidentKiB(o.daemon_pid);

  size_t reply_bytes = 0;
  auto check = [&reply_bytes](std::string_view body) {
    reply_bytes = 4 + body.size();
    return body[0] == static_cast<char>(wire::FrameKind::Reply)
               ? std::string()
               : "unexpected answer: " + bench::Describe(body);
  };
  bench::LoadResult r =
      bench::RunPersistentLoad(o.port, 1, o.seconds,
                               bench::VaraDialect(RequestFrame("Servers", {}), check));
  if (r.requests == 0) Die("no reply arrived during the run");
  double per_server = static_cast<double>(with - before) / o.servers;
  std::ostringstream extra;
  extra << ",\"reply_bytes\":" << reply_bytes << ",\"rss_idle_kib\":" << before
        << ",\"rss_registered_kib\":" << with << ",\"rss_per_server_kib\":" << per_server;
  Options one = o;
  one.clients = 1;
  PrintLoad("servers_at_scale", one, r, extra.str());
}

// ---- Start storm -------------------------------------------------------------------------

// A connection of the storm: its reply so far, and when it was complete.
struct Waiting {
  int fd = -1;
  std::string name;
  std::string input;
  bool answered = false;
};

/// The port a whole reply (hello, then one frame) answers; dies on anything else.
uint16_t AnsweredPort(const Waiting& w) {
  std::string_view body = std::string_view(w.input).substr(wire::kHelloSize + 4);
  wire::Frame frame = wire::DecodeFrameBody(body);
  const uint16_t* port = frame.value.DynamicCast<uint16_t>();
  if (frame.kind != wire::FrameKind::Reply || port == nullptr) {
    Die("Locate " + w.name + " in mode 0: " + bench::Describe(body));
  }
  return *port;
}

bool Complete(const Waiting& w) {
  if (w.input.size() < wire::kHelloSize + 4) return false;
  uint32_t length = wire::DecodeLength(w.input.data() + wire::kHelloSize);
  return w.input.size() >= wire::kHelloSize + 4 + length;
}

/// One storm: every connection sends its request at once; the time until the last
/// answer, and how many instances answered (one per name when the daemon starts each
/// server once).
std::pair<double, size_t> Storm(const Options& o) {
  std::vector<Waiting> waiting;
  for (const std::string& name : o.names) {
    for (int k = 0; k < o.per_server; ++k) waiting.push_back({-1, name, {}, false});
  }
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (Waiting& w : waiting) {
    w.fd = bench::ConnectLoopback(o.port);
    if (w.fd < 0) Die(std::string("connect: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &w;
    epoll_ctl(epoll, EPOLL_CTL_ADD, w.fd, &ev);
  }
  std::vector<std::string> requests;
  for (const Waiting& w : waiting) {
    requests.push_back(std::string(wire::kHello, wire::kHelloSize) + LocateFrame(w.name, 0));
  }

  auto t0 = Clock::now();
  for (size_t i = 0; i < waiting.size(); ++i) {
    const std::string& out = requests[i];
    if (send(waiting[i].fd, out.data(), out.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(out.size())) {
      Die(std::string("send: ") + std::strerror(errno));
    }
  }
  size_t left = waiting.size();
  Clock::time_point last = t0;
  std::vector<epoll_event> events(waiting.size());
  while (left > 0) {
    if (Clock::now() - t0 > kWaitLimit) {
      Die(std::to_string(left) + " location requests unanswered after 60 s");
    }
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
    for (int i = 0; i < n; ++i) {
      auto& w = *static_cast<Waiting*>(events[static_cast<size_t>(i)].data.ptr);
      char chunk[4096];
      ssize_t got = recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        Die("the daemon closed a connection before answering " + w.name);
      }
      w.input.append(chunk, static_cast<size_t>(got));
      if (!w.answered && Complete(w)) {
        w.answered = true;
        last = Clock::now();
        --left;
        epoll_ctl(epoll, EPOLL_CTL_DEL, w.fd, nullptr);
      }
    }
  }
  double ms = std::chrono::duration<double, std::milli>(last - t0).count();

  std::set<std::pair<std::string, uint16_t>> instances;
  for (Waiting& w : waiting) {
    instances.emplace(w.name, AnsweredPort(w));
    close(w.fd);
  }
  close(epoll);
  return {ms, instances.size()};
}

void StopAll(ZRM_TClient& daemon, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    try {
      daemon.RPC("Kill", name.c_str(), uint16_t{0});
    } catch (const ZR_EException&) {
      // none running
    }
  }
  std::set<std::string> ours(names.begin(), names.end());
  WaitUntilUnlisted(
      daemon, [&ours](const std::string& n) { return ours.count(n) > 0; }, "killed servers");
}

void StormRuns(const Options& o) {
  auto daemon = Connect(o.port);
  std::vector<double> ms;
  size_t most_instances = 0;
  for (int run = 0; run <= o.runs; ++run) {
    StopAll(*daemon, o.names);
    // The killed servers' exits and the daemon's reaping of them end before the next
    // storm: each run starts from a quiet machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto [took, instances] = Storm(o);
    if (run > 0) ms.push_back(took);  // run 0 warms up
    most_instances = std::max(most_instances, instances);
  }
  StopAll(*daemon, o.names);
  std::sort(ms.begin(), ms.end());
  std::printf(
      "{\"scenario\":\"start_storm\",\"servers\":%zu,\"requests\":%zu,\"runs\":%zu,"
      "\"median_ms\":%.3f,\"min_ms\":%.3f,\"max_ms\":%.3f,\"most_instances\":%zu}\n",
      o.names.size(), o.names.size() * static_cast<size_t>(o.per_server), ms.size(),
      ms[ms.size() / 2], ms.front(), ms.back(), most_instances);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgramName("scale_load");
  std::signal(SIGPIPE, SIG_IGN);
  ZRM_InitializeErrors();
  Options o = ParseOptions(argc, argv);
  try {
    if (o.command == "locate") Locate(o);
    if (o.command == "servers") Servers(o);
    if (o.command == "storm") StormRuns(o);
  } catch (const ZR_EException& e) {
    Die(e.ZR_Message().str());
  }
  return 0;
}
