#include "cfs/config_commands.h"

#include "errors/zrm_errors.h"

namespace cfs {
namespace {

void AddHost(ZRM_TClient& client, const ZR_TString& host, const ZR_TString& configuration,
             bool enabled) {
  ZR_TString path = ZR_TString("/Servers/VARA/Hosts/") + host + "/";
  BranchAlong(client, path);
  client.RPC("SetAt", path, HostEntry(configuration, enabled));
}

const ZR_TString* Text(const ZR_TDict& command, const char* key) {
  const ZR_TAny* value = command.Find(key);
  return value ? value->DynamicCast<ZR_TString>() : nullptr;
}

/// Makes the leaf at `path` hold `configuration`: nothing is written when it holds it
/// already; the branches are made first when the path is missing.
void WriteConfigurationAt(ZRM_TClient& client, const ZR_TString& path,
                          const ZR_TString& configuration) {
  try {
    if (client.RPC("[]", path).As<ZR_TString>() == configuration) return;
  } catch (const CFS_EIllegalPath&) {
    BranchAlong(client, path);
  } catch (const std::exception&) {
    // Whatever else the read met (a value that is not text, say), the write decides.
  }
  client.RPC("SetAtNoNotify", path, configuration);
}

}  // namespace

ZR_TTree HostEntry(const ZR_TString& configuration, bool enabled) {
  ZR_TTree entry;
  entry.Add(ZR_TString("ServerConfiguration"), ZR_TAny(configuration));
  entry.Add(ZR_TString("Enabled"), ZR_TAny(enabled));
  return entry;
}

void ApplyToHosts(const ZR_TDict& command, ZR_TTree& hosts) {
  const ZR_TString* name = Text(command, "Command");
  const ZR_TString* host = Text(command, "Host");
  if (name == nullptr || host == nullptr || host->Empty()) return;
  if (*name == ZR_TString("AddHost")) {
    const ZR_TString* configuration = Text(command, "Configuration");
    const ZR_TAny* enabled = command.Find("Enabled");
    const bool* on = enabled ? enabled->DynamicCast<bool>() : nullptr;
    if (configuration && on) hosts.Add(*host, ZR_TAny(HostEntry(*configuration, *on)));
  } else if (*name == ZR_TString("RemoveHost")) {
    hosts.Remove(*host);
  }
}

void BranchAlong(ZRM_TClient& client, const ZR_TString& path) {
  for (int slash = path.Find('/'); slash >= 0; slash = path.Find('/', slash + 1)) {
    client.RPC("BranchAt", path.Substring(0, slash));
  }
}

void WriteCurrentConfiguration(ZRM_TClient& client, const ZR_TString& configuration) {
  WriteConfigurationAt(client, ZR_TString("/Servers/VARA/CurrentConfiguration"), configuration);
}

void WriteDaemonConfiguration(ZRM_TClient& client, const ZR_TString& daemon,
                              const ZR_TString& configuration) {
  WriteConfigurationAt(client, ZR_TString("/Servers/VARA/CurrentConfigurations/") + daemon,
                       configuration);
}

void CarryOutCommand(ZRM_TClient& client, const ZR_TDict& command) {
  const ZR_TString* name = command.Get("Command").DynamicCast<ZR_TString>();
  if (name == nullptr) return;
  const ZR_TAny* host = command.Find("Host");
  const ZR_TAny* configuration = command.Find("Configuration");
  if (*name == ZR_TString("AddHost")) {
    const ZR_TAny* enabled = command.Find("Enabled");
    if (host && configuration && enabled) {
      AddHost(client, host->As<ZR_TString>(), configuration->As<ZR_TString>(), enabled->As<bool>());
    }
  } else if (*name == ZR_TString("RemoveHost")) {
    if (host && !host->As<ZR_TString>().Empty()) {
      client.RPC("Delete", ZR_TString("Servers/VARA/Hosts/") + host->As<ZR_TString>());
    }
  } else if (*name == ZR_TString("SetConfiguration")) {
    if (configuration == nullptr) return;
    WriteCurrentConfiguration(client, configuration->As<ZR_TString>());
    const ZR_TString* daemon = Text(command, "Daemon");
    if (daemon && !daemon->Empty()) {
      WriteDaemonConfiguration(client, *daemon, configuration->As<ZR_TString>());
    }
  }
}

}  // namespace cfs
