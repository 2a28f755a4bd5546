#include "lifecycle/service_run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "daemon/zrm_tdaemon.h"
#include "lifecycle/config_server_settings.h"
#include "log/crash_report.h"
#include "log/logger.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/store.h"
#include "platform/system_info.h"
#include "platform/wait.h"
#include "service/daemon_events.h"
#include "service/environment_refresh.h"
#include "service/key_container.h"
#include "types/zr_socket.h"
#include "types/zrm_client.h"

namespace lifecycle {
namespace {

using service::ServiceState;

// Wait hints of the status reports, in milliseconds.
constexpr uint32_t kStartHintMs = 60000;
constexpr uint32_t kConfigServerHintMs = 120000;
constexpr uint32_t kStopHintMs = 360000;
constexpr uint32_t kLoggerStopHintMs = 60000;
constexpr uint32_t kTeardownHintMs = 180000;

/// How long the start-up waits for the configuration server to run with its definitions.
constexpr std::chrono::milliseconds kConfigServerWait{120000};
/// How long the start-up waits for the event loop to serve before it waits for the
/// configuration server, whose registration the loop answers.
constexpr std::chrono::seconds kEventLoopStartLimit{5};
/// What the requests under way get to send their replies when the event loop ends.
constexpr int kEventLoopGraceSeconds = 10;
/// Beyond the location time-out, for the server launcher's start to be answered.
constexpr uint32_t kLauncherReplyMarginMs = 10000;
/// The service-specific exit code of a run without a usable configuration server.
constexpr uint32_t kNoConfigServerCode = 1;

/// The name the server launcher is started by, whatever the daemon's key calls it.
constexpr char kServerLauncher[] = "ServerLauncher";

void ReportEnd(bool failed) {
  service::ReportDaemonEvent(failed ? service::kEventError : service::kEventInformation, 3,
                             "VARA");
}

/// The system's last error as an exit code; never 0, which would tell success.
uint32_t LastErrorCode() {
  long code = platform::ErrorFromErrno(errno);
  return code > 0 ? static_cast<uint32_t>(code) : static_cast<uint32_t>(platform::kErrorInternal);
}

/// Reads the configuration server's paths and reports event 33 when the key holds no
/// usable "CFSDatabase".
ConfigServerSettings ReadConfigServer(const std::string& serviceName) {
  ConfigServerSettings cfs = ReadConfigServerSettings(
      platform::Store::Default(), serviceName, platform::ProgramDirectory());
  if (cfs.keyFound && cfs.databaseResult != platform::kSuccess) {
    std::string text = platform::SystemMessageText(cfs.databaseResult);
    service::ReportDaemonEventStrings(service::kEventError, 33,
                                      {"CFSDatabase", text.empty() ? "Unknown error" : text});
  }
  return cfs;
}

/// The middleware event loop on a thread of its own. Stop() ends the loop before the
/// thread is joined, on every path.
class EventLoopThread final {
 public:
  explicit EventLoopThread(ZRM_TDaemon& daemon)
      : daemon_(daemon), thread_([&daemon] { daemon.EventLoop(); }) {}
  ~EventLoopThread() { Stop(0); }
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  void Stop(int graceSeconds) {
    if (!thread_.joinable()) return;
    daemon_.StopAsync(graceSeconds);
    thread_.join();
  }

 private:
  ZRM_TDaemon& daemon_;
  std::thread thread_;
};

/// One run of the service from the parameters on (the steps after the start-up objects
/// exist), with what it creates on the way.
class ServiceRunner final {
 public:
  ServiceRunner(service::ServiceHost& host, const std::string& serviceName)
      : host_(host), serviceName_(serviceName) {}

  /// REQUIRES: the caller holds StartupMutex through host.CreateStartupObjects().
  void Run();

 private:
  void Report(ServiceState state, uint32_t checkPoint, uint32_t waitHintMs,
              uint32_t exitCode = 0, uint32_t serviceCode = 0) {
    host_.Status().Report(state, exitCode, serviceCode, checkPoint, waitHintMs);
  }
  void Log(const char* text) { daemon_->DBG_Type(text); }
  void ReleaseStartup() {
    if (startupHeld_) host_.ReleaseStartupMutex();
    startupHeld_ = false;
  }

  void StartUp(const ConfigServerSettings& cfs);
  /// Starts the configuration server's thread; false when it could not start.
  bool StartConfigServer(const ConfigServerSettings& cfs);
  /// Waits until the configuration server runs with its definitions; false when it ended
  /// or the wait ran out.
  bool AwaitConfigServer();
  void ApplyRoleAndStartLauncher();
  void StartServerLauncher();
  void StopSequence();
  void FailedRun(const std::string& text);
  /// Destroys the daemon object, unless the logger thread was left running
  /// (`loggerEnded` false): it may still be inside a call to the object.
  void DestroyDaemon(bool loggerEnded);

