// startup_clock: how long the daemon takes to start as a service, beside the floor for it.
//
//   startup_clock --apps DIR --database FILE [--runs N] [--timeout SECONDS]
//
// DIR holds the built vara, cfs and vara-echo; FILE is the demo configuration database
// (examples/demo/database.json), copied for each daemon and cfs with @DEMO_BIN@ replaced
// by DIR. One warm-up run, then N runs (default 20), each of the three measures:
//   - start-up: a fresh state root naming the configuration server ("CFSDatabase" a copy
//     of FILE, "CFSExecutable" DIR/cfs) and a datagram socket for NOTIFY_SOCKET; spawns
//     `vara --SERVICE--` and times from the spawn (1) the datagram holding READY=1 and
//     (2) the first answered "Locate" of EchoDemo in mode 0, which starts it. The Locate is
//     tried from the spawn on, again every 0.2 ms (as the floor polls) while the daemon
//     does not listen yet or refuses because it is not ready: retried every 2 ms, the
//     figure held on average a millisecond of the client's own sleep after READY=1.
//     Then the daemon is ended with SIGTERM.
//   - restart: the same again on the state root and port that start left, as a service
//     starts at every boot after its first: the store holds its defaults, the key container
//     exists and the database names the daemon's role, so only the first start writes them.
//   - floor: the work that start-up cannot avoid, against one daemon started once and
//     ready: spawning `cfs` on another copy of FILE until the daemon lists it registered,
//     plus spawning `vara-echo --name EchoDemo` (as the database's definition starts it)
//     until the daemon lists it. "Servers" tells it, polled every 0.2 ms: the
//     registration is seen within about 0.25 ms (polled every millisecond, the floor
//     came out about 1 ms longer).
//   - after READY=1: of the restart, the time from READY=1 to the first answered Locate,
//     against the floor's vara-echo part. Locates of other servers are refused until the
//     daemon is ready, so this part is EchoDemo's start, and the first Locate is at least
//     READY=1 plus the start of one server.
// Target: READY=1 and the first Locate each within 1.5 × the floor (medians).
//
// A second "CFS", and the defined "EchoDemo" from a process the daemon did not start,
// register only for an administrator of the daemon: the floor's programs run as the
// daemon's own account, which is one.
//
// Prints one line per run on standard error, then one JSON line per measure on standard
// output: p50 and p99 in ms over the runs, and the ratio of the medians to the floor's.
// Every wait is limited to SECONDS (default 120); one that runs out or a program that
// ends early fails the run with a message that names the step. Exit status 1 then, and
// the runs' files (outputs, logs) are kept in the folder the message names; on success
// they are removed.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/daemon_process.h"
#include "bench/notify_socket.h"
#include "bench/persistent_load.h"
#include "errors/zrm_errors.h"
#include "types/zrm_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::ChildProcess;
using bench::DaemonProcess;

constexpr char kServer[] = "EchoDemo";  // the demo database's server a client asks for
constexpr auto kReadyPoll = std::chrono::milliseconds(50);
constexpr auto kListedPoll = std::chrono::microseconds(200);
constexpr auto kLocateRetry = std::chrono::microseconds(200);
constexpr auto kStopGrace = std::chrono::seconds(30);
constexpr double kTargetRatio = 1.5;

struct Options {
  std::string apps;
  std::string database;
  int runs = 20;
  std::chrono::seconds timeout{120};
};

[[noreturn]] void Usage() {
  std::fputs(
      "usage: startup_clock --apps DIR --database FILE [--runs N] [--timeout SECONDS]\n"
      "  DIR: the built vara, cfs and vara-echo; FILE: examples/demo/database.json\n",
      stderr);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--apps") {
      o.apps = std::filesystem::absolute(value).string();  // it goes into the daemon's settings
    } else if (arg == "--database") {
      o.database = value;
    } else if (arg == "--runs") {
      o.runs = std::atoi(value);
    } else if (arg == "--timeout") {
      o.timeout = std::chrono::seconds(std::atoi(value));
    } else {
      Usage();
    }
  }
  if (argc % 2 == 0 || o.apps.empty() || o.database.empty() || o.runs <= 0 ||
      o.timeout.count() <= 0) {
    Usage();
  }
  return o;
}

uint32_t Microseconds(Clock::duration d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::string Ms(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", Microseconds(d) / 1000.0);
  return text;
}

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// ---- Files ------------------------------------------------------------------------------

std::string MakeWorkFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/startup_clock.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder like " + pattern);
  }
  return pattern;
}

