/*
 * Keeps each service as values under its store key plus a generated systemd unit, and answers and
 * changes them for this computer only. CreateService checks the name and settings and renders the
 * unit text. It then writes the values through WriteSettings and installs the unit. DeleteService
 * works the other way round: unit first, then the values, then the key if nothing is left in it.
 * ReadSettings turns a key without a Type into a missing service. The throwing entry points share
 * SettingsToChange, then apply the change through CreateService or, when an account helper exists,
 * through the helper and WriteSettings.
 */
#include "service/service_database.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "errors/zrm_errors.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/store.h"
#include "service/account_helper.h"
#include "service/account_name.h"
#include "service/service_unit.h"
#include "types/zr_containers.h"
#include "types/zr_socket.h"

namespace service {
namespace {

// WriteSettings and DeleteService both go through all seven of these names. ReadSettings reads
// every one but ErrorControl.
constexpr char kImagePath[] = "ImagePath";
constexpr char kDisplayName[] = "DisplayName";
constexpr char kType[] = "Type";
constexpr char kStart[] = "Start";
constexpr char kErrorControl[] = "ErrorControl";
constexpr char kObjectName[] = "ObjectName";
constexpr char kDependOnService[] = "DependOnService";
/// A failure to start the service is logged and the start goes on ("normal").
constexpr uint32_t kErrorControlNormal = 1;

// Lowers each byte through unsigned char, so only ASCII letters fold. The four-iterator std::equal
// returns false for strings of different length.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Only the three real start types pass, so kUnchanged is refused. 272 (16 | 256) passes, since 272
// & ~256 is 16, while 32 fails.
bool ValidSettings(const ServiceSettings& settings) {
  bool startType = settings.startType == StartType::kAuto ||
                   settings.startType == StartType::kManual ||
                   settings.startType == StartType::kDisabled;
  return startType && (settings.serviceType & ~kServiceInteractive) == kServiceOwnProcess;
}

/// Reads an installed service's settings: kErrorServiceDoesNotExist when its key has no
/// service type (a key that holds only parameters is no installed service).
long ReadSettings(platform::Store& store, const std::string& name, ServiceSettings& settings) {
  const std::string key = ServiceKey(name);
  // Only a missing Type means no service. Every later value is read only while the previous read
  // succeeded.
  long rc = store.ReadDword(key, kType, settings.serviceType);
  if (rc == platform::kErrorFileNotFound) return platform::kErrorServiceDoesNotExist;
  uint32_t start = 0;
  if (rc == platform::kSuccess) rc = store.ReadDword(key, kStart, start);
  settings.startType = static_cast<StartType>(start);
  if (rc == platform::kSuccess) rc = store.ReadString(key, kImagePath, settings.commandLine);
  if (rc == platform::kSuccess) rc = store.ReadString(key, kDisplayName, settings.displayName);
  if (rc == platform::kSuccess) rc = store.ReadString(key, kObjectName, settings.account);
  // Once Type was found, a missing Start, ImagePath, DisplayName or ObjectName means an incomplete
  // key, not a missing service.
  if (rc == platform::kErrorFileNotFound) return platform::kErrorInvalidData;  // half written
  platform::RegValue dependencies;
  if (rc == platform::kSuccess) rc = store.ReadValue(key, kDependOnService, dependencies);
  // Copied whether or not the read succeeded. When the value is absent, this leaves the strings of
  // a default-constructed value.
  settings.dependencies = dependencies.strings;
  return rc == platform::kErrorFileNotFound ? platform::kSuccess : rc;  // none recorded
}

/// Writes the settings as the service key's values, stopping at the first failure.
long WriteSettings(platform::Store& store, const std::string& name,
                   const ServiceSettings& settings) {
  const std::string key = ServiceKey(name);
  const std::pair<const char*, platform::RegValue> values[] = {
      {kImagePath, platform::RegValue::Sz(settings.commandLine)},
      {kDisplayName, platform::RegValue::Sz(settings.displayName)},
      {kType, platform::RegValue::Dword(settings.serviceType)},
      {kStart, platform::RegValue::Dword(static_cast<uint32_t>(settings.startType))},
      {kErrorControl, platform::RegValue::Dword(kErrorControlNormal)},
      {kObjectName, platform::RegValue::Sz(settings.account)},
      {kDependOnService, platform::RegValue::MultiSz(settings.dependencies)},
  };
  // Each write runs only while every earlier step succeeded. A failure can therefore leave the
  // first values new and the rest as they were.
  long rc = store.CreateKey(key);
  for (const auto& [valueName, value] : values) {
    if (rc != platform::kSuccess) break;
    rc = store.WriteValue(key, valueName, value);
  }
  return rc;
}

// Falls back to the bare number when the platform has no message for it, e.g. 1234 gives "error
// code 1234".
std::string CodeText(long code) {
  std::string text = platform::SystemMessageText(code);
  return text.empty() ? "error code " + std::to_string(code) : text;
}

[[noreturn]] void ThrowServiceDoesNotExist(const std::string& computer,
                                           const std::string& service) {
  ZR_TDict details;
  // The names are kept exactly as the caller gave them, unnormalised, as the data of the
  // exception.
  details.Set("HostName", ZR_TString(computer));
  details.Set("ServiceName", ZR_TString(service));
  ZR_THROW(ZRM_EServiceDoesNotExist(
      ZR_TString("The service \"" + service + "\" does not exist"), ZR_TAny(details)));
}

[[noreturn]] void ThrowCannotChange(const std::string& service, const std::string& why) {
  ZR_THROW(ZRM_ECannotChangeService(
      ZR_TString("The service \"" + service + "\" cannot be changed: " + why)));
}

}  // namespace

// Every caller in this file checks the name with ValidServiceName first. A backslash, which would
// name a subkey, therefore never reaches this path.
std::string ServiceKey(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

bool ValidServiceName(const std::string& name) {
  bool characters = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '@' || c == '-';
  });
  size_t at = name.find('@');
  // For "a@b", at is 1, neither 0 nor the last index, and no second "@" follows, so it passes.
  // "a@" fails because at + 1 equals the size, and "a@b@c" fails on the second find.
  bool oneInnerAt = at == std::string::npos ||
                    (at != 0 && at + 1 != name.size() && name.find('@', at + 1) == std::string::npos);
  // all_of and find both accept an empty name, so it is the empty check that refuses "".
  return characters && oneInnerAt && !name.empty() && name.size() <= 200;
}

