// Changes of the hosts tree: the definitions' tree is changed at once, the configuration
// server through the configuration command queue, in the same order. The waits for the
// queue happen after DefinitionsLock is released, and these methods are answered on the
// connection's own thread while holding no DaemonLock, so other requests are served.
#include "daemon/zrm_tdaemon.h"
#include "errors/zrm_errors.h"

namespace {

const ZR_TString kServerConfiguration("ServerConfiguration");
const ZR_TString kEnabled("Enabled");

/// A host name is a key of the hosts tree and a segment of a configuration path: a "/"
/// in it would name another place ("/" alone names the whole hosts branch).
bool NamesOnePathSegment(const ZR_TString& host) { return host.Find('/') < 0; }

bool HasControlCharacter(const ZR_TString& text) {
  return std::any_of(text.str().begin(), text.str().end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

bool ZRM_TDaemon::AddHost(const ZR_TString& host, const ZR_TString& configuration, bool& enabled) {
  if (host.Empty()) ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Host cannot be empty")));
  if (!NamesOnePathSegment(host)) {
    ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Host cannot contain '/'"), ZR_TAny(host)));
  }
  for (const ZR_TString* text : {&host, &configuration}) {
    if (text->str().size() > Security_.maxHostNameLength || HasControlCharacter(*text)) {
      ZR_THROW(ZRM_EIllegalArgument(
          ZR_TString::Format("Host names and roles are at most %u characters, none a control "
                             "character",
                             Security_.maxHostNameLength)));
    }
  }
  ZR_TTree entry;
  entry.Add(kServerConfiguration, ZR_TAny(configuration));
  entry.Add(kEnabled, ZR_TAny(enabled));
  bool full = false;
  try {
    Definitions_.ChangeHosts([&](ZR_TTree& hosts) {
      full = hosts.Find(host) == nullptr && hosts.Entries() >= Security_.maxHosts;
      if (full) return;
      hosts.Add(host, ZR_TAny(std::move(entry)));
      ConfigServer_.Queue().AddHost(host, configuration, enabled);
    });
  } catch (const std::exception&) {
    return false;
  }
  if (full) {
    ZR_THROW(ZRM_ELimitReached(ZR_TString::Format("The hosts list holds %u hosts already",
                                                  Security_.maxHosts)));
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
    Definitions_.ChangeHosts([&](ZR_TTree& hosts) {
      known = hosts.Remove(host);
      // Even a host this daemon does not know is deleted in the database.
      ConfigServer_.Queue().RemoveHost(host);
    });
  } catch (const std::exception&) {
    return false;
  }
  ConfigServer_.Queue().WaitUntilEmpty();
  return known;
}
