#include "tests/support/server_list.h"

#include "types/zrm_client.h"

namespace testing_support {

ZR_TList Servers(const Daemon& daemon, const char* name) {
  ZRM_TClient client(ZR_TString("127.0.0.1"), daemon.Port());
  client.SetTimeOut(60);
  return (name ? client.RPC("Servers", name) : client.RPC("Servers")).As<ZR_TList>();
}

}  // namespace testing_support
