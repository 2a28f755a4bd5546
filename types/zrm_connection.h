// zrm::Connection: one client connection of a runtime server, as its event loop and its
// request handling see it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/peer_identity.h"
#include "types/zr_socket.h"
#include "types/zr_values.h"
#include "types/zrm_caller.h"
#include "types/zrm_output.h"

namespace zrm {

struct Connection {
  using Clock = std::chrono::steady_clock;

  Connection(uint64_t id, int fd, const sockaddr_storage& peer)
      : id(id),
        peer(peer),
        address(platform::AddressText(peer)),
        socket(fd, peer),
        client_url(ZR_TString("tcp://") + socket.PeerAddress()),
        output(socket) {}

  // Constant after construction.
  const uint64_t id;             ///< the event loop's name for it; never reused
  const sockaddr_storage peer;   ///< the peer's address and port
  const std::string address;     ///< the peer's address without its port
  ZR_TSocket socket;             ///< written through `output`; reads belong to the holder
  const ZR_TURL client_url;      ///< "tcp://address:port" of the peer

  Output output;  ///< every frame sent on the connection; thread-safe

  /// Who is at the other end, found on first use (CallerOf); protected by caller_mutex.
  std::mutex caller_mutex;
  std::optional<Caller> caller;

  // Held state: only the thread that holds the connection (Reactor::Acquire) touches it.
  std::string input;        ///< bytes of an incomplete hello or frame
  size_t input_counted = 0; ///< what `input` holds, as counted in the server's total
  bool greeted = false;     ///< the client's hello came in and ConnectionAdded() returned
  bool hello_sent = false;  ///< this side's hello has gone out
  /// The client asked for one request only; set with `greeted`, before any worker sees
  /// the connection. Once that request is in, the connection reads nothing more.
  bool one_request = false;
  bool answered = false;  ///< the one request is in (one_request only)
  bool shared = false;    ///< a worker handler got a request of it
  Clock::time_point deadline = Clock::time_point::max();  ///< for the incomplete hello or frame
  bool timer_set = false;                                 ///< the loop was given a deadline for it

  // Loop state, protected by state_mutex.
  std::mutex state_mutex;
  bool busy = false;     ///< a thread holds the connection
  bool watched = false;  ///< in the epoll set
  bool armed = true;     ///< nobody else holds it: the loop may watch it for input
  bool reading = true;   ///< its input has not ended: the loop watches it for input when armed
  uint32_t events = 0;   ///< what the epoll set watches it for (when watched)
  bool closing = false;  ///< to be closed by its holder when it lets go
  bool closed = false;   ///< no longer watched; its handling is over

  // Protected by the reactor's timers mutex.
  Clock::time_point timer_at = Clock::time_point::max();  ///< deadline the loop waits for
};

}  // namespace zrm
