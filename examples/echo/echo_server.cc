#include "echo_server.h"

#include <chrono>
#include <cstdio>

#include "errors/zrm_errors.h"
#include "platform/service_control.h"

namespace {

// The commands the runtime obeys; anything else is only printed.
bool IsRuntimeCommand(const ZR_TString& verb) {
  return verb == ZR_TString("SHUTDOWN") || verb == ZR_TString("DEBUGLEVEL") ||
         verb == ZR_TString("THREADDUMP");
}

}  // namespace

EchoServer::EchoServer() : ZRM_TServer(0, true) {}

void EchoServer::Close() {
  Shutdown();  // no request can start a stopper after this
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    closing_ = true;
  }
  stop_changed_.notify_all();
  if (stopper_.joinable()) stopper_.join();
}

unsigned short EchoServer::Register(const ZR_TString& name, unsigned short instance) {
  // Held across the registration, so that a command arriving at once prints after this.
  std::lock_guard<std::mutex> lock(output_mutex_);
  unsigned short given = RegisterWithDaemon(name, instance);
  std::printf("%s:%u listening on port %u\n", name.c_str(), given, Port());
  std::fflush(stdout);
  return given;
}

void EchoServer::PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mutex_);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void EchoServer::Process(const ZR_TDict& request, ZR_TAny& reply) {
  const ZR_TString& method = request.Get("M").As<ZR_TString>();
  if (method == ZR_TString("Ping")) {
    reply = ZR_TAny(true);
  } else if (method == ZR_TString("Reconfigure")) {
    PrintLine("Reconfigure");  // the daemon's role changed; a launcher would act on it
    reply = ZR_TAny(true);
  } else if (method == ZR_TString("Echo")) {
    reply = request.Get("P1");
  } else if (method == ZR_TString("Stop")) {
    reply = ZR_TAny(true);
    StopAfterReply(SocketOf(request));
  } else if (method == ZR_TString("Broadcast")) {
    Broadcast(request);
  } else {
    ZRM_TServer::Process(request, reply);
  }
}

void EchoServer::Broadcast(const ZR_TDict& request) {
  std::string line = "Broadcast " + request.Get("P1").As<ZR_TString>().str();
  const ZR_TAny& fields = request.Get("P2");
  if (!fields.IsIllegal()) {
    for (const auto& [key, value] : fields.As<ZR_TDict>()) {
      line += " " + key + "=" + value.PrintString().str();
    }
  }
  PrintLine(line);
}

void EchoServer::OnDaemonCommand(const ZR_TList& command) {
  std::string line;
  for (const auto& value : command) {
    if (!line.empty()) line += ' ';
    line += value.PrintString().str();
  }
  PrintLine(line);
  const ZR_TString* verb = command.IsEmpty() ? nullptr : command.Head().DynamicCast<ZR_TString>();
  if (verb != nullptr && IsRuntimeCommand(*verb)) ZRM_TServer::OnDaemonCommand(command);
}

void EchoServer::ConnectionRemoved(const ZR_TSocket& socket) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (&socket == stop_caller_) {
    stop_caller_gone_ = true;
    stop_changed_.notify_all();
  }
}

void EchoServer::StopAfterReply(const ZR_TSocket* caller) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (stopper_.joinable()) return;  // already stopping
  stop_caller_ = caller;
  stopper_ = std::thread(&EchoServer::WaitForCallerThenStop, this);
}

void EchoServer::WaitForCallerThenStop() {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  stop_changed_.wait_for(lock, std::chrono::seconds(1),
                         [this] { return stop_caller_gone_ || closing_; });
  lock.unlock();
  StopAsync(0);
}

int RunEchoServer(const ZR_TString& name, unsigned short instance) {
  ZRM_InitializeErrors();
  std::shared_ptr<EchoServer> server;
  try {
    server = std::make_shared<EchoServer>();
    server->Register(name, instance);
  } catch (const ZR_EException& e) {
    std::fprintf(stderr, "vara-echo: cannot register %s with the daemon on port %u: %s\n",
                 name.c_str(), ZRM_TServer::DaemonPort(), e.PrintString().c_str());
    return 1;
  }
  // Only a signal wakes a thread from waiting for signals, so this one is never joined;
  // it shares the server so that a signal arriving while the program ends finds it alive.
  std::thread([server] {
    platform::WaitForStopSignal();
    server->StopAsync(0);
  }).detach();
  server->EventLoop();
  server->Close();
  return 0;
}
