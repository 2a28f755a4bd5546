/*
 * Turns event numbers and insertion strings into entries of the event log. The number picks a
 * message text whose %1 to %9 are filled from the strings, and the type number picks the entry's
 * type. ReportDaemonEvent cuts its single string and passes it on to ReportDaemonEventStrings.
 * That writes the type, the number, the raw strings and the filled text through
 * platform::WriteEvent.
 */
#include "service/daemon_events.h"

#include <map>

#include "platform/event_log.h"

namespace service {
namespace {

/// The message texts of the event source. %1, %2 stand for the insertion strings.
const std::map<unsigned, const char*>& Texts() {
  // Built once, on the first call.
  static const std::map<unsigned, const char*> texts{
      {1, "The %1 service is starting."},
      {2, "The %1 service has started and is running."},
      {3, "The %1 service has ended."},
      {12, "The local account %1 was created."},
      {13, "The account %1 could not be created: access denied."},
      {14, "The account %1 could not be created: invalid computer."},
      {15, "The account %1 could not be created: not the primary domain controller."},
      {16, "The account %1 could not be created: a group of that name exists."},
      {17, "The account %1 exists already; it is used as it is."},
      {18, "The account %1 could not be created: the password is too short."},
      {19, "The account %1 was added to the administrators."},
      {20, "The account %1 is an administrator already."},
      {21, "The right %1 could not be granted."},
      {22, "Installation of the service %1 begins."},
      {23, "The service %1 is installed."},
      {24, "Removal of the service %1 begins."},
      {25, "The service %1 is removed."},
      {26, "The local account %1 was deleted."},
      {27, "The account %1 could not be deleted: access denied."},
      {28, "The account %1 could not be deleted: invalid computer."},
      {29, "The account %1 could not be deleted: not the primary domain controller."},
      {30, "The account %1 was not deleted: there is no such account."},
      {31, "The %1 service cannot prepare its key container and ends."},
      {32, "The account %1 could not be created: %2"},
      {33, "The service parameter %1 cannot be read: %2"},
  };
  return texts;
}

platform::EventType TypeOf(int type) {
  // Any number other than kEventError or kEventWarning maps to information, as 77 does in the
  // tests.
  switch (type) {
    case kEventError:
      return platform::EventType::kError;
    case kEventWarning:
      return platform::EventType::kWarning;
    default:
      return platform::EventType::kInformation;
  }
}

}  // namespace

std::string EventText(unsigned id, const std::vector<std::string>& strings) {
  auto it = Texts().find(id);
  // An unknown number gives "Event 999" for 999, whatever the strings.
  if (it == Texts().end()) return "Event " + std::to_string(id);
  std::string text;
  for (const char* c = it->second; *c != '\0'; ++c) {
    // A "%" not followed by 1 to 9 is copied as it is. A placeholder beyond the strings is
    // dropped: EventText(32, {"x"}) gives "The account x could not be created: ".
    if (c[0] == '%' && c[1] >= '1' && c[1] <= '9') {
      size_t index = static_cast<size_t>(c[1] - '1');
      if (index < strings.size()) text += strings[index];
      // Steps over the digit; the loop's own increment then moves past it.
      ++c;
    } else {
      text += *c;
    }
  }
  return text;
}

void ReportDaemonEvent(int type, unsigned id, const std::string& text) {
  // A string of 199 characters or fewer is kept whole.
  ReportDaemonEventStrings(type, id, {text.substr(0, 199)});
}

void ReportDaemonEventStrings(int type, unsigned id, const std::vector<std::string>& strings) {
  platform::WriteEvent(TypeOf(type), id, strings, EventText(id, strings));
}

}  // namespace service
