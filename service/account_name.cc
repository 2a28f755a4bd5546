#include "service/account_name.h"

#include <boost/regex.hpp>

#include "types/zr_socket.h"

namespace service {

std::string LocalHostName() {
  std::string host = ZR_TSocket::HostName(false).str();
  return host.substr(0, host.find('.'));
}

bool SplitAccountName(const std::string& account, std::string& domain, std::string& name) {
  // The first group takes all it can: "corp\team\name" is the user "name" of "corp\team".
  static const boost::regex pattern("^(.*)(\\\\|@)(.*)$");
  boost::smatch match;
  if (!boost::regex_match(account, match, pattern)) return false;
  bool atSign = match[2] == "@";
  domain = atSign ? match[3] : match[1];
  name = atSign ? match[1] : match[3];
  return true;
}

}  // namespace service
