/*
 * Connects the daemon to the registered configuration server. SetRegisteredPort wakes waiting
 * callers once a nonzero port is known. Client() waits up to wait_seconds_ for that port, then
 * connects to localhost while holding the lock. Expand drops the cached connection on a socket
 * failure, so the next use reconnects.
 */
#include "launch/config_server_client.h"

#include <chrono>

#include "errors/zrm_errors.h"

namespace launch {

ConfigServerClient::ConfigServerClient(int waitSeconds) : wait_seconds_(waitSeconds) {}

void ConfigServerClient::SetRegisteredPort(uint16_t port) {
  ZR_TMutexLock lock(lock_);
  port_ = port;
  // Port 0 means no server is registered, so only a real port wakes the waiters.
  if (port != 0) port_known_.notify_all();
}

bool ConfigServerClient::HasPort() {
  ZR_TMutexLock lock(lock_);
  return port_ != 0;
}

void ConfigServerClient::Forget() {
  ZR_TMutexLock lock(lock_);
  client_.reset();
}

std::shared_ptr<ZRM_TClient> ConfigServerClient::Client() {
  ZR_TMutexLock lock(lock_);
  if (client_) return client_;
  auto known = [this]() REQUIRES(lock_) { return port_ != 0; };
  // The predicate absorbs spurious wakeups; a timeout with still no port throws.
  if (!port_known_.wait_for(lock_, std::chrono::seconds(wait_seconds_), known)) {
    ZR_THROW(ZRM_ECFSIsNotRunning());
  }
  // A connect on this host is quick; holding the lock makes concurrent first uses share it.
  client_ = std::make_shared<ZRM_TClient>(ZR_TString("localhost"), port_);
  return client_;
}

ZR_TTree ConfigServerClient::Expand(const ZR_TString& path) {
  std::shared_ptr<ZRM_TClient> client = Client();
  try {
    return client->RPC("Expand", path).As<ZR_TTree>();
  } catch (const ZR_ESocketException&) {
    Forget();
    throw;
  }
}

ZR_TAny ConfigServerClient::Call(const char* method, const ZR_TString& path) {
  return Client()->RPC(ZR_TString(method), path);
}

}  // namespace launch
