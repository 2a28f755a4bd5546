#include "lifecycle/config_server_settings.h"

#include "log/log_settings.h"

namespace lifecycle {
namespace {

bool ReadText(platform::Store& store, const std::string& key, const char* name, std::string& text) {
  platform::RegValue value;
  if (store.ReadValue(key, name, value) != platform::kSuccess ||
      value.type != platform::RegType::Sz) {
    return false;
  }
  text = value.text;
  return true;
}

}  // namespace

ConfigServerSettings ReadConfigServerSettings(platform::Store& store,
                                              const std::string& serviceName,
                                              const std::string& programDirectory) {
  ConfigServerSettings settings;
  const std::string key = logging::ParametersKey(serviceName);
  if (store.OpenKey(key) != platform::kSuccess) return settings;
  ReadText(store, key, "CFSDatabase", settings.database);
  if (!ReadText(store, key, "CFSExecutable", settings.executable)) {
    settings.executable = programDirectory + "/cfs";
  }
  return settings;
}

}  // namespace lifecycle
