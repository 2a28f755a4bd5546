// The server table against stand-ins for the components around it: registration,
// location requests (starts, waits, failures, rotation), lost connections, Kill, the
// priority rule, commands and the configuration server's port. No port is bound and no
// process is started: the links record what the table asks of them.
#include "daemon/server_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/zrm_errors.h"
#include "platform/environment.h"
#include "platform/store.h"
#include "tests/support/collecting_log.h"
#include "tests/support/synchronized.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;
using name_service::ServerTable;
using platform::PriorityClass;
using testing_support::Eventually;

/// A daemon of this name is in its configuring phase.
constexpr char kConfiguringDaemon[] = "Configuring";

/// The table reads and writes the platform store under $VARA_ROOT: each run of this
/// binary gets a state root of its own, with the configuring phase set for
/// kConfiguringDaemon.
class FreshStateRoot : public ::testing::Environment {
 public:
  // Runs before any test and again on each repetition. It points VARA_ROOT at one temporary
  // directory per process and writes the configuring-phase value that the table reads for
  // kConfiguringDaemon.
  void SetUp() override {
    // Made once per process, also when the tests are repeated, because the store stays
    // open on it; removed when the process exits.
    static const testing_support::TempDir root;
    // On a repeated run the root and its key already exist, so the setup stops here rather than
    // creating the key a second time.
    if (platform::GetEnv("VARA_ROOT") == root.Path()) return;
    platform::SetEnv("VARA_ROOT", root.Path());
    // The parameters key of kConfiguringDaemon. Its "ConfigurePhase" value "true" is what makes a
    // Harness built with that daemon name behave as configuring: servers run normal and requests
    // are served before ready.
    std::string key =
        std::string("SYSTEM\\CurrentControlSet\\Services\\") + kConfiguringDaemon + "\\Parameters";
    platform::Store& store = platform::Store::Default();
    // A failed ASSERT in SetUp fails the environment, so no test runs against a state root without
    // this key.
    ASSERT_EQ(store.CreateKey(key), platform::kSuccess);
    ASSERT_EQ(store.WriteValue(key, "ConfigurePhase", platform::RegValue::Sz("true")),
              platform::kSuccess);
  }
};
// Registering at namespace scope makes gtest run FreshStateRoot before the first test; gtest owns
// the environment, and kStateRoot only holds the returned pointer.
const auto* const kStateRoot = ::testing::AddGlobalTestEnvironment(new FreshStateRoot);

/// Sets a variable of the process environment for one test.
class ScopedEnv {
 public:
  // Only the pointer is kept, so `name` must outlive the object; every use passes a string
  // literal.
  ScopedEnv(const char* name, const char* value) : name_(name) { platform::SetEnv(name, value); }
  // Unsets the variable instead of restoring an earlier value, so a variable already set before
  // the test is lost.
  ~ScopedEnv() { platform::UnsetEnv(name_); }

 private:
  const char* name_;
};

/// A gate that threads wait at until the test opens it; at most 20 s, so that a test
/// that fails before it opens the gate ends instead of hanging.
class Gate {
 public:
  // The flag is set under the mutex before notifying, so a thread that reaches Wait() after Open()
  // still sees it and does not block.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // The predicate covers spurious wake-ups and an Open() that came first. After 20 s Wait()
  // returns even while closed, and the caller goes on as if the gate had opened.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait_for(lock, 20s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

/// The table's links as a test scripts them: plans and starts are recorded and answered
/// with made-up process ids, every other request is recorded and answered as scripted.
/// The table calls it from several threads: the private members are read and written
/// under Locked().
class FakeLinks final : public name_service::ServerTableLinks, testing_support::Synchronized {
 public:
  // StartProcess() hands out kFirstPid plus the number of earlier starts: the first start gets
  // 4001 and the second 4002. Tests register as the started process with Pid(kFirstPid).
  static constexpr int kFirstPid = 4001;

  /// Run inside PlanStart (without DaemonLock) and StartProcess (with it); may wait or
  /// throw. Set before the table is used.
  std::function<void()> onPlan = [] {};
  std::function<void()> onStart = [] {};
  /// Run at the end of SetPriorityClass(), with DaemonLock held.
  std::function<void()> onSetPriority = [] {};
  /// Run inside CallStop(), without DaemonLock; may wait.
  std::function<void()> onCallStop = [] {};
  /// Run at the end of WriteCommand(), with DaemonLock held.
  std::function<void(const ZR_TSocket&, const ZR_TList&)> onCommand = [](auto&, auto&) {};

  // The plan is counted before onPlan runs, so a test can see Plans() == 1 while the planning
  // thread is still held at a gate inside the hook.
  launch::StartPlan PlanStart(uint32_t, const ZR_TString& name, uint16_t, int32_t) override {
    Locked([&] { ++plans_; });
    onPlan();
    launch::StartPlan plan;
    plan.name = name;
    return plan;
  }
  // onStart runs before anything is recorded, so a start that throws leaves Started() unchanged.
  int StartProcess(const launch::StartPlan& plan) override {
    onStart();
    // The id comes from the list size after the push: with one start recorded the result is 4001 +
    // 1 - 1 = 4001.
    return Locked([&] {
      started_.push_back(plan.name.str());
      return kFirstPid + static_cast<int>(started_.size()) - 1;
    });
  }
  // Every kill through the job succeeds here; tests only check which ids were asked for.
  long KillStarted(int pid) override {
    Locked([&] { killed_started_.push_back(pid); });
    return 0;
  }
  bool IsStartedAndRunning(int pid) override {
    return Locked([&] { return running_.count(pid) != 0; });
  }
  bool HasStartedAndEnded(int pid) override {
    return Locked([&] { return ended_.count(pid) != 0; });
  }
  // The id is recorded whatever kill_result_ says, so a refused kill (5) and a gone process (2)
  // both show in KilledOthers().
  long KillProcess(int pid) override {
    return Locked([&] {
      killed_others_.push_back(pid);
      return kill_result_;
    });
  }
  // The hook runs after the lock is released. The hook used in
  // AServerLostBeforeItsWaitersLookAgainFailsThem re-enters the table, which calls back into these
  // links.
  void SetPriorityClass(uint32_t pid, PriorityClass cls) override {
    Locked([&] { priorities_.emplace_back(pid, cls); });
    onSetPriority();
  }
  // A running process counts as started here; no process-group member is modelled. In the
  // registration test this lets pid 600 register a defined name.
  bool IsStartedProcess(uint32_t pid) override {
    return Locked([&] { return running_.count(static_cast<int>(pid)) != 0; });
  }
  // True only for the exact pid and inode pair that SetHolder() recorded; an unknown pid yields
  // false.
  bool ProcessHoldsSocket(uint32_t pid, uint64_t inode) override {
    return Locked([&] {
      auto it = holders_.find(pid);
      return it != holders_.end() && it->second == inode;
    });
  }
  int ConfigServerProcess() override {
    return Locked([&] { return config_server_; });
  }
  // An unknown name gets 24, as the interface states for a server without a definition; no cap is
  // applied to defined values.
  uint32_t DefinedPriority(const ZR_TString& name) override {
    return Locked([&] {
      auto it = defined_.find(name.str());
      return it == defined_.end() ? 24 : it->second;
    });
  }
  void ConfigServerPortChanged(uint16_t port) override {
    Locked([&] { ports_.push_back(port); });
  }
  // The socket's address is recorded, so tests compare targets by identity with Connection::get().
  // The write always succeeds, and onCommand runs outside the lock.
  bool WriteCommand(const ZR_TSocket& socket, const ZR_TList& command) override {
    Locked([&] { commands_.emplace_back(&socket, command); });
    onCommand(socket, command);
    return true;
  }
  void SendShutdownAlert() override { Record("alert"); }
  // The call is recorded before the hook, so StopSteps() already shows it while the stop is held
  // at a gate. The scripted failure is thrown only after the hook returns.
  void CallStop(const ZR_TString& host, uint16_t port) override {
    Record("stop " + host.str() + ":" + std::to_string(port));
    onCallStop();
    if (Locked([&] { return stop_fails_; })) throw std::runtime_error("no answer");
  }
  void StopConfigServerThread() override { Record("stop config server"); }
  long TerminateStartedProcesses(bool spareConfigServer) override {
    Record(spareConfigServer ? "terminate all but the config server" : "terminate all");
    return 0;
  }
  void ShutDownServer() override { Record("shut down"); }

