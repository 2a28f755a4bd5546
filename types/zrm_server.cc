#include "types/zrm_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/free_memory.h"
#include "platform/peer_identity.h"
#include "types/zrm_connection.h"
#include "types/zrm_daemon_registration.h"
#include "types/zrm_errors.h"
#include "types/zrm_reactor.h"
#include "types/zrm_wire.h"

namespace zrm {

struct WorkerTask {
  std::shared_ptr<Connection> connection;
  uint32_t id = 0;
  ZR_TDict request;
  ZRM_TServer::Handler fn = nullptr;
  void* context = nullptr;
};

namespace {

/// A client must have sent its whole hello this soon after connecting.
constexpr std::chrono::milliseconds kHelloTimeout{10000};
/// A pool thread idle for this long ends.
constexpr std::chrono::milliseconds kIdleThreadTimeout{2000};
/// What one read from a connection takes at most.
constexpr size_t kReadChunk = 65536;

// The request being handled on this thread, for SocketOf() and HandleInThread().
struct CallContext {
  const ZR_TDict* request = nullptr;
  std::shared_ptr<Connection> connection;
  uint32_t id = 0;
  bool deferred = false;
};
thread_local CallContext* current_call = nullptr;

struct CallScope {
  explicit CallScope(CallContext* call) : saved(current_call) { current_call = call; }
  ~CallScope() { current_call = saved; }
  CallContext* saved;
};

// A reply this large was a value of many small parts (a listing of thousands of servers):
// once it is encoded and gone, its memory goes back to the system, at most once a second
// so that a stream of such replies does not pay for it each time.
constexpr size_t kLargeReply = 256 * 1024;
std::atomic<int64_t> last_memory_return_ms{0};

void AfterLargeReply() {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = last_memory_return_ms.load(std::memory_order_relaxed);
  if (now - last < 1000 ||
      !last_memory_return_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return;
  }
  platform::ReturnFreeMemory();
}

// Runs a handler and turns what it answers or throws into a reply frame. A reply above
// the frame limit would close the connection at the other end: the caller gets an error
// reply instead.
std::string Answer(uint32_t id, const std::function<void(ZR_TAny&)>& handle) {
  std::string frame;
  try {
    {
      ZR_TAny reply;
      handle(reply);
      frame = wire::EncodeFrame(wire::FrameKind::Reply, id, reply);
    }
    if (frame.size() >= kLargeReply) AfterLargeReply();
  } catch (const ZR_EException& e) {
    frame = wire::EncodeFrame(wire::FrameKind::Error, id, ZR_TAny(e));
  } catch (const std::exception& e) {
    ZR_EException failure{ZR_TString(e.what())};
    frame = wire::EncodeFrame(wire::FrameKind::Error, id, ZR_TAny(failure));
  }
  if (frame.size() - 4 > wire::kMaxFrame) {
    ZR_EProtocolError tooLarge(ZR_TString::Format("reply too large: %zu bytes, the limit is %u",
                                                  frame.size() - 4, wire::kMaxFrame));
    tooLarge.__PREPARE_FOR_THROW__(__LINE__, __FILE__);
    frame = wire::EncodeFrame(wire::FrameKind::Error, id, ZR_TAny(tooLarge));
  }
  return frame;
}

// True when the connection is to be closed now: it is over or broken.
bool IsOver(Output::State state) {
  return state == Output::State::Finished || state == Output::State::Broken ||
         state == Output::State::Overflowed;
}

// A buffer for reads, one per thread that reads.
char* ReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kReadChunk);
  return buffer.get();
}

}  // namespace
}  // namespace zrm

using zrm::CallContext;
using zrm::Connection;
using zrm::Output;
using zrm::WorkerTask;

