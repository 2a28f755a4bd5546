#include "lifecycle/config_server_settings.h"

#include "log/log_settings.h"

namespace lifecycle {

ConfigServerSettings ReadConfigServerSettings(platform::Store& store,
                                              const std::string& serviceName,
                                              const std::string& programDirectory) {
  ConfigServerSettings settings;
  const std::string key = logging::ParametersKey(serviceName);
  if (store.OpenKey(key) != platform::kSuccess) return settings;
  settings.keyFound = true;
  // Stays empty unless REG_SZ.
  settings.databaseResult = store.ReadString(key, "CFSDatabase", settings.database);
  if (store.ReadString(key, "CFSExecutable", settings.executable) != platform::kSuccess) {
    settings.executable = programDirectory + "/cfs";
  }
  return settings;
}

}  // namespace lifecycle
