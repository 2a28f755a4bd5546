#include "platform/run_program.h"

#include <fcntl.h>
#include <linux/sched.h>  // struct clone_args
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_codes.h"
#include "platform/process.h"
#include "platform/spawn_linux.h"

namespace platform {
namespace {

/// A copy of this process, as fork makes it, that sends `exitSignal` to its parent when it
/// ends (0: none). The copy's id in the parent, 0 in the copy, -1 with errno on failure.
pid_t CloneWithExitSignal(int exitSignal) {
  clone_args args{};
  args.exit_signal = static_cast<uint64_t>(exitSignal);
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

/// The exit code that a wait status stands for (see ProgramRun::exitCode).
int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// The waiter: started with no exit signal, it gives the program its pipes, starts it,
/// waits for it and ends with its exit code. A wait for any child (the job's reaper) only
/// sees children that signal SIGCHLD at their end, and an exec would reset the waiter's
/// exit signal to SIGCHLD: so the waiter never execs, its child does. The waiter is a copy
/// of a process that may run other threads, and calls nothing that could wait for their
/// locks (no allocation).
[[noreturn]] void RunAsWaiter(int input, int output, const char* path, char* const* argv,
                              char* const* envp, const posix_spawnattr_t* attr) {
  if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(127);
  close_range(3, ~0U, 0);
  signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would take the program's status
  pid_t program = -1;
  if (posix_spawn(&program, path, nullptr, attr, argv, envp) != 0) _exit(127);
  int status = 0;
  while (waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) _exit(127);
  }
  _exit(ExitCodeOf(status));
}

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program stopped reading: it sees what it took
    sent += static_cast<size_t>(n);
  }
}

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

long RunProgram(const std::vector<std::string>& argv, const std::string& input, ProgramRun& run) {
  std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  std::string path = argv.empty() ? "" : FindProgram(argv[0], environment);
  if (path.empty() || access(path.c_str(), X_OK) != 0) return kErrorFileNotFound;

  // Standard input is a socket, so that a program that ends without reading it makes
  // the send fail (MSG_NOSIGNAL) instead of raising SIGPIPE in this process.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return ErrorFromErrno(errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    long error = ErrorFromErrno(errno);
    close(in[0]);
    close(in[1]);
    return error;
  }
  std::vector<std::string> args = argv;
  auto argvPtr = ExecArray(args);
  auto envPtr = ExecArray(environment);
  posix_spawnattr_t attr;
  InitSpawnAttributes(attr, 0);

  pid_t waiter = CloneWithExitSignal(0);
  if (waiter == 0) RunAsWaiter(in[1], out[1], path.c_str(), argvPtr.data(), envPtr.data(), &attr);
  int cloneError = errno;
  posix_spawnattr_destroy(&attr);
  close(in[1]);
  close(out[1]);
  if (waiter < 0) {
    close(in[0]);
    close(out[0]);
    return ErrorFromErrno(cloneError);
  }
  SendAll(in[0], input);
  close(in[0]);
  run.output = ReadToEnd(out[0]);
  close(out[0]);
  int status = 0;
  while (waitpid(waiter, &status, __WCLONE) < 0) {
    if (errno != EINTR) return ErrorFromErrno(errno);
  }
  run.exitCode = ExitCodeOf(status);
  return kSuccess;
}

}  // namespace platform
