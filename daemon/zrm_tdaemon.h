// ZRM_TDaemon: the daemon object, one per process. It is the runtime server on the
// daemon's port; every remote call reaches Process(), which answers it inline or hands it
// to a worker thread (see dispatch.cc for the method table).
//
// Lock order: DaemonLock before DefinitionsLock before ConfigurationLock, never the
// reverse. ListenerLock and LogLock are leaves: nothing else is taken while one is held;
// so is the lock of the configuration command queue (ConfigServer().Queue()).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cfs/config_server_supervisor.h"
#include "daemon/zrm_tconnectioninfo.h"
#include "daemon/zrm_tserverinfo.h"
#include "launch/definitions.h"
#include "platform/job.h"
#include "types/zr_types.h"
#include "types/zrm_client.h"
#include "types/zrm_server.h"

class ZRM_TDaemon : public ZRM_TServer {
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
  /// Sends one block of log output to every output listener; a listener that fails, or
  /// cannot take the block within a few seconds, is dropped. Called by the logger thread.
  virtual void ForwardOutput(const char* data, unsigned length);
  /// Records the name of the current log file (the logger thread, at each new file).
  virtual void SetLogFile(const ZR_TString& name);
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
  /// server; waits up to 20 s for the queue. Throws ZRM_EIllegalArgument for an empty
  /// host or one holding "/". False when the change could not be queued.
  virtual bool AddHost(const ZR_TString& host, const ZR_TString& configuration, bool& enabled);
  /// Has the definitions loaded again; answers once the command has left the queue (up
  /// to 20 s), before the load. False when it could not be queued.
  virtual bool ReloadCFS();
  /// Removes the host from the hosts tree and has it deleted in the configuration server
  /// even when it was not in the tree; waits up to 20 s for the queue. True when the tree
  /// held it; false otherwise, and for a host holding "/" (nothing is deleted then).
  virtual bool RemoveHost(const ZR_TString& host);
  /// One dict per output listener, in the order they were added: "Node", "Port" (u16).
  virtual void OutputListeners(ZR_TList& list);
  /// The client of the configuration server, created on first use once "CFS" has
  /// registered (waits up to 30 s; throws ZRM_ECFSIsNotRunning).
  virtual std::shared_ptr<ZRM_TClient> ConfigServerClient();
  /// The command line of server `name` and what goes with it. Throws
  /// ZRM_EWrongConfiguration, ZRM_ENoServerImplementation, ZRM_EServerCouldNotStart (no
  /// roots) or what reading the definitions throws.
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

  /// The worker half of the dispatch: runs the worker methods of the table.
  static void HandleRequestInThread(ZRM_TServer* server, const ZR_TDict& request,
                                    ZR_TAny& reply, void* context);

  /// Service levels ("mp", "sp", "ep", "bp") of this daemon's product and of another.
  int32_t GetServiceLevel(const ZR_TString& levelName);
  int32_t GetServiceLevelApp(const ZR_TString& levelName, const ZR_TString& application,
                             const ZR_TString& version);

  /// Definitions, copied out of the tables; a miss (or an unusable entry) is read from
  /// the configuration server and stored. Failures of that read pass to the caller.
  CFSProgramInfo GetProgramInfo(const ZR_TString& name);
  CFSServerInfo GetServerInfo(const ZR_TString& name);
  CommandLineOptions GetCommandLineOptions(const ZR_TString& name);
  /// The priority a server's definition asks for: 50 in the configuring phase, else its
  /// "Priority" capped at 100, or 24 without a definition. Never reads the configuration
  /// server.
  uint32_t RequiredPriority(const ZR_TString& name);
  /// Replaces "@DATAROOT" and "@PROGROOT" by the product's roots (found once; a failed
  /// search is repeated at the next use). Throws ZRM_EServerCouldNotStart without them.
  ZR_TString ExpandRoots(const ZR_TString& text);
  /// Reads the five well-known server names from the store, once.
  void LoadWellKnownServerNames();
  /// Ends every process this daemon started that still runs, their children included.
  void TerminateStartedProcesses() { Job_.TerminateAll(); }
  /// Starts a process in the daemon's job (platform::Job::Start); the job reaps it, so
  /// its end is watched through `pidfd`, never waited for.
  long StartJobProcess(const platform::SpawnRequest& request, int& pid, int* pidfd) {
    return Job_.Start(request, pid, pidfd);
  }
  /// Kills a running process of the daemon's job (platform::Job::Kill).
  long KillJobProcess(int pid) { return Job_.Kill(pid); }
  /// The configuration server's supervisor and its command queue.
  cfs::ConfigServerSupervisor& ConfigServer() { return ConfigServer_; }
  /// Drops the configuration-server client, so that the next use connects anew.
  void ForgetConfigServerClient();
  /// "Expand" of `path` on the configuration server, as a tree.
  ZR_TTree ExpandFromConfigServer(const ZR_TString& path);

