// ZRM_TServer: the middleware runtime's server. It listens on a TCP port, reads requests
// (dicts with the method under "M" and arguments "P1", "P2", …) and hands each to the
// virtual Process(), then sends the reply, or the thrown failure as an error reply.
//
// Threads: one event loop (zrm::Reactor) accepts and reads every connection and runs
// Process() on its own thread: an inline request costs no hand-off between threads, and a
// new connection costs no thread. A request handled inline still holds up only the
// connection it came on: when the loop's thread has been inside one piece of work for
// 10 to 20 ms, a watchdog has another thread take the loop over, and the held-up thread
// leaves the loop when its handler returns. HandleInThread() moves a request to a pooled worker
// thread, whose reply is sent when it returns, in any order relative to other replies;
// idle pool threads end after two seconds.
//
// Output: replies and commands leave through the connection's zrm::Output in the order
// they were written, and no thread waits for a peer: what the socket does not take waits
// there until the loop sees that the socket takes more. A client that ends its side of
// the connection still gets the replies to the requests it sent; the connection closes
// once they are out.
//
// Why this shape: one wait of the loop serves every ready connection, so a request costs no
// wake-up of a thread of its own and a new connection costs no thread; a handler that
// really waits costs a take-over of the loop. docs/benchmarks.md has the figures against a
// thread per connection.
//
// Lifetime: a derived class must call Shutdown() in its destructor (or before), so that
// no thread calls its virtual operations once it is being destroyed.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "types/zr_socket.h"
#include "types/zr_types.h"
#include "types/zrm_caller.h"
#include "types/zrm_output.h"
#include "types/zrm_thread_pool.h"

namespace zrm {
class DaemonRegistration;
struct Connection;
struct WorkerTask;
class Reactor;
}  // namespace zrm

class ZRM_TServer {
 public:
  using Handler = void (*)(ZRM_TServer* server, const ZR_TDict& request, ZR_TAny& reply,
                           void* context);

  /// Listens on `port` (0: a free port, see Port()) on `address`: "" or "*" for every
  /// interface, "loopback" for 127.0.0.1, or one IPv4 or IPv6 address. `flag` is kept for
  /// callers that pass it; it changes nothing. Throws ZR_ESocketException when the port
  /// cannot be bound, ZR_EException for an address that is none of these.
  ZRM_TServer(unsigned short port, bool flag, const std::string& address = "");
  virtual ~ZRM_TServer();
  ZRM_TServer(const ZRM_TServer&) = delete;
  ZRM_TServer& operator=(const ZRM_TServer&) = delete;

  // Virtual operations, in slot order.
  virtual void SetDebugLevel(int level);
  virtual void DBG_Type(const std::string& text);
  virtual void DBG_Type(const ZR_TString& text);
  /// The log operation: writes one line. The base writes it to standard output.
  virtual void DBG_Type(const char* text);
  virtual void HandleEvent(int event);
  /// Answers one request. The base answers the runtime's own methods ("GetDebugLevel",
  /// "SetDebugLevel", "GetServerVersion", "GetBuildNumber") and fails every other name
  /// with ZRM_ENoSuchServerMethod.
  virtual void Process(const ZR_TDict& request, ZR_TAny& reply);
  virtual void ConnectionAdded(const ZR_TSocket& socket);
  /// Called once for every closed connection, after its last inline request.
  virtual void ConnectionRemoved(const ZR_TSocket& socket);
  virtual bool AllowExit();
  /// A command that the local daemon wrote on this server's registration connection
  /// ("SHUTDOWN", "DEBUGLEVEL" with a level, "THREADDUMP", or free text). The base obeys
  /// the first three and logs anything else.
  virtual void OnDaemonCommand(const ZR_TList& command);

  unsigned short Port() const { return port_; }

  int DebugLevel() const { return debug_level_.load(std::memory_order_relaxed); }
  bool OnDebugLevel(int level) const { return DebugLevel() >= level; }
  /// Hands `text` to the log operation when the debug level is at least `level`.
  void DBG_Type(int level, const char* text);
  void DBG_TypeObj(int level, const char* text, const ZR_TAny& value);

  /// REQUIRES: called from Process() for `request`. Runs fn(this, request, reply, context)
  /// in a worker thread; the reply goes out when it returns. Process() returns at once.
  void HandleInThread(const ZR_TDict& request, Handler fn, void* context);
  /// Bounds the number of worker threads; further requests queue. Default: no bound.
  void SetMaxThreads(uint32_t n);

  /// What clients can make the server hold.
  struct Limits {
    size_t connections = 4096;          ///< open connections in all
    size_t connectionsPerAddress = SIZE_MAX;  ///< open connections from one peer address
    uint32_t requestBytes = 16u << 20;  ///< one frame (at most the wire's limit)
    size_t bufferedInput = SIZE_MAX;    ///< unread input of every connection together
  };
  /// A connection beyond a connection bound is closed at once (its client reads an end of
  /// file); a frame above `requestBytes`, or input that would pass `bufferedInput`, closes
  /// its connection with a logged reason. Call before EventLoop().
  void SetLimits(const Limits& limits);
  /// REQUIRES: called while `request` is handled. The peer's address without its port.
  std::string PeerAddressOf(const ZR_TDict& request) const;
  /// The connection that carried `request` (while it is being handled, inline or in a
  /// worker); valid until ConnectionRemoved() for it returns. Null outside a request.
  const ZR_TSocket* SocketOf(const ZR_TDict& request) const;
  /// REQUIRES: called while `request` is handled (inline or in a worker). Who sent it:
  /// the address, whether it is local and, for a local peer, the socket's owner. Found
  /// once per connection, on first use. An empty Caller outside a request.
  zrm::Caller CallerOf(const ZR_TDict& request) const;
  /// Writes a command frame (one list of values) on a connection of this server, behind
  /// what was written on it before, without waiting for the peer. False when the
  /// connection is closed, or closing because its peer left too much unread (more than
  /// zrm::Output::kMaxUnsent bytes): then it is closed as any connection whose peer fails.
  /// Throws ZR_EProtocolError for a command above the frame limit.
  bool WriteCommand(const ZR_TSocket& socket, const ZR_TList& command);

