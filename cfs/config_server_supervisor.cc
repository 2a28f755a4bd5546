#include "cfs/config_server_supervisor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cfs/config_commands.h"
#include "errors/zrm_errors.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "types/zr_socket.h"

namespace cfs {
namespace {

/// How long the thread waits between looks for the configuration server's registration.
constexpr int kPollIntervalMs = 1000;
/// After a failure of the daemon's own server lookup.
constexpr int kLookupRetryMs = 10000;
/// After "ReloadCFS": the reload begins this soon after the command.
constexpr int kReloadDelayMs = 100;
/// The pause before a configuration server that ended is started again.
constexpr int kRestartPauseMs = 3000;
constexpr int kMaxFailedAttempts = 31;
constexpr int kStopWaitMs = 15000;

int PollInterval() {
  // Test-only: lets a test see the 31 failed attempts in seconds instead of half a minute.
  if (auto forTests = platform::GetEnv("VARA_TEST_CFS_POLL_MS")) {
    int ms = std::atoi(forTests->c_str());
    if (ms > 0) return ms;
  }
  return kPollIntervalMs;
}

}  // namespace

ConfigServerSupervisor::ConfigServerSupervisor(SupervisorHost& host)
    : host_(host), poll_interval_ms_(PollInterval()) {}

ConfigServerSupervisor::~ConfigServerSupervisor() {
  if (StopConfigServerThread() != 0) {
    {
      ZR_TMutexLock lock(client_mutex_);
      break_off_ = true;
      if (auto client = client_.lock()) client->ShutdownConnection();
    }
    std::thread thread;
    {
      ZR_TMutexLock lock(state_mutex_);
      thread = std::move(thread_);
      held_ = false;
    }
    thread.join();  // without the lock: the thread takes it as it ends
  }
}

bool ConfigServerSupervisor::Start(const std::string& executable, const std::string& database,
                                   const std::string& directory) {
  ZR_TMutexLock lock(state_mutex_);
  if (started_ || !queue_.Valid() || !stop_.Valid() || !registered_.Valid()) return false;
  executable_ = executable;
  database_ = database;
  directory_ = directory;
  try {
    thread_ = std::thread(&ConfigServerSupervisor::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  started_ = held_ = true;
  return true;
}

int ConfigServerSupervisor::StopConfigServerThread() {
  ZR_TMutexLock lock(state_mutex_);
  if (!held_) return 0;
  stop_.Set();
  auto ended = [this]() REQUIRES(state_mutex_) { return ended_; };
  if (!state_changed_.wait_for(state_mutex_, std::chrono::milliseconds(kStopWaitMs), ended)) {
    return -1;
  }
  thread_.join();
  held_ = false;
  return 0;
}

ConfigServerSupervisor::StartOutcome ConfigServerSupervisor::WaitUntilRunning(
    std::chrono::milliseconds timeout) {
  ZR_TMutexLock lock(state_mutex_);
  auto decided = [this]() REQUIRES(state_mutex_) { return !held_ || ended_ || running_; };
  if (!state_changed_.wait_for(state_mutex_, timeout, decided)) return StartOutcome::kTimedOut;
  if (!held_ || ended_) return StartOutcome::kEnded;
  return StartOutcome::kRunning;
}

void ConfigServerSupervisor::SetRunning(bool running) {
  ZR_TMutexLock lock(state_mutex_);
  running_ = running;
  state_changed_.notify_all();
}

void ConfigServerSupervisor::ConfigServerRegistered() { registered_.Release(); }

bool ConfigServerSupervisor::IsConfigServerRunning() const {
  ZR_TMutexLock lock(state_mutex_);
  return held_ && running_;
}

void ConfigServerSupervisor::Run() {
  try {
    while (keep_running_) {
      if (pidfd_ < 0) {
        StartProcess();
        continue;
      }
      if (Clock::now() >= next_load_) {
        Load();
        continue;
      }
      // The stop and the process's end come before commands, however many there are.
      int handles[] = {stop_.Handle(), pidfd_, registered_.Handle(), queue_.Handle()};
      switch (platform::WaitForFirst(handles, WaitLimitMs())) {
        case 0:
          keep_running_ = false;
          break;
        case 1:
          OnProcessEnded();
          break;
        case 2:
          // A load that waits for the registration begins now instead of at its next try.
          while (registered_.TryAcquire()) {
          }
          if (next_load_ != Clock::time_point::max()) next_load_ = Clock::now();
          break;
        case 3:
          queue_.TakeCount();
          CarryOutHead();
          break;
        case platform::kWaitTimedOut:
          CarryOutHead();  // a load that is due comes first, at the top of the loop
          break;
        default:  // the wait itself failed: try again after a moment rather than spin
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          break;
      }
    }
  } catch (...) {
    Log(ZR_TString("Unhandled exception in ConfigServerThread"));
  }
  // Nobody watches the process from here on, so its running state is no longer known,
  // and nobody carries out commands.
  platform::CloseHandle(pidfd_);
  pid_ = 0;
  running_ = false;
  connection_.reset();
  queue_.Close();
  Log(ZR_TString("Config Server (CFS) supervision ended"));
  ZR_TMutexLock lock(state_mutex_);
  ended_ = true;
  state_changed_.notify_all();
}

void ConfigServerSupervisor::StartProcess() {
  attempts_ = 0;
  // The log shows the command line the process is started with; the arguments are handed
  // over as they are, so quotes or blanks in either path cannot change their meaning.
  std::string commandLine = "\"" + executable_ + "\" --db=\"" + database_ + "\"";
  Log(ZR_TString("Create the Config Server (CFS) process:") + commandLine);
  platform::SetEnv("ZR_SERVER", ZR_TSocket::HostName(false).str());
  platform::SpawnRequest request;
  request.argv = {executable_, "--db=" + database_};
  request.environment = platform::EnvironmentBlock();
  request.workingDirectory = directory_;
  int pid = 0, pidfd = -1;
  long error = host_.StartJobProcess(request, pid, &pidfd);
  if (error == 0 && pidfd < 0) {
    // Started, but its end could not be watched: do not leave it running.
    error = errno > 0 ? errno : EMFILE;
    host_.KillJobProcess(pid);
  }
  if (error != 0) {
    Log(ZR_TString::Format(
        "Error (Linux error %ld) occured when starting Config Server (CFS) process", error));
    Log(ZR_TString::Format("CFS command line: %s, CFS host: %s", commandLine.c_str(),
                           ZR_TSocket::HostName(false).c_str()));
    keep_running_ = false;
    return;
  }
  platform::SetStartedPriorityClass(static_cast<unsigned>(pid), platform::PriorityClass::High);
  pidfd_ = pidfd;
  pid_ = pid;
  ScheduleLoad(poll_interval_ms_);
  Log(ZR_TString("Config Server (CFS) process is running"));
}

int ConfigServerSupervisor::WaitLimitMs() const {
  if (config_server_port_ != 0 && queue_.Length() > 0) return 0;  // go on with the commands
  if (next_load_ == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next_load_ - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));  // delays are seconds at most
}

void ConfigServerSupervisor::CarryOutHead() {
  uint16_t port = config_server_port_;
  ZR_TDict command;
  if (port == 0 || !queue_.BeginHead(command)) return;  // commands wait for a server
  if (command.Get("Command") == ZR_TAny(ZR_TString("ReloadCFS"))) {
    ScheduleLoad(kReloadDelayMs);  // the load that follows loads everything again
    queue_.FinishHead(true);
    return;
  }
  bool reached = false;
  try {
    std::shared_ptr<ZRM_TClient> client = Connect(port);
    reached = true;
    CarryOutCommand(*client, command);
    queue_.FinishHead(true);
  } catch (const ZR_ESocketException& e) {
    Log(ZR_TString("Lost the Config Server (CFS) during a command; it is carried out again on "
                   "the next one\n") +
        e.PrintString() + "\n");
    queue_.PutBackHead(reached);
    LoseConfigServer();
  } catch (const ZR_EException& e) {
    Log(ZR_TString("Exception in ConfigServerThread\n") + e.PrintString() + "\n");
    queue_.FinishHead(false);
  } catch (...) {
    Log(ZR_TString("Unhandled exception in ConfigServerThread"));
    queue_.FinishHead(false);
  }
}

void ConfigServerSupervisor::LoseConfigServer() {
  running_ = false;
  SetPort(0);
  ScheduleLoad(poll_interval_ms_);
}

void ConfigServerSupervisor::OnProcessEnded() {
  platform::CloseHandle(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
  running_ = false;
  // Its port and the daemon's connection to it died with it.
  SetPort(0);
  Log(ZR_TString("Config Server (CFS) process terminated"));
  Log(ZR_TString("Waiting 3 seconds before restarting the Config Server (CFS) process"));
  int stop = stop_.Handle();
  if (platform::WaitForFirst(std::span<const int>(&stop, 1), kRestartPauseMs) == 0) {
    keep_running_ = false;
  }
}

void ConfigServerSupervisor::Load() {
  next_load_ = Clock::time_point::max();  // once loaded, only signals wake the thread
  uint16_t port = 0;
  try {
    port = host_.RegisteredPort();
  } catch (const ZRM_EShutdownInProgress&) {
    keep_running_ = false;
    return;
  } catch (...) {
    FailedAttempt(kLookupRetryMs);
    return;
  }
  if (port == 0) {
    FailedAttempt(poll_interval_ms_);
    return;
  }
  SetPort(port);
  // Only the commands queued now: those that come meanwhile do not put the load off.
  for (size_t queued = queue_.Length(); queued > 0 && config_server_port_ != 0; --queued) {
    CarryOutHead();
  }
  if (config_server_port_ == 0) return;   // lost meanwhile; the next load is scheduled
  next_load_ = Clock::time_point::max();  // a reload among the commands is this load
  try {
    std::shared_ptr<ZRM_TClient> client = Connect(port);
    if (host_.IsConfiguringPhase()) {
      client->RPC("SetSkipNotifyState", true);
      SetRunning(true);
      return;
    }
    switch (host_.LoadDefinitions(*client)) {
      case LoadOutcome::Loaded:
        SetRunning(true);
        return;
      case LoadOutcome::Fatal:
        keep_running_ = false;
        return;
      case LoadOutcome::Retry:
        break;
    }
  } catch (...) {
  }
  connection_.reset();  // the next attempt starts on a new connection
  Log(ZR_TString("Problem while reading the config server info"));
  FailedAttempt(poll_interval_ms_);
}

void ConfigServerSupervisor::ScheduleLoad(int delayMs) {
  next_load_ = Clock::now() + std::chrono::milliseconds(delayMs);
}

void ConfigServerSupervisor::FailedAttempt(int delayMs) {
  ScheduleLoad(delayMs);
  if (++attempts_ >= kMaxFailedAttempts) keep_running_ = false;
}

void ConfigServerSupervisor::SetPort(uint16_t port) {
  if (port != connection_port_) connection_.reset();
  config_server_port_ = port;
  host_.SetConfigServerPort(port);
}

std::shared_ptr<ZRM_TClient> ConfigServerSupervisor::Connect(uint16_t port) {
  if (connection_ && connection_port_ == port) return connection_;
  connection_.reset();
  std::shared_ptr<ZRM_TClient> client = host_.Connect(port);
  {
    ZR_TMutexLock lock(client_mutex_);
    if (break_off_) client->ShutdownConnection();
    client_ = client;
  }
  connection_ = client;
  connection_port_ = port;
  return client;
}

void ConfigServerSupervisor::Log(const ZR_TString& line) { host_.Log(line); }

}  // namespace cfs