  // Scripting.
  void Define(const std::string& name, uint32_t priority) {
    // Defining a name again overwrites its priority.
    Locked([&] { defined_[name] = priority; });
  }
  void SetRunning(int pid) {
    Locked([&] { running_.insert(pid); });
  }
  void SetEnded(int pid) {
    Locked([&] { ended_.insert(pid); });
  }
  void SetKillResult(long result) {
    Locked([&] { kill_result_ = result; });
  }
  /// Process `pid` holds the socket with inode `inode`.
  void SetHolder(uint32_t pid, uint64_t inode) {
    Locked([&] { holders_[pid] = inode; });
  }
  void SetConfigServerProcess(int pid) {
    Locked([&] { config_server_ = pid; });
  }
  void SetStopFails() {
    Locked([&] { stop_fails_ = true; });
  }
  /// The stop's calls out, in their order.
  std::vector<std::string> StopSteps() {
    // Returns a copy, so callers can compare it while the table's threads keep appending.
    return Locked([&] { return stop_steps_; });
  }

  // What the table asked for.
  int Plans() {
    return Locked([&] { return plans_; });
  }
  std::vector<std::string> Started() {
    return Locked([&] { return started_; });
  }
  std::vector<int> KilledStarted() {
    return Locked([&] { return killed_started_; });
  }
  std::vector<int> KilledOthers() {
    return Locked([&] { return killed_others_; });
  }
  std::vector<std::pair<uint32_t, PriorityClass>> Priorities() {
    return Locked([&] { return priorities_; });
  }
  std::vector<uint16_t> Ports() {
    return Locked([&] { return ports_; });
  }
  std::vector<std::pair<const ZR_TSocket*, ZR_TList>> Commands() {
    return Locked([&] { return commands_; });
  }

 private:
  // Counts PlanStart calls, including those whose hook then throws.
  int plans_ = 0;
  std::vector<std::string> started_;
  std::vector<int> killed_started_, killed_others_;
  // running_ answers both IsStartedAndRunning and IsStartedProcess; ended_ answers only
  // HasStartedAndEnded.
  std::set<int> running_, ended_;
  // Returned by every KillProcess call until a test changes it.
  long kill_result_ = 0;
  std::map<std::string, uint32_t> defined_;
  std::map<uint32_t, uint64_t> holders_;
  // 0 means no configuration server, matching ConfigServerProcess().
  int config_server_ = 0;
  std::vector<std::pair<uint32_t, PriorityClass>> priorities_;
  std::vector<uint16_t> ports_;
  // The socket pointers are only compared, never dereferenced.
  std::vector<std::pair<const ZR_TSocket*, ZR_TList>> commands_;
  bool stop_fails_ = false;
  // Shared by all five stop calls, so their relative order across the whole stop is kept.
  std::vector<std::string> stop_steps_;

  // Appends under the lock because the stop calls can come from different threads.
  void Record(const std::string& step) {
    Locked([&] { stop_steps_.push_back(step); });
  }
};

/// A registration connection: one end of a socket pair, its peer kept open beside it.
class Connection {
 public:
  // A connected Unix socket pair. The table is given fds[0]; fds[1] stays open as the peer, so the
  // registration end is not seen as closed. SOCK_CLOEXEC keeps both ends out of any child process.
  Connection() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    // Held by unique_ptr so that the ZR_TSocket's address, which the table and FakeLinks use as
    // the connection's identity, stays fixed for the Connection's life.
    socket_ = std::make_unique<ZR_TSocket>(fds[0]);
    peer_ = std::make_unique<ZR_TSocket>(fds[1]);
  }
  const ZR_TSocket* get() const { return socket_.get(); }
  const ZR_TSocket& operator*() const { return *socket_; }

 private:
  std::unique_ptr<ZR_TSocket> socket_, peer_;
};

// The process id as a registration passes it; an empty ZR_TAny stands for no id.
ZR_TAny Pid(uint32_t pid) { return ZR_TAny(pid); }

/// A ready server table with its stand-in links and log.
struct Harness {
  // links and log are declared before table, so they are built first and live longer than the
  // table that keeps references to them. SetReady(true) matters because a table that is not ready
  // fails mode-0 requests.
  explicit Harness(const char* daemonName = "VARA")
      : table(ZR_TString(daemonName), ZR_TString("testhost"), links, log) {
    table.SetReady(true);
  }

