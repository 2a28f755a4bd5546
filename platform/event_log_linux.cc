/*
 * Writes each event twice: to syslog, opened once per process under the ident "VARA", and as a
 * tab-separated line appended to events.log in the state root. Strings pass through OneLine, so
 * tabs or newlines inside them cannot split fields or entries; the result reports only the file
 * write.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/store.h"

namespace platform {
namespace {

const char* TypeWord(EventType type) {
  switch (type) {
    case EventType::kError:
      return "error";
    case EventType::kWarning:
      return "warning";
    default:
      return "information";
  }
}

int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    // Tab and newline are below 0x20, so they become blanks too; bytes at or above 0x80 are kept,
    // which leaves UTF-8 text intact.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string EventLogPath() { return StateRoot() + "/events.log"; }

bool WriteEvent(EventType type, unsigned id, const std::vector<std::string>& strings,
                const std::string& text) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("VARA", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  // The text goes as the argument of "%s", so a '%' in it is printed, not read as a format.
  syslog(SyslogPriority(type), "%s", OneLine(text).c_str());

  std::string line = UtcNow() + "\t" + TypeWord(type) + "\t" + std::to_string(id);
  for (const std::string& s : strings) {
    line += '\t';
    line += OneLine(s);
  }
  line += "\n";
  // One write of an O_APPEND file: entries of several threads or processes never mix.
  int fd = open(EventLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  ssize_t n;
  // A write interrupted by a signal is retried; a short write makes the result false.
  while ((n = write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
  }
  close(fd);
  return n == static_cast<ssize_t>(line.size());
}

}  // namespace platform
