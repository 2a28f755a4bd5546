#include "tests/support/server_list.h"

#include <regex>

#include "types/zrm_client.h"

namespace testing_support {

ZR_TList Servers(const Daemon& daemon, const char* name) {
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  client.SetTimeOut(60);
  // With a name the call passes it on and gets only that server's entries; without one, every
  // entry.
  return (name ? client.RPC("Servers", name) : client.RPC("Servers")).As<ZR_TList>();
}

std::vector<int> StartedPids(const Daemon& daemon, const std::string& name) {
  std::vector<int> pids;
  // The name must be followed by a colon and digits; the one capture group is the pid.
  std::regex line("Started process for \"" + name + ":\\d+\"; process id: (\\d+)");
  std::string log = daemon.Log();
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    pids.push_back(std::stoi((*it)[1]));
  }
  return pids;
}

}  // namespace testing_support
