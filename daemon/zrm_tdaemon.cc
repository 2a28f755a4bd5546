// Construction, destruction, the wiring of the components and the small state operations
// of the daemon object.
#include "daemon/zrm_tdaemon.h"

#include <unistd.h>

#include <ctime>

#include "cfs/config_commands.h"
#include "daemon/log_line_batch.h"
#include "errors/zrm_errors.h"
#include "launch/definitions_loader.h"
#include "platform/accounts.h"
#include "platform/peer_identity.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "types/eb_sender.h"

namespace {

/// Each call to the configuration server the supervisor makes, and its connect, within
/// this many seconds.
constexpr int kConfigServerCallTimeoutSeconds = 30;
/// Descriptors kept free of connections: log files, the store, started processes' pipes.
constexpr size_t kReservedDescriptors = 256;
/// The record of the started processes, in the state root, followed by the port: the
/// daemon that starts next on a port is the one that takes over.
constexpr char kStartedProcessesFile[] = "started_processes.";
/// How long a process a previous daemon started has to register with this one.
constexpr std::chrono::seconds kRegistrationGrace{10};
/// The server launcher answers "Stop" within this many seconds, or is killed.
constexpr int kServerLauncherStopSeconds = 10;

}  // namespace

class ZRM_TDaemon::Links final : public name_service::ServerTableLinks,
                                 public cfs::SupervisorHost,
                                 public name_service::RolesLinks {
 public:
  explicit Links(ZRM_TDaemon& daemon) : d_(daemon) {}

  // ZR_ILog
  bool OnDebugLevel(int level) const override { return d_.OnDebugLevel(level); }
  void Log(const ZR_TString& line) override { d_.DBG_Type(line.c_str()); }

  // name_service::ServerTableLinks
  launch::StartPlan PlanStart(uint32_t request, const ZR_TString& name, uint16_t instance,
                              int32_t priority) override {
    return d_.Launcher_.PlanStart(request, name, instance, priority);
  }
  int StartProcess(const launch::StartPlan& plan) override { return d_.Launcher_.Start(plan); }
  long KillStarted(int pid) override { return d_.Launcher_.Job().Kill(pid); }
  bool IsStartedAndRunning(int pid) override { return d_.Launcher_.Job().IsRunning(pid); }
  bool HasStartedAndEnded(int pid) override { return d_.Launcher_.Job().HasEnded(pid); }
  long KillProcess(int pid) override { return platform::KillProcess(pid); }
  void SetPriorityClass(uint32_t pid, platform::PriorityClass cls) override {
    platform::SetPriorityClass(pid, cls);
  }
  bool IsStartedProcess(uint32_t pid) override {
    platform::Job& job = d_.Launcher_.Job();
    int group = platform::ProcessGroupOf(static_cast<int>(pid));
    return job.IsRunning(static_cast<int>(pid)) || (group > 0 && job.IsRunning(group));
  }
  bool ProcessHoldsSocket(uint32_t pid, uint64_t inode) override {
    return platform::ProcessHoldsSocket(static_cast<int>(pid), inode);
  }
  int ConfigServerProcess() override { return d_.ConfigServer_.ProcessId(); }
  uint32_t DefinedPriority(const ZR_TString& name) override {
    return d_.Definitions_.DefinedPriority(name);
  }
  void ConfigServerPortChanged(uint16_t port) override {
    d_.ConfigClient_.SetRegisteredPort(port);
    if (port != 0) d_.ConfigServer_.ConfigServerRegistered();
  }
  bool WriteCommand(const ZR_TSocket& socket, const ZR_TList& command) override {
    return d_.WriteCommand(socket, command);
  }
  void SendShutdownAlert() override {
    Log(ZR_TString("Sending shutdown alert"));
    try {
      ZR_TString master;
      d_.MasterServerName(master);
      EB_TSender sender(master, d_.Port());
      sender.Broadcast(ZR_TString("VARA"))(
                "Operation", ZR_TAny(d_.IsMaster() ? "MasterShutdown" : "SatelliteShutdown"))(
                "Server", ZR_TAny(HostName()))
          .Send();
    } catch (const std::exception&) {
      Log(ZR_TString("There was a problem sending the shutdown alert"));
    }
  }
  void CallStop(const ZR_TString& host, uint16_t port) override {
    ZRM_TClient client;
    client.SetTimeOut(kServerLauncherStopSeconds);
    client.Open(host, port);
    client.RPC("Stop");
  }
  void StopConfigServerThread() override { d_.ConfigServer_.StopConfigServerThread(); }
  long TerminateStartedProcesses(bool spareConfigServer) override {
    return d_.Launcher_.Job().TerminateAll(spareConfigServer ? d_.ConfigServer_.ProcessId() : 0);
  }
  void ShutDownServer() override { d_.StopAsync(kReplyGraceSeconds); }

  // name_service::RolesLinks
  void FlushServers() override { d_.Table_.StopServers(true); }
  void ReconfigureServerLauncher() override {
    ZRM_TClient launcher;
    launcher.SetTimeOut(kServerLauncherStopSeconds);
    launcher.Connect(ZR_TString("localhost"), d_.Table_.ServerLauncherName(), d_.Port(),
                     StartIfNeeded);
    launcher.RPC("Reconfigure");
  }

  // cfs::SupervisorHost
  long StartJobProcess(const platform::SpawnRequest& request, int& pid, int* pidfd) override {
    return d_.Launcher_.Job().Start(request, pid, pidfd);
  }
  void KillJobProcess(int pid) override { d_.Launcher_.Job().Kill(pid); }
  uint16_t RegisteredPort() override { return d_.Table_.RegisteredPort(ZR_TString("CFS")); }
  void SetConfigServerPort(uint16_t port) override {
    d_.Definitions_.SetConfigServerPort(port);
    if (port == 0) d_.ConfigClient_.Forget();
  }
  bool IsConfiguringPhase() override { return d_.Table_.IsConfiguringPhase(); }
  std::shared_ptr<ZRM_TClient> Connect(uint16_t port) override {
    auto client = std::make_shared<ZRM_TClient>();
    client->SetTimeOut(kConfigServerCallTimeoutSeconds);
    client->Open(ZR_TString("localhost"), port);
    return client;
  }
  cfs::LoadOutcome LoadDefinitions(ZRM_TClient& client) override {
    switch (launch::LoadDefinitions(client, d_.Definitions_, *this)) {
      case launch::LoadResult::Loaded:
        KeepUnwrittenHostChanges();
        return cfs::LoadOutcome::Loaded;
      case launch::LoadResult::NoServerInfo:
      case launch::LoadResult::NoProgramInfo:
        return cfs::LoadOutcome::Fatal;
      case launch::LoadResult::ReadFailed:
        break;
    }
    return cfs::LoadOutcome::Retry;
  }

 private:
  /// The hosts just loaded lack the changes still queued (made after the database was
  /// read): they are applied again, in their order.
  void KeepUnwrittenHostChanges() {
    d_.Definitions_.ChangeHosts([this](ZR_TTree& hosts) {
      d_.ConfigServer_.Queue().ForEachQueued(
          [&hosts](const ZR_TDict& command) { cfs::ApplyToHosts(command, hosts); });
    });
  }

  ZRM_TDaemon& d_;
};

