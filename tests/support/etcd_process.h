// EtcdProcess: a one-member etcd (the `etcd` program on PATH) that a test starts on
// loopback ports of its own with its data in a temporary directory, answering before the
// constructor returns, and ended by its process id at the latest when the object goes.
#pragma once

#include <string>

#include "tests/support/background_program.h"
#include "tests/support/test_programs.h"

namespace testing_support {

class EtcdProcess {
 public:
  /// Starts etcd and waits (30 s at most) until it answers. Throws std::runtime_error,
  /// with what it printed, when it does not.
  EtcdProcess();

  /// "etcd://127.0.0.1:PORT/PREFIX", as cfs --db takes it.
  std::string Location(const std::string& prefix) const;
  /// Stops etcd (SIGSTOP) so that it answers nothing, and lets it go on (SIGCONT).
  void Pause();
  void Resume();

 private:
  TempDir dir_;
  const unsigned short clientPort_;
  const unsigned short peerPort_;
  BackgroundProgram program_;
};

}  // namespace testing_support
