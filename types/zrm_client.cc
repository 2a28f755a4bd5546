/*
 * Implements the client side of the request/reply protocol. Open connects, sends this side's hello
 * and resets the per-connection state. Call and CallAll encode request frames with ids taken from
 * next_id_, then read through NextAnswer, which checks the server's hello once, queues command
 * frames into pending_commands_ and hands back the next reply or error reply. ReadCommand takes
 * from that queue before it reads frames itself. Call, CallAll and ReadCommand hold mutex_ while
 * they read, so only one thread at a time consumes a connection's frames.
 */
#include "types/zrm_client.h"

#include <optional>

#include "types/zrm_server.h"
#include "types/zrm_wire.h"

namespace {

/// The failure an error reply carries, as an exception of its own class.
std::exception_ptr FailureOf(const ZR_TAny& value) {
  // Throwing and catching turns the failure carried by the reply into an exception_ptr of its own
  // dynamic class; a value that is not a ZR_EException becomes a protocol error instead.
  try {
    if (auto* e = value.DynamicCast<ZR_EException>()) e->Throw();
    ZR_THROW(ZR_EProtocolError(ZR_TString("error reply without a failure")));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

ZRM_TClient::ZRM_TClient() = default;

ZRM_TClient::ZRM_TClient(const ZR_TString& host, unsigned short port) { Open(host, port); }

ZRM_TClient::~ZRM_TClient() = default;

void ZRM_TClient::Open(const ZR_TString& host, unsigned short port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reader is built on the socket, so it is dropped before the socket it reads is replaced;
  // the hello flag and queued commands belong to the old connection too.
  reader_.reset();
  socket_ = ZR_TSocket::Connect(host, port, timeout_ms_);
  reader_ = std::make_unique<zrm::FrameReader>(*socket_);
  hello_seen_ = false;
  pending_commands_.clear();
  // Only this side's hello goes out here; the server's hello is checked by the first read, in
  // NextAnswer or ReadCommand.
  socket_->WriteAll(zrm::wire::kHello, zrm::wire::kHelloSize);
}

void ZRM_TClient::Connect(const ZR_TString& host, const ZR_TString& name,
                          unsigned short daemonPort, TLocationMode mode) {
  unsigned short port;
  {
    ZRM_TClient daemon(host, daemonPort == 0 ? ZRM_TServer::DaemonPort() : daemonPort);
    // The daemon client's timeout comes from this client's, converted back to seconds: 5000 ms
    // gives SetTimeOut(5), and -1 stays unlimited. The block closes that connection before Open.
    daemon.SetTimeOut(timeout_ms_ < 0 ? -1 : timeout_ms_ / 1000);
    port = daemon.RPC("Locate", name, static_cast<uint16_t>(0), static_cast<uint8_t>(mode))
               .As<uint16_t>();
  }
  Open(host, port);
}

void ZRM_TClient::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  reader_.reset();
  socket_.reset();
}

bool ZRM_TClient::IsConnected() const { return socket_ != nullptr; }

// Takes no lock, because ReadCommand can hold mutex_ while it blocks; shutting the socket down is
// what makes that read return.
void ZRM_TClient::ShutdownConnection() {
  if (socket_) socket_->ShutdownBoth();
}

ZR_TAny ZRM_TClient::Call(const ZR_TDict& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!socket_) ZR_THROW(ZR_ESocketException(ZR_TString("not connected")));
  // Ids are unsigned, so after 4294967295 they wrap to 0.
  uint32_t id = next_id_++;
  std::string frame = zrm::wire::EncodeFrame(zrm::wire::FrameKind::Request, id, ZR_TAny(request));
  socket_->WriteAll(frame.data(), frame.size());
  return AwaitReply(id);
}

std::vector<ZRM_TReply> ZRM_TClient::CallAll(const std::vector<ZR_TDict>& requests) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!socket_) ZR_THROW(ZR_ESocketException(ZR_TString("not connected")));
  const uint32_t first = next_id_;
  std::string frames;
  for (const ZR_TDict& request : requests) {
    frames += zrm::wire::EncodeFrame(zrm::wire::FrameKind::Request, next_id_++, ZR_TAny(request));
  }
  socket_->WriteAll(frames.data(), frames.size());
  // Replies may come in any order: each goes to the place of its request.
  std::vector<std::optional<ZRM_TReply>> answers(requests.size());
  for (size_t left = requests.size(); left > 0;) {
    zrm::wire::Frame frame = NextAnswer();
    // Example: with first = 10, an old reply with id 8 gives index 4294967294, which is beyond
    // answers.size() and is skipped. A second answer for a slot that is already filled is skipped
    // too.
    const uint32_t index = frame.id - first;  // wraps for a reply to an earlier call
    if (index >= answers.size() || answers[index]) continue;
    if (frame.kind == zrm::wire::FrameKind::Reply) {
      answers[index].emplace(std::move(frame.value));
    } else {
      answers[index].emplace(FailureOf(frame.value));
    }
    --left;
  }
  std::vector<ZRM_TReply> replies;
  replies.reserve(answers.size());
  // Every slot is filled here, because `left` only drops when an empty slot gets its first answer.
  // An empty request list writes nothing and returns an empty vector.
  for (auto& answer : answers) replies.push_back(std::move(*answer));
  return replies;
}

