// ZR_TListenSocket: a TCP socket listening on every interface (IPv6 with IPv4 mapped, or
// IPv4 alone), for a peer that is to connect to this process: a log listener waiting for
// its daemon to connect back, for example.
#pragma once

#include <memory>

#include "types/zr_socket.h"

class ZR_TListenSocket {
 public:
  /// Listens on `port` (0: a free port, see Port()). Throws ZR_ESocketException.
  explicit ZR_TListenSocket(unsigned short port);
  ~ZR_TListenSocket();
  ZR_TListenSocket(const ZR_TListenSocket&) = delete;
  ZR_TListenSocket& operator=(const ZR_TListenSocket&) = delete;

  unsigned short Port() const { return port_; }
  /// The next connection, waiting at most `timeoutMs` (negative: no limit); null when
  /// none came in time. Throws ZR_ESocketException when accepting fails.
  std::unique_ptr<ZR_TSocket> Accept(int timeoutMs);

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};
