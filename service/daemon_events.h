// The daemon's entries in the system's event log, by number, under the event source
// "VARA" whatever the service is called.
#pragma once

#include <string>
#include <vector>

namespace service {

/// Event types as their numbers: any other number is reported as information.
constexpr int kEventError = 1;
constexpr int kEventWarning = 2;
constexpr int kEventInformation = 4;

/// Reports event `id` with one insertion string, cut to 199 characters.
void ReportDaemonEvent(int type, unsigned id, const std::string& text);
/// Reports event `id` with several insertion strings.
void ReportDaemonEventStrings(int type, unsigned id, const std::vector<std::string>& strings);

/// The text of event `id` with its insertion strings in place of %1, %2, ...; a generic
/// text for a number without one.
std::string EventText(unsigned id, const std::vector<std::string>& strings);

}  // namespace service
