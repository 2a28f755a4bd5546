/*
 * Keeps counts per name in counts_, made on first use by Answered or StartBegins while fewer than
 * kMostNames names are held. StartFailed and StartRegistered only settle a pending start and clear
 * it, so each StartBegins gets at most one outcome.
 */
#include "daemon/server_statistics.h"

#include <algorithm>
#include <limits>

namespace name_service {

ServerStatistics::Counts* ServerStatistics::Of(const std::string& name) {
  auto it = counts_.find(name);
  if (it != counts_.end()) return &it->second;
  // At the bound a new name is dropped without notice, while names already held keep counting.
  if (counts_.size() >= kMostNames) return nullptr;
  return &counts_[name];
}

void ServerStatistics::Answered(const std::string& name) {
  if (Counts* c = Of(name)) ++c->locates;
}

void ServerStatistics::StartBegins(const std::string& name, Clock::time_point now) {
  if (Counts* c = Of(name)) {
    ++c->starts;
    c->pendingStart = now;
  }
}

void ServerStatistics::StartFailed(const std::string& name) {
  // Only a start that began counts: a request for a name without a definition never
  // makes counts.
  auto it = counts_.find(name);
  if (it == counts_.end() || !it->second.pendingStart) return;
  ++it->second.failedStarts;
  it->second.pendingStart.reset();
}

void ServerStatistics::StartRegistered(const std::string& name, Clock::time_point now) {
  auto it = counts_.find(name);
  if (it == counts_.end() || !it->second.pendingStart) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *it->second.pendingStart);
  // The span is clamped to 0..UINT32_MAX ms, so an earlier `now` gives 0 and a span over about
  // 49.7 days saturates.
  it->second.lastStartMs = static_cast<uint32_t>(
      std::clamp<int64_t>(ms.count(), 0, std::numeric_limits<uint32_t>::max()));
  it->second.pendingStart.reset();
}

const ServerStatistics::Counts* ServerStatistics::Find(const std::string& name) const {
  auto it = counts_.find(name);
  return it == counts_.end() ? nullptr : &it->second;
}

}  // namespace name_service
