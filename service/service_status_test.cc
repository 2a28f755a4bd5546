/*
 * Compares the sd_notify text of each state with literal messages. Also checks what the reporter
 * sends, through a datagram socket of the test's own that NOTIFY_SOCKET names for the length of a
 * test.
 */
#include "service/service_status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace service {
namespace {

TEST(NotificationText, EachStateTellsTheServiceManagerWhatItNeeds) {
  struct Case {
    ServiceStatus status;
    const char* text;
  } cases[] = {
      {{ServiceState::kStartPending, 0, 0, 3, 120000},
       "STATUS=Starting (check point 3)\nEXTEND_TIMEOUT_USEC=120000000\n"},
      {{ServiceState::kRunning, 0, 0, 0, 0}, "READY=1\nSTATUS=Running\n"},
      {{ServiceState::kStopPending, 0, 0, 1, 360000},
       "STOPPING=1\nSTATUS=Stopping (check point 1)\nEXTEND_TIMEOUT_USEC=360000000\n"},
      {{ServiceState::kStopped, 0, 0, 0, 0}, "STATUS=Stopped (exit code 0)\nEXIT_STATUS=0\n"},
      {{ServiceState::kStopped, kServiceSpecificError, 7, 0, 0},
       "STATUS=Stopped (exit code 1066, service code 7)\nEXIT_STATUS=1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(NotificationText(c.status), c.text);
}

// A NOTIFY_SOCKET of the test's own, set in this process's environment for the scope.
class NotifySocket final {
 public:
  NotifySocket() {
    // mkdtemp fills in the XXXXXX in place, so the array must be writable; a fresh directory gives
    // each test a socket path of its own.
    char dir[] = "/tmp/notify_test.XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/notify";
    // The socket is non-blocking, so Messages() stops when recv fails on an empty queue instead of
    // waiting for more.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // This overwrites any NOTIFY_SOCKET already set, so the sd_notify messages sent while this
    // object lives are read here until the destructor unsets it.
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  /// The messages received so far.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) out.emplace_back(buffer, n);
    return out;
  }

 private:
  std::string dir_, path_;
  int fd_;
};

TEST(StatusReporter, SendsNothingBeforeRegistrationAndRepeatsTheLastReport) {
  NotifySocket socket;
  StatusReporter reporter;
  reporter.Report(ServiceState::kStartPending, 0, 0, 0, 60000);
  EXPECT_TRUE(socket.Messages().empty());
  EXPECT_EQ(reporter.Last().state, ServiceState::kStartPending);  // recorded all the same

  reporter.Register();
  reporter.Report(ServiceState::kStopPending, 0, 0, 1, 360000);
  reporter.Repeat();
  // After Register, the Report and the Repeat each send the same stop-pending text, so two equal
  // messages are expected and none from the earlier start pending.
  std::vector<std::string> expected(2, "STOPPING=1\nSTATUS=Stopping (check point 1)\n"
                                       "EXTEND_TIMEOUT_USEC=360000000\n");
  EXPECT_EQ(socket.Messages(), expected);
}

TEST(StatusReporter, KeepsTheServiceSpecificCodeOnlyWithItsExitCode) {
  StatusReporter reporter;
  // Exit code 5 is not kServiceSpecificError, so the 9 is dropped and the process exit status is
  // 1.
  reporter.Report(ServiceState::kStopped, 5, 9, 0, 0);
  EXPECT_EQ(reporter.Last().serviceSpecificCode, 0u);
  EXPECT_EQ(ProcessExitStatus(reporter.Last()), 1);
  reporter.Report(ServiceState::kStopped, 0, 0, 0, 0);
  EXPECT_EQ(ProcessExitStatus(reporter.Last()), 0);
}

}  // namespace
}  // namespace service
