#include "lifecycle/service_run.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "daemon/zrm_tdaemon.h"
#include "errors/zrm_errors.h"
#include "lifecycle/config_server_settings.h"
#include "log/crash_report.h"
#include "log/logger.h"
#include "platform/service_control.h"
#include "platform/store.h"
#include "platform/system_info.h"

namespace lifecycle {
namespace {

/// How often the start-up looks whether the configuration server runs yet.
constexpr std::chrono::milliseconds kConfigServerPoll{100};

/// Runs the logger for the daemon object: starts it once the object exists and stops it
/// before the object goes, on every path. The crash report is written as a log line
/// meanwhile.
class LoggingScope {
 public:
  LoggingScope(logging::Logger& logger, ZRM_TDaemon& daemon) : logger_(logger) {
    logging::SetCrashReportLogPrefix(daemon.TypeName().c_str());
    logger_.Start(&daemon);
  }
  ~LoggingScope() {
    logger_.Stop();
    logging::SetCrashReportLogPrefix(nullptr);
  }
  LoggingScope(const LoggingScope&) = delete;
  LoggingScope& operator=(const LoggingScope&) = delete;

 private:
  logging::Logger& logger_;
};

}  // namespace

int RunDaemon(const ZR_TString& serviceName) {
  logging::InstallCrashReport();
  if (!ZRM_InitializeErrors()) {
    std::fprintf(stderr, "VARA: the error classes could not be registered\n");
    return 1;
  }
  // Defaults in place of a store that cannot be read would hide the damage, and start
  // the daemon without its configuration server.
  if (platform::Store::Default().OpenError() != platform::kSuccess) {
    std::fprintf(stderr, "VARA: not started: the store cannot be used: %s\n",
                 platform::Store::Default().Problem().c_str());
    return 1;
  }
  // The log level must be in the environment before the daemon object reads it, and the
  // output must go into the log pipe before the daemon object writes its first line.
  logging::LogSettings settings =
      logging::ReadLogSettings(platform::Store::Default(), serviceName.str());
  logging::ApplyLogLevel(settings);
  logging::Logger logger(settings);
  logger.Redirect();
  try {
    ZRM_TDaemon daemon(serviceName);
    LoggingScope scope(logger, daemon);
    daemon.TakeOverStartedProcesses(platform::StateRoot());
    daemon.SetProgramDirectory(ZR_TString(platform::ProgramDirectory()));
    daemon.SetProgramPath(ZR_TString(platform::ProgramPath()));
    ConfigServerSettings cfs = ReadConfigServerSettings(
        platform::Store::Default(), serviceName.str(), platform::ProgramDirectory());
    daemon.SetConfigServerExecutable(ZR_TString(cfs.executable));
    std::thread loop([&daemon] { daemon.EventLoop(); });
    // Location requests are answered from here on; a daemon in its configuring phase
    // answers them without ever becoming ready.
    daemon.SetReady(!daemon.IsConfiguringPhase());
    daemon.DBG_Type(ZR_TString::Format("Serving on port %u", daemon.Port()));
    daemon.DBG_Type(ZR_TString("Start the Config Server (CFS)..."));
    if (!daemon.ConfigServer().Start(cfs.executable, cfs.database, platform::ProgramDirectory())) {
      daemon.DBG_Type(ZR_TString("Problem starting the Config Server"));
    }
    // The role is kept in the configuration database too: it is applied once the
    // configuration server runs, unless the daemon stops first.
    std::atomic<bool> stopping{false};
    std::thread roles([&daemon, &stopping] {
      while (!stopping && !daemon.ConfigServer().IsConfigServerRunning()) {
        std::this_thread::sleep_for(kConfigServerPoll);
      }
      if (!stopping) daemon.ApplyStartupConfiguration();
    });
    while (!platform::IsStopSignal(platform::WaitForControlSignal())) {
    }
    daemon.DBG_Type(ZR_TString("Stopping"));
    stopping = true;
    roles.join();
    daemon.BeginShutdown();
    // Before the started processes are ended: the supervisor would start its
    // configuration server again.
    daemon.ConfigServer().StopConfigServerThread();
    // The requests that the stop failed get their replies before the connections close.
    daemon.StopAsync(ZRM_TDaemon::kReplyGraceSeconds);
    loop.join();
    daemon.Shutdown();
    daemon.TerminateStartedProcesses();  // nothing the daemon started outlives it
    return 0;
  } catch (const ZR_EException& e) {
    logger.Stop();  // the reason goes to the standard error the daemon was started with
    std::fprintf(stderr, "VARA: %s\n", e.PrintString().c_str());
    return 1;
  }
}

}  // namespace lifecycle
