// OutputListeners: clients that asked the daemon to connect back to them and stream its
// log output ("MakeConnectionWith"), listed by "OutputListeners", fed by the logger
// thread with every block it reads.
//
// Every frame a listener receives is a 4-byte big-endian length and that many bytes: one
// block exactly as the logger thread read it from the log pipe, or the notice of blocks it
// lost (a listener that cannot keep up loses blocks: see ListenerStream). Logging never
// waits for a listener.
//
// Thread-safe. ListenerLock is a leaf: nothing else is taken while it is held.
#pragma once

#include <memory>
#include <vector>

#include "log/zrm_tconnectioninfo.h"
#include "platform/thread_annotations.h"
#include "types/zr_mutex.h"
#include "types/zr_types.h"

namespace logging {

class OutputListeners final {
 public:
  /// Connects to node:port (at most a few seconds). Mode 1 keeps the connection as an
  /// output listener; mode 2 throws ZRM_ENoSuchServerMethod; any other mode keeps nothing.
  /// A failure to connect throws ZR_ESocketException.
  void MakeConnectionWith(const ZR_TString& node, unsigned short port, unsigned mode)
      EXCLUDES(ListenerLock);
  /// One dict per output listener, in the order they were added: "Node", "Port" (u16).
  void List(ZR_TList& list) EXCLUDES(ListenerLock);
  /// Hands one block of log output to every listener without waiting; a listener whose
  /// connection fails, or that has lost too much, is dropped.
  void Forward(const char* data, unsigned length) EXCLUDES(ListenerLock);
  /// Sends what the listeners' connections take of the output queued for them; true while
  /// some is left (the logger thread calls again soon).
  bool SendQueued() EXCLUDES(ListenerLock);

 private:
  ZR_TMutex ListenerLock;
  /// The output listeners, in the order they were added.
  std::vector<std::unique_ptr<ZRM_TConnectionInfo>> OutputListenerList GUARDED_BY(ListenerLock);
};

}  // namespace logging