  service::ServiceHost& host_;
  const std::string serviceName_;
  bool startupHeld_ = true;
  bool configServerUsable_ = false;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<ZRM_TDaemon> daemon_;
  std::unique_ptr<EventLoopThread> loop_;
};

void ServiceRunner::Run() {
  // The log level must be in the environment before the daemon object reads it, and the
  // output must go into the log pipe before the daemon object writes its first line.
  ConfigServerSettings cfs = ReadConfigServer(serviceName_);
  logging::LogSettings logSettings =
      logging::ReadLogSettings(platform::Store::Default(), serviceName_);
  logging::ApplyLogLevel(logSettings);
  logger_ = std::make_unique<logging::Logger>(logSettings);
  logger_->Redirect();
  try {
    daemon_ = std::make_unique<ZRM_TDaemon>(ZR_TString(serviceName_));
    host_.SetDaemonLog([d = daemon_.get()](const ZR_TString& line) { d->DBG_Type(line.c_str()); });
    daemon_->TakeOverStartedProcesses(platform::StateRoot());
    logging::SetCrashReportLogPrefix(daemon_->TypeName().c_str());
    StartUp(cfs);
    StopSequence();
  } catch (const ZR_EException& e) {
    FailedRun(e.PrintString().str());
  } catch (const std::exception& e) {
    FailedRun(e.what());
  } catch (...) {
    FailedRun("");
  }
}

void ServiceRunner::StartUp(const ConfigServerSettings& cfs) {
  Log("Starting VARA naming service...");
  daemon_->SetServerVersion(ZR_TString(kServerVersion));
  daemon_->SetBuildNumber(ZR_TString(kBuildNumber));
  daemon_->SetProgramDirectory(ZR_TString(platform::ProgramDirectory()));
  daemon_->SetConfigServerExecutable(ZR_TString(cfs.executable));
  daemon_->SetProgramPath(ZR_TString(platform::ProgramPath()));
  Log("VARA ready to accept commands...");
  daemon_->DBG_Type(ZR_TString::Format("Server version: %s", kServerVersion).c_str());
  daemon_->DBG_Type(ZR_TString::Format("Build number: %s", kBuildNumber).c_str());
  // The configuration server starts before the logger thread and the event loop, so that
  // its own start overlaps theirs. The daemon listens since its object was made: the
  // server's registration waits in the listener's queue until the loop serves it. Lines
  // written meanwhile wait in the log pipe.
  bool started = StartConfigServer(cfs);
  logger_->Start(daemon_.get());
  loop_ = std::make_unique<EventLoopThread>(*daemon_);
  daemon_->WaitUntilServing(kEventLoopStartLimit);
  configServerUsable_ = started && AwaitConfigServer();
  if (configServerUsable_) ApplyRoleAndStartLauncher();
  // Ready before the service manager hears that the service runs: a client it then
  // starts must not be refused as too early.
  bool minimal = daemon_->IsConfiguringPhase();
  if (configServerUsable_ && !minimal) daemon_->SetReady(true);
  service::ReportDaemonEvent(service::kEventInformation, 2, "VARA");
  Report(ServiceState::kRunning, 0, 0);
  ReleaseStartup();
  if (!configServerUsable_) {
    Log("VARA cannot run without a CFS and config database");
    return;
  }
  Log(minimal ? "VARA is running in minimal mode" : "VARA is ready...");
  const int stop[] = {host_.StopEvent().Handle()};
  while (platform::WaitForFirst(stop, -1) != 0) {
  }
}

bool ServiceRunner::StartConfigServer(const ConfigServerSettings& cfs) {
  Log("Start the Config Server (CFS)...");
  bool started =
      daemon_->ConfigServer().Start(cfs.executable, cfs.database, platform::ProgramDirectory());
  Report(ServiceState::kStartPending, 3, kConfigServerHintMs);
  if (!started) Log("Problem starting the Config Server");
  return started;
}

bool ServiceRunner::AwaitConfigServer() {
  switch (daemon_->ConfigServer().WaitUntilRunning(kConfigServerWait)) {
    case cfs::ConfigServerSupervisor::StartOutcome::kEnded:
      Log("There is no Config Server configured");
      return false;
    case cfs::ConfigServerSupervisor::StartOutcome::kRunning:
      Log("Config Server is running");
      return true;
    case cfs::ConfigServerSupervisor::StartOutcome::kTimedOut:
      Log("Time out when starting the Config Server");
      return false;
  }
  return true;
}

void ServiceRunner::ApplyRoleAndStartLauncher() {
  Log("Setting the startup configuration");
  daemon_->ApplyStartupConfiguration();
  if (daemon_->IsConfiguringPhase()) {
    Log("Server Launcher not started, running in minimal mode");
  } else if (!daemon_->ConfigServer().IsConfigServerRunning()) {
    Log("Server Launcher not started, CFS is not running");
  } else {
    StartServerLauncher();
  }
}

void ServiceRunner::StartServerLauncher() {
  Log("Starting the Server Launcher");
  // The answer may take a whole location time-out: the service manager waits that long.
  uint32_t waitMs = daemon_->LocationTimeout(ZR_TString(kServerLauncher)) * 1000u;
  Report(ServiceState::kStartPending, 3, waitMs + kLauncherReplyMarginMs);
  try {
    ZR_TString host = ZR_TSocket::HostName(false);
    if (host.Empty()) host = ZR_TString(platform::GetEnv("ZR_SERVER").value_or(""));
    ZRM_TClient client(host, daemon_->Port());
    client.RPC("LocateEx", ZR_TString(kServerLauncher), uint16_t{0}, uint8_t{StartIfNeeded})
        .As<ZR_TString>();
    Log("Started the Server Launcher");
  } catch (const ZR_EException& e) {
    daemon_->DBG_Type(
        (ZR_TString("Could not start the Server Launcher\n") + e.PrintString()).c_str());
  } catch (...) {
    Log("Could not start the Server Launcher");
  }
}

void ServiceRunner::StopSequence() {
  Report(ServiceState::kStopPending, 1, kStopHintMs);
  Log("Shutting down VARA daemon ...");
  daemon_->StopServers(false);  // every server and the configuration server's thread
  Log("VARA naming service terminated...");
  Report(ServiceState::kStopPending, 2, kLoggerStopHintMs);
  bool loggerEnded = logger_->Stop();
  Report(ServiceState::kStopPending, 3, kTeardownHintMs);
  // The requests still under way get their replies before the connections close.
  loop_->Stop(kEventLoopGraceSeconds);
  DestroyDaemon(loggerEnded);
  if (configServerUsable_) {
    Report(ServiceState::kStopped, 0, 0);
  } else {
    Report(ServiceState::kStopped, 0, 0, service::kServiceSpecificError, kNoConfigServerCode);
  }
  ReportEnd(!configServerUsable_);
}

void ServiceRunner::FailedRun(const std::string& text) {
  Report(ServiceState::kStopped, 0, 0, LastErrorCode());
  ReleaseStartup();
  if (daemon_) {
    if (!text.empty()) daemon_->DBG_Type(("VARA service stopped: " + text).c_str());
    daemon_->TerminateStartedProcesses();  // nothing the daemon started outlives it
  }
  bool loggerEnded = logger_->Stop();
  if (loop_) loop_->Stop(0);
  DestroyDaemon(loggerEnded);
  // The reason also goes where the daemon was started from (a terminal, the journal).
  if (!text.empty()) std::fprintf(stderr, "VARA service stopped: %s\n", text.c_str());
  ReportEnd(true);
}

void ServiceRunner::DestroyDaemon(bool loggerEnded) {
  host_.SetDaemonLog(nullptr);
  logging::SetCrashReportLogPrefix(nullptr);
  loop_.reset();
  if (loggerEnded) {
    daemon_.reset();
  } else {
    static_cast<void>(daemon_.release());  // kept for the logger thread; the process ends soon
  }
}

}  // namespace

void ServiceRun(service::ServiceHost& host, const std::string& serviceName) {
  // The crash report is in place: the program installs it before any thread starts.
  service::ReportDaemonEvent(service::kEventInformation, 1, "VARA");
  if (service::PrepareKeyContainer() != platform::kSuccess) {
    service::ReportDaemonEvent(service::kEventError, 31, "VARA");
    return;
  }
  if (!host.RegisterControlHandler()) {
    ReportEnd(true);
    return;
  }
  host.Status().Report(ServiceState::kStartPending, 0, 0, 0, kStartHintMs);
  if (!host.CreateStartupObjects()) {
    host.Status().Report(ServiceState::kStopped, LastErrorCode(), 0, 0, 0);
    ReportEnd(true);
    return;
  }
  host.Status().Report(ServiceState::kStartPending, 0, 0, 2, kStartHintMs);
  // Defaults in place of a store that cannot be read would hide the damage, and start
  // the daemon without its configuration server.
  platform::Store& store = platform::Store::Default();
  if (store.OpenError() != platform::kSuccess) {
    std::fprintf(stderr, "VARA: not started: the store cannot be used: %s\n",
                 store.Problem().c_str());
    host.Status().Report(ServiceState::kStopped, static_cast<uint32_t>(store.OpenError()), 0, 0,
                         0);
    host.ReleaseStartupMutex();
    ReportEnd(true);
    return;
  }
  service::RefreshEnvironment(store);
  ServiceRunner(host, serviceName).Run();
}

}  // namespace lifecycle