  /// This host's name, taken once per process.
  static const ZR_TString& HostName();
  const ZR_TString& Name() const { return Name_; }
  const ZR_TTime& StartTime() const { return StartTime_; }
  const ZR_TString& OsVersion() const { return OsVersion_; }

  /// The lock over ServerTable, the ready flag and the daemon's store reads; re-entrant.
  ZR_TEvent DaemonLock;

 private:
  /// The priority of the first entry of that process, or -1. REQUIRES: DaemonLock.
  int32_t PriorityOfProcess(const ZR_TAny& pid);
  /// Raises an entry's process priority as its definition requires. REQUIRES: DaemonLock.
  void ApplyPriorityRule(ZRM_TServerInfo& entry);
  /// The lowest instance number no entry of `name` holds. REQUIRES: DaemonLock.
  uint16_t FreeInstance(const ZR_TString& name) const;
  /// Removes an entry from ServerTable and destroys it. REQUIRES: DaemonLock.
  void RemoveEntry(const ZRM_TServerInfo* entry);

  /// Starts the process of a launch entry. REQUIRES: DaemonLock (released while the
  /// command line is built).
  void StartServerProcess(uint32_t requestNumber, const ZR_TString& name, uint16_t instance,
                          ZRM_TServerInfo& entry);
  /// The wait limit of one location request for `name`. REQUIRES: DaemonLock.
  uint16_t RequestTimeout(const ZR_TString& name);
  /// Fails the launch entry of a process that ended before it registered.
  void OnProcessEnded(int pid, platform::ProcessEnd end);
  /// Cleans up after a failed location request. REQUIRES: DaemonLock.
  void CleanUpFailedRequest(uint32_t r, const ZR_TString& name, uint16_t instance, int mode,
                            ZRM_TServerInfo* created, ZRM_TServerInfo* waited, bool libraryFailure);
  bool InTable(const ZRM_TServerInfo* entry) const;

  // Requires DaemonLock.
  /// The first registered entry of `name` that a command for `instance` goes to, or null.
  const ZRM_TServerInfo* FindCommandTarget(const ZR_TString& name, unsigned short instance) const;
  int ProductCheck(const ZR_TString& application, const ZR_TString& version);
  int LevelRead(const ZR_TString& application, const ZR_TString& version, int level,
                int32_t& value);

  // Constant after construction.
  ZR_TString Name_ = ZR_TString("VARA");
  ZR_TString OsVersion_;

  // Guarded by DaemonLock.
  bool ShuttingDown = false;
  std::vector<std::unique_ptr<ZRM_TServerInfo>> ServerTable;
  std::shared_ptr<ZRM_TClient> ConfigServerClient_;
  bool Ready = false;
  bool ConfigurePhase = false;
  bool ConfigurePhaseRead = false;
  bool NamesLoaded = false;
  ZR_TString ServerLauncherName = ZR_TString("ServerLauncher");
  ZR_TString ConfigServerName = ZR_TString("CFS");
  ZR_TString EventBrokerName = ZR_TString("EventBroker");
  ZR_TString TaskManagerName = ZR_TString("TaskManager");
  ZR_TString LoadServerName = ZR_TString("LoadServer");
  ZR_TString ConfigServerExecutable;
  ZR_TString ProgramPath;

  /// Guards the host's current role. A leaf below DefinitionsLock.
  ZR_TEvent ConfigurationLock;
  ZR_TString CurrentServerConfiguration;

  /// Guards the definition tables, the hosts tree and the configuration server's port.
  std::mutex DefinitionsLock;
  std::map<ZR_TString, CFSServerInfo> ServerInfos;
  std::map<ZR_TString, CFSProgramInfo> ProgramInfos;
  std::map<ZR_TString, CommandLineOptions> CommandLineOptionsTable;
  ZR_TTree HostsTree;
  uint16_t ConfigServerPort = 0;

  ZR_TEvent ListenerLock;  ///< guards the output listeners
  ZR_TEvent LogLock;       ///< guards the current log file name
  /// Guarded by ListenerLock. The output listeners, in the order they were added.
  std::vector<std::unique_ptr<ZRM_TConnectionInfo>> OutputListenerList;
  /// Guarded by LogLock. Empty until the logger names its first file.
  ZR_TString LogFileName;

  std::atomic<uint16_t> ProcessorCount{0};
  ZR_TString ProgramDirectory;  ///< set once at start-up, before requests are served
  ZR_TTime StartTime_;

  // Guarded by DaemonLock.
  uint32_t LocationRequestCounter = 0;
  uint16_t LocateTimeout = 0;  ///< seconds; read from the store on first use
  bool SearchPathSaved = false;
  std::string SavedSearchPath;

  /// Every process the daemon started. After the members its reaper reports into.
  platform::Job Job_;
  /// Last member, so destroyed first: its thread uses the members above, the job too.
  cfs::ConfigServerSupervisor ConfigServer_{*this};
};