ZRM_TDaemon::ZRM_TDaemon(const ZR_TString& serviceName)
    : ZRM_TDaemon(serviceName, name_service::ReadSecuritySettings(
                                   serviceName.Empty() ? "VARA" : serviceName.str())) {}

ZRM_TDaemon::ZRM_TDaemon(const ZR_TString& serviceName,
                         const name_service::SecuritySettings& security)
    : ZRM_TServer(DaemonPort(), true, security.listenAddress),
      Name_(serviceName.Empty() ? ZR_TString("VARA") : serviceName),
      OsVersion_(ZR_TString(platform::OsVersionText())),
      Security_(security),
      Links_(std::make_unique<Links>(*this)),
      Policy_(security, platform::EffectiveUser(), *Links_),
      WaitingLocates_(security.maxWaitingLocates, security.maxWaitingLocatesPerAddress),
      Definitions_(ConfigClient_, *Links_),
      Table_(Name_, HostName(), *Links_, *Links_),
      Launcher_(Definitions_, ConfigClient_, *Links_,
                [this] {
                  ZR_TString role;
                  GetServerConfiguration(role);
                  return role;
                }),
      ConfigServer_(*Links_),
      Inherited_(Launcher_.Job(), *Links_, [this] { return Table_.RegisteredProcessIds(); }),
      Roles_(Name_, RoleDaemonId(), ConfigServer_.Queue(), *Links_, *Links_),
      Accounts_(Name_.str(), *Links_) {
  SetMaxThreads(4294967295u);
  size_t descriptors = platform::RaiseOpenFileLimit();
  Limits limits;
  limits.connections = std::min<size_t>(
      security.maxConnections,
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : 64);
  limits.connectionsPerAddress = security.maxConnectionsPerAddress;
  limits.requestBytes = security.maxRequestBytes;
  limits.bufferedInput = security.maxBufferedInput;
  SetLimits(limits);
  DBG_Type(ZR_TString::Format("Running on %s (Linux %s 64-bit)", HostName().c_str(),
                              OsVersion_.c_str()));
  IsConfiguringPhase();  // read once, now
  platform::SetPriorityClass(0, platform::PriorityClass::High);
  Launcher_.Job().SetEndHandler(
      [this](int pid, platform::ProcessEnd end) { Table_.OnProcessEnded(pid, end); });
}