  /// Registers as an administrator, whose registrations are taken as they come.
  uint16_t Register(const char* name, uint16_t port, uint16_t instance, const ZR_TAny& pid,
                    const ZR_TSocket* socket = nullptr) {
    // An administrator's registration skips the ownership checks that
    // ACallerThatIsNoAdministratorTakesOnlyWhatIsItsOwn exercises.
    name_service::Registrant admin;
    admin.administrator = true;
    return RegisterAs(admin, name, port, instance, pid, socket);
  }
  uint16_t RegisterAs(const name_service::Registrant& who, const char* name, uint16_t port,
                      uint16_t instance, const ZR_TAny& pid, const ZR_TSocket* socket = nullptr) {
    return table.RegisterEx(ZR_TString("testhost"), ZR_TString(name), port, instance, pid, socket,
                            who);
  }
  /// A location request's answer as "port N", or its failure as "Class: message".
  std::string Locate(const char* name, uint16_t instance, int mode) {
    // Library exceptions are reported by class name and message, and anything else as
    // std::exception. This lets a test compare whole outcomes as one string.
    try {
      ZRM_TServerInfo found;
      table.LocateServer(found, ZR_TString(name), instance, mode);
      return "port " + std::to_string(found.Port);
    } catch (const ZR_EException& e) {
      return std::string(e.ClassName()) + ": " + e.ZR_Message().str();
    } catch (const std::exception& e) {
      return std::string("std::exception: ") + e.what();
    }
  }
  std::future<std::string> LocateInBackground(const char* name, uint16_t instance, int mode) {
    // The future's destructor waits for the request, so a future declared after the Harness ends
    // before the table is destroyed.
    return std::async(std::launch::async, [=, this] { return Locate(name, instance, mode); });
  }
  /// The number of location requests for name:instance that have begun. A request logs
  /// its beginning under DaemonLock and keeps the lock until it answers, fails or waits.
  size_t Begun(const char* name, uint16_t instance) {
    // Counting a log line works as a barrier. Once the count reaches n, n requests have passed
    // their beginning, and each one has either answered, failed or started to wait.
    return log.Count(ZR_TString::Format("for %s:%u started", name, instance).str());
  }
  /// The registered entries of `name` ("*": all).
  size_t Listed(const char* name) {
    // `list` receives one item per registered entry; "*" lists every name.
    ZR_TList list;
    table.Servers(list, ZR_TString(name));
    return list.Entries();
  }

  // Declaration order is construction order: links, then log, then table.
  FakeLinks links;
  testing_support::CollectingLog log;
  ServerTable table;
};

// ---- Registration -------------------------------------------------------------------------

TEST(TableRegistration, InstanceNumbers) {
  // Marks a step that must be refused with ZRM_EDuplicateInstance instead of returning a number.
  constexpr int kDuplicate = -1;
  struct Step {
    const char* name;
    uint16_t instance;
    int expected;  ///< the instance number, or kDuplicate
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"instance 0 gets the lowest free numbers", {{"X", 0, 1}, {"X", 0, 2}, {"X", 0, 3}}},
      {"an explicit number is kept and later ones go around it",
       {{"X", 2, 2}, {"X", 0, 1}, {"X", 0, 3}, {"X", 7, 7}, {"X", 0, 4}}},
      {"each name numbers its own instances", {{"X", 0, 1}, {"Y", 0, 1}, {"X", 0, 2}}},
      {"a number a registered instance holds is refused; instance 0 still registers",
       {{"X", 3, 3}, {"X", 3, kDuplicate}, {"X", 0, 1}}},
  };
  // Each case gets a new table, so its numbering starts empty. In the second case X:2 is kept, the
  // next two instance-0 registrations take 1 and then 3, X:7 is kept, and the next instance 0
  // takes 4.
  for (const Case& c : cases) {
    Harness h;
    uint16_t port = 1000;
    for (const Step& step : c.steps) {
      // Ports start at 1001 and rise by one per step, and each port doubles as the process id, so
      // no two steps share either.
      ++port;
      size_t before = h.Listed("*");
      // A refusal throws instead of returning, so the catch below checks it: the step was marked
      // kDuplicate, the name travels as the exception's data, the table is unchanged and the
      // failure was logged.
      try {
        EXPECT_EQ(h.Register(step.name, port, step.instance, Pid(port)), step.expected)
            << c.what << ", registering " << step.name << ":" << step.instance;
      } catch (const ZRM_EDuplicateInstance& e) {
        EXPECT_EQ(step.expected, kDuplicate) << c.what;
        EXPECT_EQ(e.ZR_Data(), ZR_TAny(step.name)) << c.what;
        EXPECT_EQ(h.Listed("*"), before) << c.what << ": a refused registration changed the table";
        EXPECT_TRUE(h.log.Contains(
            ZR_TString::Format("Exception in RegisterEx for \"%s:%u\"", step.name, step.instance)
                .str()))
            << c.what;
      }
    }
  }
}

// A caller that is no administrator: user 1000 on the socket with inode 77, which its own
// process 500 holds. What it may register, and which process id the table keeps.
TEST(TableRegistration, ACallerThatIsNoAdministratorTakesOnlyWhatIsItsOwn) {
  Harness h;
  h.links.SetHolder(500, 77);
  h.links.SetRunning(600);  // a process the daemon started, on the socket with inode 78
  h.links.SetHolder(600, 78);
  h.links.SetConfigServerProcess(700);  // the supervisor's configuration server, inode 79
  h.links.SetHolder(700, 79);
  // A caller known by its user id and the inode of its registration socket. The process holding
  // that inode, per SetHolder, is the caller's own process.
  auto user = [](uint32_t uid, uint64_t inode) {
    name_service::Registrant who;
    who.user_known = true;
    who.uid = uid;
    who.socket_inode = inode;
    return who;
  };
  // name_defined is true only for the name "Defined". The outcome is the exception's class and
  // message, or the PID that the newest entry of `name` lists.
  auto outcome = [&](name_service::Registrant who, const char* name, uint16_t port,
                     uint32_t pid) -> std::string {
    who.name_defined = std::string(name) == "Defined";
    try {
      h.RegisterAs(who, name, port, 0, pid == 0 ? ZR_TAny() : Pid(pid));
    } catch (const ZR_EException& e) {
      return std::string(e.ClassName()) + ": " + e.ZR_Message().str();
    }
    ZR_TList list;
    h.table.Servers(list, ZR_TString(name));
    ZR_TAny last;
    // Taking the last item reads the entry this call just added, even when the name already had
    // entries.
    for (const ZR_TAny& item : list) last = item;  // the newest registration comes last
    return "registered, pid " + last.As<ZR_TDict>().Get("PID").PrintString().str();
  };
  struct Case {
    const char* what;
    name_service::Registrant who;
    const char* name;
    uint16_t port;
    uint32_t pid;
    std::string expected;
  } cases[] = {
      {"port 0", user(1000, 77), "Own", 0, 500,
       "ZRM_EIllegalArgument: Port 0 cannot be registered"},
      {"an empty path segment", user(1000, 77), "Own/", 1001, 500,
       "ZRM_EIllegalArgument: Not a server name"},
      {"a control character", user(1000, 77), "Own\nVARA forged line", 1001, 500,
       "ZRM_EIllegalArgument: Not a server name"},
      {"the configuration server's name", user(1000, 77), "CFS", 1002, 500,
       "ZRM_EAccessDenied: Only the configuration server the daemon started registers as CFS"},
      {"a defined name from its own process", user(1000, 77), "Defined", 1003, 500,
       "ZRM_EAccessDenied: Defined is defined: only a process the daemon started registers it"},
      {"its own name with its own process id", user(1000, 77), "Mine", 1004, 500,
       "registered, pid 500"},
      {"another process's id is not kept", user(1000, 77), "Claims", 1005, 1,
       "registered, pid <illegal>"},
      {"a name another user holds", user(1001, 80), "Mine", 1006, 0,
       "ZRM_EAccessDenied: Mine is registered by another user"},
      {"the same user again", user(1000, 77), "Mine", 1007, 500, "registered, pid 500"},
      {"a defined name from a process the daemon started", user(1000, 78), "Defined", 1008, 600,
       "registered, pid 600"},
      {"the configuration server from the supervisor's process", user(1000, 79), "CFS", 1009, 700,
       "registered, pid 700"},
  };
  // All cases share one table and run in order. User 1000 registers "Mine" first, so user 1001 is
  // refused that name and user 1000 is later accepted again.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.who, c.name, c.port, c.pid), c.expected) << c.what;
  }
  // The name with a newline was refused before anything logged it, so the text after the newline
  // must not appear.
  EXPECT_FALSE(h.log.Contains("forged")) << "a refused name reached the log";
}

