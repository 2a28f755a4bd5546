// CfsProcess: the configuration server `cfs --db=PATH` started by a test beside a daemon
// (and the configuration server the daemon started itself), registered with that daemon
// as "CFS" before the constructor returns. Ended by its process id at the latest when the
// object goes.
#pragma once

#include <string>

#include "tests/support/background_program.h"
#include "tests/support/test_programs.h"

namespace testing_support {

class CfsProcess : public BackgroundProgram {
 public:
  /// Starts the built `cfs` on the database file `db` against `daemon` and waits (10 s at
  /// most) until the daemon lists a "CFS" of this process. Throws std::runtime_error, with
  /// what it printed, when it ends or does not register in that time.
  CfsProcess(const Daemon& daemon, const std::string& db);

  /// The port it registered.
  unsigned short Port() const { return port_; }
  /// The instance number the daemon gave it.
  unsigned short Instance() const { return instance_; }

 private:
  unsigned short port_ = 0;
  unsigned short instance_ = 0;
};

}  // namespace testing_support
