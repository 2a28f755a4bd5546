// ZRM_TDaemon: the daemon object, one per process. It is the runtime server on the
// daemon's port; every remote call reaches Process(), which answers it inline or hands it
// to a worker thread (see dispatch.cc for the method table).
//
// The object keeps the server table (with DaemonLock) and the dispatch, and owns the
// components that do the rest: the definitions and the launcher (launch/), the output
// listeners and the current log file (log/), and the configuration server's supervisor
// (cfs/). Its operations forward to them; the components reach the daemon only through
// the small interfaces wired in zrm_tdaemon.cc.
//
// Lock order: a stop's run lock before DaemonLock before DefinitionsLock before the
// roles' ConfigurationLock, never the reverse; a role change's lock before the stop's run
// lock. DaemonLock is given up completely around every call to another process and every
// wait (a recursive hold is given up whole and taken back as often). ConfigurationLock is
// held for no more than a copy of the role. ListenerLock, LogLock and the command queue's
// lock are leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfs/config_server_supervisor.h"
#include "daemon/access_policy.h"
#include "daemon/inherited_processes.h"
#include "daemon/roles.h"
#include "daemon/security_settings.h"
#include "daemon/server_table.h"
#include "daemon/waiting_requests.h"
#include "daemon/zrm_tserverinfo.h"
#include "launch/config_server_client.h"
#include "launch/definition_tables.h"
#include "launch/launcher.h"
#include "log/current_log_file.h"
#include "log/logger.h"
#include "log/output_listeners.h"
#include "platform/thread_annotations.h"
#include "service/account_management.h"
#include "types/zr_types.h"
#include "types/zrm_server.h"

class ZRM_TDaemon : public ZRM_TServer, public logging::LogSink {
 public:
  /// Listens on the daemon port (8088, or $VARA_PORT). A non-empty `serviceName`
  /// replaces the default name "VARA". Throws ZR_ESocketException when the port is taken.
  explicit ZRM_TDaemon(const ZR_TString& serviceName);
  ~ZRM_TDaemon() override;

  using ZRM_TServer::DBG_Type;