ZRM_TDaemon::~ZRM_TDaemon() {
  // The runtime's threads call into this object: they end before its members go.
  Shutdown();
}

namespace {

/// What a thread keeps of the buffer of its longest log line.
constexpr size_t kKeptLineCapacity = 4096;

/// The time part of a log line, "14 Dec 03:00:27": formatted once a second per thread, as
/// a traced request writes three lines and the local time's conversion and formatting
/// were a large part of their cost.
const std::string& LogLineTime() {
  thread_local time_t second = -1;
  thread_local std::string text;
  time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = ZR_TTime::FromMicros(static_cast<int64_t>(now) * 1000000).Format("%d %b %H:%M:%S").str();
  }
  return text;
}

}  // namespace

void ZRM_TDaemon::DBG_Type(const char* text) {
  if (text == nullptr) return;
  thread_local std::string line;  // kept: a line costs no allocation once it has grown
  line.assign(TypeName().str());
  line += ' ';
  line += LogLineTime();
  line += " - ";
  line += text;
  line += '\n';
  if (!name_service::LogLineBatch::Append(line)) {
    // One write: a line shorter than the pipe's atomic size never mixes with another
    // thread's, and a traced request costs one system call per line instead of three.
    // The result is not checked: a line that cannot be written is lost, never fatal.
    ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
  }
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);  // a rare long line
}

void ZRM_TDaemon::Unnamed() {}

const ZR_TString& ZRM_TDaemon::TypeName() const {
  static const ZR_TString* const name = new ZR_TString("VARA");
  return *name;
}

void ZRM_TDaemon::SetNrCPU(unsigned short count) { ProcessorCount = count; }

unsigned short ZRM_TDaemon::GetNrCPU() const {
  // The online count is read once: finding it means reading sysfs, too slow for a call that
  // monitoring tools make at high rates on the daemon's event loop.
  static const unsigned short online =
      static_cast<unsigned short>(platform::OnlineProcessorCount());
  unsigned short count = ProcessorCount;
  return count != 0 ? count : online;
}

const ZR_TString& ZRM_TDaemon::HostName() {
  static const ZR_TString* const name = new ZR_TString(ZR_TSocket::HostName(false));
  return *name;
}

