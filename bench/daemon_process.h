// A daemon a benchmark starts as a service manager would: `vara --SERVICE--` on a fresh
// state root that names its configuration server's database and program, on a free port.
// It is ended with SIGTERM, and whatever it started and left behind by process id.
// Not thread-safe: one thread owns it.
#pragma once

#include <string>
#include <vector>

#include "bench/child_process.h"

namespace bench {

struct DaemonSetup {
  std::string apps;           ///< the folder of the built programs: vara, cfs
  std::string database;       ///< the configuration database its cfs serves
  std::string directory;      ///< an existing folder for its state root and output
  std::string notify_socket;  ///< NOTIFY_SOCKET; empty: none
  int port = 0;               ///< the port it listens on; 0: a free one
};

class DaemonProcess final {
 public:
  /// Writes "CFSDatabase" and "CFSExecutable" into a fresh state root (`directory`/root),
  /// picks a free port unless `setup` names one and spawns the daemon, its output into
  /// `directory`/vara.out. Throws std::runtime_error when any of it fails.
  explicit DaemonProcess(const DaemonSetup& setup);
  /// Stop().
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  int Port() const { return port_; }
  ChildProcess& Process() { return process_; }
  /// Settings for the environment of a program that works with this daemon (see
  /// EnvironmentWith): its port, its state root and the temporary folder.
  std::vector<std::string> Settings() const;
  /// Where to look when it fails: its output and its log folder.
  std::string Logs() const;

  /// Ends the daemon (SIGTERM, SIGKILL after 30 s), then kills each process its job
  /// record names that still runs as the process it started. Returns how the daemon ended.
  std::string Stop();

 private:
  std::string directory_;
  std::string root_;
  int port_;
  ChildProcess process_;  // last: spawned once the members above are set
};

}  // namespace bench
