#include "configdb/run_server.h"

#include <cstdio>
#include <thread>

#include "configdb/config_server.h"
#include "configdb/database_file.h"
#include "configdb/definitions_watch.h"
#include "configdb/etcd_storage.h"
#include "errors/zrm_errors.h"
#include "platform/service_control.h"
#include "types/zrm_client.h"

namespace configdb {
namespace {

// The daemon started this cfs under its own account, which may call its administrative
// methods from this host.
void AskDaemonToReload() {
  try {
    ZRM_TClient daemon(ZR_TString("localhost"), ZRM_TServer::DaemonPort());
    daemon.SetTimeOut(30);
    daemon.RPC("ReloadCFS");
  } catch (const ZR_EException& e) {
    std::fprintf(stderr, "cfs: the daemon did not load the changed definitions again: %s\n",
                 e.PrintString().c_str());
  }
}

}  // namespace

int RunConfigServer(const std::string& dbPath) {
  ZRM_InitializeErrors();
  std::shared_ptr<ConfigServer> server;
  try {
    server = std::make_shared<ConfigServer>(OpenDatabase(dbPath));
  } catch (const LoadError& e) {
    std::fprintf(stderr, "cfs: cannot load the database: %s\n", e.what());
    return 1;
  }
  // The daemon asks for its definitions as soon as cfs has registered: the loop serves
  // from before the registration, so that those requests do not wait in the backlog
  // while this thread hears the registration's answer and starts the rest.
  std::thread loop([server] { server->EventLoop(); });
  try {
    // The daemon supervises cfs and starts a new one when it is back; this one would
    // only keep the database locked against it.
    server->StopWhenDaemonGoes();
    server->RegisterWithDaemon(ZR_TString("CFS"));
  } catch (const ZR_EException& e) {
    std::fprintf(stderr, "cfs: cannot register with the daemon on port %u: %s\n",
                 ZRM_TServer::DaemonPort(), e.PrintString().c_str());
    server->StopAsync(0);
    loop.join();
    server->Shutdown();
    return 1;
  }
  // Only a signal wakes a thread from waiting for signals, so this one is never joined;
  // it shares the server so that a signal arriving while the program ends finds it alive.
  std::thread([server] {
    platform::WaitForStopSignal();
    server->StopAsync(0);
  }).detach();
  // Several hosts share a tree in etcd: this host's daemon loads a definition that
  // another changed as it loads one its administrator changed.
  std::unique_ptr<DefinitionsWatch> watch;
  if (dbPath.starts_with(kEtcdScheme)) {
    watch = std::make_unique<DefinitionsWatch>(dbPath, &AskDaemonToReload);
  }
  std::printf("CFS serving %s on port %u\n", dbPath.c_str(), server->Port());
  std::fflush(stdout);
  loop.join();
  server->Shutdown();
  return 0;
}

}  // namespace configdb
