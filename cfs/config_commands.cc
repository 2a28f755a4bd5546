/*
 * Turns queued command dicts into remote calls on a configuration-server client. AddHost makes
 * every branch along the host's path, then sets the host's entry; RemoveHost deletes the host.
 * SetConfiguration reads the shared path, and a named daemon's own path, in one CallAll, then
 * writes only the leaves that differ, making branches first where the read reports an illegal
 * path. ApplyToHosts makes the same host changes to a local tree with no remote calls. Failures of
 * the calls reach the caller.
 */
#include "cfs/config_commands.h"

#include <vector>

#include "errors/zrm_errors.h"

namespace cfs {
namespace {

void AddHost(ZRM_TClient& client, const ZR_TString& host, const ZR_TString& configuration,
             bool enabled) {
  // The trailing "/" makes BranchAlong branch the host's own node as well. For host "h" it calls
  // BranchAt five times, the last with "/Servers/VARA/Hosts/h", and only then SetAt.
  ZR_TString path = ZR_TString("/Servers/VARA/Hosts/") + host + "/";
  BranchAlong(client, path);
  client.RPC("SetAt", path, HostEntry(configuration, enabled));
}

const ZR_TString* Text(const ZR_TDict& command, const char* key) {
  const ZR_TAny* value = command.Find(key);
  // Null both when the key is missing and when its value is not text.
  return value ? value->DynamicCast<ZR_TString>() : nullptr;
}

/// Makes each leaf of `paths` hold `configuration`: their values are read in one round
/// trip, then, in order, a leaf that holds it already is left alone and a missing one gets
/// its branches first.
void WriteConfigurationsAt(ZRM_TClient& client, const std::vector<ZR_TString>& paths,
                           const ZR_TString& configuration) {
  std::vector<ZR_TDict> reads;
  for (const ZR_TString& path : paths) {
    // A "[]" request reads the value at the path; all reads go out in one round trip before any
    // write.
    reads.push_back(ZRM_TClient::Request(ZR_TString("[]"), path));
  }
  std::vector<ZRM_TReply> current = client.CallAll(reads);
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      // As throws when the reply failed. CFS_EIllegalPath means the leaf is missing, so its
      // branches are made before it is written; any other failure also falls through to the write.
      if (current[i].Value().As<ZR_TString>() == configuration) continue;
    } catch (const CFS_EIllegalPath&) {
      BranchAlong(client, paths[i]);
    } catch (const std::exception&) {
      // Whatever else the read met (a value that is not text, say), the write decides.
    }
    client.RPC("SetAtNoNotify", paths[i], configuration);
  }
}

const ZR_TString kSharedConfigurationPath("/Servers/VARA/CurrentConfiguration");

ZR_TString DaemonConfigurationPath(const ZR_TString& daemon) {
  return ZR_TString("/Servers/VARA/CurrentConfigurations/") + daemon;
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
  // An empty host is skipped, as CarryOutCommand skips it for RemoveHost.
  if (name == nullptr || host == nullptr || host->Empty()) return;
  if (*name == ZR_TString("AddHost")) {
    const ZR_TString* configuration = Text(command, "Configuration");
    const ZR_TAny* enabled = command.Find("Enabled");
    const bool* on = enabled ? enabled->DynamicCast<bool>() : nullptr;
    // The host is added only when "Configuration" is text and "Enabled" is a bool; otherwise the
    // tree is left unchanged.
    if (configuration && on) hosts.Add(*host, ZR_TAny(HostEntry(*configuration, *on)));
  } else if (*name == ZR_TString("RemoveHost")) {
    hosts.Remove(*host);
  }
}

void BranchAlong(ZRM_TClient& client, const ZR_TString& path) {
  // Each prefix ends just before a slash. A path starting with "/" therefore yields "" first, and
  // the text after the last slash is never branched on its own.
  for (int slash = path.Find('/'); slash >= 0; slash = path.Find('/', slash + 1)) {
    client.RPC("BranchAt", path.Substring(0, slash));
  }
}

void CarryOutCommand(ZRM_TClient& client, const ZR_TDict& command) {
  const ZR_TString* name = command.Get("Command").DynamicCast<ZR_TString>();
  if (name == nullptr) return;
  const ZR_TAny* host = command.Find("Host");
  const ZR_TAny* configuration = command.Find("Configuration");
  if (*name == ZR_TString("AddHost")) {
    const ZR_TAny* enabled = command.Find("Enabled");
    if (host && configuration && enabled) {
      // As throws when an entry has another type, so the command fails rather than being skipped,
      // unlike ApplyToHosts.
      AddHost(client, host->As<ZR_TString>(), configuration->As<ZR_TString>(), enabled->As<bool>());
    }
  } else if (*name == ZR_TString("RemoveHost")) {
    // Without this check the path would be "Servers/VARA/Hosts/", the whole hosts branch.
    if (host && !host->As<ZR_TString>().Empty()) {
      client.RPC("Delete", ZR_TString("Servers/VARA/Hosts/") + host->As<ZR_TString>());
    }
  } else if (*name == ZR_TString("SetConfiguration")) {
    if (configuration == nullptr) return;
    // The shared path comes first, so it is read and written before the daemon's own path.
    std::vector<ZR_TString> paths = {kSharedConfigurationPath};
    const ZR_TString* daemon = Text(command, "Daemon");
    if (daemon && !daemon->Empty()) paths.push_back(DaemonConfigurationPath(*daemon));
    WriteConfigurationsAt(client, paths, configuration->As<ZR_TString>());
  }
}

}  // namespace cfs
