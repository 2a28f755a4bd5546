// AccessPolicy: who may call which method. Lookups and informational methods are open to
// every caller; registration needs a caller on this host; the administrative methods need
// a caller on this host running as root, as the daemon's own user or as a member of the
// configured group, or a caller from a host on the configured list; a method that takes
// passwords only the first three, on this host. A refusal fails the
// call with ZRM_EAccessDenied naming the method and is logged once per caller and minute.
//
// Thread-safe; the refusal log's lock is a leaf.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "daemon/method_catalogue.h"
#include "daemon/security_settings.h"
#include "platform/thread_annotations.h"
#include "types/zr_log.h"
#include "types/zr_mutex.h"
#include "types/zrm_caller.h"

namespace name_service {

class AccessPolicy final {
 public:
  /// `ownUser`: the daemon's own account, which counts as an administrator.
  AccessPolicy(const SecuritySettings& settings, uint32_t ownUser, ZR_ILog& log);

  /// Root, the daemon's own user or a member of the admin group on this host, or any
  /// caller from a host of the admin list.
  bool IsAdministrator(const zrm::Caller& caller) const;
  /// Root, the daemon's own user or a member of the admin group, on this host.
  bool IsLocalAdministrator(const zrm::Caller& caller) const;
  /// Throws ZRM_EAccessDenied naming `method` when `caller` may not call it.
  void Check(const char* method, Access access, const zrm::Caller& caller)
      EXCLUDES(refusals_lock_);

 private:
  using Clock = std::chrono::steady_clock;

  /// Logs a refusal, at most once per caller and minute.
  void LogRefusal(const char* method, const zrm::Caller& caller) EXCLUDES(refusals_lock_);

  // Constant after construction.
  const std::string admin_group_;
  const std::vector<std::string> admin_hosts_;
  const uint32_t own_user_;
  ZR_ILog& log_;

  ZR_TMutex refusals_lock_;
  /// When each caller ("address/uid") was last logged; entries older than a minute go.
  std::map<std::string, Clock::time_point> logged_ GUARDED_BY(refusals_lock_);
};

}  // namespace name_service
