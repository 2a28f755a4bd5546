#include "service/local_account.h"

#include <algorithm>
#include <cctype>

#include "types/zr_socket.h"

namespace service {
namespace {

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool IsLocalDomain(const std::string& domain) {
  std::string host = ZR_TSocket::HostName(false).str();
  return domain.empty() || domain == "." || EqualIgnoringCase(domain, "localhost") ||
         EqualIgnoringCase(domain, host) ||
         EqualIgnoringCase(domain, host.substr(0, host.find('.')));
}

std::optional<platform::LocalUser> ResolveLocalAccount(const std::string& account) {
  size_t separator = account.find_last_of("\\@");
  std::string name = account, domain;
  if (separator != std::string::npos) {
    bool backslash = account[separator] == '\\';
    std::string before = account.substr(0, separator), after = account.substr(separator + 1);
    name = backslash ? after : before;
    domain = backslash ? before : after;
  }
  if (!IsLocalDomain(domain)) return std::nullopt;
  return platform::FindLocalUser(name);
}

}  // namespace service
