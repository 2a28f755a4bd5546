#include "lifecycle/config_server_settings.h"

#include <filesystem>
#include <system_error>

#include "log/log_settings.h"

namespace lifecycle {

namespace {

// `cfs` beside the daemon. An installation puts the daemon into sbin/ and the other
// programs into the bin/ next to it: there `cfs` is taken from bin/ unless one is beside
// the daemon.
std::string DefaultExecutable(const std::string& programDirectory) {
  std::filesystem::path directory(programDirectory);
  std::filesystem::path beside = directory / "cfs";
  if (directory.filename() != "sbin") return beside.string();
  std::filesystem::path installed = directory.parent_path() / "bin" / "cfs";
  std::error_code error;
  if (std::filesystem::exists(beside, error) || !std::filesystem::exists(installed, error)) {
    return beside.string();
  }
  return installed.string();
}

}  // namespace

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
    settings.executable = DefaultExecutable(programDirectory);
  }
  return settings;
}

}  // namespace lifecycle
