// The system's event log: one entry per event, to syslog under the ident "VARA" and as
// one line appended to events.log in the state root, which is where tests and operators
// without a syslog read them.
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class EventType { kError = 1, kWarning = 2, kInformation = 4 };

/// Writes one event. events.log gets "TIME<TAB>TYPE<TAB>ID<TAB>STRING..." (TIME in UTC
/// as 2026-12-13T10:35:04Z, TYPE "error", "warning" or "information", every control
/// character of a string as a blank, so that an entry is one line); syslog gets `text`.
/// False when events.log could not be written. Thread-safe.
bool WriteEvent(EventType type, unsigned id, const std::vector<std::string>& strings,
                const std::string& text);

/// The path of events.log in the state root.
std::string EventLogPath();

}  // namespace platform
