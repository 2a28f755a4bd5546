/*
 * Builds one set of control signals that is both blocked and then received synchronously, by
 * sigwait in WaitForStopSignal or through a non-blocking signalfd in ControlSignals, so no
 * asynchronous handler runs. Take reads one signal per call and maps SIGPWR to shutdown, SIGUSR1
 * to interrogate and any other to stop.
 */
#include "platform/service_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

sigset_t ControlSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPWR);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void BlockControlSignals() {
  sigset_t set = ControlSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  sigset_t set = ControlSignalSet();
  int signal = 0;
  // sigwait returns an error number instead of setting errno; on error or SIGUSR1 it waits again.
  while (sigwait(&set, &signal) != 0 || signal == SIGUSR1) {
  }
}

ControlSignals::ControlSignals() {
  sigset_t set = ControlSignalSet();
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

ControlSignals::~ControlSignals() {
  if (fd_ >= 0) close(fd_);
}

bool ControlSignals::Take(ControlRequest& request) {
  signalfd_siginfo info{};
  ssize_t n;
  while ((n = read(fd_, &info, sizeof info)) < 0 && errno == EINTR) {
  }
  // A read that fails with EAGAIN because none is pending, or that comes back short, answers
  // false.
  if (n != static_cast<ssize_t>(sizeof info)) return false;
  switch (info.ssi_signo) {
    case SIGPWR:
      request = ControlRequest::kShutdown;
      break;
    case SIGUSR1:
      request = ControlRequest::kInterrogate;
      break;
    default:
      request = ControlRequest::kStop;
      break;
  }
  return true;
}

}  // namespace platform
