// The systemd unit of an installed service: its text, made from the service's settings,
// and the files that install it (the unit and, for a service that starts with the
// machine, its link in multi-user.target.wants/).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/service_database.h"

namespace service {

/// `word` as one word of a unit file's command line or assignment: as it is when it holds
/// only characters without a meaning there, else in double quotes with backslash and
/// quote escaped. "%" (specifiers) is always doubled, and "$" (variable
/// expansion) too when `dollars` is set, as ExecStart= needs.
std::string QuoteUnitWord(const std::string& word, bool dollars);

/// The name systemd's User= gets for `account`: the name without its domain; empty for
/// kLocalSystemAccount (the service runs as root).
std::string UnitUser(const std::string& account);

/// The unit of service `name` whose state root is `stateRoot`: started by systemd as the
/// settings' account, after the network is online, with the stop time-out that the
/// daemon's shutdown rounds need. Empty when a setting holds a control character, which
/// no unit file line can carry, or the command line is empty.
std::string UnitText(const std::string& name, const ServiceSettings& settings,
                     const std::string& stateRoot);

/// The socket of service `name`'s account helper (account_helper.h): $VARA_RUN_DIR, else
/// /run/vara, then "/<name>.accounts".
std::string HelperSocketPath(const std::string& name);

/// The units of service `name`'s account helper, by file name: a socket unit that root's
/// group of administrators may connect to, and the service it starts as root for each
/// connection, which finds the service's unit in `unitDirectory`.
std::vector<std::pair<std::string, std::string>> HelperUnits(const std::string& name,
                                                             const std::string& stateRoot,
                                                             const std::string& unitDirectory);

/// The user of a unit's User= line; empty when it has none (it runs as root).
std::string UnitUserOf(const std::string& text);

/// Whether the unit runs this program as a service ("ExecStart=PROGRAM --SERVICE-- ...").
bool RunsThisDaemon(const std::string& text);

/// The unit with its User= line set to `user` (added after ExecStart= when it has none);
/// empty when the unit has no ExecStart= line.
std::string WithUnitUser(const std::string& text, const std::string& user);

/// Writes `text` as `directory`/<name>.service (mode 0644) and makes the link that enables
/// it when `enabled`, or removes that link otherwise; writes the account helper's units
/// too, its socket enabled. 0 or the error code.
long InstallUnit(const std::string& directory, const std::string& name, const std::string& text,
                 bool enabled, const std::string& stateRoot);

/// Writes `text` as the unit file `directory`/`fileName` (mode 0644). 0 or the error code.
long WriteUnitFile(const std::string& directory, const std::string& fileName,
                   const std::string& text);

/// Removes the unit, the helper's units and their links; 0 also when they are not there.
long RemoveUnit(const std::string& directory, const std::string& name);

}  // namespace service
