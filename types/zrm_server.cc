#include "types/zrm_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "daemon/zrm_errors.h"
#include "platform/environment.h"
#include "types/zrm_client.h"
#include "types/zrm_frame_reader.h"
#include "types/zrm_wire.h"

namespace zrm {

struct Connection {
  explicit Connection(int fd) : socket(fd) {}
  ZR_TSocket socket;
  ZR_TURL client_url;  ///< "tcp://address:port" of the peer; set once the hello is in
};

struct WorkerTask {
  std::shared_ptr<Connection> connection;
  uint32_t id = 0;
  ZR_TDict request;
  ZRM_TServer::Handler fn = nullptr;
  void* context = nullptr;
};

namespace {

/// More open connections than this are refused at accept, so that a flood of idle
/// connections cannot exhaust threads or descriptors.
constexpr size_t kMaxConnections = 4096;
/// A client must send its hello this soon after connecting.
constexpr int kHelloTimeoutMs = 10000;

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

// Runs a handler and turns what it answers or throws into a reply frame.
std::string Answer(uint32_t id, const std::function<void(ZR_TAny&)>& handle) {
  ZR_TAny reply;
  try {
    handle(reply);
    return wire::EncodeFrame(wire::FrameKind::Reply, id, reply);
  } catch (const ZR_EException& e) {
    return wire::EncodeFrame(wire::FrameKind::Error, id, ZR_TAny(e));
  } catch (const std::exception& e) {
    ZR_EException failure{ZR_TString(e.what())};
    return wire::EncodeFrame(wire::FrameKind::Error, id, ZR_TAny(failure));
  }
}

void SendQuietly(ZR_TSocket& socket, const std::string& frame) {
  try {
    socket.WriteAll(frame.data(), frame.size());
  } catch (const ZR_EException&) {
    socket.ShutdownBoth();  // the reader thread notices and cleans up
  }
}

}  // namespace
}  // namespace zrm

using zrm::CallContext;
using zrm::Connection;
using zrm::WorkerTask;

ZRM_TServer::ZRM_TServer(unsigned short port, bool /*flag*/) {
  ZRM_InitializeErrors();
  if (auto level = platform::GetEnv("ZRM_TSERVER_DEBUG")) {
    debug_level_ = std::atoi(level->c_str());
  }
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ZR_THROW(ZR_ESocketException(ZR_TString::Format("socket: %s", strerror(errno))));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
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
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
}

