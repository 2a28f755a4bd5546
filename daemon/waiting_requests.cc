/*
 * Counts waiting requests in all and per address; each Enter that returns true needs one Leave for
 * that address.
 */
#include "daemon/waiting_requests.h"

namespace name_service {

bool WaitingRequests::Enter(const std::string& address) {
  ZR_TMutexLock lock(lock_);
  uint32_t& mine = by_address_[address];
  if (waiting_ >= total_ || mine >= per_address_) {
    // The lookup above inserted a zero count; erasing it leaves no entry for refused addresses.
    if (mine == 0) by_address_.erase(address);
    return false;
  }
  ++mine;
  ++waiting_;
  return true;
}

void WaitingRequests::Leave(const std::string& address) {
  ZR_TMutexLock lock(lock_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  --waiting_;
  if (--it->second == 0) by_address_.erase(it);
}

}  // namespace name_service
