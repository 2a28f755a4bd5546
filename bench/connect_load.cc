/*
 * Drives load against a name service through a NameProtocol. RunCycles starts one thread per
 * client, all sleeping until a shared start 200 ms ahead and repeating a Cycle until a shared end;
 * each fills its own ThreadResult, merged only after every thread has joined. RunLookups' cycle
 * connects, sends a lookup, reads and checks the answer; RunChurn's registers a new name on one
 * connection, looks it up on another, then closes the first. RegisterAndHold registers once and
 * hands the open descriptor to the caller.
 */
#include "bench/connect_load.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "bench/persistent_load.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// More than any answer of the protocols spoken here: a server that goes on sending is wrong.
constexpr size_t kMaxAnswer = 64 * 1024;
// Where the ports the churn registers start (one per thread); nothing listens there.
constexpr uint16_t kChurnPorts = 30000;

// A uint32_t holds durations up to 2^32 µs, about 71 minutes.
uint32_t Microseconds(Clock::time_point from, Clock::time_point to) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Must be called right after the failing call, before anything else can change errno.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE; a send of 0 bytes
    // counts as failure.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives on `fd` to `input` until `done(input)` or the server closes;
// empty when either came, else what went wrong.
std::string Receive(int fd, std::string& input, const std::function<bool(std::string_view)>& done,
                    bool closeEnds) {
  char chunk[1024];
  while (!done(input)) {
    // Checked before each recv, so input stops growing at most 1024 bytes past kMaxAnswer.
    if (input.size() > kMaxAnswer) return "the server sent more than an answer";
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoText("recv");
    // With closeEnds, as for lookups, a close by the server ends the answer; for a registration a
    // close before the whole reply is an error.
    if (n == 0) return closeEnds ? std::string() : "the server closed the connection";
    input.append(chunk, static_cast<size_t>(n));
  }
  return {};
}

// One lookup on a connection of its own; empty when answered right, else what went wrong.
std::string LookUp(int port, const NameProtocol& protocol, const std::string& request,
                   uint16_t expected, Clock::time_point* connected) {
  // The connect time is noted even on failure; RunThread uses it only for cycles that succeed.
  int fd = ConnectLoopback(port);
  *connected = Clock::now();
  if (fd < 0) return ErrnoText("connect");
  std::string input;
  std::string error = SendAll(fd, request) ? std::string() : ErrnoText("send");
  if (error.empty()) {
    error = Receive(
        fd, input, [&](std::string_view in) { return protocol.LookupAnswered(in); }, true);
  }
  close(fd);
  // The answer is checked only when sending and receiving went right.
  return error.empty() ? protocol.CheckLookup(input, expected) : error;
}

// Registers `name` on `fd`; empty when registered, else what went wrong.
std::string Register(int fd, const NameProtocol& protocol, const std::string& name,
                     uint16_t nodePort) {
  if (!SendAll(fd, protocol.RegisterRequest(name, nodePort))) return ErrnoText("send");
  std::string input;
  std::string error = Receive(
      fd, input, [&](std::string_view in) { return protocol.RegisterReplyLength(in) != 0; }, false);
  if (!error.empty()) return error;
  // The input may hold bytes past the reply; only the first RegisterReplyLength bytes are checked.
  return protocol.CheckRegisterReply(
      std::string_view(input).substr(0, protocol.RegisterReplyLength(input)));
}

// One thread's cycle: its number, the cycle's number, where to note when the cycle's first
// connection was made; returns empty when the cycle went right, else what went wrong.
using Cycle = std::function<std::string(int thread, uint64_t count, Clock::time_point* connected)>;

struct ThreadResult {
  std::vector<uint32_t> latencies_us;
  std::vector<uint32_t> connect_us;
  uint64_t errors = 0;
  std::string first_error;
  Clock::time_point last_end;
};

