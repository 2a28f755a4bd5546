// ServerStatistics: per server name, how often the daemon answered where it listens, how
// often it started it, how many of those starts failed, and how long the last start took
// from the process's start until its registration. Kept for the names the daemon has
// answered or started since it began, so that a server that is not running shows why.
//
// Not thread-safe: the server table guards it with DaemonLock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace name_service {

class ServerStatistics final {
 public:
  using Clock = std::chrono::steady_clock;

  struct Counts {
    uint32_t locates = 0;       ///< location requests answered
    uint32_t starts = 0;        ///< processes the daemon started (or tried to)
    uint32_t failedStarts = 0;  ///< starts that ended without a registration
    /// The last start that registered, in milliseconds; none before the first.
    std::optional<uint32_t> lastStartMs;
    /// When the start that has not registered yet began.
    std::optional<Clock::time_point> pendingStart;
  };

  /// Names beyond this many are not counted: the table stays bounded whatever names
  /// callers register and ask for.
  static constexpr size_t kMostNames = 10000;

  void Answered(const std::string& name);
  void StartBegins(const std::string& name, Clock::time_point now = Clock::now());
  void StartFailed(const std::string& name);
  /// A started process registered: the start's duration is the time since StartBegins.
  void StartRegistered(const std::string& name, Clock::time_point now = Clock::now());

  /// The counts of `name`, or null.
  const Counts* Find(const std::string& name) const;
  const std::unordered_map<std::string, Counts>& All() const { return counts_; }

 private:
  /// The counts of `name`, made when there is room; null when there is none.
  Counts* Of(const std::string& name);

  std::unordered_map<std::string, Counts> counts_;
};

}  // namespace name_service