// An administrator's claimed process id is kept as it is, even for a process that neither
// holds the caller's socket nor was started by the daemon, and for the names kept from
// other callers.
TEST(TableRegistration, AnAdministratorsClaimIsKeptAsItIs) {
  // One configuration server process (700) exists, yet an administrator registers "CFS" with pid
  // 1, which neither holds a socket nor runs.
  Harness h;
  h.links.SetConfigServerProcess(700);
  for (const char* name : {"Claims", "CFS"}) {
    ASSERT_EQ(h.Register(name, 1001, 0, Pid(1)), 1) << name;
    ZR_TList list;
    h.table.Servers(list, ZR_TString(name));
    ASSERT_EQ(list.Entries(), 1u) << name;
    EXPECT_EQ(list.begin()->As<ZR_TDict>().Get("PID"), Pid(1)) << name;
  }
}

// Two instances on separate connections, plus a connection that registered nothing.
TEST(TableRegistration, ALostConnectionRemovesTheEntryAndFreesItsNumber) {
  Harness h;
  Connection one, two, client;
  ASSERT_EQ(h.Register("X", 1001, 0, Pid(11), one.get()), 1);
  ASSERT_EQ(h.Register("X", 1002, 0, Pid(12), two.get()), 2);

  // Removing a connection no entry was registered on must leave every entry in place.
  h.table.ConnectionRemoved(*client);
  EXPECT_EQ(h.Listed("X"), 2u) << "a client's connection is no server's";

  h.table.ConnectionRemoved(*one);
  EXPECT_EQ(h.Listed("X"), 1u);
  EXPECT_TRUE(h.log.Contains("Lost the connection with \"X:1\"."));
  // Mode 2 neither starts nor waits, so a lost instance that is asked for by number fails at once.
  EXPECT_EQ(h.Locate("X", 1, 2), "ZRM_EServerNotFound: X");
  EXPECT_EQ(h.Locate("X", 0, 2), "port 1002");
  // Numbering takes the lowest free number, and 1 is free again after X:1 went.
  EXPECT_EQ(h.Register("X", 1003, 0, Pid(13)), 1) << "the lost instance's number is free again";
}

// Three entries on one connection, two of them under X and one under Y, with one more X on another
// connection.
TEST(TableRegistration, ALostConnectionRemovesEveryEntryRegisteredOnIt) {
  Harness h;
  Connection shared, other;
  ASSERT_EQ(h.Register("X", 1001, 0, Pid(11), shared.get()), 1);
  ASSERT_EQ(h.Register("X", 1002, 0, Pid(11), shared.get()), 2);
  ASSERT_EQ(h.Register("X", 1003, 0, Pid(12), other.get()), 3);
  ASSERT_EQ(h.Register("Y", 1004, 0, Pid(11), shared.get()), 1);

  h.table.ConnectionRemoved(*shared);
  EXPECT_EQ(h.Listed("*"), 1u);
  EXPECT_EQ(h.Locate("X", 0, 2), "port 1003");
  EXPECT_EQ(h.Locate("Y", 0, 2), "ZRM_EServerNotFound: Y");
  ZR_TList command{ZR_TAny("to nobody")};
  // Y has no entry left, so the command goes nowhere and PutCommand returns false.
  EXPECT_FALSE(h.table.PutCommand(ZR_TString("Y"), 0, command, true));
  // The only X left is instance 3, so its connection, `other`, is the one written to.
  EXPECT_TRUE(h.table.PutCommand(ZR_TString("X"), 0, command, true));
  ASSERT_EQ(h.links.Commands().size(), 1u);
  EXPECT_EQ(h.links.Commands().back().first, other.get());
  for (const char* lost : {"X:1", "X:2", "Y:1"}) {
    EXPECT_TRUE(h.log.Contains(std::string("Lost the connection with \"") + lost + "\"."))
        << lost;
  }
}

// The cases trace the rule. Below 25 is idle, 25 to 74 normal and 75 and up high. CFS is listed at
// 75 and runs high whatever it defines; in the configuring phase every server is listed at 50 and
// runs normal.
TEST(TableRegistration, PriorityFollowsTheDefinition) {
  struct Case {
    const char* what;
    const char* daemon;
    const char* name;
    uint32_t defined;
    PriorityClass cls;
    int32_t priority;  ///< as "Servers" lists it
  } cases[] = {
      {"below 25: idle", "VARA", "S", 10, PriorityClass::Idle, 10},
      {"without a definition (24): idle", "VARA", "Undefined", 0, PriorityClass::Idle, 24},
      {"25: normal", "VARA", "S", 25, PriorityClass::Normal, 25},
      {"74: normal", "VARA", "S", 74, PriorityClass::Normal, 74},
      {"75: high", "VARA", "S", 75, PriorityClass::High, 75},
      {"the configuration server runs high whatever it defines", "VARA", "CFS", 10,
       PriorityClass::High, 75},
      {"in the configuring phase every server runs normal", kConfiguringDaemon, "S", 90,
       PriorityClass::Normal, 50},
  };
  for (const Case& c : cases) {
    Harness h(c.daemon);
    // "Undefined" gets no definition, so DefinedPriority() answers 24.
    if (std::string(c.name) != "Undefined") h.links.Define(c.name, c.defined);
    h.Register(c.name, 1001, 0, Pid(31));
    // Exactly one priority change, for the registering process 31.
    EXPECT_EQ(h.links.Priorities(), (std::vector<std::pair<uint32_t, PriorityClass>>{{31, c.cls}}))
        << c.what;
    ZR_TList list;
    h.table.Servers(list, ZR_TString(c.name));
    ASSERT_EQ(list.Entries(), 1u) << c.what;
    EXPECT_EQ(list[0].As<ZR_TDict>().Get("Priority"), ZR_TAny(c.priority)) << c.what;
  }
}