ZRM_TServer::ZRM_TServer(unsigned short port, bool /*flag*/, const std::string& address)
    : pool_(zrm::kIdleThreadTimeout) {
  ZRM_RegisterErrorClasses();
  if (auto level = platform::GetEnv("ZRM_TSERVER_DEBUG")) {
    debug_level_ = std::atoi(level->c_str());
  }
  // Every interface: IPv6 with IPv4 mapped in where the host has IPv6, else IPv4.
  sockaddr_storage where{};
  auto& in4 = reinterpret_cast<sockaddr_in&>(where);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(where);
  bool any = address.empty() || address == "*";
  if (address == "loopback") {
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (!any && inet_pton(AF_INET, address.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
  } else if (!any && inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
  } else if (!any) {
    ZR_THROW(ZR_EException(ZR_TString("Not an address to listen on"), ZR_TAny(ZR_TString(address))));
  }
  int fd = -1;
  if (any) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    where.ss_family = fd >= 0 ? AF_INET6 : AF_INET;  // both "any" addresses are zeros
    if (fd < 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  } else {
    fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) ZR_THROW(ZR_ESocketException(ZR_TString::Format("socket: %s", strerror(errno))));
  bool v6 = where.ss_family == AF_INET6;
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The client speaks first: connections wait in the kernel until their hello is in (a
  // silent one is handed over after the hello time-out, which then starts to run).
  ZR_TSocket::ListenerOptions(fd, static_cast<int>(zrm::kHelloTimeout.count() / 1000));
  if (v6 && any) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (v6) {
    in6.sin6_port = htons(port);
  } else {
    in4.sin_port = htons(port);
  }
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&where),
                v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  if (rc != 0 || listen(fd, 512) != 0) {
    int error = errno;
    close(fd);
    ZR_THROW(ZR_ESocketException(
        ZR_TString::Format("Cannot listen on port %u: %s", port, strerror(error)),
        ZR_TAny(static_cast<uint16_t>(port))));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  zrm::Reactor::Handlers handlers;
  handlers.accepted = [this](uint64_t id, int fd, const sockaddr_storage& peer) {
    return Accepted(id, fd, peer);
  };
  handlers.input = [this](const std::shared_ptr<Connection>& c) { ServeInput(c); };
  handlers.output = [this](const std::shared_ptr<Connection>& c) {
    AfterOutput(*c, c->output.Flush());
  };
  handlers.expired = [this](const std::shared_ptr<Connection>& c) { Expired(c); };
  handlers.close = [this](const std::shared_ptr<Connection>& c) { CloseConnection(c); };
  handlers.log = [this](const char* text) { DBG_Type(text); };
  try {
    reactor_ = std::make_unique<zrm::Reactor>(fd, pool_, std::move(handlers));
  } catch (...) {
    close(fd);
    throw;
  }
}

ZRM_TServer::~ZRM_TServer() {
  Shutdown();
  reactor_.reset();
  close(listen_fd_);
}

void ZRM_TServer::SetDebugLevel(int level) { debug_level_ = level; }
void ZRM_TServer::DBG_Type(const std::string& text) { DBG_Type(text.c_str()); }
void ZRM_TServer::DBG_Type(const ZR_TString& text) { DBG_Type(text.c_str()); }

void ZRM_TServer::DBG_Type(const char* text) {
  if (text == nullptr) return;
  std::string line = std::string(text) + "\n";
  ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

void ZRM_TServer::HandleEvent(int) {}

void ZRM_TServer::Process(const ZR_TDict& request, ZR_TAny& reply) {
  const ZR_TString& method = request.Get("M").As<ZR_TString>();
  if (method == ZR_TString("GetDebugLevel")) {
    reply = ZR_TAny(static_cast<uint32_t>(DebugLevel()));
  } else if (method == ZR_TString("SetDebugLevel")) {
    SetDebugLevel(static_cast<int>(request.Get("P1").As<uint32_t>()));
  } else if (method == ZR_TString("GetServerVersion")) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply = ZR_TAny(server_version_);
  } else if (method == ZR_TString("GetBuildNumber")) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply = ZR_TAny(build_number_);
  } else {
    ZR_THROW(ZRM_ENoSuchServerMethod(method));
  }
}

void ZRM_TServer::ConnectionAdded(const ZR_TSocket&) {}
void ZRM_TServer::ConnectionRemoved(const ZR_TSocket&) {}
bool ZRM_TServer::AllowExit() { return true; }

void ZRM_TServer::OnDaemonCommand(const ZR_TList& command) {
  const ZR_TString* verb = command.IsEmpty() ? nullptr : command.Head().DynamicCast<ZR_TString>();
  if (verb == nullptr) return;
  if (*verb == ZR_TString("SHUTDOWN")) {
    StopAsync(0);
  } else if (*verb == ZR_TString("DEBUGLEVEL") && command.Entries() > 1 &&
             command[1].DynamicCast<uint32_t>()) {
    SetDebugLevel(static_cast<int>(*command[1].DynamicCast<uint32_t>()));
  } else if (*verb == ZR_TString("THREADDUMP")) {
    zrm::ThreadPool::Counts pool = pool_.Snapshot();
    DBG_Type(ZR_TString::Format(
        "THREADDUMP: %zu connections, %zu pool threads (%zu idle), %u workers running, "
        "%zu queued, %llu loop take-overs",
        reactor_->Connections(), pool.threads, pool.idle, pool.running, pool.queued,
        static_cast<unsigned long long>(reactor_->TakeOvers())));
  } else {
    DBG_Type(ZR_TString("Command from the daemon: ") + *verb);
  }
}

void ZRM_TServer::DBG_Type(int level, const char* text) {
  if (OnDebugLevel(level)) DBG_Type(text);
}

void ZRM_TServer::DBG_TypeObj(int level, const char* text, const ZR_TAny& value) {
  if (OnDebugLevel(level)) DBG_Type(ZR_TString(text) + " " + value.ReadableString());
}

void ZRM_TServer::SetServerVersion(const ZR_TString& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_version_ = text;
}

void ZRM_TServer::SetBuildNumber(const ZR_TString& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  build_number_ = text;
}

void ZRM_TServer::SetTimeOut(int seconds) { frame_timeout_ms_ = seconds < 0 ? -1 : seconds * 1000; }

void ZRM_TServer::SetMaxThreads(uint32_t n) { pool_.SetLimit(n); }

void ZRM_TServer::SetLimits(const Limits& limits) {
  reactor_->SetConnectionLimits(limits.connections, limits.connectionsPerAddress);
  max_request_bytes_ = std::min(limits.requestBytes, zrm::wire::kMaxFrame);
  max_buffered_input_ = limits.bufferedInput;
}

std::string ZRM_TServer::PeerAddressOf(const ZR_TDict& request) const {
  CallContext* call = zrm::current_call;
  if (call == nullptr || call->request != &request || !call->connection) return std::string();
  return call->connection->address;
}

const ZR_TSocket* ZRM_TServer::SocketOf(const ZR_TDict& request) const {
  CallContext* call = zrm::current_call;
  if (call == nullptr || call->request != &request || !call->connection) return nullptr;
  return &call->connection->socket;
}

zrm::Caller ZRM_TServer::CallerOf(const ZR_TDict& request) const {
  CallContext* call = zrm::current_call;
  if (call == nullptr || call->request != &request || !call->connection) return zrm::Caller();
  Connection& c = *call->connection;
  std::lock_guard<std::mutex> lock(c.caller_mutex);
  if (!c.caller) {
    zrm::Caller caller;
    caller.address = c.address;
    caller.local = platform::IsLocalAddress(c.peer);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (caller.local &&
        getsockname(c.socket.Descriptor(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        platform::LocalPeerOwner(local, c.peer, caller.uid, caller.socket_inode) ==
            platform::kSuccess) {
      caller.user_known = true;
    }
    c.caller = caller;
  }
  return *c.caller;
}

bool ZRM_TServer::WriteCommand(const ZR_TSocket& socket, const ZR_TList& command) {
  std::string frame = zrm::wire::EncodeFrame(zrm::wire::FrameKind::Command, 0, ZR_TAny(command));
  if (frame.size() - 4 > zrm::wire::kMaxFrame) {
    ZR_THROW(ZR_EProtocolError(ZR_TString("command too large")));
  }
  std::shared_ptr<Connection> connection = reactor_->FindBySocket(socket);
  if (!connection) return false;
  Output::State state = connection->output.Write(frame, false, false);
  AfterOutput(*connection, state);
  return state != Output::State::Broken && state != Output::State::Overflowed;
}

unsigned short ZRM_TServer::DaemonPort() {
  auto port = platform::GetEnv("VARA_PORT");
  int value = port ? std::atoi(port->c_str()) : 0;
  return value > 0 && value < 65536 ? static_cast<unsigned short>(value) : kDefaultDaemonPort;
}

// ---- Requests -------------------------------------------------------------------------

void ZRM_TServer::HandleInThread(const ZR_TDict& request, Handler fn, void* context) {
  CallContext* call = zrm::current_call;
  if (call == nullptr || call->request != &request || call->deferred) {
    ZR_THROW(ZR_EException(ZR_TString("HandleInThread outside of its request")));
  }
  auto task = std::make_shared<WorkerTask>();
  call->connection->shared = true;
  task->connection = call->connection;
  task->id = call->id;
  task->request = request;
  task->fn = fn;
  task->context = context;
  // Throws when no thread can be had: the failure is then the request's reply.
  pool_.Run([this, task] { RunWorker(*task); }, true);
  call->connection->output.Owe();
  call->deferred = true;
}

void ZRM_TServer::RunWorker(WorkerTask& task) {
  CallContext call;
  call.request = &task.request;
  call.connection = task.connection;
  call.id = task.id;
  std::string frame;
  {
    zrm::CallScope scope(&call);
    frame = zrm::Answer(task.id,
                        [&](ZR_TAny& reply) { task.fn(this, task.request, reply, task.context); });
  }
  SendReply(*task.connection, frame, true);
}

// A reply is the last frame of a connection that asked for one request only.
void ZRM_TServer::SendReply(Connection& connection, std::string_view frame, bool owed) {
  AfterOutput(connection, connection.output.Write(frame, owed, connection.one_request));
}

// Threads that do not hold the connection cannot close it: the loop does once it reads
// the end that ending the socket gives it.
void ZRM_TServer::AfterOutput(Connection& connection, Output::State state) {
  switch (state) {
    case Output::State::Open:
      return;
    case Output::State::Waiting:
      reactor_->OutputChanged(connection);
      return;
    case Output::State::Overflowed:
      DBG_Type(ZR_TString::Format("Closed the connection from %s: more than %zu bytes of output "
                                  "left unread",
                                  connection.socket.PeerAddress().c_str(), Output::kMaxUnsent));
      [[fallthrough]];
    case Output::State::Finished:
    case Output::State::Broken:
      connection.socket.ShutdownBoth();
      return;
  }
}

void ZRM_TServer::HandleFrame(const std::shared_ptr<Connection>& connection,
                              std::string_view body) {
  zrm::wire::Frame frame = zrm::wire::DecodeFrameBody(body);
  if (frame.kind != zrm::wire::FrameKind::Request) {
    ZR_THROW(ZR_EProtocolError(ZR_TString("a client may only send requests")));
  }
  CallContext call;
  call.connection = connection;
  call.id = frame.id;
  std::string reply = zrm::Answer(frame.id, [&](ZR_TAny& out) {
    ZR_TDict* dict = frame.value.DynamicCast<ZR_TDict>();
    if (dict == nullptr) ZR_THROW(ZR_EIllegalCast(ZR_TString("a request must be a ZR_TDict")));
    dict->Set("ZRM_CLIENT_URL", ZR_TAny(connection->client_url));
    const ZR_TDict& request = *dict;
    call.request = &request;
    zrm::CallScope scope(&call);
    Process(request, out);
  });
  if (!call.deferred) SendReply(*connection, reply, false);
}

// ---- Connections (on the event loop, each with its connection held) -------------------

std::shared_ptr<Connection> ZRM_TServer::Accepted(uint64_t id, int fd,
                                                  const sockaddr_storage& peer) {
  return std::make_shared<Connection>(id, fd, peer);
}

void ZRM_TServer::ServeInput(const std::shared_ptr<Connection>& connection) {
  ZR_TSocket& socket = connection->socket;
  char* buffer = zrm::ReadBuffer();
  ssize_t n = recv(socket.Descriptor(), buffer, zrm::kReadChunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    AwaitHello(*connection);
    return;
  }
  if (n == 0) {
    EndOfInput(connection);
    return;
  }
  if (n < 0) {
    if (errno != ECONNRESET) {
      DBG_Type(5, ZR_TString::Format("Connection from %s ended: %s", socket.PeerAddress().c_str(),
                                     std::strerror(errno))
                      .c_str());
    }
    CloseConnection(connection);
    return;
  }
  // Input that completes no frame waits in the connection; a complete one is used where it
  // was read.
  std::string& kept = connection->input;
  std::string_view data(buffer, static_cast<size_t>(n));
  if (!kept.empty()) {
    kept.append(buffer, static_cast<size_t>(n));
    data = kept;
  }
  bool open = true;
  try {
    size_t used = Consume(connection, data, &open);
    if (!open) return;
    if (data.data() == kept.data()) {
      kept.erase(0, used);
    } else {
      kept.assign(data.substr(used));
    }
    if (kept.empty()) std::string().swap(kept);  // a large frame's buffer goes with it
    if (!CountInput(*connection)) {
      DBG_Type(ZR_TString::Format("Closed the connection from %s: unread input of all "
                                  "connections above the limit of %zu bytes",
                                  socket.PeerAddress().c_str(), max_buffered_input_.load()));
      CloseConnection(connection);
      return;
    }
    AwaitHello(*connection);
    // Our hello goes out with the first reply, or now when no reply went out with it.
    if (connection->greeted && !connection->hello_sent) {
      AfterOutput(*connection, connection->output.Flush());
      connection->hello_sent = true;
    }
    return;
  } catch (const ZR_EProtocolError& e) {
    DBG_Type(ZR_TString::Format("Closed the connection from %s: %s", socket.PeerAddress().c_str(),
                                e.ZR_Message().c_str()));
  } catch (const ZR_EException& e) {
    DBG_Type(5, ZR_TString::Format("Connection from %s ended: %s", socket.PeerAddress().c_str(),
                                   e.ZR_Message().c_str())
                    .c_str());
  } catch (const std::exception& e) {
    DBG_Type(ZR_TString::Format("Connection ended by a failure: %s", e.what()));
  }
  CloseConnection(connection);
}

// The peer ended its side (or the socket was ended to have the connection closed):
// nothing more is read, and the connection closes once the replies still being worked on
// are out, at once when there are none.
void ZRM_TServer::EndOfInput(const std::shared_ptr<Connection>& connection) {
  reactor_->StopReading(*connection);
  connection->deadline = Connection::Clock::time_point::max();  // a frame begun stays unfinished
  std::string().swap(connection->input);
  CountInput(*connection);
  if (zrm::IsOver(connection->output.EndInput())) CloseConnection(connection);
}

// A client's whole hello must come within the hello time-out of its first look: the
// deadline is only set when it has not come at once, as it nearly always has.
void ZRM_TServer::AwaitHello(Connection& connection) {
  if (!connection.greeted && connection.deadline == Connection::Clock::time_point::max()) {
    connection.deadline = Connection::Clock::now() + zrm::kHelloTimeout;
  }
}

size_t ZRM_TServer::Consume(const std::shared_ptr<Connection>& connection, std::string_view data,
                            bool* open) {
  size_t used = 0;
  if (!connection->greeted) {
    if (data.size() < zrm::wire::kHelloSize) return 0;
    if (!zrm::wire::IsClientHello(data.data(), &connection->one_request)) {
      DBG_Type(1, ZR_TString::Format("Refused a connection from %s: not a runtime client",
                                     connection->socket.PeerAddress().c_str())
                      .c_str());
      CloseConnection(connection);
      *open = false;
      return 0;
    }
    used = zrm::wire::kHelloSize;
    connection->output.Hold(std::string_view(zrm::wire::kHello, zrm::wire::kHelloSize));
    ConnectionAdded(connection->socket);
    connection->greeted = true;
    connection->deadline = Connection::Clock::time_point::max();
  }
  bool framed = false;  // a frame ended in this input
  while (!stopping_ && !connection->answered && data.size() - used >= 4) {
    uint32_t length = zrm::wire::DecodeLength(data.data() + used);
    uint32_t limit = max_request_bytes_;
    if (length > limit) {
      ZR_THROW(ZR_EProtocolError(
          ZR_TString::Format("frame of %u bytes exceeds the limit of %u", length, limit)));
    }
    if (data.size() - used - 4 < length) break;
    HandleFrame(connection, data.substr(used + 4, length));
    used += 4 + static_cast<size_t>(length);
    framed = true;
    if (connection->one_request) {
      // Nothing more is read; the connection closes once the reply is out.
      connection->answered = true;
      reactor_->StopReading(*connection);
      if (zrm::IsOver(connection->output.EndInput())) {
        CloseConnection(connection);
        *open = false;
        return used;
      }
    }
  }
  if (connection->answered) {
    connection->deadline = Connection::Clock::time_point::max();
    return data.size();  // nothing more is read from it
  }
  // One deadline for the rest of a frame, from when its first bytes came.
  if (used == data.size()) {
    connection->deadline = Connection::Clock::time_point::max();
  } else if (framed || connection->deadline == Connection::Clock::time_point::max()) {
    int ms = frame_timeout_ms_;
    connection->deadline = ms < 0 ? Connection::Clock::time_point::max()
                                  : Connection::Clock::now() + std::chrono::milliseconds(ms);
  }
  return used;
}

void ZRM_TServer::Expired(const std::shared_ptr<Connection>& connection) {
  if (connection->greeted) {
    DBG_Type(ZR_TString::Format("Closed the connection from %s: frame did not complete in time",
                                connection->socket.PeerAddress().c_str()));
  } else {
    DBG_Type(1, ZR_TString::Format("Refused a connection from %s: not a runtime client",
                                   connection->socket.PeerAddress().c_str())
                    .c_str());
  }
  CloseConnection(connection);
}

bool ZRM_TServer::CountInput(Connection& connection) {
  size_t now = connection.input.capacity();
  size_t before = connection.input_counted;
  connection.input_counted = now;
  // Unsigned arithmetic: a shrinking input adds its (wrapped) negative difference.
  size_t total = buffered_input_.fetch_add(now - before, std::memory_order_relaxed) + (now - before);
  return now <= before || total <= max_buffered_input_.load(std::memory_order_relaxed);
}

void ZRM_TServer::CloseConnection(const std::shared_ptr<Connection>& connection) {
  buffered_input_.fetch_sub(connection->input_counted, std::memory_order_relaxed);
  connection->input_counted = 0;
  reactor_->Unwatch(*connection);
  connection->output.Close();
  // The descriptor closes when the last reference goes, at once unless a worker holds
  // one: then the connection is ended now.
  if (connection->shared) connection->socket.ShutdownBoth();
  if (connection->greeted) {
    try {
      ConnectionRemoved(connection->socket);
    } catch (const std::exception& e) {
      DBG_Type(ZR_TString::Format("Failure while removing a connection: %s", e.what()));
    }
  }
  reactor_->Forget(*connection);
}

// ---- Event loop and stop --------------------------------------------------------------

void ZRM_TServer::EventLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_running_ || shut_down_) return;
    loop_running_ = true;
  }
  changed_.notify_all();
  if (!stopping_) {
    reactor_->StartWatchdog();
    // The loop runs on a pool thread, as it does after a take-over: a thread held up in
    // a handler then returns to the pool and ends when idle, leaving no thread behind.
    try {
      pool_.Run([this] { reactor_->Run(); }, false);
    } catch (const std::exception&) {
      reactor_->Run();  // no thread to be had: serve on this one
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopping_.load(); });
  }
  reactor_->StopWatchdog();
  pool_.WaitUntilIdle(std::chrono::steady_clock::now() +
                      std::chrono::seconds(grace_seconds_.load()));
  reactor_->CloseAll();
  reactor_->WaitUntilEmpty();  // connections held up in a handler close when it returns
  std::lock_guard<std::mutex> lock(mutex_);
  loop_running_ = false;
  changed_.notify_all();
}

