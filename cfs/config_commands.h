// Carrying out the queued configuration commands on the configuration server, and the
// paths they write. Each function makes remote calls on `client` and throws what the
// call throws (the configuration server's failure, or ZR_ESocketException).
#pragma once

#include "types/zr_types.h"
#include "types/zrm_client.h"

namespace cfs {

/// Calls "BranchAt" with every part of `path` that ends before a "/", from the first
/// character on: for "/Servers/VARA/x" that is "", "/Servers" and "/Servers/VARA".
void BranchAlong(ZRM_TClient& client, const ZR_TString& path);

/// A host's entry in the hosts tree: "ServerConfiguration" and "Enabled".
ZR_TTree HostEntry(const ZR_TString& configuration, bool enabled);

/// Makes `hosts` (the daemon's copy of the hosts tree) hold what an "AddHost" or
/// "RemoveHost" command writes; any other command, or one whose entries are missing,
/// changes nothing.
void ApplyToHosts(const ZR_TDict& command, ZR_TTree& hosts);

/// Carries out an "AddHost", "RemoveHost" or "SetConfiguration" command. A
/// "SetConfiguration" makes "/Servers/VARA/CurrentConfiguration" hold its role and, when it
/// names a "Daemon", "/Servers/VARA/CurrentConfigurations/<daemon>" too: each daemon's own
/// role, where the shared path holds only the role written last by any daemon of the
/// cluster (`daemon` is one path segment; see daemon/roles.h for how a daemon names
/// itself). Both are read in one round trip, then written in that order where they
/// differ, the branches made first where the path is missing; a failure of either fails
/// the command, as one of the shared path alone does. A command
/// whose entries are missing (or a "RemoveHost" of the empty host), or any other command,
/// does nothing.
void CarryOutCommand(ZRM_TClient& client, const ZR_TDict& command);

}  // namespace cfs
