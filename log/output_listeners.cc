#include "log/output_listeners.h"

#include <string>

#include "errors/zrm_errors.h"

namespace logging {
namespace {

/// A listener that does not accept the connection within this time is refused. The
/// connect happens before ListenerLock is taken, so it holds up only its own caller.
constexpr int kListenerConnectTimeoutMs = 5000;
/// A listener that cannot take a block within this time counts as failed and is dropped.
/// The logger thread sends under ListenerLock, and every thread that logs waits for the
/// logger once the pipe is full: a listener that stops reading stalls them at most this
/// long, once.
constexpr int kListenerSendTimeoutMs = 2500;

}  // namespace

void OutputListeners::MakeConnectionWith(const ZR_TString& node, unsigned short port,
                                         unsigned mode) {
  auto listener = std::make_unique<ZRM_TConnectionInfo>();
  listener->Node = node;
  listener->Port = port;
  listener->Socket = ZR_TSocket::Connect(node, port, kListenerConnectTimeoutMs);
  listener->Socket->SetSendTimeout(kListenerSendTimeoutMs);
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

void OutputListeners::Forward(const char* data, unsigned length) {
  ZR_TMutexLock lock(ListenerLock);
  if (OutputListenerList.empty()) return;
  std::string frame;
  frame.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  frame.append(data, length);
  // A failed listener is dropped silently: this runs on the logger thread, which must
  // never write to the pipe it drains.
  std::erase_if(OutputListenerList, [&frame](const std::unique_ptr<ZRM_TConnectionInfo>& l) {
    try {
      l->Socket->WriteAll(frame.data(), frame.size());
      return false;
    } catch (const ZR_EException&) {
      return true;
    }
  });
}

}  // namespace logging