std::string UnitDirectory() {
  auto dir = platform::GetEnv("VARA_UNIT_DIR");
  // A set but empty variable falls back to the default, as an unset one does.
  return dir && !dir->empty() ? *dir : "/etc/systemd/system";
}

long CreateService(const std::string& name, const ServiceSettings& settings) {
  if (!ValidServiceName(name) || !ValidSettings(settings)) return platform::kErrorInvalidParameter;
  // The unit text is rendered before anything is written. A setting no unit can hold therefore
  // leaves the store and the files untouched.
  std::string text = UnitText(name, settings, platform::StateRoot());
  if (text.empty()) return platform::kErrorInvalidParameter;
  // The store is written before the unit. A failing install leaves the new values beside the old
  // unit.
  long rc = WriteSettings(platform::Store::Default(), name, settings);
  if (rc != platform::kSuccess) return rc;
  return InstallUnit(UnitDirectory(), name, text, settings.startType == StartType::kAuto,
                     platform::StateRoot());
}

long DeleteService(const std::string& name) {
  if (!ValidServiceName(name)) return platform::kSuccess;  // no service can have that name
  // The unit goes first. If removing it fails, the values stay, so the service can still be found
  // and deleted again.
  long rc = RemoveUnit(UnitDirectory(), name);
  if (rc != platform::kSuccess) return rc;
  platform::Store& store = platform::Store::Default();
  const std::string key = ServiceKey(name);
  for (const char* value : {kImagePath, kDisplayName, kType, kStart, kErrorControl, kObjectName,
                            kDependOnService}) {
    rc = store.DeleteValue(key, value);
    // A value that is already missing is skipped, so a half-written service can still be deleted.
    if (rc != platform::kSuccess && rc != platform::kErrorFileNotFound) return rc;
  }
  // The parameters stay for the next installation; a key left empty goes.
  std::vector<std::string> subkeys;
  std::vector<std::string> values;
  rc = store.EnumSubkeys(key, subkeys);
  if (rc == platform::kSuccess) rc = store.EnumValues(key, values);
  // The key goes only when no subkey and no value remain, e.g. a Parameters subkey keeps it.
  if (rc == platform::kSuccess && subkeys.empty() && values.empty()) rc = store.DeleteKey(key);
  return rc == platform::kErrorFileNotFound ? platform::kSuccess : rc;
}

bool IsLocalComputer(const std::string& computer) {
  // Host names are compared without regard to ASCII case. Any other name, however written, counts
  // as another computer.
  return computer.empty() || computer == "." || EqualNoCase(computer, "localhost") ||
         EqualNoCase(computer, LocalHostName()) ||
         EqualNoCase(computer, ZR_TSocket::HostName(false).str());
}

long QueryServiceAccount(const std::string& computer, const std::string& service,
                         std::string& account) {
  // Another computer is refused before the name is checked. An invalid name is reported as
  // missing, since no service can be installed under it.
  if (!IsLocalComputer(computer)) return platform::kErrorNotSupported;
  if (!ValidServiceName(service)) return platform::kErrorServiceDoesNotExist;
  ServiceSettings settings;
  long rc = ReadSettings(platform::Store::Default(), service, settings);
  if (rc == platform::kSuccess) account = settings.account;
  return rc;
}

