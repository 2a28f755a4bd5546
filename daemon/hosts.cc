// Changes of the hosts tree: the definitions' tree is changed at once, the configuration
// server through the configuration command queue, in the same order. A change is answered
// as done only once it is in the configuration database; one that is not written within
// the queue's time is taken back from the tree and fails. The waits for the queue happen
// after DefinitionsLock is released, and these methods are answered on the connection's
// own thread while holding no DaemonLock, so other requests are served.
#include <optional>

#include "cfs/config_commands.h"
#include "daemon/zrm_tdaemon.h"
#include "errors/zrm_errors.h"

namespace {

/// A host name is a key of the hosts tree and a segment of a configuration path: a "/"
/// in it would name another place ("/" alone names the whole hosts branch).
bool NamesOnePathSegment(const ZR_TString& host) { return host.Find('/') < 0; }

bool HasControlCharacter(const ZR_TString& text) {
  return std::any_of(text.str().begin(), text.str().end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

/// A change of one host's entry in the hosts tree: the entry before and after it (none:
/// no entry), and the queued command that writes it into the configuration server.
struct HostChange {
  ZR_TString host;
  std::optional<ZR_TAny> before;
  std::optional<ZR_TAny> after;
  cfs::CommandTicket command;
};

/// Puts the host's entry back as it was before the change, unless it has changed since.
void TakeBack(launch::Definitions& definitions, const HostChange& change) {
  definitions.ChangeHosts([&](ZR_TTree& hosts) {
    const ZR_TAny* now = hosts.Find(change.host);
    bool changedSince = change.after ? now == nullptr || !(*now == *change.after) : now != nullptr;
    if (changedSince) return;
    if (change.before) {
      hosts.Add(change.host, *change.before);
    } else {
      hosts.Remove(change.host);
    }
  });
}

/// Returns once the change is in the configuration database. Throws when it is not: with
/// the change taken back from the tree, unless it is still to be written.
void AwaitWritten(launch::Definitions& definitions, cfs::ConfigCommandQueue& queue,
                  const HostChange& change) {
  cfs::CommandOutcome outcome = queue.Await(change.command);
  if (outcome == cfs::CommandOutcome::Written) return;
  if (outcome == cfs::CommandOutcome::Pending) {
    ZR_THROW(ZRM_ECFSIsNotRunning(
        ZR_TString("The Config Server (CFS) was lost while the change was written; it is "
                   "written once a Config Server runs again"),
        ZR_TAny(change.host)));
  }
  TakeBack(definitions, change);
  if (outcome == cfs::CommandOutcome::Refused) {
    ZR_THROW(
        ZRM_EException(ZR_TString("The Config Server (CFS) refused the change; it was not written"),
                       ZR_TAny(change.host)));
  }
  ZR_THROW(ZRM_ECFSIsNotRunning(
      ZR_TString(outcome == cfs::CommandOutcome::Withdrawn
                     ? "No Config Server (CFS) took the change within 20 s; it was not written"
                     : "No Config Server (CFS) is supervised; the change was not written"),
      ZR_TAny(change.host)));
}

}  // namespace

void ZRM_TDaemon::CheckHostText(const ZR_TString& text) const {
  if (text.str().size() > Security_.maxHostNameLength || HasControlCharacter(text)) {
    ZR_THROW(ZRM_EIllegalArgument(
        ZR_TString::Format("Host names and roles are at most %u characters, none a control "
                           "character",
                           Security_.maxHostNameLength)));
  }
}

void ZRM_TDaemon::CheckHostName(const ZR_TString& host) const {
  if (host.Empty()) ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Host cannot be empty")));
  if (!NamesOnePathSegment(host)) {
    ZR_THROW(ZRM_EIllegalArgument(ZR_TString("Host cannot contain '/'"), ZR_TAny(host)));
  }
  CheckHostText(host);
}

bool ZRM_TDaemon::AddHost(const ZR_TString& host, const ZR_TString& configuration, bool& enabled) {
  CheckHostName(host);
  CheckHostText(configuration);
  HostChange change{host, std::nullopt, ZR_TAny(cfs::HostEntry(configuration, enabled)), nullptr};
  bool full = false;
  try {
    Definitions_.ChangeHosts([&](ZR_TTree& hosts) {
      const ZR_TAny* old = hosts.Find(host);
      full = old == nullptr && hosts.Entries() >= Security_.maxHosts;
      if (full) return;
      if (old != nullptr) change.before = *old;
      hosts.Add(host, *change.after);
      change.command = ConfigServer_.Queue().AddHost(host, configuration, enabled);
    });
  } catch (const std::exception&) {
    return false;
  }
  if (full) {
    ZR_THROW(ZRM_ELimitReached(ZR_TString::Format("The hosts list holds %u hosts already",
                                                  Security_.maxHosts)));
  }
  AwaitWritten(Definitions_, ConfigServer_.Queue(), change);
  return true;
}

bool ZRM_TDaemon::ReloadCFS() {
  cfs::CommandTicket command;
  try {
    command = ConfigServer_.Queue().ReloadConfigServer();
  } catch (const std::exception&) {
    return false;
  }
  // The reload itself follows later.
  return ConfigServer_.Queue().Await(command) == cfs::CommandOutcome::Written;
}

bool ZRM_TDaemon::RemoveHost(const ZR_TString& host) {
  if (!NamesOnePathSegment(host)) return false;
  HostChange change{host, std::nullopt, std::nullopt, nullptr};
  try {
    Definitions_.ChangeHosts([&](ZR_TTree& hosts) {
      if (const ZR_TAny* old = hosts.Find(host)) {
        change.before = *old;
        hosts.Remove(host);
      }
      // Even a host this daemon does not know is deleted in the database.
      change.command = ConfigServer_.Queue().RemoveHost(host);
    });
  } catch (const std::exception&) {
    return false;
  }
  AwaitWritten(Definitions_, ConfigServer_.Queue(), change);
  return change.before.has_value();
}
