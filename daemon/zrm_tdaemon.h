// ZRM_TDaemon: the daemon object, one per process. It is the runtime server on the
// daemon's port; every remote call reaches Process(), which answers it inline or hands it
// to a worker thread (see dispatch.cc for the method table).
//
// Lock order: DaemonLock before DefinitionsLock before ConfigurationLock, never the
// reverse. ListenerLock and LogLock are leaves: nothing else is taken while one is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/zrm_tserverinfo.h"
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
  virtual void Unnamed();  // does nothing; keeps its slot
  virtual const ZR_TString& TypeName() const;
  virtual void SetNrCPU(unsigned short count);
  virtual unsigned short GetNrCPU() const;
  virtual void SetProgramDirectory(const ZR_TString& directory);
  virtual bool IsReady();
  virtual void SetReady(bool ready);
  virtual void Servers(ZR_TList& list, const ZR_TString& filter);
  virtual bool PutDebugLevel(const ZR_TString& name, unsigned short instance, unsigned level);
  virtual bool PutDumpThreads(const ZR_TString& name, unsigned short instance);
  virtual bool PutCommand(const ZR_TString& name, unsigned short instance,
                          const ZR_TString& command, bool refuseWhenShuttingDown);

  /// The worker half of the dispatch: runs the worker methods of the table.
  static void HandleRequestInThread(ZRM_TServer* server, const ZR_TDict& request,
                                    ZR_TAny& reply, void* context);

  /// Service levels ("mp", "sp", "ep", "bp") of this daemon's product and of another.
  int32_t GetServiceLevel(const ZR_TString& levelName);
  int32_t GetServiceLevelApp(const ZR_TString& levelName, const ZR_TString& application,
                             const ZR_TString& version);

  /// This host's name, taken once per process.
  static const ZR_TString& HostName();
  const ZR_TString& Name() const { return Name_; }
  const ZR_TTime& StartTime() const { return StartTime_; }
  const ZR_TString& OsVersion() const { return OsVersion_; }

  /// The lock over ServerTable, the ready flag and the daemon's store reads; re-entrant.
  ZR_TEvent DaemonLock;

 private:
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
  bool Ready = false;

  ZR_TEvent ListenerLock;  ///< guards the output listeners
  ZR_TEvent LogLock;       ///< guards the current log file name

  std::atomic<uint16_t> ProcessorCount{0};
  ZR_TString ProgramDirectory;  ///< set once at start-up, before requests are served
  ZR_TTime StartTime_;
};