ZR_TString ZRM_TDaemon::RoleDaemonId() {
  ZR_TString id = name_service::DaemonId(HostName(), Port());
  try {
    CheckHostName(id);
    return id;
  } catch (const ZR_EException& e) {
    DBG_Type((ZR_TString::Format("This daemon's role is written only to the shared "
                                 "CurrentConfiguration: \"%s\" cannot name it there: ",
                                 id.c_str()) +
              e.ZR_Message())
                 .c_str());
    return ZR_TString();
  }
}

// ---- Forwards to the components ---------------------------------------------------------

void ZRM_TDaemon::TakeOverStartedProcesses(const std::string& stateRoot) {
  Inherited_.TakeOver(stateRoot + "/" + kStartedProcessesFile + std::to_string(Port()),
                      kRegistrationGrace);
}

void ZRM_TDaemon::SetProgramDirectory(const ZR_TString& directory) {
  Launcher_.SetProgramDirectory(directory);
}
bool ZRM_TDaemon::IsConfiguringPhase() { return Table_.IsConfiguringPhase(); }
bool ZRM_TDaemon::IsReady() { return Table_.IsReady(); }
void ZRM_TDaemon::SetReady(bool ready) { Table_.SetReady(ready); }

void ZRM_TDaemon::InstallDefinitions(std::map<ZR_TString, CFSServerInfo>& servers,
                                     std::map<ZR_TString, CFSProgramInfo>& programs,
                                     std::map<ZR_TString, CommandLineOptions>& options,
                                     const ZR_TTree& hostsTree) {
  Definitions_.Install(servers, programs, options, hostsTree);
}
void ZRM_TDaemon::SetProgramDefinitions(std::map<ZR_TString, CFSProgramInfo>& programs) {
  Definitions_.SetProgramDefinitions(programs);
}
unsigned short ZRM_TDaemon::GetConfigServerPort() { return Definitions_.GetConfigServerPort(); }
void ZRM_TDaemon::SetConfigServerPort(unsigned short port) {
  Definitions_.SetConfigServerPort(port);
}

void ZRM_TDaemon::Servers(ZR_TList& list, const ZR_TString& filter) {
  Table_.Servers(list, filter);
}
void ZRM_TDaemon::ServersExe(ZR_TList& list, const ZR_TString& filter, bool& withTaskServers) {
  Launcher_.ServersExe(list, filter, withTaskServers, Table_.ConfigServerName());
}
void ZRM_TDaemon::SetConfigServerExecutable(const ZR_TString& path) {
  Launcher_.SetConfigServerExecutable(path);
}
void ZRM_TDaemon::SetProgramPath(const ZR_TString& path) { Launcher_.SetProgramPath(path); }

uint16_t ZRM_TDaemon::Register(const ZR_TString& name, uint16_t port, uint16_t instance,
                               const ZR_TAny& pid, const ZR_TDict& request) {
  return RegisterEx(HostName(), name, port, instance, pid, request);
}
uint16_t ZRM_TDaemon::RegisterEx(const ZR_TString& host, const ZR_TString& name, uint16_t port,
                                 uint16_t instance, const ZR_TAny& pid, const ZR_TDict& request) {
  zrm::Caller caller = CallerOf(request);
  name_service::Registrant who;
  who.administrator = Policy_.IsAdministrator(caller);
  who.user_known = caller.user_known;
  who.uid = caller.uid;
  who.socket_inode = caller.socket_inode;
  // Only a caller that is no administrator is asked whether the name is defined; the
  // definition may have to come from the configuration server: not under DaemonLock.
  who.name_defined = !who.administrator && IsDefinedServer(name);
  return Table_.RegisterEx(host, name, port, instance, pid, SocketOf(request), who);
}

bool ZRM_TDaemon::IsDefinedServer(const ZR_TString& name) {
  if (Definitions_.IsDefined(name)) return true;
  if (!ConfigClient_.HasPort()) return false;  // nothing to ask, and no wait for it
  try {
    return Definitions_.GetServerInfo(name).IsValid();
  } catch (const std::exception&) {
    return false;
  }
}
void ZRM_TDaemon::ConnectionRemoved(const ZR_TSocket& socket) { Table_.ConnectionRemoved(socket); }