// All servers here share process 31. "Plain" asks for 24 but lists 80, the priority its process
// already has. "Higher" raises the process to 90, which again means high, so two high settings are
// recorded and "Plain" adds none.
TEST(TableRegistration, PriorityIsOnlyEverRaised) {
  Harness h;
  h.links.Define("Boosted", 80);
  h.links.Define("Higher", 90);
  h.Register("Boosted", 1001, 0, Pid(31));
  h.Register("Plain", 1002, 0, Pid(31));  // 24: the process keeps 80
  auto priorityOf = [&](const char* name) {
    ZR_TList list;
    h.table.Servers(list, ZR_TString(name));
    return list[0].As<ZR_TDict>().Get("Priority");
  };
  EXPECT_EQ(priorityOf("Plain"), ZR_TAny(int32_t{80}));
  h.Register("Higher", 1003, 0, Pid(31));
  EXPECT_EQ(priorityOf("Higher"), ZR_TAny(int32_t{90}));
  EXPECT_EQ(h.links.Priorities(), (std::vector<std::pair<uint32_t, PriorityClass>>{
                                      {31, PriorityClass::High}, {31, PriorityClass::High}}))
      << "the second server of the process must leave it alone";

  // With no process id there is nothing to set: no priority call is made and the log says why.
  h.Register("NoPid", 1004, 0, ZR_TAny());
  EXPECT_EQ(h.links.Priorities().size(), 2u);
  EXPECT_TRUE(h.log.Contains("Register: Priority not changed; no PID defined for \"NoPid:1\""));
}

// Only the first registered CFS is announced. "Other" and the second CFS change nothing until the
// first one's connection goes, which announces 7001; when that one goes too, 0 is announced.
TEST(TableRegistration, TheConfigurationServersPortReachesTheLinks) {
  Harness h;
  Connection first, second;
  h.Register("CFS", 7000, 0, Pid(41), first.get());
  h.Register("Other", 7100, 0, Pid(42));
  h.Register("CFS", 7001, 0, Pid(43), second.get());
  EXPECT_EQ(h.links.Ports(), std::vector<uint16_t>{7000}) << "the first registered one counts";
  h.table.ConnectionRemoved(*first);
  EXPECT_EQ(h.links.Ports(), (std::vector<uint16_t>{7000, 7001}));
  h.table.ConnectionRemoved(*second);
  EXPECT_EQ(h.links.Ports(), (std::vector<uint16_t>{7000, 7001, 0}));
}

// Instance 0 picks the first entry, instance 1 on `one`. Instance 9 and an unknown name match
// nothing, and an entry registered without a connection cannot be written to.
TEST(TableCommands, GoToTheRegistrationConnectionOfTheFirstMatchingInstance) {
  Harness h;
  Connection one, two;
  h.Register("S", 1001, 1, Pid(51), one.get());
  h.Register("S", 1002, 2, Pid(52), two.get());
  h.Register("NoSocket", 1003, 0, Pid(53));
  struct Case {
    const char* name;
    uint16_t instance;
    const ZR_TSocket* target;  ///< null: nothing is written
  } cases[] = {
      {"S", 2, two.get()},     {"S", 0, one.get()},      {"S", 9, nullptr},
      {"Unknown", 0, nullptr}, {"NoSocket", 0, nullptr},
  };
  for (const Case& c : cases) {
    ZR_TList command{ZR_TAny(ZR_TString::Format("to %s:%u", c.name, c.instance))};
    size_t before = h.links.Commands().size();
    EXPECT_EQ(h.table.PutCommand(ZR_TString(c.name), c.instance, command, true),
              c.target != nullptr)
        << c.name << ":" << c.instance;
    auto commands = h.links.Commands();
    if (c.target == nullptr) {
      EXPECT_EQ(commands.size(), before) << c.name << ":" << c.instance;
    } else {
      ASSERT_EQ(commands.size(), before + 1) << c.name << ":" << c.instance;
      EXPECT_EQ(commands.back().first, c.target) << c.name << ":" << c.instance;
      EXPECT_EQ(commands.back().second, command);
    }
  }
}

// ---- Location -----------------------------------------------------------------------------

TEST(TableLocation, NothingIsStartedUnlessMode0MayStartIt) {
  // None of these cases may plan or start a process. They cover modes that never start, the
  // configuration server, a table that is not ready, and the configuring phase.
  struct Case {
    const char* what;
    const char* daemon;
    bool ready;
    const char* name;
    int mode;
    std::string outcome;
  } cases[] = {
      {"mode 2 fails at once", "VARA", true, "S", 2, "ZRM_EServerNotFound: S"},
      {"mode 1 finds nothing being started", "VARA", true, "S", 1, "ZRM_EServerNotFound: S"},
      {"the configuration server is never started", "VARA", true, "CFS", 0,
       "ZRM_EServerNotFound: CFS"},
      {"not ready yet", "VARA", false, "S", 0,
       "ZRM_EServerCouldNotStart: VARA name service is not ready."},
      {"not ready yet, the configuration server is looked up", "VARA", false, "CFS", 2,
       "ZRM_EServerNotFound: CFS"},
      {"not ready yet, the server launcher is looked up", "VARA", false, "ServerLauncher", 2,
       "ZRM_EServerNotFound: ServerLauncher"},
      {"in the configuring phase requests are served before ready", kConfiguringDaemon, false, "S",
       2, "ZRM_EServerNotFound: S"},
  };
  for (const Case& c : cases) {
    Harness h(c.daemon);
    // Overrides the SetReady(true) of the Harness constructor.
    h.table.SetReady(c.ready);
    EXPECT_EQ(h.Locate(c.name, 0, c.mode), c.outcome) << c.what;
    EXPECT_EQ(h.links.Plans(), 0) << c.what;
    EXPECT_TRUE(h.links.Started().empty()) << c.what;
  }
}

