// EtcdProcess: an etcd (the `etcd` program on PATH) of one or more members that a test
// starts on loopback ports of its own, each member with its data in a temporary
// directory, answering before the constructor returns, and each member ended by its
// process id at the latest when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_program.h"
#include "tests/support/test_programs.h"

namespace testing_support {

class EtcdProcess {
 public:
  /// Starts `members` members as one new cluster and waits (30 s at most) until it
  /// answers. Throws std::runtime_error, with what they printed, when it does not.
  explicit EtcdProcess(size_t members = 1);

  /// "etcd://127.0.0.1:PORT[,127.0.0.1:PORT…]/PREFIX", every member's client port, as
  /// cfs --db takes it.
  std::string Location(const std::string& prefix) const;
  /// "127.0.0.1:PORT[,…]", every member's client port.
  std::string Endpoints() const;
  /// Stops every member (SIGSTOP) so that none answers, and lets them go on (SIGCONT).
  void Pause();
  void Resume();
  /// The same for member `index` alone.
  void Pause(size_t index);
  void Resume(size_t index);
  /// The index of the member that leads the cluster now, as the members report it.
  /// Throws std::runtime_error when none reports a leader.
  size_t Leader() const;
  /// Kills member `index` with SIGKILL, as a crash of its host would end it, and reaps it.
  void Kill(size_t index);

 private:
  struct Member {
    unsigned short clientPort;
    unsigned short peerPort;
    std::unique_ptr<BackgroundProgram> program;
  };

  void Signal(int signal);
  void Signal(size_t index, int signal);
  std::string Output() const;

  TempDir dir_;
  std::vector<Member> members_;
};

}  // namespace testing_support
