// ZR_TSocket: one TCP connection (IPv4 or IPv6), owning its descriptor. Writes are
// serialised by the socket's own mutex so that frames from several threads never
// interleave; reads are for one thread at a time. Failures throw ZR_ESocketException
// (writes: ZR_ECouldNotWriteToSocket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "types/zr_string.h"

class ZR_TSocket {
 public:
  /// Takes ownership of a connected descriptor.
  explicit ZR_TSocket(int fd);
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
  /// Reads what is there, up to `size` bytes; 0 when the peer closed. Throws on failure.
  size_t ReadSome(void* data, size_t size);
  /// Waits until the socket is readable; false after `timeoutMs` (negative: no limit).
  bool WaitReadable(int timeoutMs);
  /// Ends both directions: a thread blocked in a read on this socket wakes up.
  void ShutdownBoth();

  void SetSendTimeout(int milliseconds);
  int Descriptor() const { return fd_; }
  /// "address:port" of the peer.
  ZR_TString PeerAddress() const;

  /// This host's name (gethostname); with `full`, the canonical domain name.
  static ZR_TString HostName(bool full);
  /// The fully qualified name of `host` as the resolver gives it, or `host` itself.
  static ZR_TString AbsoluteDomainName(const ZR_TString& host);

 private:
  int fd_;
  std::mutex write_mutex_;
};
