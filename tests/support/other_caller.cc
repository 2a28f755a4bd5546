/*
 * Gives tests two ways to run varactl as another caller: as the user nobody through setpriv, and
 * from a network namespace joined to this host by a veth pair with addresses of its own.
 * UnprivilegedUser copies varactl into a temporary directory that other users can read and search,
 * and removes the directory when it goes. OtherHost builds the namespace, link and addresses with
 * ip commands in its constructor and deletes the link and namespace in its destructor.
 */
#include "tests/support/other_caller.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kIp[] = "/usr/sbin/ip";

/// Runs `ip ARGS...`; true when it succeeded.
bool Ip(const std::vector<std::string>& args) { return Run(kIp, args).status == 0; }

}  // namespace

bool RunningAsRoot() { return geteuid() == 0; }

UnprivilegedUser::UnprivilegedUser() {
  // uid_ is set only when a "nobody" entry exists.
  if (passwd* user = getpwnam("nobody")) uid_ = user->pw_uid;
  // The process id in the directory name keeps test processes running side by side apart.
  dir_ = fs::temp_directory_path() / ("vara-other-user-" + std::to_string(getpid()));
  fs::create_directories(dir_);
  // The other user needs read and search access to the directory, and read and execute access to
  // the copied program.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  varactl_ = dir_ + "/varactl";
  fs::copy_file(BinDir() + "/varactl", varactl_, fs::copy_options::overwrite_existing);
  fs::permissions(varactl_, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
}

UnprivilegedUser::~UnprivilegedUser() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::vector<std::string> UnprivilegedUser::Command(const Daemon& daemon,
                                                   const std::vector<std::string>& args) const {
  // The group is given by name, --clear-groups drops this process's supplementary groups, and
  // everything after "--" is the program with its arguments, so the caller's args come after the
  // port.
  std::vector<std::string> command = {"--reuid=" + std::to_string(uid_), "--regid=nogroup",
                                      "--clear-groups", "--",
                                      varactl_, "--port",
                                      std::to_string(daemon.Port())};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

Outcome UnprivilegedUser::Varactl(const Daemon& daemon,
                                  const std::vector<std::string>& args) const {
  return Run(kSetpriv, Command(daemon, args), daemon.ClientEnv());
}

pid_t UnprivilegedUser::SpawnVaractl(const Daemon& daemon, const std::vector<std::string>& args,
                                     const std::string& logPath) const {
  return Spawn(kSetpriv, Command(daemon, args), daemon.ClientEnv(), logPath);
}

OtherHost::OtherHost() {
  // Names and a /24 of their own per test process, so that tests side by side do not meet.
  int n = getpid() % 200 + 20;
  std::string id = std::to_string(getpid());
  namespace_ = "vara-host-" + id;
  host_link_ = "vh" + id;
  std::string peer_link = "vp" + id;
  // n lies between 20 and 219: process id 4321 gives 4321 % 200 + 20 = 141 as the third octet,
  // with .1 on this side and .2 inside the namespace.
  host_address_ = "10.231." + std::to_string(n) + ".1";
  address_ = "10.231." + std::to_string(n) + ".2";
  // && stops at the first ip command that fails, so valid_ stays false and the later steps never
  // run; the destructor still tries both deletions.
  valid_ = Ip({"netns", "add", namespace_}) &&
           Ip({"link", "add", host_link_, "type", "veth", "peer", "name", peer_link}) &&
           Ip({"link", "set", peer_link, "netns", namespace_}) &&
           Ip({"addr", "add", host_address_ + "/24", "dev", host_link_}) &&
           Ip({"link", "set", host_link_, "up"}) &&
           Ip({"-n", namespace_, "addr", "add", address_ + "/24", "dev", peer_link}) &&
           Ip({"-n", namespace_, "link", "set", peer_link, "up"}) &&
           Ip({"-n", namespace_, "link", "set", "lo", "up"});
}

OtherHost::~OtherHost() {
  Ip({"link", "del", host_link_});  // takes its peer in the namespace with it
  Ip({"netns", "del", namespace_});
}

Outcome OtherHost::Varactl(const Daemon& daemon, const std::vector<std::string>& args) const {
  // varactl runs inside the namespace and reaches the daemon at host_address_, which is this side
  // of the veth pair.
  std::vector<std::string> command = {"netns", "exec", namespace_, BinDir() + "/varactl",
                                      "--host", host_address_, "--port",
                                      std::to_string(daemon.Port())};
  command.insert(command.end(), args.begin(), args.end());
  return Run(kIp, command, daemon.ClientEnv());
}

}  // namespace testing_support
