/*
 * Keeps a server registered with its host's daemon. The constructor registers synchronously, then
 * a thread runs Run, which reads commands until the connection ends. After that, Run stops, calls
 * daemonGone, or registers again with back-off. mutex_ guards stopping_, instance_ and client_.
 * Stop shuts down the current client to wake a blocked ReadCommand or Register, and notifies
 * stop_asked_ to cut short a back-off wait.
 */
#include "types/zrm_daemon_registration.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/process.h"
#include "types/zrm_client.h"

namespace zrm {
namespace {

// The waits before attempts run 100, 200, 400, 800, 1600, then 2000 ms for each later attempt.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLastRetry{2000};
/// An attempt's connect and reply: a daemon that accepts but never answers is given up.
constexpr int kAttemptTimeoutSeconds = 5;

}  // namespace

DaemonRegistration::DaemonRegistration(const ZR_TString& name, uint16_t instance,
                                       uint16_t serverPort, uint16_t daemonPort, Handlers handlers)
    : name_(name), server_port_(serverPort), daemon_port_(daemonPort), handlers_(std::move(handlers)) {
  // A server the daemon started writes its output into the daemon's log pipe, which ends
  // with the daemon: the server outlives it, its later output is lost.
  platform::IgnoreBrokenPipes();
  // Shared so that Stop can take its own reference and shut the connection down while Run still
  // uses it.
  auto client = std::make_shared<ZRM_TClient>(ZR_TString("localhost"), daemon_port_);
  uint16_t given = Register(*client, instance);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    instance_ = given;
    client_ = std::move(client);
  }
  // The thread starts only after client_ is set, so Run always finds a client. If Register throws,
  // no thread exists and the constructor throws.
  thread_ = std::thread(&DaemonRegistration::Run, this);
}

DaemonRegistration::~DaemonRegistration() { Stop(); }

uint16_t DaemonRegistration::Instance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instance_;
}

void DaemonRegistration::Stop() {
  std::shared_ptr<ZRM_TClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is set before the shutdown, so that when ReadCommand returns, Run sees the stop
    // instead of registering again.
    stopping_ = true;
    client = client_;
  }
  stop_asked_.notify_all();
  if (client) client->ShutdownConnection();
  if (!thread_.joinable()) return;
  // A thread cannot join itself (std::thread::join throws), so a Stop called from a handler
  // detaches instead. A second Stop finds the thread not joinable and returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

uint16_t DaemonRegistration::Register(ZRM_TClient& client, uint16_t instance) const {
  // The arguments go out as P1 name, P2 server port, P3 instance and P4 process id.
  return client.RPC("Register", name_, server_port_, instance, static_cast<uint32_t>(getpid()))
      .As<uint16_t>();
}

bool DaemonRegistration::Stopping() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return true;
  }
  // An empty stopping handler counts as never stopping.
  return handlers_.stopping && handlers_.stopping();
}

void DaemonRegistration::Run() {
  for (;;) {
    std::shared_ptr<ZRM_TClient> client;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client = client_;
    }
    ReadCommands(*client);
    // Stop is checked first, so daemonGone is only called when the connection ended while the
    // server still ran.
    if (Stopping()) return;
    if (handlers_.daemonGone) {
      handlers_.daemonGone();
      return;
    }
    if (!RegisterAgain()) return;
  }
}

void DaemonRegistration::ReadCommands(ZRM_TClient& client) {
  ZR_TList command;
  try {
    while (client.ReadCommand(command)) handlers_.command(command);
  } catch (const ZR_EException& e) {
    // A ZR_EException from the read or from the command handler ends this connection's loop; other
    // exception types are not caught here.
    handlers_.log(1, ZR_TString("Registration connection ended: ") + e.ZR_Message());
  }
}

bool DaemonRegistration::RegisterAgain() {
  uint16_t wanted = Instance();
  handlers_.log(0, ZR_TString::Format("The daemon closed the registration connection of %s:%u: "
                                      "registering again once a daemon answers",
                                      name_.c_str(), wanted));
  std::chrono::milliseconds delay = kFirstRetry;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate makes Stop end the wait at once instead of after `delay`; a
      // handlers_.stopping that turns true is only seen after the wait.
      if (stop_asked_.wait_for(lock, delay, [&] { return stopping_; })) return false;
    }
    if (Stopping()) return false;
    delay = std::min(2 * delay, kLastRetry);
    try {
      auto client = std::make_shared<ZRM_TClient>();
      client->SetTimeOut(kAttemptTimeoutSeconds);
      client->Open(ZR_TString("localhost"), daemon_port_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock: a client published after Stop read client_ could never be
        // shut down by it, so the new connection is abandoned instead.
        if (stopping_) return false;
        client_ = client;
      }
      uint16_t given = Register(*client, wanted);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        instance_ = given;
      }
      // The 5 s timeout bounds a daemon that accepts the connection but never replies.
      handlers_.log(0, ZR_TString::Format("Registered again as %s:%u", name_.c_str(), given));
      return true;
    } catch (const ZR_EException& e) {
      // Another server holds the instance now: any free one will do. (By name: the
      // class is the name service's, which this process need not know.)
      if (std::string_view(e.ClassName()) == "ZRM_EDuplicateInstance") wanted = 0;
      handlers_.log(5, ZR_TString("Registering again failed: ") + e.ZR_Message());
    }
  }
}

}  // namespace zrm
