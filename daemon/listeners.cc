// Output listeners: clients that asked the daemon to connect back to them and stream its
// log output ("MakeConnectionWith"), listed by "OutputListeners", fed by ForwardOutput.
//
// Every frame a listener receives is a 4-byte big-endian length and that many bytes: one
// block exactly as the logger thread read it from the log pipe.
#include <string>

#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"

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

void ZRM_TDaemon::MakeConnectionWith(const ZR_TString& node, unsigned short port,
                                     unsigned mode) {
  auto listener = std::make_unique<ZRM_TConnectionInfo>();
  listener->Node = node;
  listener->Port = port;
  listener->Socket = ZR_TSocket::Connect(node, port, kListenerConnectTimeoutMs);
  listener->Socket->SetSendTimeout(kListenerSendTimeoutMs);
  if (mode == 2) ZR_THROW(ZRM_ENoSuchServerMethod(ZR_TString("MakeConnectionWith mdf 2")));
  if (mode != 1) return;  // connected and let go: nothing is kept
  ZR_TLockGuard lock(ListenerLock);
  OutputListenerList.push_back(std::move(listener));
}

void ZRM_TDaemon::OutputListeners(ZR_TList& list) {
  ZR_TLockGuard lock(ListenerLock);
  for (const auto& listener : OutputListenerList) {
    if (listener->Port == 0) continue;
    ZR_TDict entry;
    entry.Set("Node", ZR_TAny(listener->Node));
    entry.Set("Port", ZR_TAny(listener->Port));
    list.Add(ZR_TAny(std::move(entry)));
  }
}

void ZRM_TDaemon::ForwardOutput(const char* data, unsigned length) {
  ZR_TLockGuard lock(ListenerLock);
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