bool GetServiceAccountUser(const std::string& computer, const std::string& service,
                           ZR_TUserInfo& user) {
  std::string account;
  long rc = QueryServiceAccount(computer, service, account);
  // Each failure code is turned into an exception. Only a successful read goes on to the account
  // checks.
  if (rc == platform::kErrorServiceDoesNotExist) ThrowServiceDoesNotExist(computer, service);
  if (rc != platform::kSuccess) {
    ZR_THROW(ZRM_ECannotQueryService(
        ZR_TString("The service \"" + service + "\" cannot be queried: " + CodeText(rc))));
  }
  // LocalSystem, in any ASCII case, runs as root and has no user. The function then returns false
  // and leaves user untouched.
  if (EqualNoCase(account, kLocalSystemAccount)) return false;
  std::string domain;
  std::string name;
  if (!SplitAccountName(account, domain, name)) {
    ZR_THROW(ZR_EException(ZR_TString("The service account \"" + account +
                                      "\" is expected to be formatted either \"domain\\name\" "
                                      "or \"name@domain\"")));
  }
  // A "." domain becomes this host, e.g. ".\x" gives the name x with LocalHostName() as the
  // domain.
  user = ZR_TUserInfo(ZR_TString(name), ZR_TString(domain == "." ? LocalHostName() : domain));
  return true;
}

ZR_TString AccountNameOf(const ZR_TUserInfo& user) {
  const std::string& domain = user.Domain().str();
  // The inverse of GetServiceAccountUser's "." rule. An empty domain or this host's name, in any
  // ASCII case, is written as ".".
  bool local = domain.empty() || EqualNoCase(domain, LocalHostName());
  return ZR_TString((local ? std::string(".") : domain) + "\\" + user.UserID().str());
}

namespace {

/// The settings of installed service `service` of `computer`, to be changed: throws as
/// ChangeServiceSettings does when it cannot be.
ServiceSettings SettingsToChange(const std::string& computer, const std::string& service) {
  // The checks run in the order that decides which exception is thrown: another computer, then a
  // bad name, then the stored settings.
  if (!IsLocalComputer(computer)) {
    ThrowCannotChange(service, "\"" + computer + "\" is another computer, whose services "
                               "cannot be reached from here");
  }
  if (!ValidServiceName(service)) ThrowServiceDoesNotExist(computer, service);
  ServiceSettings settings;
  long rc = ReadSettings(platform::Store::Default(), service, settings);
  if (rc == platform::kErrorServiceDoesNotExist) ThrowServiceDoesNotExist(computer, service);
  if (rc != platform::kSuccess) ThrowCannotChange(service, CodeText(rc));
  return settings;
}

}  // namespace

void ChangeServiceSettings(const std::string& computer, const std::string& service,
                           const std::string& account, const std::string& password,
                           const std::string& commandLine, uint32_t serviceType,
                           StartType startType) {
  // Starts from the stored settings, so anything not named keeps its value. CreateService then
  // rewrites every value and the unit as a whole.
  ServiceSettings settings = SettingsToChange(computer, service);
  if (!account.empty()) settings.account = account;
  if (!commandLine.empty()) settings.commandLine = commandLine;
  if (serviceType != kServiceTypeUnchanged) settings.serviceType = serviceType;
  if (startType != StartType::kUnchanged) settings.startType = startType;
  // CreateService validates again, so e.g. an account containing a newline fails here and is
  // thrown with that code's text.
  long rc = CreateService(service, settings);
  if (rc != platform::kSuccess) ThrowCannotChange(service, CodeText(rc));
}

void ChangeServiceAccount(const std::string& computer, const std::string& service,
                          const std::string& account, const std::string& password) {
  std::optional<std::string> helper = AccountHelperSocket();
  // Without a helper socket, the change goes through ChangeServiceSettings, which writes the unit
  // in this process.
  if (!helper) {
    ChangeServiceSettings(computer, service, account, password, "", kServiceTypeUnchanged,
                          StartType::kUnchanged);
    return;
  }
  ServiceSettings settings = SettingsToChange(computer, service);
  // The unit first: it decides which account systemd starts the service as.
  std::string reason;
  if (AskAccountHelper(*helper, {"service", service, account, password}, reason) != 0) {
    ThrowCannotChange(service, reason);
  }
  settings.account = account;
  // Only the account is replaced, and only after the helper succeeded, so a refused change leaves
  // the recorded account as it was. WriteSettings leaves the unit to the helper.
  long rc = WriteSettings(platform::Store::Default(), service, settings);
  if (rc != platform::kSuccess) ThrowCannotChange(service, CodeText(rc));
}

}  // namespace service
