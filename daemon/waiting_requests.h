// WaitingRequests: the location requests that may wait for a server (modes 0 and 1), each
// of which holds a worker thread until it is answered. Bounded per caller address and in
// all, so that a caller cannot make the daemon hold a thread for every request it sends.
// Thread-safe; its lock is a leaf.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/thread_annotations.h"
#include "types/zr_mutex.h"

namespace name_service {

class WaitingRequests final {
 public:
  WaitingRequests(uint32_t total, uint32_t perAddress) : total_(total), per_address_(perAddress) {}

  /// Counts one more request from `address`; false (and nothing counted) when that would
  /// pass a bound.
  bool Enter(const std::string& address) EXCLUDES(lock_);
  /// The request from `address` that Enter() counted has been answered.
  void Leave(const std::string& address) EXCLUDES(lock_);

 private:
  const uint32_t total_;
  const uint32_t per_address_;
  ZR_TMutex lock_;
  uint32_t waiting_ GUARDED_BY(lock_) = 0;
  std::unordered_map<std::string, uint32_t> by_address_ GUARDED_BY(lock_);
};

}  // namespace name_service
