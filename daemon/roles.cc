/*
 * Keeps the daemon's role, a text such as "RunAsMaster" or "RunAsIdle", in three places: in memory
 * under ConfigurationLock, in the platform store under a key named after the daemon, and in the
 * configuration database through the command queue. Change saves to the store first, then writes
 * to the database and sets the value in memory. ChangeServerConfiguration, SetServerConfiguration
 * and ApplyStartupConfiguration each hold change_lock_ while they work, so these three run one at
 * a time. SetServerConfiguration sets the role to idle while the servers are flushed, then tries
 * the new role and falls back to the old one. At startup the stored role is used, or master when
 * none is stored.
 */
#include "daemon/roles.h"

#include <map>

#include "platform/store.h"
#include "types/zrm_server.h"

namespace name_service {
namespace {

const ZR_TString kMaster("RunAsMaster");
const ZR_TString kIdle("RunAsIdle");

/// The line logged when `role` cannot be saved.
ZR_TString SaveFailure(const ZR_TString& role) {
  // A role not in the map is shown as "as " followed by the role itself; for example, "RunAsX"
  // gives "FATAL: Cannot run as RunAsX: ...".
  static const std::map<std::string, const char*> kHow = {
      {"RunAsMaster", "as master"},       {"RunAsSlave", "as slave"},
      {"RunAsFailSafe", "as failsafe"},   {"RunAsSlaveFailSafe", "as slave+failsafe"},
      {"RunAsIdle", "idle"},
  };
  auto it = kHow.find(role.str());
  std::string how = it != kHow.end() ? it->second : "as " + role.str();
  return ZR_TString("FATAL: Cannot run ") + ZR_TString(how) +
         ": failed to save server configuration in registry";
}

}  // namespace

// For example, host "h" on the default port gives "h", and on port 1234 gives "h:1234".
ZR_TString DaemonId(const ZR_TString& host, unsigned short port) {
  if (port == ZRM_TServer::kDefaultDaemonPort) return host;
  return host + ZR_TString::Format(":%u", static_cast<unsigned>(port));
}

Roles::Roles(const ZR_TString& daemonName, const ZR_TString& daemonId,
             cfs::ConfigCommandQueue& queue, RolesLinks& links, ZR_ILog& log)
    : key_("SOFTWARE\\Norvane\\" + daemonName.str()),
      daemon_id_(daemonId),
      queue_(queue),
      links_(links),
      log_(log) {}

ZR_TString Roles::GetServerConfiguration() {
  ZR_TMutexLock lock(ConfigurationLock);
  return CurrentServerConfiguration;
}

bool Roles::IsMaster() { return GetServerConfiguration() == kMaster; }

// When the database write fails, this is only logged, and the role in memory changes anyway. The
// comparison and the assignment take ConfigurationLock separately.
void Roles::SetCurrentServerConfiguration(const ZR_TString& role, bool write) {
  if (GetServerConfiguration() == role) return;
  if (write) {
    cfs::CommandOutcome outcome = queue_.Await(queue_.SetConfiguration(role, daemon_id_));
    if (outcome != cfs::CommandOutcome::Written) {
      Log(ZR_TString::Format("The server configuration \"%s\" was not written into the "
                             "configuration database",
                             role.c_str()));
    }
  }
  ZR_TMutexLock lock(ConfigurationLock);
  CurrentServerConfiguration = role;
}

// On failure `role` is left untouched.
bool Roles::ReadStored(ZR_TString& role) {
  std::string text;
  if (platform::Store::Default().ReadString(key_, "ServerConfiguration", text) !=
      platform::kSuccess) {
    return false;
  }
  role = ZR_TString(text);
  return true;
}

// Creates the key first; the write is not tried when the key cannot be created.
bool Roles::SaveStored(const ZR_TString& role) {
  platform::Store& store = platform::Store::Default();
  return store.CreateKey(key_) == platform::kSuccess &&
         store.WriteValue(key_, "ServerConfiguration", platform::RegValue::Sz(role.str())) ==
             platform::kSuccess;
}

bool Roles::ChangeServerConfiguration(const ZR_TString& role) {
  ZR_TMutexLock lock(change_lock_);
  return Change(role);
}

// Saves to the store before anything else, so a refused save leaves the database and memory
// unchanged. An exception after the save returns false with the new role already stored.
bool Roles::Change(const ZR_TString& role) {
  try {
    ZR_TString current = GetServerConfiguration();
    if (current == role) return true;
    Log(ZR_TString::Format("Try to change server configuration from \"%s\" to \"%s\"",
                           current.c_str(), role.c_str()));
    if (!SaveStored(role)) {
      Log(SaveFailure(role));
      return false;
    }
    SetCurrentServerConfiguration(role, true);
    Log(ZR_TString::Format("New server configuration \"%s\"", role.c_str()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Roles::SetServerConfiguration(const ZR_TString& role) {
  Log(ZR_TString::Format("Set VARA configuration to \"%s\"", role.c_str()));
  ZR_TMutexLock lock(change_lock_);
  try {
    Log(ZR_TString::Format("Changing VARA configuration to \"%s\"", role.c_str()));
    ZR_TString old = GetServerConfiguration();
    SetCurrentServerConfiguration(kIdle, false);  // idle while the servers are flushed
    links_.FlushServers();
    // The old role is set back without a write, so the Change below compares against it; a role
    // equal to the old one returns true without saving.
    SetCurrentServerConfiguration(old, false);
    bool answer = true;
    if (!Change(role)) {
      answer = false;
      Log(ZR_TString::Format("Setting new VARA configuration failed \"%s\"", role.c_str()));
      // When the save was refused, the role in memory is still the old one, so Change(old) returns
      // true at once.
      Log(ZR_TString::Format(Change(old) ? "Original VARA configuration restored \"%s\""
                                         : "Failed to restore original VARA configuration \"%s\"",
                             old.c_str()));
    }
    // The server launcher is reconfigured for every role except idle, even after a failed change.
    if (!(role == kIdle)) {
      try {
        links_.ReconfigureServerLauncher();
      } catch (const std::exception&) {
        // the server launcher's answer does not change ours
      }
    }
    Log(ZR_TString::Format("VARA configuration changed to \"%s\"",
                           GetServerConfiguration().c_str()));
    return answer;
  } catch (const std::exception&) {
    return false;
  }
}

void Roles::ApplyStartupConfiguration(bool configuringPhase) {
  ZR_TMutexLock lock(change_lock_);
  ZR_TString stored;
  bool haveStored = ReadStored(stored);
  if (configuringPhase) {
    Log(ZR_TString("CONFIGURING PHASE"));
    SetCurrentServerConfiguration(haveStored ? stored : kMaster, false);
    Log(ZR_TString::Format("Running configuring phase in \"%s\" mode",
                           GetServerConfiguration().c_str()));
  } else if (haveStored) {
    // Saved again and written into the configuration database; when the store refuses it
    // now, the daemon starts without a role rather than one it could not keep.
    Change(stored);
  } else {
    // With no stored role, master is written to the database and then saved; the result of the
    // save is not checked.
    SetCurrentServerConfiguration(kMaster, true);
    SaveStored(GetServerConfiguration());
  }
}

}  // namespace name_service
