// locate_load: measures the daemon's location requests on 127.0.0.1.
//
//   locate_load persistent --port P --name NAME --clients C --seconds D
//       C persistent connections, one "Locate" (NAME, instance 0, mode 2: a running
//       instance or fail) in flight on each, driven by one thread through epoll; one second
//       of warm-up, then D seconds counted.
//   locate_load connect --port P --name NAME --clients C --seconds D [--client-closes]
//       C threads, each repeating: connect, hello and the same request in one write, read
//       the hello and the reply, close. The threads start together and run D seconds.
//       The hello asks for one request, so that the daemon closes the connection after
//       its reply and the client closes when it reads the end, as with epmd's lookups.
//       With --client-closes the hello is the plain one and the client closes first after
//       the reply: each connection then leaves a TIME_WAIT on the client's side, and the
//       kernel's reuse of those ports bounds the rate.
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
// times in ms (median, p90, min, max). Exit status 1 on any failure or a wrong answer.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

#include "bench/persistent_load.h"
#include "errors/zrm_errors.h"
#include "types/zrm_client.h"
#include "types/zrm_server.h"
#include "types/zrm_wire.h"

extern char** environ;

namespace {

namespace wire = zrm::wire;
using Clock = std::chrono::steady_clock;
using bench::Die;

struct Options {
  std::string command;
  int port = 0;
  std::string name;
  int clients = 1;
  int seconds = 5;
  int runs = 20;
  bool client_closes = false;
  std::vector<std::string> program;  // spawn: the program and its arguments
};

[[noreturn]] void Usage() {
  Die("usage: locate_load persistent|connect --port P --name NAME --clients C --seconds D "
      "[--client-closes]\n"
      "       locate_load start --port P --name NAME --runs N\n"
      "       locate_load spawn --runs N -- PROGRAM [ARG...]");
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
    } else if (arg == "--name") {
      o.name = value;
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
  bool daemon = o.command != "spawn";
  if (o.command != "persistent" && o.command != "connect" && o.command != "start" && daemon) {
    Usage();
  }
  if (daemon && (o.port <= 0 || o.port > 65535 || o.name.empty())) Usage();
  if (!daemon && o.program.empty()) Usage();
  if (o.clients <= 0 || o.seconds <= 0 || o.runs <= 0) Usage();
  return o;
}

/// A whole Locate request frame for `name`, instance 0, mode 2, with id 1.
std::string LocateFrame(const std::string& name) {
  ZR_TDict request;
  request.Set("M", ZR_TAny("Locate"));
  request.Set("P1", ZR_TAny(name.c_str()));
  request.Set("P2", ZR_TAny(uint16_t{0}));
  request.Set("P3", ZR_TAny(uint8_t{2}));
  return wire::EncodeFrame(wire::FrameKind::Request, 1, ZR_TAny(std::move(request)));
}

/// The port a reply body answers, or 0 when it is not a reply with a UInt16.
uint16_t AnsweredPort(std::string_view body) {
  if (body.size() != 8 || body[0] != static_cast<char>(wire::FrameKind::Reply) ||
      body[5] != static_cast<char>(ZR_TType::UInt16)) {
    return 0;
  }
  return static_cast<uint16_t>(static_cast<uint8_t>(body[6]) << 8 | static_cast<uint8_t>(body[7]));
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

void PrintRate(const Options& o, const char* scenario, size_t requests, double seconds,
               std::vector<uint32_t>& latencies, const std::string& extra) {
  double p50 = bench::PercentileMs(latencies, 0.50);
  double p99 = bench::PercentileMs(latencies, 0.99);
  std::printf(
      "{\"scenario\":\"%s\",\"clients\":%d,\"requests\":%zu,\"seconds\":%.3f,\"rps\":%.1f,"
      "\"p50_ms\":%.3f,\"p99_ms\":%.3f%s}\n",
      scenario, o.clients, requests, seconds, static_cast<double>(requests) / seconds, p50, p99,
      extra.c_str());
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

void Persistent(const Options& o) {
  uint16_t expected = RegisteredPort(o);
  auto check = [expected](std::string_view body) {
    return AnsweredPort(body) == expected ? std::string()
                                          : "unexpected answer: " + bench::Describe(body);
  };
  bench::LoadResult r =
      bench::RunPersistentLoad(o.port, o.clients, o.seconds, LocateFrame(o.name), check);
  if (r.requests == 0) Die("no reply arrived during the run");
  PrintRate(o, "locate_persistent", r.requests, r.seconds, r.latencies_us, "");
}

// ---- A new connection per request ------------------------------------------------------

struct ThreadResult {
  std::vector<uint32_t> latencies_us;
  std::vector<uint32_t> connect_us;
  uint64_t errors = 0;
  std::string first_error;
  Clock::time_point last_end;
};

// Reads the server's hello and one frame; returns the frame's body or an empty view.
std::string_view ReadHelloAndFrame(int fd, char* buffer, size_t size) {
  size_t have = 0;
  for (;;) {
    if (have >= wire::kHelloSize + 4) {
      uint32_t length = wire::DecodeLength(buffer + wire::kHelloSize);
      size_t whole = wire::kHelloSize + 4 + length;
      if (whole > size) return {};
      if (have >= whole) {
        if (std::memcmp(buffer, wire::kHello, wire::kHelloSize) != 0) return {};
        return std::string_view(buffer + wire::kHelloSize + 4, length);
      }
    }
    ssize_t n = recv(fd, buffer + have, size - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    have += static_cast<size_t>(n);
  }
}

// Reads until the peer closes; false on a failure or more input.
bool ReadEnd(int fd) {
  char byte;
  for (;;) {
    ssize_t n = recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

void ConnectEach(const std::string& out, bool serverCloses, uint16_t expected, int port,
                 Clock::time_point start, Clock::time_point end, ThreadResult* r) {
  r->latencies_us.reserve(1 << 18);
  r->connect_us.reserve(1 << 18);
  auto fail = [r](const std::string& what) {
    ++r->errors;
    if (r->first_error.empty()) r->first_error = what;
  };
  std::this_thread::sleep_until(start);
  char buffer[512];
  for (;;) {
    auto t0 = Clock::now();
    if (t0 >= end) break;
    int fd = bench::ConnectLoopback(port);
    auto connected = Clock::now();
    if (fd < 0) {
      fail(std::string("connect: ") + std::strerror(errno));
      continue;
    }
    bool sent = send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    std::string_view body =
        sent ? ReadHelloAndFrame(fd, buffer, sizeof buffer) : std::string_view();
    uint16_t port_answered = AnsweredPort(body);
    bool ended = !serverCloses || (port_answered != 0 && ReadEnd(fd));
    close(fd);
    auto t1 = Clock::now();
    if (port_answered != expected) {
      fail(body.empty() ? "no reply" : "unexpected answer: " + bench::Describe(body));
      continue;
    }
    if (!ended) {
      fail("the daemon did not close the connection after the reply");
      continue;
    }
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    r->latencies_us.push_back(static_cast<uint32_t>(duration_cast<microseconds>(t1 - t0).count()));
    r->connect_us.push_back(
        static_cast<uint32_t>(duration_cast<microseconds>(connected - t0).count()));
    r->last_end = t1;
  }
}

void Connect(const Options& o) {
  uint16_t expected = RegisteredPort(o);
  std::string out(o.client_closes ? wire::kHello : wire::kOneRequestHello, wire::kHelloSize);
  out += LocateFrame(o.name);
  std::vector<ThreadResult> results(static_cast<size_t>(o.clients));
  std::vector<std::thread> threads;
  auto start = Clock::now() + std::chrono::milliseconds(200);  // for the threads to start
  auto end = start + std::chrono::seconds(o.seconds);
  for (auto& r : results) {
    threads.emplace_back(ConnectEach, std::cref(out), !o.client_closes, expected, o.port, start,
                         end, &r);
  }
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all, connects;
  uint64_t errors = 0;
  std::string first_error;
  Clock::time_point last = end;
  for (auto& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    connects.insert(connects.end(), r.connect_us.begin(), r.connect_us.end());
    errors += r.errors;
    if (first_error.empty()) first_error = r.first_error;
    last = std::max(last, r.last_end);
  }
  if (all.empty()) Die("no request answered: " + first_error);
  double seconds = std::chrono::duration<double>(last - start).count();
  std::string extra = ",\"connect_p50_ms\":" + std::to_string(bench::PercentileMs(connects, 0.5)) +
                      ",\"errors\":" + std::to_string(errors);
  if (!first_error.empty()) extra += ",\"first_error\":\"" + first_error + "\"";
  PrintRate(o, o.client_closes ? "locate_connect_each_client_closes" : "locate_connect_each",
            all.size(), seconds, all, extra);
}

// ---- Start time ------------------------------------------------------------------------

// Kills every instance of the server and waits until the daemon no longer finds it.
void EnsureStopped(ZRM_TClient& daemon, const std::string& name) {
  try {
    daemon.RPC("Kill", name.c_str(), uint16_t{0});
  } catch (const ZR_EException&) {
    // none running
  }
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    try {
      daemon.RPC("Locate", name.c_str(), uint16_t{0}, uint8_t{2});
    } catch (const ZRM_EServerNotFound&) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Die(name + " is still registered 10 s after \"Kill\"");
}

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
  if (o.command == "start") Start(o);
  if (o.command == "spawn") Spawn(o);
  return 0;
}