// The starter blocks in planning, outside DaemonLock. A mode-2 request fails at once while three
// more requests wait on the same start. Begun reaching 5 counts the starter, the mode-2 request
// and the three waiters. One registration then answers all four waiting requests.
TEST(TableLocation, RequestsForOneStartShareItsAnswer) {
  Harness h;
  Gate planned;
  h.links.onPlan = [&] { planned.Wait(); };
  auto starter = h.LocateInBackground("S", 0, 0);
  ASSERT_TRUE(Eventually([&] { return h.links.Plans() == 1; }));

  EXPECT_EQ(h.Locate("S", 0, 2), "ZRM_EServerNotFound: S") << "mode 2 must not wait";
  std::vector<std::future<std::string>> waiters;
  for (int mode : {0, 0, 1}) waiters.push_back(h.LocateInBackground("S", 0, mode));
  ASSERT_TRUE(Eventually([&] { return h.Begun("S", 0) == 5; }));
  planned.Open();  // the starter can only go on once every waiter waits
  ASSERT_TRUE(Eventually([&] { return h.links.Started().size() == 1; }));

  // The registration comes from process 4001, the one the start returned, and it is matched to the
  // start's launch entry.
  EXPECT_EQ(h.Register("S", 2001, 0, Pid(FakeLinks::kFirstPid)), 1);
  EXPECT_EQ(starter.get(), "port 2001");
  for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), "port 2001");
  EXPECT_EQ(h.links.Plans(), 1);
  EXPECT_EQ(h.links.Started(), std::vector<std::string>{"S"});
  EXPECT_EQ(h.Listed("S"), 1u);
  EXPECT_TRUE(h.log.Contains("Started process for \"S:0\"; process id: 4001"));
}

// A start for instance 3 reserves that number, so the started process's instance-0 registration is
// numbered 3 and answers the request.
TEST(TableLocation, ARegistrationWithInstance0TakesTheLaunchEntryOfItsInstance) {
  Harness h;
  auto request = h.LocateInBackground("S", 3, 0);
  ASSERT_TRUE(Eventually([&] { return h.links.Started().size() == 1; }));
  EXPECT_EQ(h.Register("S", 2003, 0, Pid(FakeLinks::kFirstPid)), 3);
  EXPECT_EQ(request.get(), "port 2003");
  EXPECT_EQ(h.Locate("S", 3, 2), "port 2003");
}

// The failure comes from planning, as a library or standard exception, or from making the process.
// The starter gets that failure, its mode-1 waiter a generic "could not be reached", and no
// process exists to kill.
TEST(TableLocation, AFailedStartFailsEveryWaiterAndLeavesNoEntry) {
  struct Case {
    const char* what;
    std::function<void()> plan, start;
    std::string starterOutcome;
  } cases[] = {
      {"the plan fails",
       [] { ZR_THROW(ZRM_EWrongConfiguration(ZR_TString("not here"), ZR_TAny("RunAsSlave"))); },
       [] {}, "ZRM_EWrongConfiguration: not here"},
      {"the plan fails outside the library's failures", [] { throw std::runtime_error("bad"); },
       [] {}, "std::exception: bad"},
      {"the process cannot be made", [] {},
       [] { ZR_THROW(ZRM_EServerStartFailed(ZR_TString(), ZR_TAny("/opt/servers/S"))); },
       "ZRM_EServerStartFailed: "},
  };
  for (const Case& c : cases) {
    Harness h;
    Gate planned;
    h.links.onPlan = [&] {
      planned.Wait();
      c.plan();
    };
    h.links.onStart = c.start;
    auto starter = h.LocateInBackground("S", 0, 0);
    ASSERT_TRUE(Eventually([&] { return h.links.Plans() == 1; })) << c.what;
    // Mode 1 joins a start already under way instead of starting one.
    auto waiter = h.LocateInBackground("S", 0, 1);
    ASSERT_TRUE(Eventually([&] { return h.Begun("S", 0) == 2; })) << c.what;
    planned.Open();

    EXPECT_EQ(starter.get(), c.starterOutcome) << c.what;
    EXPECT_EQ(waiter.get(), "ZRM_EServerStartFailed: S could not be reached") << c.what;
    // Mode 1 finds no start under way, so the failed start's launch entry is gone.
    EXPECT_EQ(h.Locate("S", 0, 1), "ZRM_EServerNotFound: S") << c.what << ": an entry stayed";
    EXPECT_TRUE(h.links.KilledStarted().empty()) << c.what << ": no process to kill";
  }
}

// An exit status or a signal ends both requests with a message naming it. An exit status of 0 with
// no signal is treated as a hand-over: both requests keep waiting and the registration answers
// them.
TEST(TableLocation, AProcessThatEndsBeforeRegisteringFailsEveryWaiterWithItsEnd) {
  struct Case {
    const char* what;
    platform::ProcessEnd end;
    std::string outcome;  ///< "": the requests wait on and are answered by the registration
  } cases[] = {
      {"an exit status",
       {3, 0},
       "ZRM_EServerStartFailed: S exited with status 3 before it registered"},
      {"a signal", {0, 9}, "ZRM_EServerStartFailed: S was ended by signal 9 before it registered"},
      {"a launcher that exits 0 has handed over", {0, 0}, ""},
  };
  for (const Case& c : cases) {
    Harness h;
    Gate planned;
    h.links.onPlan = [&] { planned.Wait(); };
    auto starter = h.LocateInBackground("S", 0, 0);
    ASSERT_TRUE(Eventually([&] { return h.links.Plans() == 1; })) << c.what;
    auto waiter = h.LocateInBackground("S", 0, 0);
    ASSERT_TRUE(Eventually([&] { return h.Begun("S", 0) == 2; })) << c.what;
    planned.Open();
    ASSERT_TRUE(Eventually([&] { return h.links.Started().size() == 1; })) << c.what;

    // Taken once the starter waits too: it holds DaemonLock from the start until then.
    h.table.OnProcessEnded(FakeLinks::kFirstPid, c.end);
    // Only in the hand-over case does the started process register.
    if (c.outcome.empty()) h.Register("S", 2001, 0, Pid(FakeLinks::kFirstPid));
    std::string expected = c.outcome.empty() ? "port 2001" : c.outcome;
    EXPECT_EQ(starter.get(), expected) << c.what;
    EXPECT_EQ(waiter.get(), expected) << c.what;
    EXPECT_EQ(h.links.Started().size(), 1u) << c.what;
    if (!c.outcome.empty()) {
      EXPECT_EQ(h.Locate("S", 0, 1), "ZRM_EServerNotFound: S") << c.what << ": an entry stayed";
    }
  }
}

