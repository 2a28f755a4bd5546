/*
 * Drives a fixed number of loopback connections from one thread with epoll, keeping exactly one
 * request in flight on each, and records per-reply latencies. Run connects every socket and queues
 * the client hello with the first request. Loop then dispatches writability to Flush and input to
 * Receive. Consume strips the server hello once, cuts whole replies by the Dialect's ReplyLength
 * and sends the next request for each one. Answered keeps a latency only for requests sent after
 * the warm-up and answered before the end. Any failure ends the process through Die.
 */
#include "bench/persistent_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Connecting the sockets happens inside this window, because measure_from_ is set before the
// connects.
constexpr std::chrono::seconds kWarmUp{1};

const char* program_name = "load";

// One connection with at most one request in flight.
struct Connection {
  int fd = -1;
  // Consume checks and strips the ServerHello only while this is false.
  bool hello_seen = false;
  // Flush compares this with the pending state and calls epoll_ctl only when the two differ.
  bool want_output = false;  // EPOLLOUT is being watched
  // Starts at 1 and is raised after each reply, before the next request goes out.
  uint32_t id = 1;           // of the request in flight
  std::string output;        // bytes to send
  size_t written = 0;        // of `output`
  std::string input;         // bytes received and not yet consumed
  Clock::time_point sent;    // when the request in flight was written
};

class Load {
 public:
  Load(int port, int clients, int seconds, const Dialect& dialect)
      : port_(port), clients_(clients), seconds_(seconds), dialect_(dialect) {}

  LoadResult Run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Die(std::string("epoll_create1: ") + std::strerror(errno));
    // Sized once, before Watch stores &c in epoll; any later resize would leave those pointers
    // dangling.
    connections_.resize(static_cast<size_t>(clients_));
    measure_from_ = Clock::now() + kWarmUp;
    end_ = measure_from_ + std::chrono::seconds(seconds_);
    for (auto& c : connections_) {
      c.fd = ConnectLoopback(port_);
      if (c.fd < 0) {
        Die("connect to 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno));
      }
      fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      Watch(c, EPOLL_CTL_ADD);
      // Placing the hello in `output` first lets SendRequest append the first request so both
      // leave in one send.
      c.output = dialect_.ClientHello();  // leaves with the first request
      SendRequest(c);
    }
    Loop();
    // Sockets are closed only after Loop returns at end_, so requests still in flight then are
    // dropped.
    for (auto& c : connections_) close(c.fd);
    close(epoll_);
    LoadResult result;
    result.requests = latencies_us_.size();
    result.seconds = static_cast<double>(seconds_);
    result.latencies_us = std::move(latencies_us_);
    return result;
  }

 private:
  void Watch(Connection& c, int op) {
    epoll_event ev{};
    // Input is always watched; EPOLLOUT is watched only while unsent bytes remain.
    ev.events = EPOLLIN | (c.want_output ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    if (epoll_ctl(epoll_, op, c.fd, &ev) != 0) {
      Die(std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }

  void SendRequest(Connection& c) {
    dialect_.AppendRequest(c.id, c.output);
    // The timestamp is taken before Flush, so latency includes the time spent writing.
    c.sent = Clock::now();
    Flush(c);
  }

  // Writes what the socket takes; watches for writability while bytes remain.
  void Flush(Connection& c) {
    while (c.written < c.output.size()) {
      ssize_t n =
          send(c.fd, c.output.data() + c.written, c.output.size() - c.written, MSG_NOSIGNAL);
      if (n > 0) {
        c.written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The unsent rest stays in `output` and is sent on the next EPOLLOUT.
        break;
      } else {
        Die(std::string("send: ") + std::strerror(errno));
      }
    }
    bool pending = c.written < c.output.size();
    if (!pending) {
      c.output.clear();
      c.written = 0;
    }
    // epoll is re-registered only on a change, not after every send.
    if (pending != c.want_output) {
      c.want_output = pending;
      Watch(c, EPOLL_CTL_MOD);
    }
  }

  void Loop() {
    std::vector<epoll_event> events(connections_.size());
    for (;;) {
      auto now = Clock::now();
      if (now >= end_) return;
      // With 0.4 ms left, `left` truncates to 0; the +1 makes the timeout 1 ms, so the loop waits
      // instead of spinning.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count();
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(left) + 1);
      // On EINTR, n is -1, so the event loop below does not run.
      if (n < 0 && errno != EINTR) Die(std::string("epoll_wait: ") + std::strerror(errno));
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<size_t>(i)];
        auto& c = *static_cast<Connection*>(ev.data.ptr);
        // Pending output is flushed before input is handled, which can queue the next request.
        if (ev.events & EPOLLOUT) Flush(c);
        // Hang-ups and errors go through recv, which reports them as a close or an error and dies.
        if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Receive(c);
      }
    }
  }