// The demo database with its placeholder for the folder of the built programs filled in.
std::string DemoDatabase(const Options& o) {
  std::ifstream in(o.database);
  if (!in) throw std::runtime_error("cannot read " + o.database);
  std::stringstream text;
  text << in.rdbuf();
  std::string database = text.str();
  const std::string placeholder = "@DEMO_BIN@";
  for (size_t at = database.find(placeholder); at != std::string::npos;
       at = database.find(placeholder, at + o.apps.size())) {
    database.replace(at, placeholder.size(), o.apps);
  }
  return database;
}

// Writes `text` into the new folder `folder`'s file `name`; answers the file's path.
std::string WriteFile(const std::string& folder, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(folder);
  std::string path = folder + "/" + name;
  std::ofstream out(path);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

// ---- Asking a daemon --------------------------------------------------------------------

// Whether the daemon's "Servers" lists a registration of `name` by process `pid` (0: by
// any process).
bool Listed(ZRM_TClient& daemon, const char* name, pid_t pid) {
  ZR_TAny reply = daemon.RPC("Servers", name);
  for (const ZR_TAny& item : reply.As<ZR_TList>()) {
    const uint32_t* listed = item.As<ZR_TDict>().Get("PID").DynamicCast<uint32_t>();
    if (pid == 0 || (listed != nullptr && *listed == static_cast<uint32_t>(pid))) return true;
  }
  return false;
}

// Waits until the daemon lists `name` registered by `child`; answers when it saw that.
Clock::time_point WaitListed(ZRM_TClient& daemon, const char* name, ChildProcess& child,
                             std::chrono::seconds timeout) {
  for (auto deadline = child.StartedAt() + timeout;;) {
    if (Listed(daemon, name, child.Pid())) return Clock::now();
    if (auto end = child.Ended()) {
      throw std::runtime_error(std::string(name) + " (" + child.Output() + ") " + *end +
                               " before the daemon listed it registered");
    }
    if (Clock::now() > deadline) {
      throw std::runtime_error("the daemon did not list " + std::string(name) + " registered " +
                               Seconds(timeout) + " after its spawn (" + child.Output() + ")");
    }
    std::this_thread::sleep_for(kListedPoll);
  }
}

// A client of the floor's daemon once it listens, answers "IsVARAReady" with true and
// lists "CFS" registered.
std::unique_ptr<ZRM_TClient> WaitReady(DaemonProcess& daemon, std::chrono::seconds timeout) {
  std::string step = "it listened";
  for (auto deadline = daemon.Process().StartedAt() + timeout; Clock::now() < deadline;) {
    if (auto end = daemon.Process().Ended()) {
      throw std::runtime_error("the floor's vara " + *end + " before " + step + " (" +
                               daemon.Logs() + ")");
    }
    try {
      auto client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"),
                                                  static_cast<unsigned short>(daemon.Port()));
      client->SetTimeOut(10);
      step = "it answered IsVARAReady with true";
      while (!client->RPC("IsVARAReady").As<bool>() && Clock::now() < deadline) {
        std::this_thread::sleep_for(kReadyPoll);
      }
      step = "it listed CFS registered";
      while (!Listed(*client, "CFS", 0) && Clock::now() < deadline) {
        std::this_thread::sleep_for(kReadyPoll);
      }
      if (Clock::now() < deadline) return client;
    } catch (const ZR_ESocketException&) {
      std::this_thread::sleep_for(kReadyPoll);  // not listening yet
    }
  }
  throw std::runtime_error("the floor's vara: " + Seconds(timeout) + " passed before " + step +
                           " (" + daemon.Logs() + ")");
}

// ---- Start-up ---------------------------------------------------------------------------

struct FirstLocate {
  std::optional<Clock::time_point> answered_at;
  std::string last_refusal;  // why the last try was not answered
  std::string failure;       // an answer that no retry changes
};

int SecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 1));
}

// Asks the daemon on `port` for the demo server in mode 0 until it answers with a port,
// from before it listens on; a refusal that waiting cannot mend (the server's definition
// or its start failed) ends the tries at once.
FirstLocate LocateUntilAnswered(int port, Clock::time_point deadline, std::stop_token stop) {
  FirstLocate r;
  std::unique_ptr<ZRM_TClient> client;
  while (!stop.stop_requested() && Clock::now() < deadline) {
    try {
      if (!client) {
        client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"),
                                               static_cast<unsigned short>(port));
      }
      client->SetTimeOut(SecondsLeft(deadline));
      client->RPC("Locate", kServer, uint16_t{0}, uint8_t{0}).As<uint16_t>();  // or throws
      r.answered_at = Clock::now();
      return r;
    } catch (const ZR_ESocketException& e) {  // not listening yet, or gone
      client.reset();
      r.last_refusal = e.PrintString().str();
    } catch (const ZRM_EServerCouldNotStart& e) {
      r.last_refusal = e.PrintString().str();
      // Its subclasses (a wrong configuration, no implementation) stay; the class itself
      // is the refusal of a daemon that is not ready yet.
      if (std::string_view(e.ClassName()) != "ZRM_EServerCouldNotStart") {
        r.failure = r.last_refusal;
        return r;
      }
    } catch (const ZRM_ECFSIsNotRunning& e) {  // its configuration server is not up yet
      r.last_refusal = e.PrintString().str();
    } catch (const ZR_EException& e) {
      r.failure = e.PrintString().str();
      return r;
    }
    std::this_thread::sleep_for(kLocateRetry);
  }
  return r;
}

