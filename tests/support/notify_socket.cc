/*
 * Keeps a nonblocking Unix datagram socket bound to a path in a given directory and keeps each
 * received datagram as one string, in arrival order. Messages and AwaitLine take in pending
 * datagrams through Receive, and AwaitLine picks up its scan where it stopped, so each message is
 * checked only once.
 */
#include "tests/support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace testing_support {

NotifySocket::NotifySocket(const std::string& directory) : path_(directory + "/notify") {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The check uses >= because sun_path also needs room for the terminating NUL; without it,
  // snprintf would cut a longer path short.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long: " + path_);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind " + path_);
  }
}

NotifySocket::~NotifySocket() {
  close(fd_);
  unlink(path_.c_str());
}

void NotifySocket::Receive(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  // When nothing arrives within waitMs, or poll fails, the message list stays as it was.
  if (poll(&p, 1, waitMs) <= 0) return;
  char buffer[4096];
  // The recv loop below takes datagrams until the nonblocking socket has none left, each becoming
  // one message.
  ssize_t n;
  while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) messages_.emplace_back(buffer, n);
}

std::vector<std::string> NotifySocket::Messages() {
  Receive(0);
  return messages_;
}

bool NotifySocket::AwaitLine(const std::string& line, std::chrono::milliseconds limit, pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (size_t seen = 0;;) {
    for (; seen < messages_.size(); ++seen) {
      if (HasLine(messages_[seen], line)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pid > 0) {
      // A zombie counts as ended; it is left for its owner to reap.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        // A last drain catches messages the process sent just before it ended, which may still be
        // queued.
        Receive(0);
        for (; seen < messages_.size(); ++seen) {
          if (HasLine(messages_[seen], line)) return true;
        }
        return false;
      }
    }
    // Each round waits at most 50 ms, so the process check above runs again at least that often
    // until the deadline.
    Receive(static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

bool HasLine(const std::string& message, const std::string& line) {
  std::istringstream in(message);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace testing_support