void RunThread(const Cycle& cycle, int thread, Clock::time_point start, Clock::time_point end,
               ThreadResult* r) {
  // 2^18 = 262144 entries each, so pushes during the timed loop rarely reallocate.
  r->latencies_us.reserve(1 << 18);
  r->connect_us.reserve(1 << 18);
  std::this_thread::sleep_until(start);
  for (uint64_t count = 0;; ++count) {
    auto t0 = Clock::now();
    // A cycle that starts before end runs to completion, so last_end can pass end.
    if (t0 >= end) break;
    Clock::time_point connected;
    std::string error = cycle(thread, count, &connected);
    auto t1 = Clock::now();
    if (!error.empty()) {
      ++r->errors;
      if (r->first_error.empty()) r->first_error = error;
      // Failed cycles add no latency and leave last_end unchanged.
      continue;
    }
    r->latencies_us.push_back(Microseconds(t0, t1));
    r->connect_us.push_back(Microseconds(t0, connected));
    r->last_end = t1;
  }
}

CycleResult RunCycles(int clients, int seconds, const Cycle& cycle) {
  std::vector<ThreadResult> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  auto start = Clock::now() + std::chrono::milliseconds(200);  // for the threads to start
  auto end = start + std::chrono::seconds(seconds);
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back(RunThread, std::cref(cycle), t, start, end,
                         &results[static_cast<size_t>(t)]);
  }
  for (auto& t : threads) t.join();
  CycleResult all;
  // Starting at end keeps seconds at least the configured duration even when every cycle failed or
  // ended early.
  Clock::time_point last = end;
  for (auto& r : results) {
    all.latencies_us.insert(all.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
    all.connect_us.insert(all.connect_us.end(), r.connect_us.begin(), r.connect_us.end());
    all.errors += r.errors;
    // The kept error is that of the lowest-numbered thread that had one, not necessarily the
    // earliest.
    if (all.first_error.empty()) all.first_error = r.first_error;
    last = std::max(last, r.last_end);
  }
  all.cycles = all.latencies_us.size();
  all.seconds = std::chrono::duration<double>(last - start).count();
  return all;
}

}  // namespace

CycleResult RunLookups(int port, int clients, int seconds, const NameProtocol& protocol,
                       const std::string& name, uint16_t expected) {
  // Built once and only read by all threads.
  std::string request = protocol.LookupRequest(name);
  return RunCycles(clients, seconds, [&](int, uint64_t, Clock::time_point* connected) {
    return LookUp(port, protocol, request, expected, connected);
  });
}

CycleResult RunChurn(int port, int clients, int seconds, const NameProtocol& protocol,
                     const std::string& prefix) {
  return RunCycles(clients, seconds, [&](int thread, uint64_t count, Clock::time_point* connected) {
    // Prefix "p", thread 3, cycle 17 gives "pt3n17", distinct across threads and cycles.
    std::string name = prefix + "t" + std::to_string(thread) + "n" + std::to_string(count);
    // Thread 2 registers at port 30002.
    auto nodePort = static_cast<uint16_t>(kChurnPorts + thread);
    int fd = ConnectLoopback(port);
    *connected = Clock::now();
    if (fd < 0) return ErrnoText("connect");
    std::string error = Register(fd, protocol, name, nodePort);
    Clock::time_point ignored;
    // The lookup runs while the registration's connection is still open and must answer nodePort;
    // its own connect time is discarded, so connect_us holds the registration's connect.
    if (error.empty())
      error = LookUp(port, protocol, protocol.LookupRequest(name), nodePort, &ignored);
    // Closing ends the registration, on success and failure alike.
    close(fd);
    return error;
  });
}

int RegisterAndHold(int port, const NameProtocol& protocol, const std::string& name,
                    uint16_t nodePort) {
  int fd = ConnectLoopback(port);
  // Die is called on either failure, so the caller always gets an open, registered descriptor.
  if (fd < 0) Die("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  std::string error = Register(fd, protocol, name, nodePort);
  if (!error.empty()) Die("registering " + name + ": " + error);
  return fd;
}

}  // namespace bench