std::string LocateNote(const FirstLocate& first, Clock::time_point spawned) {
  if (first.answered_at) {
    return "the first Locate was answered after " + Ms(*first.answered_at - spawned);
  }
  if (!first.failure.empty()) return "Locate failed: " + first.failure;
  return "no Locate answered; the last refusal: " +
         (first.last_refusal.empty() ? std::string("none") : first.last_refusal);
}

struct StartupTimes {
  Clock::duration ready;
  Clock::duration first_locate;
  int port;  ///< the daemon's
};

// One start of a daemon as a service: the times from its spawn to READY=1 and to the
// first answered Locate. `notify` names its notification socket in `folder`; `port` is
// the daemon's (0: a free one).
StartupTimes MeasureStartup(const Options& o, const std::string& folder,
                            const std::string& database, const char* notifyName, int port) {
  bench::NotifySocket notify(folder + "/" + notifyName);
  FirstLocate first;
  std::jthread locate;  // before the daemon: ended after it, when a failure unwinds
  DaemonProcess daemon({o.apps, database, folder, notify.Path(), port});
  auto spawned = daemon.Process().StartedAt();
  auto deadline = spawned + o.timeout;
  locate = std::jthread([&first, port = daemon.Port(), deadline](std::stop_token stop) {
    first = LocateUntilAnswered(port, deadline, stop);
  });
  auto ready = notify.WaitForLine("READY=1", deadline,
                                  [&daemon] { return daemon.Process().Ended().has_value(); });
  if (!ready) locate.request_stop();
  locate.join();
  if (!ready) {
    std::string status =
        notify.LastStatus().empty() ? "no STATUS= came" : "its last STATUS=" + notify.LastStatus();
    std::string why = daemon.Process().Ended()
                          ? "vara " + *daemon.Process().Ended() + " before it sent READY=1"
                          : "no READY=1 came from vara within " + Seconds(o.timeout);
    throw std::runtime_error(why + " (" + status + "; " + LocateNote(first, spawned) + "; " +
                             daemon.Logs() + ")");
  }
  if (!first.answered_at) {
    throw std::runtime_error("\"Locate " + std::string(kServer) +
                             "\" in mode 0 was not answered (" + LocateNote(first, spawned) + "; " +
                             daemon.Logs() + ")");
  }
  return {*ready - spawned, *first.answered_at - spawned, daemon.Port()};
}

// ---- Floor ------------------------------------------------------------------------------

struct FloorTimes {
  Clock::duration cfs;
  Clock::duration echo;
};

// One round of the floor against the running `daemon`: cfs, then vara-echo, each from
// its spawn until the daemon lists it registered.
FloorTimes MeasureFloor(const Options& o, DaemonProcess& daemon, ZRM_TClient& client,
                        const std::string& folder, const std::string& database) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> environment = bench::EnvironmentWith(daemon.Settings());
  ChildProcess cfs({o.apps + "/cfs", "--db=" + database}, environment, folder + "/cfs.out");
  auto cfs_listed = WaitListed(client, "CFS", cfs, o.timeout);
  ChildProcess echo({o.apps + "/vara-echo", "--name", kServer}, environment,
                    folder + "/vara-echo.out");
  auto echo_listed = WaitListed(client, kServer, echo, o.timeout);
  echo.Stop(kStopGrace);
  cfs.Stop(kStopGrace);
  return {cfs_listed - cfs.StartedAt(), echo_listed - echo.StartedAt()};
}

// ---- Runs and figures -------------------------------------------------------------------

struct Samples {
  std::vector<uint32_t> ready, first_locate, floor, floor_cfs, floor_echo;  // µs
  std::vector<uint32_t> restart_ready, restart_first_locate;                // µs
  std::vector<uint32_t> restart_locate_after_ready;                         // µs
};

