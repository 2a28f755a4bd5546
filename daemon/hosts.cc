// The hosts tree: every host of the cluster with the role it runs with, loaded from the
// configuration server and changed here at once; the configuration server is changed
// through the configuration command queue. The waits for the queue happen after
// DefinitionsLock is released, and these methods are answered on the connection's own
// thread while holding no DaemonLock, so other requests are served meanwhile.
#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"

namespace {

const ZR_TString kServerConfiguration("ServerConfiguration");
const ZR_TString kEnabled("Enabled");

/// A host name is a key of the hosts tree and a segment of a configuration path: a "/"
/// in it would name another place ("/" alone names the whole hosts branch).
bool NamesOnePathSegment(const ZR_TString& host) { return host.Find('/') < 0; }

}  // namespace

void ZRM_TDaemon::GetHosts(ZR_TList& list, const ZR_TString& filter) {
  std::lock_guard<std::mutex> lock(DefinitionsLock);
  bool all = filter == ZR_TString("*");
  for (const auto& [host, value] : HostsTree) {
    const ZR_TTree* entry = value.DynamicCast<ZR_TTree>();
    const ZR_TAny* configuration = entry ? entry->Find(kServerConfiguration) : nullptr;
    if (configuration == nullptr) continue;
    const ZR_TString& text = configuration->As<ZR_TString>();
    if (!all && !(text == filter)) continue;
    const ZR_TAny* enabled = entry->Find(kEnabled);
    ZR_TDict item;
    item.Set("ServerConfiguration", ZR_TAny(text));
    item.Set("Name", ZR_TAny(host));
    item.Set("Enabled", enabled ? *enabled : ZR_TAny(true));
    list.Add(ZR_TAny(std::move(item)));
  }
}

bool ZRM_TDaemon::AddHost(const ZR_TString& host, const ZR_TString& configuration, bool& enabled) {
  if (host.Empty()) ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Host cannot be empty")));
  if (!NamesOnePathSegment(host)) {
    ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Host cannot contain '/'"), ZR_TAny(host)));
  }
  ZR_TTree entry;
  entry.Add(kServerConfiguration, ZR_TAny(configuration));
  entry.Add(kEnabled, ZR_TAny(enabled));
  try {
    std::lock_guard<std::mutex> lock(DefinitionsLock);
    HostsTree.Add(host, ZR_TAny(std::move(entry)));
    ConfigServer_.Queue().AddHost(host, configuration, enabled);
  } catch (const std::exception&) {
    return false;
  }
  ConfigServer_.Queue().WaitUntilEmpty();
  return true;
}

bool ZRM_TDaemon::ReloadCFS() {
  try {
    ConfigServer_.Queue().ReloadConfigServer();
  } catch (const std::exception&) {
    return false;
  }
  ConfigServer_.Queue().WaitUntilEmpty();  // the reload itself follows later
  return true;
}

bool ZRM_TDaemon::RemoveHost(const ZR_TString& host) {
  if (!NamesOnePathSegment(host)) return false;
  bool known = false;
  try {
    std::lock_guard<std::mutex> lock(DefinitionsLock);
    known = HostsTree.Remove(host);
    // Even a host this daemon does not know is deleted in the database.
    ConfigServer_.Queue().RemoveHost(host);
  } catch (const std::exception&) {
    return false;
  }
  ConfigServer_.Queue().WaitUntilEmpty();
  return known;
}
