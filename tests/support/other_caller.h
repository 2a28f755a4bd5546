// Callers other than the test itself: `varactl` run as an unprivileged user of this host
// (nobody, through setpriv), or from another host (a network namespace joined to this one
// by a veth pair, made by the object and removed when it goes). Both need root; a test
// skips when it is not root or the namespace cannot be made.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_programs.h"

namespace testing_support {

/// True when the test runs as root, which the callers below need.
bool RunningAsRoot();

/// `varactl` as the user nobody: a copy of the built program in a folder that user may
/// enter, removed at destruction.
class UnprivilegedUser {
 public:
  UnprivilegedUser();
  ~UnprivilegedUser();
  UnprivilegedUser(const UnprivilegedUser&) = delete;
  UnprivilegedUser& operator=(const UnprivilegedUser&) = delete;

  /// The user's id.
  unsigned Uid() const { return uid_; }
  /// Runs `varactl --port PORT ARGS...` as nobody against `daemon`.
  Outcome Varactl(const Daemon& daemon, const std::vector<std::string>& args) const;
  /// Starts `program ARGS...` as nobody in the background (see Spawn); returns its pid.
  pid_t SpawnVaractl(const Daemon& daemon, const std::vector<std::string>& args,
                     const std::string& logPath) const;

 private:
  std::vector<std::string> Command(const Daemon& daemon,
                                   const std::vector<std::string>& args) const;

  std::string dir_;
  std::string varactl_;
  unsigned uid_ = 65534;
};

/// Another host: a network namespace whose address reaches this host at HostAddress().
class OtherHost {
 public:
  /// Makes the namespace and the veth pair. Valid() tells whether that worked.
  OtherHost();
  /// Removes the namespace (and with it the veth pair).
  ~OtherHost();
  OtherHost(const OtherHost&) = delete;
  OtherHost& operator=(const OtherHost&) = delete;

  bool Valid() const { return valid_; }
  /// This host's address on the pair, and the other host's.
  const std::string& HostAddress() const { return host_address_; }
  const std::string& Address() const { return address_; }
  /// Runs `varactl --host HOSTADDRESS --port PORT ARGS...` inside the namespace.
  Outcome Varactl(const Daemon& daemon, const std::vector<std::string>& args) const;

 private:
  std::string namespace_;
  std::string host_link_;
  std::string host_address_;
  std::string address_;
  bool valid_ = false;
};

}  // namespace testing_support
