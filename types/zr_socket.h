// ZR_TSocket: one TCP connection (IPv4 or IPv6), owning its descriptor. Writes are
// serialised by the socket's own mutex so that frames from several threads never
// interleave; reads are for one thread at a time. Failures throw ZR_ESocketException
// (writes: ZR_ECouldNotWriteToSocket).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "types/zr_string.h"

class ZR_TSocket {
 public:
  /// How long a write may wait for a peer that takes nothing.
  static constexpr int kSendTimeoutMs = 10000;

  /// Takes ownership of a connected descriptor and gives it the send time-out.
  explicit ZR_TSocket(int fd);
  /// Takes ownership of a descriptor that accept() gave for a connection from `peer`.
  /// Its options are left as they are: an accepted socket inherits them from its listening
  /// socket, which ListenerOptions() prepared. Such a socket is written with SendNow().
  ZR_TSocket(int fd, const sockaddr_storage& peer);
  ~ZR_TSocket();
  ZR_TSocket(const ZR_TSocket&) = delete;
  ZR_TSocket& operator=(const ZR_TSocket&) = delete;

  /// Connects to host:port within `timeoutMs` (negative: the system's own time-out).
  /// Throws ZR_ESocketException naming the address on failure.
  static std::unique_ptr<ZR_TSocket> Connect(const ZR_TString& host, unsigned short port,
                                             int timeoutMs);

  /// Writes all bytes, under the write mutex. A peer that takes nothing for the send
  /// time-out counts as failed. Throws ZR_ECouldNotWriteToSocket.
  void WriteAll(const void* data, size_t size);
  /// Sends what the socket takes now, without waiting, and returns how many bytes it took.
  /// `more`: more bytes or the end of the connection follow at once, and may share their
  /// segment. Not serialised with WriteAll(): a socket is written through one or the
  /// other. Throws ZR_ECouldNotWriteToSocket when the connection failed.
  size_t SendNow(const void* data, size_t size, bool more);
  /// Ends this side of the connection: the peer reads what was sent, then the end.
  void ShutdownSend();
  /// Reads what is there, up to `size` bytes; 0 when the peer closed. Throws on failure.
  size_t ReadSome(void* data, size_t size);
  /// Waits until the socket is readable; false after `timeoutMs` (negative: no limit).
  bool WaitReadable(int timeoutMs);
  /// Ends both directions: a thread blocked in a read on this socket wakes up.
  void ShutdownBoth();

  void SetSendTimeout(int milliseconds);
  /// Fixes the system's send buffer of the connection near `bytes` (it no longer grows).
  void SetSendBufferSize(int bytes);
  int Descriptor() const { return fd_; }
  /// "address:port" of the peer.
  ZR_TString PeerAddress() const;
  /// "address:port" of a socket address ("?" for a family other than IPv4 and IPv6).
  static ZR_TString FormatAddress(const sockaddr_storage& address);
  /// Prepares a listening socket so that the sockets it accepts have the options every
  /// connection needs (no delay for small writes). With `deferSeconds`,
  /// a connection is only handed to accept() once its first bytes are in, or that many
  /// seconds after it was made: for a protocol whose client speaks first, a server then
  /// wakes once per connection instead of twice.
  static void ListenerOptions(int listenFd, int deferSeconds = 0);

  /// This host's name (gethostname); with `full`, the canonical domain name.
  static ZR_TString HostName(bool full);
  /// The fully qualified name of `host` as the resolver gives it, or `host` itself.
  static ZR_TString AbsoluteDomainName(const ZR_TString& host);

 private:
  int fd_;
  ZR_TString peer_;  ///< the peer's address when it came with the descriptor; constant
  std::mutex write_mutex_;  ///< serialises WriteAll()
};
