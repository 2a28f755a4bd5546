// Helpers for tests that run the real programs: a temporary directory, running a program
// to completion with its output captured, and a daemon process on a port and state root
// of its own that is ended (by its process id) when the test ends.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/notify_socket.h"

namespace testing_support {

/// The directory of the built programs ($VARA_BIN_DIR).
std::string BinDir();
/// A port that was free a moment ago on 127.0.0.1.
unsigned short FreePort();

/// A port on 127.0.0.1 that refuses every connection while this lives: it is bound but
/// not listening, so that no other program (a test running beside) can take it meanwhile.
class RefusingPort final {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  unsigned short Port() const { return port_; }

 private:
  int fd_;
  unsigned short port_;
};
/// The resident memory of process `pid` in KiB, or -1.
long ResidentKiB(pid_t pid);
/// How often `part` occurs in `text` (overlapping occurrences counted).
size_t Occurrences(const std::string& text, const std::string& part);

/// Whether process `pid` exists and has not ended (a zombie has ended).
bool Alive(pid_t pid);

/// The log files ("vara_*.log") of `directory`, oldest first by their last write.
std::vector<std::string> LogFilesIn(const std::string& directory);

/// A fresh directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct Outcome {
  int status = -1;  ///< exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

/// Runs `program` with `args` and the environment of this process plus `env` (which
/// overrides), waits for it and returns its exit status and output.
Outcome Run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {});

/// Starts `program` in the background with output to `logPath`; returns its pid.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& logPath);
/// Sends SIGTERM, waits up to `graceMs`, then SIGKILL; reaps it. Returns the wait status.
/// Before a kill, the stacks of the process's threads go to standard error (when gdb is
/// installed): a test that sees the kill fails, and they show where the process waited.
int Stop(pid_t pid, int graceMs = 10000);

/// The first `program` on PATH, or "" when there is none.
std::string FindOnPath(const std::string& program);

/// How a test's daemon starts.
struct DaemonStart {
  /// When the store names no "CFSDatabase", give the daemon the built `cfs` on a small
  /// database of its own (one server definition, "Idle", never started by itself): a
  /// daemon without a configuration server stops at once.
  bool defaultConfigServer = true;
  /// Return from the constructor only once the daemon has told the service manager that
  /// it runs (READY=1); otherwise once it listens or has ended by itself.
  bool awaitReady = true;
};

/// A running `vara --SERVICE--` on a free port with a state root of its own, started as
/// a service manager starts it (NOTIFY_SOCKET names a socket of this object).
class Daemon {
 public:
  /// `program`: path of the daemon executable (default: the built `vara`). `env` may name
  /// the state root (VARA_ROOT, whose folder "log" holds the log files without a LogFile
  /// setting), the temporary directory (TMPDIR) and the port (VARA_PORT); each is a fresh
  /// directory of this object, or a free port, otherwise. Throws std::runtime_error, with
  /// the daemon's log, when it ends or is not ready within 60 s.
  explicit Daemon(std::map<std::string, std::string> env = {}, std::string program = "",
                  DaemonStart start = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  unsigned short Port() const { return port_; }
  const std::string& Root() const { return root_; }
  pid_t Pid() const { return pid_; }
  /// The environment that points a client program at this daemon.
  std::map<std::string, std::string> ClientEnv() const;
  /// Runs a program from BinDir() against this daemon (VARA_PORT and VARA_ROOT set).
  Outcome Tool(const std::string& name, const std::vector<std::string>& args) const;
  /// What the daemon has logged so far: its log files in the temporary directory, then
  /// what it wrote to its standard output and error outside the log pipe. Waits first
  /// until the logger has taken what is in the pipe into the file.
  std::string Log() const;
  /// Where the daemon writes its log files without a LogFile setting.
  const std::string& LogDirectory() const { return log_dir_; }
  /// Stops the daemon now (as Stop() does) and returns its wait status. When it had to be
  /// killed, the processes it started and recorded are killed too.
  int Stop();
  /// Kills the daemon (SIGKILL), as a crash would end it, and reaps it. What it started
  /// runs on (a test of the next daemon's take-over may need it).
  void Kill();
  /// What the daemon told the service manager so far.
  NotifySocket& Notifications() { return *notify_; }

 private:
  void EndStartedProcesses() const;

  TempDir dir_;
  std::unique_ptr<NotifySocket> notify_;
  std::string root_;
  std::string log_dir_;
  unsigned short port_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