TEST(TableLocation, AServerThatNeverRegistersTimesOutAndItsProcessIsKilled) {
  // A two-second limit keeps the wait short. The regex accepts 1 or 2 seconds in the message, and
  // the process that never registered, 4001, must be killed through the job.
  ScopedEnv timeout("VARA_TEST_LOCATE_TIMEOUT", "2");
  Harness h;
  std::string outcome = h.Locate("S", 0, 0);
  EXPECT_TRUE(std::regex_match(
      outcome,
      std::regex("ZRM_EServerCouldNotStart: S did not respond \\(timeout after [12] seconds\\)")))
      << outcome;
  EXPECT_EQ(h.links.KilledStarted(), std::vector<int>{FakeLinks::kFirstPid});
  EXPECT_EQ(h.Locate("S", 0, 1), "ZRM_EServerNotFound: S") << "the launch entry stayed";
}

// The waiters could wait up to 5 s, so an answer in under 1 s shows that BeginShutdown() wakes
// them. The request for T is held in planning, and after the gate opens it fails without
// StartProcess being called. A later request U fails at once.
TEST(TableLocation, AStopFailsEveryWaiterAtOnceAndStartsNothingMore) {
  ScopedEnv timeout("VARA_TEST_LOCATE_TIMEOUT", "5");
  Harness h;
  auto starter = h.LocateInBackground("S", 0, 0);
  ASSERT_TRUE(Eventually([&] { return h.links.Started().size() == 1; }));
  auto waiter = h.LocateInBackground("S", 0, 1);
  ASSERT_TRUE(Eventually([&] { return h.Begun("S", 0) == 2; }));
  Gate planned;
  h.links.onPlan = [&] { planned.Wait(); };
  auto planning = h.LocateInBackground("T", 0, 0);
  ASSERT_TRUE(Eventually([&] { return h.links.Plans() == 2; }));

  auto begin = std::chrono::steady_clock::now();
  h.table.BeginShutdown();
  const std::string stopping =
      "ZRM_EShutdownInProgress: VARA is shutting down and not launching any more processes";
  EXPECT_EQ(starter.get(), stopping);
  EXPECT_EQ(waiter.get(), stopping);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  planned.Open();
  EXPECT_EQ(planning.get(), stopping);
  EXPECT_EQ(h.links.Started(), std::vector<std::string>{"S"}) << "a start planned before the stop";
  EXPECT_EQ(h.Locate("U", 0, 0), stopping);
}

// An instance that registers and loses its connection before its waiters look at the table
// again fails them at once, instead of leaving them to find a registration that is gone
// until their time runs out. The registration and its loss happen under DaemonLock, from
// inside another registration, so that the waiters cannot look in between.
TEST(TableLocation, AServerLostBeforeItsWaitersLookAgainFailsThem) {
  // The hook runs during the registration of "Other", with DaemonLock held. There it registers S
  // as process 4001 and removes its connection, so the waiters wake to a lost server and fail well
  // before the 3 s limit.
  ScopedEnv timeout("VARA_TEST_LOCATE_TIMEOUT", "3");
  Harness h;
  Gate planned;
  h.links.onPlan = [&] { planned.Wait(); };
  auto starter = h.LocateInBackground("S", 0, 0);
  ASSERT_TRUE(Eventually([&] { return h.links.Plans() == 1; }));
  auto waiter = h.LocateInBackground("S", 0, 1);
  ASSERT_TRUE(Eventually([&] { return h.Begun("S", 0) == 2; }));
  planned.Open();
  ASSERT_TRUE(Eventually([&] { return h.links.Started().size() == 1; }));
  Connection connection;
  bool once = false;
  h.links.onSetPriority = [&] {
    // The nested registration of S sets its process's priority too, which calls this hook again;
    // the flag makes only the first call act.
    if (std::exchange(once, true)) return;
    h.Register("S", 2001, 0, Pid(FakeLinks::kFirstPid), connection.get());
    h.table.ConnectionRemoved(*connection);
  };
  auto begin = std::chrono::steady_clock::now();
  h.Register("Other", 3001, 0, Pid(99));
  EXPECT_EQ(starter.get(), "ZRM_EServerStartFailed: S could not be reached");
  EXPECT_EQ(waiter.get(), "ZRM_EServerStartFailed: S could not be reached");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(h.Locate("S", 0, 1), "ZRM_EServerNotFound: S");
}

// Mode-2 requests for instance 0 cycle through 1, 2, 3 and back to 1. A request for instance 3 by
// number leaves the cycle's position unchanged, so the next instance-0 request gets 2.
TEST(TableLocation, RegisteredInstancesAreHandedOutInRotation) {
  Harness h;
  for (uint16_t instance : {1, 2, 3}) h.Register("R", 1000 + instance, instance, Pid(instance));
  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(h.Locate("R", 0, 2));
  EXPECT_EQ(answers,
            (std::vector<std::string>{"port 1001", "port 1002", "port 1003", "port 1001"}));
  EXPECT_EQ(h.Locate("R", 3, 2), "port 1003") << "a named instance";
  EXPECT_EQ(h.Locate("R", 0, 2), "port 1002") << "the named request left the rotation alone";
}

