// The rights of local accounts, kept in the platform store.
#include <algorithm>
#include <optional>

#include "platform/store.h"
#include "service/accounts.h"
#include "service/daemon_events.h"
#include "service/local_account.h"

namespace service {
namespace {

/// Adds `right` to the rights of `accountName` unless it is among them. 0 or the error code.
long AddRight(const std::string& accountName, const std::string& right) {
  platform::Store& store = platform::Store::Default();
  std::string key = AccountRightsKey(accountName);
  long rc = store.CreateKey(key);
  if (rc != platform::kSuccess) return rc;
  platform::RegValue rights = platform::RegValue::MultiSz({});
  rc = store.ReadValue(key, kRightsValue, rights);
  if (rc == platform::kSuccess && rights.type != platform::RegType::MultiSz) {
    return platform::kErrorUnsupportedType;
  }
  if (rc != platform::kSuccess && rc != platform::kErrorFileNotFound) return rc;
  if (std::ranges::find(rights.strings, right) != rights.strings.end()) return platform::kSuccess;
  rights.strings.push_back(right);
  return store.WriteValue(key, kRightsValue, rights);
}

}  // namespace

std::string AccountRightsKey(const std::string& accountName) {
  return "SECURITY\\Policy\\Accounts\\" + accountName;
}

int GrantAccountRight(const std::string& account, const std::string& right) {
  std::optional<platform::LocalUser> user = ResolveLocalAccount(account);
  if (!user || AddRight(user->name, right) != platform::kSuccess) {
    ReportDaemonEvent(kEventError, 21, right);
    return -1;
  }
  return 0;
}

}  // namespace service