ZR_TAny ZRM_TClient::AwaitReply(uint32_t id) {
  for (;;) {
    zrm::wire::Frame frame = NextAnswer();
    // Stale replies can be left behind by a call that threw before its reply came, for example on
    // a timeout.
    if (frame.id != id) continue;  // a reply to an abandoned call
    if (frame.kind == zrm::wire::FrameKind::Reply) return frame.value;
    std::rethrow_exception(FailureOf(frame.value));
  }
}

zrm::wire::Frame ZRM_TClient::NextAnswer() {
  if (!hello_seen_) {
    if (!reader_->ReadHello(timeout_ms_)) {
      ZR_THROW(ZR_ESocketException(ZR_TString("the peer is not a middleware server")));
    }
    hello_seen_ = true;
  }
  std::string body;
  for (;;) {
    if (!reader_->ReadFrame(body, timeout_ms_, timeout_ms_)) {
      ZR_THROW(ZR_ESocketException(ZR_TString("connection closed before the reply")));
    }
    zrm::wire::Frame frame = zrm::wire::DecodeFrameBody(body);
    switch (frame.kind) {
      case zrm::wire::FrameKind::Command:
        // A command whose value is not a list is dropped.
        if (auto* list = frame.value.DynamicCast<ZR_TList>()) pending_commands_.push_back(*list);
        continue;
      case zrm::wire::FrameKind::Reply:
      case zrm::wire::FrameKind::Error:
        return frame;
      case zrm::wire::FrameKind::Request:
        ZR_THROW(ZR_EProtocolError(ZR_TString("a server sent a request")));
    }
  }
}

bool ZRM_TClient::ReadCommand(ZR_TList& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued commands come first, oldest first.
  if (!pending_commands_.empty()) {
    command = std::move(pending_commands_.front());
    pending_commands_.erase(pending_commands_.begin());
    return true;
  }
  // After Close there is no reader, so the answer is false.
  if (!reader_) return false;
  if (!hello_seen_) {
    // Waits with no limit, whatever SetTimeOut set.
    if (!reader_->ReadHello(-1)) return false;
    hello_seen_ = true;
  }
  std::string body;
  for (;;) {
    if (!reader_->ReadFrame(body, -1)) return false;
    zrm::wire::Frame frame = zrm::wire::DecodeFrameBody(body);
    // Replies and error replies that arrive here belong to no waiting call and are discarded.
    if (frame.kind != zrm::wire::FrameKind::Command) continue;
    if (auto* list = frame.value.DynamicCast<ZR_TList>()) {
      command = *list;
      return true;
    }
  }
}
