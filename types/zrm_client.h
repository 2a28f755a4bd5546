// ZRM_TClient: one connection to a middleware server. RPC() sends one request and waits
// for its reply; a failure of the remote handler is thrown here as an object of its own
// class, a broken connection as ZR_ESocketException. One call at a time per client
// (calls from several threads are serialised).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "types/zr_socket.h"
#include "types/zr_types.h"
#include "types/zrm_frame_reader.h"
#include "types/zrm_wire.h"

/// How a daemon answers a location request (the "P3" of "Locate").
enum TLocationMode : uint8_t {
  StartIfNeeded = 0,     ///< answer a running instance, else wait for or start one
  WaitIfStarting = 1,    ///< answer a running instance, else wait for one being started
  OnlyUpAndRunning = 2,  ///< answer a running instance or fail at once
};

/// The answer to one of the requests of ZRM_TClient::CallAll(): its value, or the
/// failure its handler threw.
class ZRM_TReply {
 public:
  explicit ZRM_TReply(ZR_TAny value) : value_(std::move(value)) {}
  explicit ZRM_TReply(std::exception_ptr failure) : failure_(std::move(failure)) {}
  /// The reply's value; throws the handler's failure as Call() would.
  const ZR_TAny& Value() const {
    if (failure_) std::rethrow_exception(failure_);
    return value_;
  }

 private:
  ZR_TAny value_;
  std::exception_ptr failure_;
};

class ZRM_TClient {
 public:
  ZRM_TClient();
  /// Connects to host:port. Throws ZR_ESocketException.
  ZRM_TClient(const ZR_TString& host, unsigned short port);
  virtual ~ZRM_TClient();
  ZRM_TClient(const ZRM_TClient&) = delete;
  ZRM_TClient& operator=(const ZRM_TClient&) = delete;

  /// Asks the daemon of `host` (listening on `daemonPort`, 0: DaemonPort()) where the
  /// server `name` listens, in `mode`, and connects to it.
  void Connect(const ZR_TString& host, const ZR_TString& name, unsigned short daemonPort = 0,
               TLocationMode mode = StartIfNeeded);
  /// Connects to host:port directly, replacing any earlier connection.
  void Open(const ZR_TString& host, unsigned short port);
  void Close();
  bool IsConnected() const;

  /// Seconds to wait for a connection and for each reply (-1: no limit, the default).
  void SetTimeOut(int seconds) { timeout_ms_ = seconds < 0 ? -1 : seconds * 1000; }

  /// Calls `method` with the arguments as "P1", "P2", … and returns the reply (the
  /// illegal value when the handler left it empty).
  template <class... Args>
  ZR_TAny RPC(const ZR_TString& method, const Args&... args) {
    return Call(Request(method, args...));
  }
  /// The request dict of a call of `method` with `args`, as RPC() sends it.
  template <class... Args>
  static ZR_TDict Request(const ZR_TString& method, const Args&... args) {
    ZR_TDict request;
    request.Set("M", ZR_TAny(method));
    int n = 0;
    ((request.Set(ArgumentKey(++n), ZR_TAny(args))), ...);
    return request;
  }
  /// "P1", "P2", …: the key of argument `n`.
  static std::string ArgumentKey(int n) {
    std::string key(1, 'P');
    key += std::to_string(n);
    return key;
  }
  /// Sends a prepared request dict. Virtual so that a test can stand in for a server.
  virtual ZR_TAny Call(const ZR_TDict& request);
  /// Sends every request at once, then waits for all their replies, in one round trip
  /// instead of one per request; the replies come in the order of the requests. A broken
  /// connection throws ZR_ESocketException for the whole call.
  std::vector<ZRM_TReply> CallAll(const std::vector<ZR_TDict>& requests);

  /// Waits for the next command the server writes on this connection (used by a
  /// registered server on its registration connection). False when the connection closed.
  bool ReadCommand(ZR_TList& command);
  /// Ends the connection in both directions; a thread in ReadCommand wakes up.
  void ShutdownConnection();

 private:
  // Reads frames until the reply to `id`; commands met on the way are queued.
  ZR_TAny AwaitReply(uint32_t id);
  // Reads frames until the next reply or error reply, whoever it is for; commands met on
  // the way are queued.
  zrm::wire::Frame NextAnswer();

  std::mutex mutex_;  // one call at a time
  std::unique_ptr<ZR_TSocket> socket_;
  std::unique_ptr<zrm::FrameReader> reader_;
  bool hello_seen_ = false;
  uint32_t next_id_ = 1;
  int timeout_ms_ = -1;
  std::vector<ZR_TList> pending_commands_;
};
