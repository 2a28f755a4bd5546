/*
 * Decides, per call, whether a caller may use a method. The decision comes from the method's
 * access level and the caller's address, locality and uid. An administrator is matched by address
 * against the admin host list, else as a local root, daemon-user or admin-group caller. Refusals
 * are logged at most once per caller within the interval, and the record of logged callers is
 * bounded.
 */
#include "daemon/access_policy.h"

#include <algorithm>

#include "errors/zrm_errors.h"
#include "platform/accounts.h"

namespace name_service {
namespace {

constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
/// Beyond this many callers logged within the interval, refusals go unlogged until it
/// passes: the log of refusals holds no more than this.
constexpr size_t kMaxLoggedCallers = 1024;

// Two users on one address are separate entries, but every caller of unknown uid from one address
// shares a single entry.
std::string Who(const zrm::Caller& caller) {
  return caller.user_known ? caller.address + " (uid " + std::to_string(caller.uid) + ")"
                           : caller.address;
}

}  // namespace

AccessPolicy::AccessPolicy(const SecuritySettings& settings, uint32_t ownUser, ZR_ILog& log)
    : admin_group_(settings.adminGroup),
      admin_hosts_(settings.adminHosts),
      own_user_(ownUser),
      log_(log) {}

bool AccessPolicy::IsAdministrator(const zrm::Caller& caller) const {
  // A listed host is matched by address alone: the caller need not be local, and its uid need not
  // be known.
  if (std::find(admin_hosts_.begin(), admin_hosts_.end(), caller.address) != admin_hosts_.end()) {
    return true;
  }
  return IsLocalAdministrator(caller);
}

bool AccessPolicy::IsLocalAdministrator(const zrm::Caller& caller) const {
  if (!caller.local || !caller.user_known) return false;
  if (caller.uid == 0 || caller.uid == own_user_) return true;
  // An empty group name turns off the group check.
  return !admin_group_.empty() && platform::UserInGroup(caller.uid, admin_group_);
}

void AccessPolicy::Check(const char* method, Access access, const zrm::Caller& caller) {
  bool allowed = access == Access::Open || (access == Access::Local && caller.local) ||
                 (access == Access::Admin && IsAdministrator(caller)) ||
                 (access == Access::LocalAdmin && IsLocalAdministrator(caller));
  if (allowed) return;
  LogRefusal(method, caller);
  // Open is always allowed and never reaches here; any level other than Local and Admin gets the
  // local-administrator text.
  const char* format = access == Access::Local   ? "%s is only answered to callers on this host"
                       : access == Access::Admin ? "%s is only answered to administrators"
                                                 : "%s is only answered to administrators on this host";
  ZR_THROW(ZRM_EAccessDenied(ZR_TString::Format(format, method), ZR_TAny(ZR_TString(method))));
}

void AccessPolicy::LogRefusal(const char* method, const zrm::Caller& caller) {
  const std::string who = Who(caller);
  {
    ZR_TMutexLock lock(refusals_lock_);
    Clock::time_point now = Clock::now();
    // Expired entries go first, so the size check counts only callers logged within the interval:
    // one logged 61 seconds ago is dropped and can be logged again.
    std::erase_if(logged_, [now](const auto& e) { return now - e.second >= kRefusalLogInterval; });
    if (logged_.count(who) != 0 || logged_.size() >= kMaxLoggedCallers) return;
    logged_[who] = now;
  }
  // Logging happens after the lock is released, so the refusal lock stays a leaf.
  log_.Log(ZR_TString::Format("Access denied: %s to %s (logged once a minute per caller)",
                              method, who.c_str()));
}

}  // namespace name_service
