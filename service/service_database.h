// The service manager's database: which services are installed, how each is started and
// under which account. A service is the store key SYSTEM\CurrentControlSet\Services\<name>
// with its settings as values, plus a systemd unit <name>.service in UnitDirectory() that
// is generated from them, so that systemd starts the service as the settings say.
//
// Only services of this computer can be reached: a computer name is local when it is
// empty, ".", "localhost" or this host's name; any other is refused.
//
// Thread-safe as far as the store is; two processes changing one service at once may
// leave the unit of either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/zr_string.h"
#include "types/zr_values.h"

namespace service {

/// How a service starts. kUnchanged keeps the current start type in ChangeServiceSettings.
enum class StartType : uint32_t { kAuto = 2, kManual = 3, kDisabled = 4, kUnchanged = 0xffffffff };

/// Service types, as the "Type" value records them.
constexpr uint32_t kServiceOwnProcess = 16;
constexpr uint32_t kServiceInteractive = 256;
/// Keeps the current service type in ChangeServiceSettings.
constexpr uint32_t kServiceTypeUnchanged = 0xffffffff;

/// The account that runs a service as root; a service of this account has no User=.
inline constexpr char kLocalSystemAccount[] = "LocalSystem";

/// "SYSTEM\CurrentControlSet\Services\<name>".
std::string ServiceKey(const std::string& name);

/// What a service is.
struct ServiceSettings {
  /// The command line ("ImagePath"), split by the platform's command-line rules.
  std::string commandLine;
  std::string displayName;
  /// kServiceOwnProcess, plus kServiceInteractive (recorded only).
  uint32_t serviceType = kServiceOwnProcess;
  StartType startType = StartType::kAuto;
  /// ".\name", "domain\name", "name@domain" or kLocalSystemAccount ("ObjectName").
  std::string account;
  /// Services this one depends on ("DependOnService"); recorded only.
  std::vector<std::string> dependencies;
};

/// Whether `name` may name a service: [A-Za-z0-9_.@-]+, at most 200 characters, and at
/// most one "@" that neither begins nor ends it (systemd reads "a@.service" as a
/// template and "@a.service" as no unit at all).
bool ValidServiceName(const std::string& name);

/// $VARA_UNIT_DIR when set, else /etc/systemd/system.
std::string UnitDirectory();

/// Creates (or replaces) the service: the store key (ImagePath, DisplayName, Type, Start,
/// ErrorControl 1, ObjectName, DependOnService) and the unit, enabled for kAuto (the
/// link in multi-user.target.wants/), refusing manual starts for kDisabled. Returns 0, or
/// kErrorInvalidParameter for an invalid name, a start type other than the three, or a
/// setting that no unit can hold (a control character), else the store's or the file
/// system's error code.
long CreateService(const std::string& name, const ServiceSettings& settings);

/// Deletes the service: its unit, the unit's link and the service's values. The key's
/// subkeys stay (the service's parameters are kept for a later installation). 0 also when
/// there was no such service; else the error code.
long DeleteService(const std::string& name);

/// Whether `computer` names this computer.
bool IsLocalComputer(const std::string& computer);

/// The account service `service` of `computer` runs under. Returns 0, kErrorNotSupported
/// for another computer, kErrorServiceDoesNotExist when no such service is installed, or
/// the store's error code.
long QueryServiceAccount(const std::string& computer, const std::string& service,
                         std::string& account);

/// The user that service `service` of `computer` runs as, in `user` ("." as the domain
/// becomes this host's name). False when it runs as kLocalSystemAccount. Throws
/// ZRM_EServiceDoesNotExist (data: a dictionary of "HostName" and "ServiceName") when
/// there is no such service, ZRM_ECannotQueryService when it cannot be queried, and
/// ZR_EException when the account is written neither "domain\name" nor "name@domain".
bool GetServiceAccountUser(const std::string& computer, const std::string& service,
                           ZR_TUserInfo& user);

/// ".\name" when the user's domain is empty or this host, else "domain\name".
ZR_TString AccountNameOf(const ZR_TUserInfo& user);

/// Changes an installed service: its account (empty: unchanged), command line (empty:
/// unchanged), service type and start type (kServiceTypeUnchanged, kUnchanged: as they
/// are), then writes its unit anew. The password is not kept here: systemd starts the
/// account without one, and the password store keeps it. Throws ZRM_EServiceDoesNotExist
/// when there is no such service and ZRM_ECannotChangeService for another computer or
/// any other failure.
void ChangeServiceSettings(const std::string& computer, const std::string& service,
                           const std::string& account, const std::string& password,
                           const std::string& commandLine, uint32_t serviceType,
                           StartType startType);

/// Moves an installed service to `account`, which logs on with `password`. A daemon that
/// runs as its service's account has its account helper change the unit, which needs root
/// (account_helper.h), and then records the account itself; otherwise as
/// ChangeServiceSettings. Throws as ChangeServiceSettings does, with the helper's reason.
void ChangeServiceAccount(const std::string& computer, const std::string& service,
                          const std::string& account, const std::string& password);

}  // namespace service
