// ConfigServerClient: the daemon's connection to the configuration server for reading
// definitions and roots. The daemon tells it the port of the registered configuration
// server; the connection is made on first use and kept until it breaks or is forgotten.
// Thread-safe: calls from several threads share the one connection, one call at a time.
#pragma once

#include <memory>

#include "launch/config_source.h"
#include "platform/thread_annotations.h"
#include "types/zr_mutex.h"
#include "types/zrm_client.h"

namespace launch {

class ConfigServerClient final : public ConfigSource {
 public:
  /// `waitSeconds`: how long a use waits for a configuration server to register.
  explicit ConfigServerClient(int waitSeconds = 30);

  /// The port of the first registered configuration server; 0 when none is registered.
  void SetRegisteredPort(uint16_t port) EXCLUDES(lock_);
  /// True when a configuration server is registered (a use then needs no wait for one).
  bool HasPort() EXCLUDES(lock_);
  /// Drops the connection, so that the next use connects anew.
  void Forget() EXCLUDES(lock_);

  /// Expand() drops a connection that broke, so that the next use connects anew.
  ZR_TTree Expand(const ZR_TString& path) override EXCLUDES(lock_);
  ZR_TAny Call(const char* method, const ZR_TString& path) override EXCLUDES(lock_);

 private:
  /// The connection; made when there is none, once a port is known (waits for one up to
  /// `waitSeconds`; throws ZRM_ECFSIsNotRunning, or ZR_ESocketException when the connect fails).
  std::shared_ptr<ZRM_TClient> Client() EXCLUDES(lock_);

  const int wait_seconds_;
  ZR_TMutex lock_;  ///< a leaf: nothing else is taken while it is held
  std::condition_variable_any port_known_;
  uint16_t port_ GUARDED_BY(lock_) = 0;
  std::shared_ptr<ZRM_TClient> client_ GUARDED_BY(lock_);
};

}  // namespace launch
