// Waiting for what another process or thread makes true: a condition polled until it
// holds or a time limit has passed.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

/// Calls `check` every 10 ms until it returns true or `limit` has passed, then once more;
/// returns its last answer.
template <class Check>
bool Eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

}  // namespace testing_support
