// For the tests of the store's users: a fresh state root for each test program (VARA_ROOT
// names it from before the first test until after the last), and the events logged in it.
#pragma once

#include <string>
#include <vector>

namespace service {

/// One logged event: its type ("error", "warning", "information"), its id and its strings.
struct LoggedEvent {
  std::string type;
  unsigned id = 0;
  std::vector<std::string> strings;
  friend bool operator==(const LoggedEvent&, const LoggedEvent&) = default;
};

/// The events logged in the state root so far, oldest first, from the `from`th on (the
/// tests of one program share the root when run in one process).
std::vector<LoggedEvent> LoggedEvents(size_t from = 0);

}  // namespace service
