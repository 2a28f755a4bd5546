// EchoServer: the sample middleware server. It registers with the daemon of its host,
// answers a few methods and obeys the commands its daemon writes on the registration
// connection. Tests and the demo use it as a stand-in for the servers the daemon starts.
//
//   "Ping"        → true
//   "Echo"(P1)    → P1 as it came
//   "Stop"        → true; the server then stops once the caller has the reply
//   "Reconfigure" → true
//   "Broadcast"(name, fields) → nothing; prints "Broadcast NAME KEY=VALUE ..." as one line
//
// Output on standard output, one line each: first "NAME:INSTANCE listening on port
// PORT", then every command from the daemon (its values separated by single spaces)
// before it is obeyed, and every event of "Broadcast".
//
// Thread-safe: requests run on their connections' threads, commands on the runtime's
// registration reader; lines are written whole under one mutex.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "types/zrm_server.h"

class EchoServer final : public ZRM_TServer {
 public:
  /// Listens on a free port. Throws ZR_ESocketException.
  EchoServer();
  ~EchoServer() override { Close(); }

  /// Stops serving and waits for every thread of this server, the one a "Stop" started
  /// included. Idempotent. REQUIRES: not called from one of those threads.
  void Close();

  /// Registers with the local daemon under `name` (`instance` 0: any) and prints the
  /// first line. Returns the instance number given. Throws what RegisterWithDaemon throws.
  unsigned short Register(const ZR_TString& name, unsigned short instance);

  void Process(const ZR_TDict& request, ZR_TAny& reply) override;
  void OnDaemonCommand(const ZR_TList& command) override;
  void ConnectionRemoved(const ZR_TSocket& socket) override;

 private:
  void PrintLine(const std::string& line);
  void Broadcast(const ZR_TDict& request);
  // "Stop": the reply goes out on the caller's connection after Process() returns, so
  // the stop waits for the caller to close that connection, 1 s at most.
  void StopAfterReply(const ZR_TSocket* caller);
  void WaitForCallerThenStop();

  std::mutex output_mutex_;  // one line at a time; the first line before any other

  // State below is protected by stop_mutex_.
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  const ZR_TSocket* stop_caller_ = nullptr;  // the connection that asked to stop
  bool stop_caller_gone_ = false;
  bool closing_ = false;
  std::thread stopper_;  // started by the first "Stop"
};

/// Runs a vara-echo server under `name` and `instance` until the daemon's SHUTDOWN, a
/// "Stop" call, SIGTERM or SIGINT. Returns the exit code: 0 after a stop, 1 (with a
/// message on standard error) when it cannot listen or register.
/// REQUIRES: platform::BlockControlSignals() was called before any thread was started.
int RunEchoServer(const ZR_TString& name, unsigned short instance);
