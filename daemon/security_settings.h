// SecuritySettings: who may call the daemon's administrative methods, where it listens,
// and the bounds on what callers can make it hold. Read once at start-up from the store
// key "SOFTWARE\Norvane\<name>\Security"; a value that is missing, or of another type,
// keeps its default (README, "Security").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace name_service {

struct SecuritySettings {
  /// "AdminGroup" (REG_SZ): members of this group may call the administrative methods.
  std::string adminGroup;
  /// "AdminHosts" (REG_MULTI_SZ): addresses of hosts whose callers may call them.
  std::vector<std::string> adminHosts;
  /// "ListenAddress" (REG_SZ): "" or "*" for every address, "loopback", or one address.
  std::string listenAddress;
  /// "MaxConnections", "MaxConnectionsPerAddress" (REG_DWORD): open connections.
  uint32_t maxConnections = 4000;
  uint32_t maxConnectionsPerAddress = 1000;
  /// "MaxRequestBytes": one request's frame; "MaxBufferedInput": unread input of every
  /// connection together (REG_DWORD, bytes).
  uint32_t maxRequestBytes = 16u << 20;
  uint32_t maxBufferedInput = 64u << 20;
  /// "MaxWaitingLocates", "MaxWaitingLocatesPerAddress" (REG_DWORD): location requests
  /// that wait for a server at once.
  uint32_t maxWaitingLocates = 1000;
  uint32_t maxWaitingLocatesPerAddress = 500;
  /// "MaxHosts", "MaxHostNameLength" (REG_DWORD): the hosts tree.
  uint32_t maxHosts = 1000;
  uint32_t maxHostNameLength = 255;
};

/// The settings of the daemon named `daemonName`, from the platform store.
SecuritySettings ReadSecuritySettings(const std::string& daemonName);

}  // namespace name_service
