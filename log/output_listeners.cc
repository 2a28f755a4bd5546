#include "log/output_listeners.h"

#include "errors/zrm_errors.h"

namespace logging {
namespace {

/// A listener that does not accept the connection within this time is refused. The
/// connect happens before ListenerLock is taken, so it holds up only its own caller.
constexpr int kListenerConnectTimeoutMs = 5000;

}  // namespace

void OutputListeners::MakeConnectionWith(const ZR_TString& node, unsigned short port,
                                         unsigned mode) {
  auto listener = std::make_unique<ZRM_TConnectionInfo>();
  listener->Node = node;
  listener->Port = port;
  listener->Stream =
      std::make_unique<ListenerStream>(ZR_TSocket::Connect(node, port, kListenerConnectTimeoutMs));
  if (mode == 2) ZR_THROW(ZRM_ENoSuchServerMethod(ZR_TString("MakeConnectionWith mdf 2")));
  if (mode != 1) return;  // connected and let go: nothing is kept
  ZR_TMutexLock lock(ListenerLock);
  OutputListenerList.push_back(std::move(listener));
}

void OutputListeners::List(ZR_TList& list) {
  ZR_TMutexLock lock(ListenerLock);
  for (const auto& listener : OutputListenerList) {
    if (listener->Port == 0) continue;
    ZR_TDict entry;
    entry.Set("Node", ZR_TAny(listener->Node));
    entry.Set("Port", ZR_TAny(listener->Port));
    list.Add(ZR_TAny(std::move(entry)));
  }
}

// A dropped listener goes silently: these run on the logger thread, which must never
// write to the pipe it drains.

void OutputListeners::Forward(const char* data, unsigned length) {
  ZR_TMutexLock lock(ListenerLock);
  std::erase_if(OutputListenerList, [&](const std::unique_ptr<ZRM_TConnectionInfo>& l) {
    try {
      return !l->Stream->Offer(data, length);
    } catch (const ZR_EException&) {
      return true;
    }
  });
}

bool OutputListeners::SendQueued() {
  ZR_TMutexLock lock(ListenerLock);
  bool left = false;
  std::erase_if(OutputListenerList, [&](const std::unique_ptr<ZRM_TConnectionInfo>& l) {
    try {
      left = l->Stream->SendQueued() || left;
      return false;
    } catch (const ZR_EException&) {
      return true;
    }
  });
  return left;
}

}  // namespace logging
