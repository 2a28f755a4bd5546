// locate_load: measures location requests on 127.0.0.1, of the daemon (--protocol vara,
// the default) and with the same threads, connections, pacing and counting of the servers
// it is compared with (--protocol redis or epmd).
//
//   locate_load persistent --port P --clients C --seconds D [--protocol vara|redis]
//                          [--name NAME | --method METHOD]
//       C persistent connections, one request in flight on each, driven by one thread
//       through epoll; one second of warm-up, then D seconds counted. vara: "Locate"
//       (NAME, instance 0, mode 2: a running instance or fail), or METHOD without
//       arguments; redis: the inline PING.
//   locate_load connect --port P --name NAME --clients C --seconds D [--protocol vara|epmd]
//                       [--client-closes]
//       C threads, each repeating: connect, send the lookup in one write, read the whole
//       answer until the server closes, close. The threads start together and run D
//       seconds. vara: hello and "Locate" of NAME in mode 2; the hello asks for one
//       request, so that the daemon closes after its reply as epmd does. With
//       --client-closes the hello is the plain one and the client closes first after the
//       reply: each connection then leaves a TIME_WAIT on the client's side, and the
//       kernel's reuse of those ports bounds the rate. epmd: PORT_PLEASE2 of NAME, which
//       this program registers first (ALIVE2) on a connection it keeps open.
//   locate_load churn --port P --clients C --seconds D [--protocol vara|epmd]
//       Registration churn: C threads, each repeating: connect, register a name not used
//       before ("Register" / ALIVE2), read the reply, one lookup of the name on a
//       connection of its own as in "connect", close the registration's connection (which
//       ends the registration).
//   locate_load start --port P --name NAME --runs N
//       The start time: N times, makes sure NAME is not running ("Kill", then waits until
//       mode 2 no longer finds it), then times a mode-0 "Locate" from the request to the
//       answer, on a connection opened beforehand. One run before them warms up.
//   locate_load spawn --runs N -- PROGRAM [ARG...]
//       The floor for a start: N times, spawns PROGRAM with VARA_PORT naming a listener of
//       this program that answers "Register" as a daemon would, and times the spawn until
//       the registration arrives; then tells the program to shut down, as a daemon does,
//       and reaps it.
//
// Each prints one JSON line: rates with "rps", latencies in ms (p50, p99); start and spawn
// times in ms (median, p90, min, max). Exit status 1 on any failure, or a wrong answer on
// persistent connections; "connect" and "churn" count a cycle that fails or is answered
// wrong in "errors".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/connect_load.h"
#include "bench/peer_protocols.h"
#include "bench/persistent_load.h"
#include "bench/vara_protocol.h"
#include "errors/zrm_errors.h"
#include "types/zrm_client.h"
#include "types/zrm_server.h"
#include "types/zrm_wire.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using bench::Die;
using bench::EnsureStopped;

// The port epmd's lookups are answered with: the one this program registers the node at.
constexpr uint16_t kEpmdNodePort = 20000;

struct Options {
  std::string command;
  std::string protocol = "vara";
  int port = 0;
  std::string name;
  std::string method;  // persistent, vara: a method without arguments in place of "Locate"
  int clients = 1;
  int seconds = 5;
  int runs = 20;
  bool client_closes = false;
  std::vector<std::string> program;  // spawn: the program and its arguments
};

[[noreturn]] void Usage() {
  Die("usage: locate_load persistent --port P --clients C --seconds D [--protocol vara|redis]\n"
      "                              [--name NAME | --method METHOD]\n"
      "       locate_load connect --port P --name NAME --clients C --seconds D\n"
      "                           [--protocol vara|epmd] [--client-closes]\n"
      "       locate_load churn --port P --clients C --seconds D [--protocol vara|epmd]\n"
      "       locate_load start --port P --name NAME --runs N\n"
      "       locate_load spawn --runs N -- PROGRAM [ARG...]");
}

// Whether the options name what `command` needs, for its protocol.
bool Complete(const Options& o) {
  const std::string& c = o.command;
  const std::string& p = o.protocol;
  bool vara = p == "vara";
  if (c == "spawn") return vara && !o.program.empty();
  if (o.port <= 0 || o.port > 65535) return false;
  if (o.client_closes && !(c == "connect" && vara)) return false;
  if (!o.method.empty() && !(c == "persistent" && vara && o.name.empty())) return false;
  if (c == "persistent") return p == "redis" || (vara && (!o.name.empty() || !o.method.empty()));
  if (c == "connect") return (vara || p == "epmd") && !o.name.empty();
  if (c == "churn") return vara || p == "epmd";
  if (c == "start") return vara && !o.name.empty();
  return false;
}

