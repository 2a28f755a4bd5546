/*
 * Answers who is at the other end of a TCP connection from three kernel sources: the interface
 * list, a sock_diag netlink query and the descriptor links under /proc. Each address first goes
 * through Unmapped, so an IPv4-mapped IPv6 peer compares and prints as IPv4. LocalPeerOwner gives
 * the uid and socket inode, and ProcessHoldsSocket then tests whether a given process holds that
 * inode. Each call opens and closes its own resources and keeps no state between calls.
 */
#include "platform/peer_identity.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error_codes.h"

namespace platform {
namespace {

/// `address` with an IPv4-mapped IPv6 address turned into IPv4; others as they are.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return address;
  sockaddr_storage result{};
  auto& in4 = reinterpret_cast<sockaddr_in&>(result);
  in4.sin_family = AF_INET;
  in4.sin_port = in6.sin6_port;
  std::memcpy(&in4.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
  return result;
}

// Compares addresses only, never ports; any family other than AF_INET is read as IPv6.
bool SameAddress(const sockaddr_storage& a, const sockaddr* b) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
}

/// Copies the address and port of `address` into a socket id's fields.
void FillEnd(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  // Zeroing first leaves words 1 to 3 empty for an IPv4 end.
  std::memset(words, 0, sizeof words);
  if (address.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    port = in4.sin_port;
    std::memcpy(words, &in4.sin_addr, 4);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(words, &in6.sin6_addr, 16);
  }
}

}  // namespace

bool IsLocalAddress(const sockaddr_storage& address) {
  sockaddr_storage a = Unmapped(address);
  if (a.ss_family == AF_INET) {
    uint32_t host = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    if ((host >> 24) == 127) return true;
  } else if (a.ss_family == AF_INET6) {
    if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)) return true;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  // When the interface list cannot be read, the address counts as not local.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    found = i->ifa_addr != nullptr && SameAddress(a, i->ifa_addr);
  }
  freeifaddrs(list);
  return found;
}

long LocalPeerOwner(const sockaddr_storage& local, const sockaddr_storage& peer, uint32_t& uid,
                    uint64_t& inode) {
  sockaddr_storage ours = Unmapped(local), theirs = Unmapped(peer);
  // One diag request carries one family, so both ends must share it after unmapping.
  if (ours.ss_family != theirs.ss_family ||
      (ours.ss_family != AF_INET && ours.ss_family != AF_INET6)) {
    return kErrorInvalidParameter;
  }
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return ErrorFromErrno(errno);
  // The peer's socket: its source is the peer's end, its destination ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<uint8_t>(ours.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is requested, so the socket is found whatever state it is in.
  message.request.idiag_states = ~0u;
  FillEnd(theirs, message.request.id.idiag_sport, message.request.id.idiag_src);
  // Swapping these two calls would look up this side's own socket and report our owner.
  FillEnd(ours, message.request.id.idiag_dport, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // Stays not-found unless the reply is a diag message, as when the kernel answers with an error
  // for a missing socket.
  long result = kErrorFileNotFound;
  if (send(fd, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
    result = ErrorFromErrno(errno);
  } else {
    alignas(nlmsghdr) char reply[1024];
    ssize_t n;
    do {
      n = recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    auto* header = reinterpret_cast<nlmsghdr*>(reply);
    // The reply must be well formed and long enough for an inet_diag_msg before its fields are
    // read.
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) &&
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
      uid = found->idiag_uid;
      inode = found->idiag_inode;
      result = kSuccess;
    }
  }
  close(fd);
  return result;
}

bool ProcessHoldsSocket(int pid, uint64_t inode) {
  if (pid <= 0 || inode == 0) return false;
  // A socket descriptor links to text such as socket:[12345], so the inode is matched in that
  // form.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;  // gone, or not ours to see
  bool held = false;
  char target[64];
  while (dirent* fd = readdir(dir)) {
    std::string link = fds + "/" + fd->d_name;
    // readlink adds no terminator, so exactly its n bytes are compared; entries such as "." and
    // ".." fail to read and are skipped.
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
      held = true;
      break;
    }
  }
  closedir(dir);
  return held;
}

int ProcessGroupOf(int pid) {
  if (pid <= 0) return -1;
  pid_t group = getpgid(pid);
  return group < 0 ? -1 : static_cast<int>(group);
}

std::string AddressText(const sockaddr_storage& address) {
  sockaddr_storage a = Unmapped(address);
  // Zeroed so that an unknown family gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace platform