bool ZRM_TServer::WaitUntilServing(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return loop_running_ || stopping_.load(); });
  return loop_running_ && !stopping_;
}

void ZRM_TServer::StopAsync(int graceSeconds) {
  grace_seconds_ = graceSeconds < 0 ? 0 : graceSeconds;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  reactor_->Stop();
}

void ZRM_TServer::Shutdown() {
  std::shared_ptr<zrm::DaemonRegistration> registration;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return;
    unregistering_ = true;
    registration = registration_;
  }
  StopAsync(0);
  if (registration) registration->Stop();
  std::unique_lock<std::mutex> lock(mutex_);
  if (loop_running_) {
    changed_.wait(lock, [&] { return !loop_running_; });
  } else {
    lock.unlock();
    reactor_->CloseAll();
    reactor_->WaitUntilEmpty();
    lock.lock();
  }
  lock.unlock();
  reactor_->StopWatchdog();
  pool_.Stop();  // every worker returns; every pool thread, a take-over's too, ends
  lock.lock();
  shut_down_ = true;
}

// ---- Registration with the local daemon -----------------------------------------------

unsigned short ZRM_TServer::RegisterWithDaemon(const ZR_TString& name, unsigned short instance,
                                               unsigned short daemonPort) {
  zrm::DaemonRegistration::Handlers handlers;
  handlers.command = [this](const ZR_TList& command) { OnDaemonCommand(command); };
  handlers.log = [this](int level, const ZR_TString& line) { DBG_Type(level, line.c_str()); };
  handlers.stopping = [this] { return stopping_.load(); };
  if (stop_with_daemon_) {
    handlers.daemonGone = [this] {
      DBG_Type("The daemon closed the registration connection: stopping");
      StopAsync(0);
    };
  }
  auto registration = std::make_shared<zrm::DaemonRegistration>(
      name, instance, port_, daemonPort != 0 ? daemonPort : DaemonPort(), std::move(handlers));
  unsigned short given = registration->Instance();
  bool unregistering;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    registration_ = registration;
    unregistering = unregistering_;
  }
  // The daemon's commands flow from the moment it answered, so a "SHUTDOWN" may already
  // have begun a shutdown that found no registration to end: it is ended here instead.
  if (unregistering) registration->Stop();
  return given;
}