ZRM_TServer::~ZRM_TServer() {
  Shutdown();
  close(listen_fd_);
  close(wake_fd_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    DBG_Type(ZR_TString::Format("THREADDUMP: %zu connection threads, %u workers, %zu queued",
                                readers_, workers_, queued_.size()));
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

void ZRM_TServer::SetMaxThreads(uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_workers_ = n == 0 ? 1 : n;
}

const ZR_TSocket* ZRM_TServer::SocketOf(const ZR_TDict& request) const {
  CallContext* call = zrm::current_call;
  if (call == nullptr || call->request != &request || !call->connection) return nullptr;
  return &call->connection->socket;
}

void ZRM_TServer::WriteCommand(const ZR_TSocket& socket, const ZR_TList& command) {
  std::string frame = zrm::wire::EncodeFrame(zrm::wire::FrameKind::Command, 0, ZR_TAny(command));
  const_cast<ZR_TSocket&>(socket).WriteAll(frame.data(), frame.size());
}

unsigned short ZRM_TServer::DaemonPort() {
  auto port = platform::GetEnv("VARA_PORT");
  int value = port ? std::atoi(port->c_str()) : 0;
  return value > 0 && value < 65536 ? static_cast<unsigned short>(value) : 8088;
}

// ---- Requests -------------------------------------------------------------------------

void ZRM_TServer::HandleInThread(const ZR_TDict& request, Handler fn, void* context) {
  CallContext* call = zrm::current_call;
  if (call == nullptr || call->request != &request || call->deferred) {
    ZR_THROW(ZR_EException(ZR_TString("HandleInThread outside of its request")));
  }
  auto task = std::make_unique<WorkerTask>();
  task->connection = call->connection;
  task->id = call->id;
  task->request = request;
  task->fn = fn;
  task->context = context;
  StartWorker(std::move(task));
  call->deferred = true;
}

void ZRM_TServer::StartWorker(std::unique_ptr<WorkerTask> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (workers_ >= max_workers_) {
      queued_.push_back(std::move(task));
      return;
    }
    ++workers_;
  }
  try {
    std::thread(&ZRM_TServer::RunWorker, this, std::move(task)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the failure goes back to the caller as the request's reply.
    std::lock_guard<std::mutex> lock(mutex_);
    --workers_;
    changed_.notify_all();
    throw;
  }
}

void ZRM_TServer::RunWorker(std::unique_ptr<WorkerTask> task) {
  while (task) {
    CallContext call;
    call.request = &task->request;
    call.connection = task->connection;
    call.id = task->id;
    std::string frame;
    {
      zrm::CallScope scope(&call);
      frame = zrm::Answer(task->id, [&](ZR_TAny& reply) {
        task->fn(this, task->request, reply, task->context);
      });
    }
    zrm::SendQuietly(task->connection->socket, frame);
    task.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queued_.empty()) {
      task = std::move(queued_.front());
      queued_.pop_front();
    } else {
      --workers_;
      changed_.notify_all();
    }
  }
}

void ZRM_TServer::HandleFrame(const std::shared_ptr<Connection>& connection, std::string& body) {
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
  if (!call.deferred) connection->socket.WriteAll(reply.data(), reply.size());
}

void ZRM_TServer::ServeConnection(std::shared_ptr<Connection> connection) {
  ZR_TSocket& socket = connection->socket;
  zrm::FrameReader reader(socket);
  bool added = false;
  try {
    socket.WriteAll(zrm::wire::kHello, zrm::wire::kHelloSize);
    if (!reader.ReadHello(zrm::kHelloTimeoutMs)) {
      DBG_Type(1, ZR_TString::Format("Refused a connection from %s: not a runtime client",
                                     socket.PeerAddress().c_str()).c_str());
    } else {
      connection->client_url = ZR_TURL(ZR_TString("tcp://") + socket.PeerAddress());
      ConnectionAdded(socket);
      added = true;
      std::string body;
      while (!stopping_ && reader.ReadFrame(body, frame_timeout_ms_)) {
        HandleFrame(connection, body);
      }
    }
  } catch (const ZR_EProtocolError& e) {
    DBG_Type(ZR_TString::Format("Closed the connection from %s: %s", socket.PeerAddress().c_str(),
                                e.ZR_Message().c_str()));
  } catch (const ZR_EException& e) {
    DBG_Type(5, ZR_TString::Format("Connection from %s ended: %s", socket.PeerAddress().c_str(),
                                   e.ZR_Message().c_str()).c_str());
  } catch (const std::exception& e) {
    DBG_Type(ZR_TString::Format("Connection ended by a failure: %s", e.what()));
  }
  socket.ShutdownBoth();
  if (added) {
    try {
      ConnectionRemoved(socket);
    } catch (const std::exception& e) {
      DBG_Type(ZR_TString::Format("Failure while removing a connection: %s", e.what()));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second == connection) {
      connections_.erase(it);
      break;
    }
  }
  --readers_;
  changed_.notify_all();
}

// ---- Event loop and stop --------------------------------------------------------------

void ZRM_TServer::EventLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_running_ || shut_down_) return;
    loop_running_ = true;
  }
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0 || stopping_) break;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        DBG_Type(ZR_TString::Format("accept: %s", strerror(errno)));
        poll(nullptr, 0, 50);  // let connections close before trying again
      }
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.size() >= zrm::kMaxConnections) {
      DBG_Type(ZR_TString("Refused a connection: too many connections"));
      continue;  // the connection closes as it goes out of scope
    }
    try {
      std::thread(&ZRM_TServer::ServeConnection, this, connection).detach();
    } catch (const std::system_error&) {
      continue;
    }
    connections_.emplace(next_connection_id_++, connection);
    ++readers_;
  }

  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(grace_seconds_.load()),
                    [&] { return workers_ == 0 && queued_.empty(); });
  lock.unlock();
  CloseConnections();
  lock.lock();
  changed_.wait(lock, [&] { return readers_ == 0; });
  loop_running_ = false;
  changed_.notify_all();
}

void ZRM_TServer::CloseConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, connection] : connections_) connection->socket.ShutdownBoth();
}

void ZRM_TServer::StopAsync(int graceSeconds) {
  grace_seconds_ = graceSeconds < 0 ? 0 : graceSeconds;
  stopping_ = true;
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void ZRM_TServer::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return;
  }
  StopAsync(0);
  if (registration_) registration_->ShutdownConnection();
  if (registration_reader_ && registration_reader_->joinable()) {
    if (registration_reader_->get_id() == std::this_thread::get_id()) {
      registration_reader_->detach();
    } else {
      registration_reader_->join();
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (loop_running_) {
    changed_.wait(lock, [&] { return !loop_running_; });
  } else {
    lock.unlock();
    CloseConnections();
    lock.lock();
    changed_.wait(lock, [&] { return readers_ == 0; });
  }
  changed_.wait(lock, [&] { return workers_ == 0 && queued_.empty(); });
  shut_down_ = true;
}

// ---- Registration with the local daemon -----------------------------------------------

unsigned short ZRM_TServer::RegisterWithDaemon(const ZR_TString& name, unsigned short instance,
                                               unsigned short daemonPort) {
  auto client = std::make_unique<ZRM_TClient>(ZR_TString("localhost"),
                                              daemonPort != 0 ? daemonPort : DaemonPort());
  ZR_TAny reply = client->RPC("Register", name, static_cast<uint16_t>(port_), instance,
                              static_cast<uint32_t>(getpid()));
  unsigned short given = reply.As<uint16_t>();
  std::lock_guard<std::mutex> lock(mutex_);
  registration_ = std::move(client);
  registration_reader_ = std::make_unique<std::thread>(&ZRM_TServer::ReadDaemonCommands, this);
  return given;
}

void ZRM_TServer::ReadDaemonCommands() {
  ZR_TList command;
  try {
    while (registration_->ReadCommand(command)) OnDaemonCommand(command);
  } catch (const ZR_EException& e) {
    DBG_Type(1, (ZR_TString("Registration connection ended: ") + e.ZR_Message()).c_str());
  }
}
