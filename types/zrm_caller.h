// zrm::Caller: who sent a request, as the kernel knows the other end of its connection.
#pragma once

#include <cstdint>
#include <string>

namespace zrm {

struct Caller {
  std::string address;  ///< the peer's address without its port ("127.0.0.1", "::1")
  bool local = false;   ///< the address is one of this host's
  /// For a local peer whose socket the kernel showed: its owner. False for a remote peer.
  bool user_known = false;
  uint32_t uid = 0;
  /// The inode of the peer's socket (with the user): a process that holds it is the peer.
  uint64_t socket_inode = 0;
};

}  // namespace zrm