Samples Measure(const Options& o, const std::string& work) {
  std::string database = DemoDatabase(o);
  std::string floor_folder = work + "/floor";
  DaemonProcess floor_daemon(
      {o.apps, WriteFile(floor_folder, "daemon-database.json", database), floor_folder, ""});
  std::unique_ptr<ZRM_TClient> floor_client = WaitReady(floor_daemon, o.timeout);
  std::string floor_database = WriteFile(floor_folder, "cfs-database.json", database);

  Samples s;
  for (int run = 0; run <= o.runs; ++run) {  // run 0 warms up
    std::string label = run == 0 ? "warm-up" : "run " + std::to_string(run);
    try {
      FloorTimes floor = MeasureFloor(o, floor_daemon, *floor_client,
                                      floor_folder + "/" + std::to_string(run), floor_database);
      std::string folder = work + "/" + std::to_string(run);
      std::string folder_database = WriteFile(folder, "database.json", database);
      StartupTimes startup = MeasureStartup(o, folder, folder_database, "notify", 0);
      // The same state root and port again, as a service starts at every boot after its
      // first (on another port, the daemon would write its entry into the database anew).
      StartupTimes restart =
          MeasureStartup(o, folder, folder_database, "notify-restart", startup.port);
      std::fprintf(stderr,
                   "%s: READY=1 after %s, first Locate after %s; restarted: %s, %s; floor %s "
                   "(cfs %s, vara-echo %s)\n",
                   label.c_str(), Ms(startup.ready).c_str(), Ms(startup.first_locate).c_str(),
                   Ms(restart.ready).c_str(), Ms(restart.first_locate).c_str(),
                   Ms(floor.cfs + floor.echo).c_str(), Ms(floor.cfs).c_str(),
                   Ms(floor.echo).c_str());
      if (run == 0) continue;
      s.ready.push_back(Microseconds(startup.ready));
      s.first_locate.push_back(Microseconds(startup.first_locate));
      s.restart_ready.push_back(Microseconds(restart.ready));
      s.restart_first_locate.push_back(Microseconds(restart.first_locate));
      s.restart_locate_after_ready.push_back(
          Microseconds(std::max(restart.first_locate - restart.ready, Clock::duration::zero())));
      s.floor.push_back(Microseconds(floor.cfs + floor.echo));
      s.floor_cfs.push_back(Microseconds(floor.cfs));
      s.floor_echo.push_back(Microseconds(floor.echo));
    } catch (const ZR_EException& e) {
      throw std::runtime_error(label + ": " + e.PrintString().str());
    } catch (const std::exception& e) {
      throw std::runtime_error(label + ": " + e.what());
    }
  }
  return s;
}

// PercentileMs reorders its values: each figure gets a copy.
double P(std::vector<uint32_t> us, double p) { return bench::PercentileMs(us, p); }

/// `,"samples_ms":[...]`: every run's time, for plots of the distribution.
std::string SamplesField(const std::vector<uint32_t>& us) {
  std::string field = ",\"samples_ms\":[";
  for (size_t i = 0; i < us.size(); ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.3f", i == 0 ? "" : ",", us[i] / 1000.0);
    field += text;
  }
  return field + "]";
}

void PrintFigures(const Samples& s) {
  double floor = P(s.floor, 0.5);
  auto print = [&](const char* scenario, const std::vector<uint32_t>& us) {
    std::printf(
        "{\"scenario\":\"%s\",\"runs\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"ratio_to_floor\":%.3f,"
        "\"target_ratio\":%.1f%s}\n",
        scenario, us.size(), P(us, 0.5), P(us, 0.99), P(us, 0.5) / floor, kTargetRatio,
        SamplesField(us).c_str());
  };
  print("startup_ready", s.ready);
  print("startup_first_locate", s.first_locate);
  print("restart_ready", s.restart_ready);
  print("restart_first_locate", s.restart_first_locate);
  // Locates are refused until READY=1: what follows it is EchoDemo's start, whose floor
  // is the floor's vara-echo part.
  std::printf(
      "{\"scenario\":\"restart_locate_after_ready\",\"runs\":%zu,\"p50_ms\":%.3f,"
      "\"p99_ms\":%.3f,\"ratio_to_echo_floor\":%.3f%s}\n",
      s.restart_locate_after_ready.size(), P(s.restart_locate_after_ready, 0.5),
      P(s.restart_locate_after_ready, 0.99),
      P(s.restart_locate_after_ready, 0.5) / P(s.floor_echo, 0.5),
      SamplesField(s.restart_locate_after_ready).c_str());
  std::printf(
      "{\"scenario\":\"startup_floor\",\"runs\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
      "\"cfs_p50_ms\":%.3f,\"echo_p50_ms\":%.3f%s}\n",
      s.floor.size(), floor, P(s.floor, 0.99), P(s.floor_cfs, 0.5), P(s.floor_echo, 0.5),
      SamplesField(s.floor).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ZRM_InitializeErrors();
  Options o = ParseOptions(argc, argv);
  std::string work;
  try {
    work = MakeWorkFolder();
    PrintFigures(Measure(o, work));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_clock: %s\n", e.what());
    if (!work.empty())
      std::fprintf(stderr, "startup_clock: the runs' files are kept in %s\n", work.c_str());
    return 1;
  }
  std::filesystem::remove_all(work);
  return 0;
}