  // Virtual operations, in slot order (the runtime's nine first).
  /// The line writer: "VARA <time> - <text>" and a line feed on standard output.
  void DBG_Type(const char* text) override;
  void Process(const ZR_TDict& request, ZR_TAny& reply) override;
  /// Forgets the server whose registration connection closed.
  void ConnectionRemoved(const ZR_TSocket& socket) override;
  /// Sends one block of log output to every output listener (called by the logger thread).
  void ForwardOutput(const char* data, unsigned length) override;
  /// Records the name of the current log file (the logger thread, at each new file).
  void SetLogFile(const ZR_TString& name) override;
  virtual void GetLogFileName(ZR_TString& name);
  virtual void Unnamed();  // does nothing; keeps its slot
  virtual const ZR_TString& TypeName() const;
  virtual void SetNrCPU(unsigned short count);
  virtual unsigned short GetNrCPU() const;
  virtual void SetProgramDirectory(const ZR_TString& directory);
  /// True when the service parameter "ConfigurePhase" is "true"; read once.
  virtual bool IsConfiguringPhase();
  virtual bool IsReady();
  virtual void SetReady(bool ready);
  /// Exchanges the three definition tables with the given maps and takes the hosts tree.
  virtual void InstallDefinitions(std::map<ZR_TString, CFSServerInfo>& servers,
                                  std::map<ZR_TString, CFSProgramInfo>& programs,
                                  std::map<ZR_TString, CommandLineOptions>& options,
                                  const ZR_TTree& hostsTree);
  virtual void SetProgramDefinitions(std::map<ZR_TString, CFSProgramInfo>& programs);
  virtual unsigned short GetConfigServerPort();
  virtual void SetConfigServerPort(unsigned short port);
  virtual void Servers(ZR_TList& list, const ZR_TString& filter);
  /// The registered servers with their counts, then the other servers with counts.
  void ServerStatus(ZR_TList& list, const ZR_TString& filter) { Table_.ServerStatus(list, filter); }
  /// Every defined server (filter "*" or one name) with its executable and master host,
  /// then the configuration server's and the daemon's own executables.
  virtual void ServersExe(ZR_TList& list, const ZR_TString& filter, bool& withTaskServers);
  virtual void SetConfigServerExecutable(const ZR_TString& path);
  virtual void SetProgramPath(const ZR_TString& path);
  /// Registers a server of this host (RegisterEx with this host's name).
  virtual uint16_t Register(const ZR_TString& name, uint16_t port, uint16_t instance,
                            const ZR_TAny& pid, const ZR_TDict& request);
  /// Registers a server: takes the entry a launch made, or makes one; returns the
  /// instance number. Throws ZRM_EShutdownInProgress, ZRM_EDuplicateInstance.
  virtual uint16_t RegisterEx(const ZR_TString& host, const ZR_TString& name, uint16_t port,
                              uint16_t instance, const ZR_TAny& pid, const ZR_TDict& request);
  /// The port of a registered instance of `name` (0: any), starting one in mode 0.
  virtual uint16_t Locate(const ZR_TString& name, uint16_t instance, int mode);
  /// As Locate, answering "tcp://HOST:PORT/NAME" ("" for port 0).
  virtual void LocateEx(ZR_TString& url, const ZR_TString& name, uint16_t instance, int mode);
  /// Finds (or in mode 0 starts and waits for) a registered instance; copies its entry.
  virtual void LocateServer(ZRM_TServerInfo& result, const ZR_TString& name, uint16_t instance,
                            int mode);
  /// Kills the processes of the registered instances of `name` (instance 0: all). False
  /// when one had no known process or could not be killed.
  virtual bool Kill(const ZR_TString& name, uint16_t instance);
  /// One dict per host of the hosts tree that has a "ServerConfiguration" equal to
  /// `filter` ("*": any): "ServerConfiguration", "Name", "Enabled" (true when unset).
  /// Throws ZR_EIllegalCast for a configuration that is not text.
  virtual void GetHosts(ZR_TList& list, const ZR_TString& filter);
  /// The host whose role is "RunAsMaster": this host when it has that role, else the
  /// first such host of the hosts tree, else "".
  virtual void MasterServerName(ZR_TString& name);
  /// Sets the host's entry in the hosts tree and has it written into the configuration
  /// server; answers true once it is written. A change that is not written within 20 s
  /// (no configuration server runs that long) is taken back and throws
  /// ZRM_ECFSIsNotRunning; one the configuration server refuses throws ZRM_EException.
  /// Throws ZRM_EIllegalArgument for an empty host or one holding "/", ZRM_ELimitReached
  /// for a host too many. False when the change could not be queued.
  virtual bool AddHost(const ZR_TString& host, const ZR_TString& configuration, bool& enabled);
  /// Has the definitions loaded again: true once a configuration server has taken the
  /// command (the load follows); false when none took it within 20 s, or it could not be
  /// queued.
  virtual bool ReloadCFS();
  /// Removes the host from the hosts tree and has it deleted in the configuration server
  /// even when it was not in the tree. True once it is deleted there, when the tree held
  /// it; false otherwise, and for a host holding "/" (nothing is deleted then). Throws
  /// as AddHost() for a change that is not written (taken back then).
  virtual bool RemoveHost(const ZR_TString& host);
  /// One dict per output listener, in the order they were added: "Node", "Port" (u16).
  virtual void OutputListeners(ZR_TList& list);
  /// The command line of server `name` and what goes with it (launch::Launcher).
  virtual ZR_TString GetCommandLine(const ZR_TString& name, ZR_TList& path,
                                    ZR_TString& workingDirectory, ZR_TString& masterHost,
                                    ZR_TArray& environment);
  /// Connects to node:port (at most a few seconds). Mode 1 keeps the connection as an
  /// output listener; mode 2 throws ZRM_ENoSuchServerMethod; any other mode keeps nothing.
  /// A failure to connect throws ZR_ESocketException.
  virtual void MakeConnectionWith(const ZR_TString& node, unsigned short port, unsigned mode);
  virtual bool PutDebugLevel(const ZR_TString& name, unsigned short instance, unsigned level);
  virtual bool PutDumpThreads(const ZR_TString& name, unsigned short instance);
  virtual bool PutCommand(const ZR_TString& name, unsigned short instance,
                          const ZR_TString& command, bool refuseWhenShuttingDown);
  /// The size of the current log file; 0 before the logger has named one, or when it
  /// cannot be read.
  virtual unsigned LogFileSize();
  /// Bytes `first` to `last` (inclusive) of the current log file, as far as the file
  /// holds them and at most 8 MiB. An empty range or file, or a failure, leaves `block`.
  virtual void ReadLogBlock(unsigned first, unsigned last, ZR_TDataBlock& block);
  /// The host's current role (empty until one is applied).
  virtual void GetServerConfiguration(ZR_TString& configuration);
  /// True when the host's current role is "RunAsMaster".
  bool IsMaster() { return Roles_.IsMaster(); }
  /// The remote "SetServerConfiguration": every server flushed, then the new role (see
  /// name_service::Roles). False when the role could not be saved.
  /// Throws ZRM_EIllegalArgument for a role that a host's entry could not hold either.
  bool SetServerConfiguration(const ZR_TString& role);
  /// The role at start-up, once the configuration server runs: the stored one, else
  /// "RunAsMaster".
  void ApplyStartupConfiguration() { Roles_.ApplyStartupConfiguration(IsConfiguringPhase()); }
  /// The remote "IsOperational": the configuration server runs, and the daemon is ready or
  /// in its configuring phase.
  bool IsOperational();