Options ParseOptions(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      o.program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--client-closes") {
      o.client_closes = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (arg == "--port") {
      o.port = std::atoi(value);
    } else if (arg == "--protocol") {
      o.protocol = value;
    } else if (arg == "--name") {
      o.name = value;
    } else if (arg == "--method") {
      o.method = value;
    } else if (arg == "--clients") {
      o.clients = std::atoi(value);
    } else if (arg == "--seconds") {
      o.seconds = std::atoi(value);
    } else if (arg == "--runs") {
      o.runs = std::atoi(value);
    } else {
      Usage();
    }
  }
  if (!Complete(o) || o.clients <= 0 || o.seconds <= 0 || o.runs <= 0) Usage();
  return o;
}

/// The port the daemon answers for `name` now (mode 2), through the runtime's client.
uint16_t RegisteredPort(const Options& o) {
  try {
    ZRM_TClient client(ZR_TString("127.0.0.1"), static_cast<unsigned short>(o.port));
    client.SetTimeOut(10);
    return client.RPC("Locate", o.name.c_str(), uint16_t{0}, uint8_t{2}).As<uint16_t>();
  } catch (const ZR_EException& e) {
    Die("Locate " + o.name + ": " + e.ZR_Message().str());
  }
}

void PrintRate(const Options& o, size_t requests, double seconds, std::vector<uint32_t>& latencies,
               const std::string& extra) {
  double p50 = bench::PercentileMs(latencies, 0.50);
  double p99 = bench::PercentileMs(latencies, 0.99);
  std::printf(
      "{\"scenario\":\"%s\",\"protocol\":\"%s\",\"clients\":%d,\"requests\":%zu,"
      "\"seconds\":%.3f,\"rps\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f%s}\n",
      o.command.c_str(), o.protocol.c_str(), o.clients, requests, seconds,
      static_cast<double>(requests) / seconds, p50, p99, extra.c_str());
}

void PrintTimes(const char* scenario, std::vector<uint32_t> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())))] /
           1000.0;
  };
  std::printf(
      "{\"scenario\":\"%s\",\"runs\":%zu,\"median_ms\":%.3f,\"p90_ms\":%.3f,\"min_ms\":%.3f,"
      "\"max_ms\":%.3f}\n",
      scenario, us.size(), at(0.5), at(0.9), us.front() / 1000.0, us.back() / 1000.0);
}

// ---- Persistent connections -------------------------------------------------------------

bench::VaraDialect VaraRequests(const Options& o) {
  if (!o.method.empty()) {
    return bench::VaraDialect(bench::MethodFrame(o.method), [](std::string_view body) {
      return body[0] == static_cast<char>(zrm::wire::FrameKind::Reply)
                 ? std::string()
                 : "expected a reply, got: " + bench::Describe(body);
    });
  }
  uint16_t expected = RegisteredPort(o);
  return bench::VaraDialect(bench::LocateFrame(o.name), [expected](std::string_view body) {
    return bench::AnsweredUInt16(body) == expected ? std::string()
                                                   : "unexpected answer: " + bench::Describe(body);
  });
}

void Persistent(const Options& o) {
  bench::LoadResult r;
  if (o.protocol == "redis") {
    r = bench::RunPersistentLoad(o.port, o.clients, o.seconds, bench::RedisPing());
  } else {
    r = bench::RunPersistentLoad(o.port, o.clients, o.seconds, VaraRequests(o));
  }
  if (r.requests == 0) Die("no reply arrived during the run");
  std::string extra = o.method.empty() ? "" : ",\"method\":\"" + o.method + "\"";
  PrintRate(o, r.requests, r.seconds, r.latencies_us, extra);
}

// ---- New connections -------------------------------------------------------------------

void PrintCycles(const Options& o, bench::CycleResult& r) {
  if (r.cycles == 0) Die("no cycle completed: " + r.first_error);
  std::string extra =
      ",\"connect_p50_ms\":" + std::to_string(bench::PercentileMs(r.connect_us, 0.5)) +
      ",\"errors\":" + std::to_string(r.errors);
  if (o.client_closes) extra += ",\"client_closes\":true";
  if (!r.first_error.empty()) extra += ",\"first_error\":\"" + r.first_error + "\"";
  PrintRate(o, r.cycles, r.seconds, r.latencies_us, extra);
}

void Connect(const Options& o) {
  bench::CycleResult r;
  if (o.protocol == "epmd") {
    bench::EpmdNames epmd;
    int registration = bench::RegisterAndHold(o.port, epmd, o.name, kEpmdNodePort);
    r = bench::RunLookups(o.port, o.clients, o.seconds, epmd, o.name, kEpmdNodePort);
    close(registration);
  } else {
    r = bench::RunLookups(o.port, o.clients, o.seconds, bench::VaraNames(o.client_closes), o.name,
                          RegisteredPort(o));
  }
  PrintCycles(o, r);
}

