// ZRM_TConnectionInfo: one output listener, a client that asked the daemon to connect
// back to it ("MakeConnectionWith") and receives the daemon's log output. Records live in
// the output listener list (OutputListeners), guarded by ListenerLock; a record is
// destroyed, and its connection closed, when it leaves the list.
#pragma once

#include <cstdint>
#include <memory>

#include "log/listener_stream.h"
#include "types/zr_types.h"

struct ZRM_TConnectionInfo {
  ZR_TString Node;    ///< host name of the listener, as the client gave it
  uint16_t Port = 0;  ///< TCP port of the listener
  std::unique_ptr<logging::ListenerStream> Stream;  ///< the daemon's connection to Node:Port
};