  void Receive(Connection& c) {
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c.input.append(chunk, static_cast<size_t>(n));
        // A short read means the socket is drained for now; a full chunk may have more behind it.
        if (static_cast<size_t>(n) < sizeof chunk) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // A return of 0 means the server closed a connection that is meant to stay open, which is
      // fatal.
      Die(n == 0 ? std::string("the server closed a connection")
                 : std::string("recv: ") + std::strerror(errno));
    }
    Consume(c);
  }

  // Takes the server's hello and every whole reply out of the connection's input.
  void Consume(Connection& c) {
    // The view stays valid through SendRequest, because only c.output changes there.
    std::string_view input = c.input;
    if (!c.hello_seen) {
      std::string_view hello = dialect_.ServerHello();
      // A partial hello is kept and checked again once more bytes arrive.
      if (input.size() < hello.size()) return;
      if (input.substr(0, hello.size()) != hello) Die("the server's hello is not the expected one");
      c.hello_seen = true;
      input.remove_prefix(hello.size());
    }
    // Each whole reply is checked and then answered with the next request; a length of 0 leaves
    // the incomplete rest in `input`.
    while (size_t length = dialect_.ReplyLength(input)) {
      Answered(c, input.substr(0, length));
      input.remove_prefix(length);
      ++c.id;
      SendRequest(c);
    }
    // Erases the consumed prefix: the original size minus what remains in the view.
    c.input.erase(0, c.input.size() - input.size());
  }

  void Answered(const Connection& c, std::string_view reply) {
    std::string wrong = dialect_.CheckReply(reply, c.id);
    if (!wrong.empty()) Die(wrong);
    auto done = Clock::now();
    // A request sent 0.999 s into the run falls inside the warm-up and is not counted.
    if (c.sent >= measure_from_ && done <= end_) {
      latencies_us_.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(done - c.sent).count()));
    }
  }

  const int port_;
  const int clients_;
  const int seconds_;
  const Dialect& dialect_;
  int epoll_ = -1;
  std::vector<Connection> connections_;
  Clock::time_point measure_from_;  // replies to requests sent from here on count
  Clock::time_point end_;
  std::vector<uint32_t> latencies_us_;
};

}  // namespace

void SetProgramName(const char* name) { program_name = name; }

void Die(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program_name, text.c_str());
  std::exit(1);
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved across close so the caller's strerror reports the connect error.
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  int one = 1;
  // TCP_NODELAY sends small requests at once; its result is not checked.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

LoadResult RunPersistentLoad(int port, int clients, int seconds, const Dialect& dialect) {
  return Load(port, clients, seconds, dialect).Run();
}

double PercentileMs(std::vector<uint32_t>& values, double p) {
  if (values.empty()) return 0;
  // k is clamped to the last index. With 100 values, p=0.5 gives k=50, p=0.99 gives k=99, and p=1
  // also gives 99.
  size_t k =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  // nth_element puts the k-th smallest value at k and reorders the rest, which is why `values` is
  // not const.
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return values[k] / 1000.0;
}

}  // namespace bench