void Churn(const Options& o) {
  // Names of this run only: the pid keeps two runs against one server apart.
  std::string prefix = "Churn" + std::to_string(getpid());
  bench::CycleResult r;
  if (o.protocol == "epmd") {
    r = bench::RunChurn(o.port, o.clients, o.seconds, bench::EpmdNames(), prefix);
  } else {
    r = bench::RunChurn(o.port, o.clients, o.seconds, bench::VaraNames(false), prefix);
  }
  PrintCycles(o, r);
}

// ---- Start time ------------------------------------------------------------------------

void Start(const Options& o) {
  ZRM_TClient daemon(ZR_TString("127.0.0.1"), static_cast<unsigned short>(o.port));
  daemon.SetTimeOut(60);
  std::vector<uint32_t> us;
  for (int run = 0; run <= o.runs; ++run) {
    EnsureStopped(daemon, o.name);
    auto t0 = Clock::now();
    try {
      daemon.RPC("Locate", o.name.c_str(), uint16_t{0}, uint8_t{0}).As<uint16_t>();
    } catch (const ZR_EException& e) {
      Die("Locate " + o.name + " in mode 0: " + e.ZR_Message().str());
    }
    auto t1 = Clock::now();
    if (run > 0) {  // run 0 warms up
      us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    }
  }
  EnsureStopped(daemon, o.name);
  PrintTimes("start_mode0", us);
}

// ---- Spawn and connect back ------------------------------------------------------------

// Answers "Register" as a daemon would, noting when each registration arrived.
class Listener final : public ZRM_TServer {
 public:
  Listener() : ZRM_TServer(0, true), loop_([this] { EventLoop(); }) {}
  ~Listener() override {
    Shutdown();
    loop_.join();
  }

  void Process(const ZR_TDict& request, ZR_TAny& reply) override {
    if (request.Get("M").As<ZR_TString>() != ZR_TString("Register")) {
      ZRM_TServer::Process(request, reply);
      return;
    }
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    registered_at_ = now;
    socket_ = SocketOf(request);
    changed_.notify_all();
    reply = ZR_TAny(uint16_t{1});
  }
  void ConnectionRemoved(const ZR_TSocket& socket) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (&socket == socket_) socket_ = nullptr;
    changed_.notify_all();
  }

  /// Waits for a registration; false after `limit`.
  bool WaitRegistered(std::chrono::seconds limit, Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return socket_ != nullptr; })) return false;
    *at = registered_at_;
    return true;
  }
  /// Writes "SHUTDOWN" to the registered program and waits until its connection is gone.
  void ShutDownRegistered() {
    // Held while writing: the socket stays valid only until ConnectionRemoved(), which
    // takes the lock first.
    std::unique_lock<std::mutex> lock(mutex_);
    if (socket_ == nullptr) return;
    try {
      WriteCommand(*socket_, ZR_TList{ZR_TAny("SHUTDOWN")});
    } catch (const ZR_EException&) {
      // gone already
    }
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return socket_ == nullptr; });
  }

 private:
  std::mutex mutex_;  // guards the two below
  std::condition_variable changed_;
  Clock::time_point registered_at_;
  const ZR_TSocket* socket_ = nullptr;
  std::thread loop_;  // last: starts once the members above exist
};

// Waits for `pid` to end; kills it after `limit`.
void Reap(pid_t pid, std::chrono::seconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void Spawn(const Options& o) {
  Listener listener;
  std::string port = "VARA_PORT=" + std::to_string(listener.Port());
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VARA_PORT=", 10) != 0) env.push_back(*e);
  }
  env.push_back(port.data());
  env.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : o.program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<uint32_t> us;
  for (int run = 0; run <= o.runs; ++run) {
    pid_t pid;
    auto t0 = Clock::now();
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data());
    if (rc != 0) Die("posix_spawn " + o.program[0] + ": " + std::strerror(rc));
    Clock::time_point registered;
    if (!listener.WaitRegistered(std::chrono::seconds(10), &registered)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      Die(o.program[0] + " did not register within 10 s");
    }
    if (run > 0) {  // run 0 warms up
      us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(registered - t0).count()));
    }
    listener.ShutDownRegistered();
    Reap(pid, std::chrono::seconds(5));
  }
  PrintTimes("spawn_and_register", us);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgramName("locate_load");
  signal(SIGPIPE, SIG_IGN);
  ZRM_InitializeErrors();
  Options o = ParseOptions(argc, argv);
  if (o.command == "persistent") Persistent(o);
  if (o.command == "connect") Connect(o);
  if (o.command == "churn") Churn(o);
  if (o.command == "start") Start(o);
  if (o.command == "spawn") Spawn(o);
  return 0;
}