  /// Serves connections until StopAsync() or Shutdown().
  void EventLoop();
  /// Waits at most `timeout` until EventLoop() serves; false when it did not begin in
  /// that time or the server stopped first.
  bool WaitUntilServing(std::chrono::milliseconds timeout);
  /// Once a frame has begun, the rest must arrive within this many seconds of its first
  /// byte or the connection is closed (-1: no limit). Idle time between frames is never
  /// limited.
  void SetTimeOut(int seconds);
  /// Ends the event loop: stops accepting, lets running workers finish for up to
  /// `graceSeconds`, then closes every connection. Returns at once.
  void StopAsync(int graceSeconds);
  /// Stops (as StopAsync(0)), ends the registration with the daemon, and waits until every
  /// connection is closed, every worker has returned and every thread of the server has
  /// ended. Idempotent.
  void Shutdown();

  void SetServerVersion(const ZR_TString& text);
  void SetBuildNumber(const ZR_TString& text);

  /// Registers this server with the daemon of this host under `name` and keeps the
  /// connection, on which the daemon's commands arrive (OnDaemonCommand). Returns the
  /// instance number the daemon gave. The daemon listens on `daemonPort` (0: DaemonPort()).
  /// When the connection ends while the server runs, the server registers again once a
  /// daemon answers, keeping its instance number when it is free (zrm::DaemonRegistration).
  /// Once Shutdown() has begun, the registration is ended as soon as it is made.
  /// Throws what the daemon answers or ZR_ESocketException.
  unsigned short RegisterWithDaemon(const ZR_TString& name, unsigned short instance = 0,
                                    unsigned short daemonPort = 0);

  /// Makes the server stop (as StopAsync(0)), instead of registering again, when the
  /// registration connection ends without this server having stopped first: the daemon
  /// has gone. For a server that must not outlive the daemon that supervises it. Call
  /// before RegisterWithDaemon.
  void StopWhenDaemonGoes() { stop_with_daemon_ = true; }

  /// The daemon's port when $VARA_PORT does not name another.
  static constexpr unsigned short kDefaultDaemonPort = 8088;
  /// The port of this host's daemon: $VARA_PORT, else kDefaultDaemonPort.
  static unsigned short DaemonPort();

 private:
  // The event loop's handling of one connection; each runs with the connection held.
  std::shared_ptr<zrm::Connection> Accepted(uint64_t id, int fd, const sockaddr_storage& peer);
  void ServeInput(const std::shared_ptr<zrm::Connection>& connection);
  void Expired(const std::shared_ptr<zrm::Connection>& connection);
  void EndOfInput(const std::shared_ptr<zrm::Connection>& connection);
  void AwaitHello(zrm::Connection& connection);
  void CloseConnection(const std::shared_ptr<zrm::Connection>& connection);
  /// Counts what the connection's input holds now in the total of every connection's;
  /// false when the total grew past the bound.
  bool CountInput(zrm::Connection& connection);
  /// Takes the hello and every complete frame from the front of `data`; returns how many
  /// bytes it used. False in *open when it closed the connection.
  size_t Consume(const std::shared_ptr<zrm::Connection>& connection, std::string_view data,
                 bool* open);
  /// Handles one request: replies, or hands it to a worker.
  void HandleFrame(const std::shared_ptr<zrm::Connection>& connection, std::string_view body);
  void RunWorker(zrm::WorkerTask& task);
  /// Sends a reply (`owed`: of a worker) on any thread.
  void SendReply(zrm::Connection& connection, std::string_view frame, bool owed);
  /// What a thread does once a write, a flush or the end of input has left the output in
  /// `state`: has the loop watch for writability, or ends the socket so that the loop
  /// closes the connection.
  void AfterOutput(zrm::Connection& connection, zrm::Output::State state);

  // Constant after construction.
  int listen_fd_ = -1;
  unsigned short port_ = 0;

  std::atomic<int> debug_level_{0};
  std::atomic<int> frame_timeout_ms_{30000};
  std::atomic<uint32_t> max_request_bytes_{16u << 20};
  std::atomic<size_t> max_buffered_input_{SIZE_MAX};
  std::atomic<size_t> buffered_input_{0};  ///< what every connection's `input` holds
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stop_with_daemon_{false};
  std::atomic<int> grace_seconds_{0};

  zrm::ThreadPool pool_;                   ///< worker handlers and loop take-overs
  std::unique_ptr<zrm::Reactor> reactor_;  ///< constant after construction

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;  ///< the loop began or stopped, or a stop was asked for
  bool loop_running_ = false;
  bool shut_down_ = false;
  ZR_TString server_version_;
  ZR_TString build_number_;
  std::shared_ptr<zrm::DaemonRegistration> registration_;
  bool unregistering_ = false;  ///< Shutdown() has begun: no registration may stay
};