uint16_t ZRM_TDaemon::Locate(const ZR_TString& name, uint16_t instance, int mode) {
  ZRM_TServerInfo result;
  LocateServer(result, name, instance, mode);
  return result.Port;
}
void ZRM_TDaemon::LocateEx(ZR_TString& url, const ZR_TString& name, uint16_t instance, int mode) {
  ZRM_TServerInfo result;
  LocateServer(result, name, instance, mode);
  url = result.Port != 0 ? ZR_TString::Format("tcp://%s:%u/%s", result.Host.c_str(), result.Port,
                                              result.Name.c_str())
                         : ZR_TString();
}
void ZRM_TDaemon::LocateServer(ZRM_TServerInfo& result, const ZR_TString& name, uint16_t instance,
                               int mode) {
  Table_.LocateServer(result, name, instance, mode);
}
bool ZRM_TDaemon::Kill(const ZR_TString& name, uint16_t instance) {
  return Table_.Kill(name, instance);
}

void ZRM_TDaemon::GetHosts(ZR_TList& list, const ZR_TString& filter) {
  Definitions_.GetHosts(list, filter);
}
void ZRM_TDaemon::MasterServerName(ZR_TString& name) {
  ZR_TString role;
  GetServerConfiguration(role);
  name = Definitions_.MasterServerName(role, HostName());
}
void ZRM_TDaemon::GetServerConfiguration(ZR_TString& configuration) {
  configuration = Roles_.GetServerConfiguration();
}
bool ZRM_TDaemon::SetServerConfiguration(const ZR_TString& role) {
  CheckHostText(role);  // it goes into the store and the configuration database
  return Roles_.SetServerConfiguration(role);
}
bool ZRM_TDaemon::IsOperational() {
  return ConfigServer_.IsConfigServerRunning() && (IsConfiguringPhase() || IsReady());
}

ZR_TString ZRM_TDaemon::GetCommandLine(const ZR_TString& name, ZR_TList& path,
                                       ZR_TString& workingDirectory, ZR_TString& masterHost,
                                       ZR_TArray& environment) {
  return Launcher_.GetCommandLine(name, path, workingDirectory, masterHost, environment);
}

bool ZRM_TDaemon::PutCommand(const ZR_TString& name, unsigned short instance,
                             const ZR_TString& command, bool refuseWhenShuttingDown) {
  return Table_.PutCommand(name, instance, ZR_TList{ZR_TAny(command)}, refuseWhenShuttingDown);
}
bool ZRM_TDaemon::PutDebugLevel(const ZR_TString& name, unsigned short instance, unsigned level) {
  return Table_.PutCommand(
      name, instance, ZR_TList{ZR_TAny("DEBUGLEVEL"), ZR_TAny(static_cast<uint32_t>(level))}, true);
}
bool ZRM_TDaemon::PutDumpThreads(const ZR_TString& name, unsigned short instance) {
  return PutCommand(name, instance, ZR_TString("THREADDUMP"), true);
}

void ZRM_TDaemon::MakeConnectionWith(const ZR_TString& node, unsigned short port, unsigned mode) {
  Listeners_.MakeConnectionWith(node, port, mode);
}
void ZRM_TDaemon::OutputListeners(ZR_TList& list) { Listeners_.List(list); }
void ZRM_TDaemon::ForwardOutput(const char* data, unsigned length) {
  Listeners_.Forward(data, length);
}
bool ZRM_TDaemon::SendQueuedOutput() { return Listeners_.SendQueued(); }
void ZRM_TDaemon::SetLogFile(const ZR_TString& name) { LogFile_.SetName(name); }
void ZRM_TDaemon::GetLogFileName(ZR_TString& name) { name = LogFile_.Name(); }
unsigned ZRM_TDaemon::LogFileSize() { return LogFile_.Size(); }
void ZRM_TDaemon::ReadLogBlock(unsigned first, unsigned last, ZR_TDataBlock& block) {
  LogFile_.ReadBlock(first, last, block);
}
