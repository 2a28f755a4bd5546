// Who is at the other end of a TCP connection: whether the peer's address is one of this
// host's, and for a peer on this host, the user and the process that own its socket, as
// the kernel knows them (sock_diag for the socket's owner, /proc for its process).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace platform {

/// True when `address` is a loopback address or one of this host's interface addresses
/// (IPv4-mapped IPv6 addresses count as their IPv4 address).
bool IsLocalAddress(const sockaddr_storage& address);

/// The owner of the peer's socket of a TCP connection on this host: `local` is this side's
/// address (getsockname), `peer` the other side's. Returns 0 and sets `uid` and `inode`
/// (the socket's inode, for ProcessHoldsSocket), or an error code (2 when the kernel
/// knows no such socket, e.g. the peer is on another host or has gone).
long LocalPeerOwner(const sockaddr_storage& local, const sockaddr_storage& peer, uint32_t& uid,
                    uint64_t& inode);

/// True when process `pid` holds the socket with inode `inode` open (among its descriptors).
bool ProcessHoldsSocket(int pid, uint64_t inode);

/// The process group of `pid`, or -1 when there is no such process.
int ProcessGroupOf(int pid);

/// The text form of an address, without its port ("127.0.0.1", "::1"); IPv4-mapped IPv6
/// addresses in their IPv4 form.
std::string AddressText(const sockaddr_storage& address);

}  // namespace platform
