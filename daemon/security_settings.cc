/*
 * Builds the daemon's SecuritySettings from the store key SOFTWARE\Norvane\<name>\Security,
 * starting from the struct's defaults and overwriting a field only where the store yields a value.
 * String values go through ReadString, the host list is taken only when it is a multi-string, and
 * the numbers go through ReadNumber.
 */
#include "daemon/security_settings.h"

#include "platform/store.h"

namespace name_service {
namespace {

void ReadNumber(platform::Store& store, const std::string& key, const char* name,
                uint32_t& value) {
  // Reads into a local first so that a failed read leaves `value` at its default, while a read
  // that succeeds overwrites it, zero included.
  uint32_t stored = 0;
  if (store.ReadDword(key, name, stored) == platform::kSuccess) value = stored;
}

}  // namespace

SecuritySettings ReadSecuritySettings(const std::string& daemonName) {
  SecuritySettings s;
  platform::Store& store = platform::Store::Default();
  const std::string key = "SOFTWARE\\Norvane\\" + daemonName + "\\Security";
  store.ReadString(key, "AdminGroup", s.adminGroup);
  store.ReadString(key, "ListenAddress", s.listenAddress);
  platform::RegValue hosts;
  if (store.ReadValue(key, "AdminHosts", hosts) == platform::kSuccess &&
      hosts.type == platform::RegType::MultiSz) {
    s.adminHosts = hosts.strings;
  }
  ReadNumber(store, key, "MaxConnections", s.maxConnections);
  ReadNumber(store, key, "MaxConnectionsPerAddress", s.maxConnectionsPerAddress);
  ReadNumber(store, key, "MaxRequestBytes", s.maxRequestBytes);
  ReadNumber(store, key, "MaxBufferedInput", s.maxBufferedInput);
  ReadNumber(store, key, "MaxWaitingLocates", s.maxWaitingLocates);
  ReadNumber(store, key, "MaxWaitingLocatesPerAddress", s.maxWaitingLocatesPerAddress);
  ReadNumber(store, key, "MaxHosts", s.maxHosts);
  ReadNumber(store, key, "MaxHostNameLength", s.maxHostNameLength);
  return s;
}

}  // namespace name_service
