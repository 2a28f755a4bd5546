// rpc_load: a load generator for a runtime server on 127.0.0.1.
//
//   rpc_load --port P --clients C --seconds D
//
// Opens C persistent connections, sends the hello, then keeps one "GetNrCPU" request in
// flight on each connection: the next request goes out when the reply to the previous
// one has arrived (no pipelining). One thread drives every connection through epoll with
// non-blocking sockets. After a warm-up of one second, replies are counted and timed for
// D seconds; then it prints one JSON line:
//   {"clients":C,"requests":N,"seconds":S,"rps":R,"p50_ms":A,"p99_ms":B}
// Exit status 1 when a connection fails, the server answers anything but a reply, or no
// reply arrives at all.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "types/zr_containers.h"
#include "types/zr_exception.h"
#include "types/zrm_wire.h"

namespace {

namespace wire = zrm::wire;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWarmUp{1};
// Where a frame carries its id: after the 4-byte length and the kind byte.
constexpr size_t kIdOffset = 5;

struct Options {
  int port = 0;
  int clients = 1;
  int seconds = 5;
};

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "rpc_load: %s\n", text.c_str());
  std::exit(1);
}

void Usage() { Die("usage: rpc_load --port P --clients C --seconds D"); }

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage();
    int value = std::atoi(argv[++i]);
    if (arg == "--port") {
      options.port = value;
    } else if (arg == "--clients") {
      options.clients = value;
    } else if (arg == "--seconds") {
      options.seconds = value;
    } else {
      Usage();
    }
  }
  if (options.port <= 0 || options.port > 65535 || options.clients <= 0 || options.seconds <= 0) {
    Usage();
  }
  return options;
}

// One connection with at most one request in flight.
struct Connection {
  int fd = -1;
  bool hello_seen = false;
  bool want_output = false;  // EPOLLOUT is being watched
  uint32_t id = 1;           // of the request in flight
  std::string output;        // bytes to send
  size_t written = 0;        // of `output`
  std::string input;         // bytes received and not yet consumed
  Clock::time_point sent;    // when the request in flight was written
};

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class Load {
 public:
  explicit Load(const Options& options) : options_(options) {
    // Encoded once with the real encoder; each request only changes the id in place.
    ZR_TDict request;
    request.Set("M", ZR_TAny("GetNrCPU"));
    request_ = wire::EncodeFrame(wire::FrameKind::Request, 0, ZR_TAny(std::move(request)));
  }

  void Run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Die(std::string("epoll_create1: ") + std::strerror(errno));
    connections_.resize(static_cast<size_t>(options_.clients));
    measure_from_ = Clock::now() + kWarmUp;
    end_ = measure_from_ + std::chrono::seconds(options_.seconds);
    for (auto& c : connections_) {
      c.fd = ConnectLoopback(options_.port);
      Watch(c, EPOLL_CTL_ADD);
      c.output.assign(wire::kHello, wire::kHelloSize);  // the hello leaves with the first request
      SendRequest(c);
    }
    Loop();
    for (auto& c : connections_) close(c.fd);
    close(epoll_);
    Report();
  }

 private:
  void Watch(Connection& c, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | (c.want_output ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    if (epoll_ctl(epoll_, op, c.fd, &ev) != 0) {
      Die(std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }

  void SendRequest(Connection& c) {
    size_t at = c.output.size();
    c.output += request_;
    for (int i = 0; i < 4; ++i) {
      c.output[at + kIdOffset + static_cast<size_t>(i)] = static_cast<char>(c.id >> (24 - 8 * i));
    }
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count();
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(left) + 1);
      if (n < 0 && errno != EINTR) Die(std::string("epoll_wait: ") + std::strerror(errno));
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<size_t>(i)];
        auto& c = *static_cast<Connection*>(ev.data.ptr);
        if (ev.events & EPOLLOUT) Flush(c);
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
        if (static_cast<size_t>(n) < sizeof chunk) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Die(n == 0 ? std::string("the server closed a connection")
                 : std::string("recv: ") + std::strerror(errno));
    }
    Consume(c);
  }

  // Takes the hello and every complete frame out of the connection's input.
  void Consume(Connection& c) {
    size_t pos = 0;
    if (!c.hello_seen) {
      if (c.input.size() < wire::kHelloSize) return;
      if (std::memcmp(c.input.data(), wire::kHello, wire::kHelloSize) != 0) {
        Die("the server's hello is not the runtime's");
      }
      c.hello_seen = true;
      pos = wire::kHelloSize;
    }
    while (c.input.size() - pos >= 4) {
      uint32_t length = wire::DecodeLength(c.input.data() + pos);
      if (length > wire::kMaxFrame) Die("frame above the size limit");
      if (c.input.size() - pos - 4 < length) break;
      Answered(c, std::string_view(c.input.data() + pos + 4, length));
      pos += 4 + static_cast<size_t>(length);
      ++c.id;
      SendRequest(c);
    }
    c.input.erase(0, pos);
  }

  void Answered(const Connection& c, std::string_view body) {
    if (body.size() < 5) Die("frame too short");
    auto kind = static_cast<wire::FrameKind>(body[0]);
    uint32_t id = wire::DecodeLength(body.data() + 1);
    if (kind != wire::FrameKind::Reply) Die("expected a reply, got: " + Describe(body));
    if (id != c.id) {
      Die("reply to request " + std::to_string(id) + ", expected " + std::to_string(c.id));
    }
    auto done = Clock::now();
    if (c.sent >= measure_from_ && done <= end_) {
      latencies_us_.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(done - c.sent).count()));
    }
  }

  static std::string Describe(std::string_view body) {
    try {
      return wire::DecodeFrameBody(body).value.ReadableString().str();
    } catch (const ZR_EException& e) {
      return std::string("a malformed frame: ") + e.ZR_Message().c_str();
    }
  }

  void Report() {
    size_t n = latencies_us_.size();
    if (n == 0) Die("no reply arrived during the run");
    double seconds = static_cast<double>(options_.seconds);
    auto percentile = [&](double p) {
      size_t k = std::min(n - 1, static_cast<size_t>(p * static_cast<double>(n)));
      std::nth_element(latencies_us_.begin(), latencies_us_.begin() + static_cast<long>(k),
                       latencies_us_.end());
      return latencies_us_[k] / 1000.0;
    };
    double p50 = percentile(0.50);
    double p99 = percentile(0.99);
    std::printf(
        "{\"clients\":%d,\"requests\":%zu,\"seconds\":%d,\"rps\":%.1f,\"p50_ms\":%.3f,"
        "\"p99_ms\":%.3f}\n",
        options_.clients, n, options_.seconds, static_cast<double>(n) / seconds, p50, p99);
  }

  const Options options_;
  std::string request_;  // the encoded request, id 0
  int epoll_ = -1;
  std::vector<Connection> connections_;
  Clock::time_point measure_from_;  // replies to requests sent from here on count
  Clock::time_point end_;
  std::vector<uint32_t> latencies_us_;
};

}  // namespace

int main(int argc, char** argv) {
  Load(ParseOptions(argc, argv)).Run();
  return 0;
}
