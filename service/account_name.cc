#include "service/account_name.h"

#include "types/zr_socket.h"

namespace service {

std::string LocalHostName() {
  std::string host = ZR_TSocket::HostName(false).str();
  return host.substr(0, host.find('.'));
}

bool SplitAccountName(const std::string& account, std::string& domain, std::string& name) {
  // At the last separator: "corp\team\name" is the user "name" of "corp\team".
  size_t at = account.find_last_of("\\@");
  if (at == std::string::npos) return false;
  std::string before = account.substr(0, at);
  std::string after = account.substr(at + 1);
  bool atSign = account[at] == '@';
  domain = atSign ? after : before;
  name = atSign ? before : after;
  return true;
}

}  // namespace service