// A started process that is running is killed through the job. One that has ended is not killed at
// all. Any other process is killed by id, where result 5 gives false and 2 gives true. With no
// process id Kill returns false.
TEST(TableKill, EndsEachRegisteredProcessTheSafeWay) {
  struct Case {
    const char* what;
    ZR_TAny pid;
    std::function<void(FakeLinks&)> script;
    bool result;
    std::vector<int> killedStarted, killedOthers;
  } cases[] = {
      {"a running process the daemon started: through the job",
       Pid(21),
       [](FakeLinks& l) { l.SetRunning(21); },
       true,
       {21},
       {}},
      {"a started process that ended: left alone, its id may be another's now",
       Pid(22),
       [](FakeLinks& l) { l.SetEnded(22); },
       true,
       {},
       {}},
      {"a process the daemon did not start: by its id", Pid(23), [](FakeLinks&) {}, true, {}, {23}},
      {"a process that may not be killed",
       Pid(24),
       [](FakeLinks& l) { l.SetKillResult(5); },
       false,
       {},
       {24}},
      {"a process that is gone already",
       Pid(25),
       [](FakeLinks& l) { l.SetKillResult(2); },
       true,
       {},
       {25}},
      {"no process id", ZR_TAny(), [](FakeLinks&) {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    Harness h;
    c.script(h.links);
    h.Register("K", 1001, 0, c.pid);
    EXPECT_EQ(h.table.Kill(ZR_TString("K"), 0), c.result) << c.what;
    EXPECT_EQ(h.links.KilledStarted(), c.killedStarted) << c.what;
    EXPECT_EQ(h.links.KilledOthers(), c.killedOthers) << c.what;
    // Kill never removes the entry; only its connection's loss does.
    EXPECT_EQ(h.Listed("K"), 1u) << c.what << ": the entry goes with its connection only";
  }
  Harness h;
  // A name with no entry kills nothing and still reports success.
  EXPECT_TRUE(h.table.Kill(ZR_TString("Nobody"), 0));
}

// ---- Stopping every server ------------------------------------------------------------------

/// Servers that quit as soon as "SHUTDOWN" reaches them: each registration connection that
/// is told goes, on a thread of its own, as a lost connection does.
class QuittingServers {
 public:
  // The hook runs inside WriteCommand with DaemonLock held, so each removal goes to a thread of
  // its own instead of running inside that call. The `stays` connection is never removed.
  explicit QuittingServers(Harness& h, const ZR_TSocket* stays = nullptr) : h_(h) {
    h.links.onCommand = [this, stays](const ZR_TSocket& socket, const ZR_TList&) {
      if (&socket == stays) return;
      std::lock_guard<std::mutex> lock(mutex_);
      quitting_.push_back(std::async(std::launch::async, [this, &socket] {
        h_.table.ConnectionRemoved(socket);
      }));
    };
  }
  // Waits for every removal and rethrows anything one of them threw, before the harness can go
  // away.
  ~QuittingServers() {
    for (auto& q : quitting_) q.get();
  }

 private:
  Harness& h_;
  std::mutex mutex_;
  std::vector<std::future<void>> quitting_;
};

// Shutdown: the alert, the server launcher's "Stop", the load server, the configuration
// server's supervision, the rounds, the job and the middleware server, in that order;
// servers that quit at once end a round's wait at once; the event broker is told only
// from round 2 on; afterwards nothing is started.
TEST(TableStop, AShutdownOfServersThatQuitAtOnceWaitsOutNoRound) {
  // No process ids are registered, so nothing is killed by id. Every server's connection quits
  // once told, so no round waits for its time-out.
  Harness h;
  std::map<std::string, Connection> connections;
  uint16_t port = 2001;
  for (const char* name : {"ServerLauncher", "LoadServer", "EventBroker", "A", "B"}) {
    h.Register(name, port++, 0, ZR_TAny(), connections[name].get());
  }
  {
    QuittingServers quitting(h);
    auto begin = std::chrono::steady_clock::now();
    h.table.StopServers(false);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "a round was waited out\n"
                                                              << h.log.Text();
  }
  EXPECT_EQ(h.links.StopSteps(),
            (std::vector<std::string>{"alert", "stop testhost:2001", "stop config server",
                                      "terminate all", "shut down"}));
  EXPECT_EQ(h.Listed("*"), 0u);
  std::string log = h.log.Text();
  EXPECT_NE(log.find("LoadServer has been shut down"), std::string::npos) << log;
  // The event broker is told only in round 2 or later.
  EXPECT_LT(log.find("round #2"), log.find("Shutting down EventBroker")) << log;
  EXPECT_EQ(log.find("will be killed"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutdown done."), std::string::npos) << log;
  EXPECT_EQ(h.Locate("A", 0, 0),
            "ZRM_EShutdownInProgress: VARA is shutting down and not launching any more processes");
}

// A flush keeps the configuration server untold and running; a server launcher that does
// not answer "Stop" is killed; a server without a registration connection is logged
// unreachable once, named in the kill list and ended with the job.
TEST(TableStop, AFlushKeepsTheConfigurationServerAndKillsWhatCannotBeTold) {
  // The launcher's Stop fails, so it is killed as running process 31. "Silent" has no connection
  // and is listed for the kill. The CFS connection is never written to and stays registered, and
  // only the non-configuration-server processes are terminated.
  Harness h;
  Connection cfs, launcher, quits;
  h.links.SetStopFails();
  h.links.SetRunning(31);
  h.Register("CFS", 3000, 0, ZR_TAny(), cfs.get());
  h.Register("ServerLauncher", 3001, 0, Pid(31), launcher.get());
  h.Register("Silent", 3002, 0, Pid(32));
  h.Register("Quits", 3003, 0, ZR_TAny(), quits.get());
  {
    QuittingServers quitting(h, cfs.get());
    auto begin = std::chrono::steady_clock::now();
    h.table.StopServers(true);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s)
        << "a round waited although every server it waited for had gone\n"
        << h.log.Text();
  }
  EXPECT_EQ(h.links.StopSteps(),
            (std::vector<std::string>{"stop testhost:3001", "terminate all but the config server"}));
  EXPECT_EQ(h.links.KilledStarted(), std::vector<int>{31});
  std::string log = h.log.Text();
  for (const char* line : {"Failed to stop ServerLauncher", "Killed ServerLauncher",
                           "Shutting down 2 servers, round #1",
                           "All 1 remaining servers will be killed:\n\"Silent:1\"",
                           "FlushServer done."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The unreachable server is logged once, however many rounds there are.
  EXPECT_EQ(h.log.Count("Silent could not be reached"), 1u) << log;
  for (const auto& [socket, command] : h.links.Commands()) {
    EXPECT_NE(socket, cfs.get()) << "the configuration server was told to stop";
  }
  EXPECT_EQ(h.Locate("CFS", 0, 2), "port 3000") << "the daemon goes on";
}

// A stop asked for while another runs (a "Shutdown" during the service's stop) waits for
// it, and then finds nothing left to stop.
TEST(TableStop, ASecondStopWaitsForTheFirst) {
  // The first stop is held inside CallStop. Two recorded steps, the alert and "stop
  // testhost:4001", show that it got there before the second stop begins.
  Harness h;
  Connection launcher, server;
  h.Register("ServerLauncher", 4001, 0, ZR_TAny(), launcher.get());
  h.Register("S", 4002, 0, ZR_TAny(), server.get());
  Gate stopAnswered;
  h.links.onCallStop = [&] { stopAnswered.Wait(); };
  QuittingServers quitting(h);
  auto first = std::async(std::launch::async, [&] { h.table.StopServers(false); });
  ASSERT_TRUE(Eventually([&] { return h.links.StopSteps().size() == 2; }));  // in "Stop"
  auto second = std::async(std::launch::async, [&] { h.table.StopServers(false); });
  // Gives the second stop time to begin; had it not waited for the first, it would log a second
  // "Shutdown started".
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.log.Count("Shutdown started"), 1u) << "the second stop did not wait";
  stopAnswered.Open();
  first.get();
  second.get();
  // Both stops finish, but only the first runs a round, since the second finds every server gone.
  EXPECT_EQ(h.log.Count("Shutdown done."), 2u);
  EXPECT_EQ(h.log.Count("round #1"), 1u) << "the second stop found servers left\n"
                                         << h.log.Text();
}

}  // namespace