  /// The remote "Shutdown" (`flush` false) and "FlushServers" (`flush` true): stops every
  /// server in rounds (name_service::ServerTable::StopServers).
  void StopServers(bool flush) { Table_.StopServers(flush); }
  /// How many seconds a location request of `name` waits for the server to register.
  uint16_t LocationTimeout(const ZR_TString& name) { return Table_.LocationTimeout(name); }

  /// Sends on the log output queued for slow output listeners (the logger thread).
  bool SendQueuedOutput() override;

  /// The worker half of the dispatch: runs the worker methods of the table.
  static void HandleRequestInThread(ZRM_TServer* server, const ZR_TDict& request, ZR_TAny& reply,
                                    void* context);

  /// Service levels ("mp", "sp", "ep", "bp") of this daemon's product and of another.
  int32_t GetServiceLevel(const ZR_TString& levelName);
  int32_t GetServiceLevelApp(const ZR_TString& levelName, const ZR_TString& application,
                             const ZR_TString& version);

  /// Ends every process this daemon started that still runs, their children included.
  void TerminateStartedProcesses() { Launcher_.Job().TerminateAll(); }
  /// The seconds the requests under way get to send their replies when the middleware
  /// server stops.
  static constexpr int kReplyGraceSeconds = 2;
  /// Takes over the processes that a daemon before this one on this port and the state
  /// root `stateRoot` started and left running (name_service::InheritedProcesses), and
  /// keeps the record of the processes this one starts there. Call once, at start.
  void TakeOverStartedProcesses(const std::string& stateRoot);
  /// The configuration server's supervisor and its command queue.
  cfs::ConfigServerSupervisor& ConfigServer() { return ConfigServer_; }
  /// The account of the daemon's service: "GetServiceAccount", "SetServiceAccount",
  /// "AdoptService".
  service::AccountManagement& ServiceAccount() { return Accounts_; }

  /// This host's name, taken once per process.
  static const ZR_TString& HostName();
  /// The names of the dispatch table, in its order.
  static std::vector<std::string> MethodNames();
  const ZR_TString& Name() const { return Name_; }
  const ZR_TTime& StartTime() const { return StartTime_; }
  const ZR_TString& OsVersion() const { return OsVersion_; }

 private:
  /// The daemon as its components see it (ZR_ILog, name_service::ServerTableLinks,
  /// cfs::SupervisorHost): each call forwards to the component that does the work.
  class Links;

  ZRM_TDaemon(const ZR_TString& serviceName, const name_service::SecuritySettings& security);
  /// True when server `name` has a definition, read from the configuration server when
  /// the tables miss it and one is registered.
  bool IsDefinedServer(const ZR_TString& name);
  /// Throws ZRM_EIllegalArgument for a host name or role longer than the security
  /// settings allow or holding a control character (hosts.cc).
  void CheckHostText(const ZR_TString& text) const;
  /// Throws ZRM_EIllegalArgument for a host name the hosts tree cannot hold: empty,
  /// holding "/", or refused by CheckHostText (hosts.cc).
  void CheckHostName(const ZR_TString& host) const;
  /// The name this daemon's role is written under in the configuration database
  /// (name_service::DaemonId of this host and port); "" when it is no host name
  /// CheckHostName accepts: that is logged, and the role is written to the shared path only.
  ZR_TString RoleDaemonId();

  int ProductCheck(const ZR_TString& application, const ZR_TString& version);
  int LevelRead(const ZR_TString& application, const ZR_TString& version, int level,
                int32_t& value);

  // Constant after construction.
  ZR_TString Name_ = ZR_TString("VARA");
  ZR_TString OsVersion_;
  ZR_TTime StartTime_;
  const name_service::SecuritySettings Security_;

  std::atomic<uint16_t> ProcessorCount{0};

  // The components, in the order they are built; each uses only those above it. The job's
  // reaper (in the launcher) and the supervisor's thread report into the server table, so
  // both are destroyed before it.
  std::unique_ptr<Links> Links_;
  name_service::AccessPolicy Policy_;
  name_service::WaitingRequests WaitingLocates_;
  launch::ConfigServerClient ConfigClient_;
  launch::Definitions Definitions_;
  logging::OutputListeners Listeners_;
  logging::CurrentLogFile LogFile_;
  name_service::ServerTable Table_;
  launch::Launcher Launcher_;
  cfs::ConfigServerSupervisor ConfigServer_;
  name_service::InheritedProcesses Inherited_;
  name_service::Roles Roles_;
  service::AccountManagement Accounts_;
};
