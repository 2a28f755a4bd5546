#include "types/zrm_reactor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "types/zr_exception.h"

namespace zrm {
namespace {

constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
constexpr int kMaxEvents = 64;
/// After accept() ran out of descriptors or memory, it is tried again this much later.
constexpr std::chrono::milliseconds kAcceptPause{50};
/// The watchdog falls asleep after the loop has been idle for this many of its looks.
constexpr int kQuietLooksBeforeSleep = 100;

constexpr uint64_t kBusy = 1;
constexpr uint64_t kSequenceMask = 0xFFFFFFFEull;
uint64_t Epoch(uint64_t state) { return state >> 32; }

/// The reactor this thread serves as holder, if any, and in which epoch: the holder's own
/// new deadlines need no wake-up, since it looks at them before it waits again.
struct Holding {
  const Reactor* reactor = nullptr;
  uint64_t epoch = 0;
};
thread_local Holding holding;

}  // namespace

Reactor::Reactor(int listenFd, ThreadPool& pool, Handlers handlers)
    : listen_fd_(listenFd),
      epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      pool_(pool),
      handlers_(std::move(handlers)) {
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    int error = errno;
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    ZR_THROW(ZR_ESocketException(ZR_TString::Format("event loop: %s", std::strerror(error))));
  }
  fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  Watch(EPOLL_CTL_ADD, listen_fd_, kListenId, EPOLLIN);
  Watch(EPOLL_CTL_ADD, wake_fd_, kWakeId, EPOLLIN);
}

Reactor::~Reactor() {
  StopWatchdog();
  close(epoll_fd_);
  close(wake_fd_);
}

void Reactor::Watch(int op, int fd, uint64_t id, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (epoll_ctl(epoll_fd_, op, fd, &event) != 0 && op != EPOLL_CTL_DEL) {
    Log(ZR_TString::Format("epoll_ctl: %s", std::strerror(errno)).c_str());
  }
}

void Reactor::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void Reactor::Log(const char* text) {
  if (handlers_.log) handlers_.log(text);
}

void Reactor::Stop() {
  stopping_ = true;
  Wake();
}

// ---- The holder ------------------------------------------------------------------------

void Reactor::Run() { Serve(Epoch(state_.load())); }

void Reactor::Serve(uint64_t epoch) {
  holding = {this, epoch};
  epoll_event events[kMaxEvents];
  while (!stopping_) {
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, NextTimeoutMs());
    if (n < 0 && errno != EINTR) {
      Log(ZR_TString::Format("epoll_wait: %s", std::strerror(errno)).c_str());
      break;
    }
    bool held = ExpireDeadlines(epoch);
    for (int i = 0; held && i < n; ++i) held = Dispatch(events[i], epoch);
    if (!held) break;  // taken over: the new holder sees the rest of the events again
  }
  holding = {};
}

// Handles one event. False when another thread took over meanwhile.
bool Reactor::Dispatch(const epoll_event& event, uint64_t epoch) {
  uint64_t id = event.data.u64;
  if (id == kWakeId) {
    uint64_t count;
    ssize_t ignored = read(wake_fd_, &count, sizeof count);
    (void)ignored;
    return true;
  }
  if (id == kListenId) {
    BeginBusy();
    try {
      AcceptOne();
    } catch (const std::exception& e) {
      Log(ZR_TString::Format("Failure while accepting a connection: %s", e.what()).c_str());
    }
    return EndBusy(epoch);
  }
  ConnectionPtr connection = Find(id);
  if (!connection) return true;
  if ((event.events & EPOLLOUT) != 0) {
    try {
      handlers_.output(connection);
    } catch (const std::exception& e) {
      Log(ZR_TString::Format("Failure while sending to a connection: %s", e.what()).c_str());
    }
    OutputChanged(*connection);
  }
  if ((event.events & ~EPOLLOUT) == 0 || !Acquire(*connection)) return true;
  BeginBusy();
  try {
    handlers_.input(connection);
  } catch (const std::exception& e) {
    Log(ZR_TString::Format("Failure while serving a connection: %s", e.what()).c_str());
  }
  Release(connection);
  return EndBusy(epoch);
}

// Accepts one connection: the listening socket stays readable while more wait, so the next
// wait reports it again, beside what else is ready. (Accepting until accept() fails costs
// a failing call per wake-up, and most wake-ups find one connection.)
void Reactor::AcceptOne() {
  if (stopping_) return;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd >= 0) {
    Admit(fd, peer);
  } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    Log(ZR_TString::Format("accept: %s", std::strerror(errno)).c_str());
    // Let connections close before trying again; the listening socket stays readable.
    Watch(EPOLL_CTL_MOD, listen_fd_, kListenId, 0);
    std::lock_guard<std::mutex> lock(timers_mutex_);
    accept_resumes_ = Clock::now() + kAcceptPause;
  }
}

void Reactor::Admit(int fd, const sockaddr_storage& peer) {
  uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  ConnectionPtr connection = handlers_.accepted(id, fd, peer);
  connection->busy = true;  // held by this thread from the start
  bool full;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // After CloseAll() or with too many open, it closes as it goes out of scope.
    if (refusing_) return;
    size_t& fromThere = per_address_[connection->address];
    full = connections_.size() >= max_connections_ || fromThere >= max_per_address_;
    if (full) {
      if (fromThere == 0) per_address_.erase(connection->address);
    } else {
      ++fromThere;
      connections_.emplace(id, connection);
    }
  }
  if (full) {
    Log(ZR_TString::Format("Refused a connection from %s: too many connections",
                           connection->address.c_str())
            .c_str());
    // Its end of file, not a reset: what it sent is read first (its hello is in already,
    // as the listener defers accepting until data has come).
    shutdown(fd, SHUT_WR);
    char discard[4096];
    while (recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    return;
  }
  // A client sends its hello and first request as soon as it has connected: they are
  // often here already, and reading them now saves a round through epoll. A client that
  // asked for one request may even be answered and gone before the epoll set hears of it.
  try {
    handlers_.input(connection);
  } catch (const std::exception& e) {
    Log(ZR_TString::Format("Failure while serving a connection: %s", e.what()).c_str());
  }
  {
    std::lock_guard<std::mutex> lock(connection->state_mutex);
    if (!connection->closed) {
      connection->watched = true;
      connection->events = EventsFor(*connection);
      // Input that came meanwhile is reported at once.
      Watch(EPOLL_CTL_ADD, fd, id, connection->events);
    }
  }
  Release(connection);
}

// ---- Deadlines -------------------------------------------------------------------------

int Reactor::NextTimeoutMs() {
  std::lock_guard<std::mutex> lock(timers_mutex_);
  Clock::time_point next = accept_resumes_;
  if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
  if (next == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000));
}

// Closes the connections whose deadline passed and resumes accepting after a pause.
// False when another thread took over meanwhile.
bool Reactor::ExpireDeadlines(uint64_t epoch) {
  std::vector<uint64_t> due;
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    if (timers_.empty() && accept_resumes_ == Clock::time_point::max()) return true;
    auto now = Clock::now();
    if (accept_resumes_ <= now) {
      accept_resumes_ = Clock::time_point::max();
      resume = true;
    }
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
  }
  if (resume) Watch(EPOLL_CTL_MOD, listen_fd_, kListenId, EPOLLIN);
  for (uint64_t id : due) {
    ConnectionPtr connection = Find(id);
    if (!connection) continue;
    {
      std::lock_guard<std::mutex> lock(timers_mutex_);
      connection->timer_at = Clock::time_point::max();
    }
    // A connection held elsewhere gets its deadline back when its holder lets go.
    if (!Acquire(*connection)) continue;
    BeginBusy();
    if (connection->deadline <= Clock::now()) {
      try {
        handlers_.expired(connection);
      } catch (const std::exception& e) {
        Log(ZR_TString::Format("Failure while closing a connection: %s", e.what()).c_str());
      }
    }
    Release(connection);
    if (!EndBusy(epoch)) return false;
  }
  return true;
}

// Puts the held connection's deadline where the loop waits for it.
void Reactor::SyncTimer(Connection& connection) {
  bool earliest;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    if (connection.timer_at == connection.deadline) return;
    if (connection.timer_at != Clock::time_point::max()) {
      timers_.erase({connection.timer_at, connection.id});
    }
    connection.timer_at = connection.deadline;
    if (connection.deadline == Clock::time_point::max()) return;
    earliest = timers_.insert({connection.deadline, connection.id}).first == timers_.begin();
  }
  // The holder may be waiting with a later deadline in mind.
  bool holder = holding.reactor == this && holding.epoch == Epoch(state_.load());
  if (earliest && !holder) Wake();
}

// ---- Connections -----------------------------------------------------------------------

Reactor::ConnectionPtr Reactor::Find(uint64_t id) const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

size_t Reactor::Connections() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return connections_.size();
}

bool Reactor::Acquire(Connection& connection) {
  std::lock_guard<std::mutex> lock(connection.state_mutex);
  if (connection.closed) return false;
  if (connection.busy) {
    // Its holder reads the input when it gets there; until then the loop leaves it alone.
    connection.armed = false;
    Rewatch(connection);
    return false;
  }
  connection.busy = true;
  return true;
}

void Reactor::Release(const ConnectionPtr& connection) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(connection->state_mutex);
      if (connection->closed) {
        connection->busy = false;
        return;
      }
      if (!connection->closing) {
        if (connection->deadline != Clock::time_point::max() || connection->timer_set) {
          SyncTimer(*connection);
          connection->timer_set = connection->deadline != Clock::time_point::max();
        }
        connection->armed = true;
        Rewatch(*connection);
        connection->busy = false;
        return;
      }
    }
    try {
      handlers_.close(connection);  // still held; it ends with Unwatch()
    } catch (const std::exception& e) {
      Log(ZR_TString::Format("Failure while closing a connection: %s", e.what()).c_str());
      Unwatch(*connection);
      Forget(*connection);
    }
  }
}

uint32_t Reactor::EventsFor(const Connection& connection) {
  uint32_t events = 0;
  if (connection.armed && connection.reading) events |= EPOLLIN;
  if (connection.output.Waiting()) events |= EPOLLOUT;
  return events;
}

void Reactor::Rewatch(Connection& connection) {
  if (!connection.watched || connection.closed) return;
  uint32_t events = EventsFor(connection);
  if (events == connection.events) return;
  connection.events = events;
  Watch(EPOLL_CTL_MOD, connection.socket.Descriptor(), connection.id, events);
}

void Reactor::StopReading(Connection& connection) {
  std::lock_guard<std::mutex> lock(connection.state_mutex);
  connection.reading = false;
  Rewatch(connection);
}

void Reactor::OutputChanged(Connection& connection) {
  std::lock_guard<std::mutex> lock(connection.state_mutex);
  Rewatch(connection);
}

Reactor::ConnectionPtr Reactor::FindBySocket(const ZR_TSocket& socket) const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (const auto& [id, connection] : connections_) {
    if (&connection->socket == &socket) return connection;
  }
  return nullptr;
}

void Reactor::Unwatch(Connection& connection) {
  {
    std::lock_guard<std::mutex> lock(connection.state_mutex);
    if (connection.closed) return;
    connection.closed = true;
    if (connection.watched) Watch(EPOLL_CTL_DEL, connection.socket.Descriptor(), connection.id, 0);
  }
  std::lock_guard<std::mutex> lock(timers_mutex_);
  if (connection.timer_at != Clock::time_point::max()) {
    timers_.erase({connection.timer_at, connection.id});
    connection.timer_at = Clock::time_point::max();
  }
}

void Reactor::Forget(const Connection& connection) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  if (connections_.erase(connection.id) == 0) return;
  auto it = per_address_.find(connection.address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  if (connections_.empty()) emptied_.notify_all();
}

void Reactor::SetConnectionLimits(size_t total, size_t perAddress) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  max_connections_ = total;
  max_per_address_ = perAddress;
}

void Reactor::CloseAll() {
  std::vector<ConnectionPtr> all;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    refusing_ = true;
    all.reserve(connections_.size());
    for (const auto& [id, connection] : connections_) all.push_back(connection);
  }
  for (const ConnectionPtr& connection : all) {
    {
      std::lock_guard<std::mutex> lock(connection->state_mutex);
      if (connection->closed) continue;
      if (connection->busy) {
        connection->closing = true;  // its holder closes it when it lets go
        continue;
      }
      connection->busy = true;
      connection->closing = true;
    }
    Release(connection);  // closes it
  }
}

void Reactor::WaitUntilEmpty() {
  std::unique_lock<std::mutex> lock(connections_mutex_);
  emptied_.wait(lock, [&] { return connections_.empty(); });
}

// ---- The watchdog ----------------------------------------------------------------------

void Reactor::BeginBusy() {
  uint64_t state = state_.load(std::memory_order_relaxed);
  state = (state & ~(kSequenceMask | kBusy)) | ((state + 2) & kSequenceMask) | kBusy;
  state_.store(state);  // sequentially consistent, against watchdog_asleep_ below
  if (watchdog_asleep_.load() && watchdog_asleep_.exchange(false)) {
    { std::lock_guard<std::mutex> lock(watchdog_mutex_); }
    watchdog_wake_.notify_one();
  }
}

bool Reactor::EndBusy(uint64_t epoch) {
  uint64_t state = state_.load(std::memory_order_relaxed);
  // Fails when a take-over moved the state on to the next epoch while this thread was busy.
  return Epoch(state) == epoch && (state & kBusy) != 0 &&
         state_.compare_exchange_strong(state, state & ~kBusy);
}

void Reactor::TakeOver(uint64_t seen) {
  if (stopping_) return;
  uint64_t next = ((Epoch(seen) + 1) << 32) | (seen & kSequenceMask);
  // Fails when the held-up holder got going again before this thread came.
  if (!state_.compare_exchange_strong(seen, next)) return;
  take_overs_.fetch_add(1, std::memory_order_relaxed);
  Serve(Epoch(next));
}

void Reactor::StartWatchdog() {
  std::lock_guard<std::mutex> lock(watchdog_mutex_);
  if (watchdog_.joinable()) return;
  watchdog_stop_ = false;
  watchdog_ = std::thread(&Reactor::WatchdogMain, this);
}

void Reactor::StopWatchdog() {
  std::thread watchdog;
  {
    std::lock_guard<std::mutex> lock(watchdog_mutex_);
    watchdog_stop_ = true;
    watchdog.swap(watchdog_);
  }
  watchdog_wake_.notify_one();
  if (watchdog.joinable()) watchdog.join();
}

void Reactor::WatchdogMain() {
  std::unique_lock<std::mutex> lock(watchdog_mutex_);
  uint64_t last = state_.load();
  uint64_t rescued = ~uint64_t{0};  // the stuck state a take-over was asked for
  int quiet = 0;
  while (!watchdog_stop_) {
    watchdog_wake_.wait_for(lock, kStall);
    if (watchdog_stop_) break;
    uint64_t now = state_.load();
    if (now != last) {
      last = now;
      quiet = 0;
      continue;
    }
    if ((now & kBusy) != 0) {
      // The same busy section for a whole look: the holder is held up.
      if (now != rescued) {
        rescued = now;
        lock.unlock();
        try {
          pool_.Run([this, now] { TakeOver(now); }, false);
        } catch (const std::exception& e) {
          Log(ZR_TString::Format("No thread to take the event loop over: %s", e.what()).c_str());
        }
        lock.lock();
      }
      continue;
    }
    if (++quiet < kQuietLooksBeforeSleep) continue;
    // Idle: sleep until the holder begins some work.
    watchdog_asleep_.store(true);
    if (state_.load() != now) {
      watchdog_asleep_.store(false);
      continue;
    }
    watchdog_wake_.wait(lock, [&] { return !watchdog_asleep_.load() || watchdog_stop_; });
    watchdog_asleep_.store(false);
    quiet = 0;
    last = state_.load();
  }
}

}  // namespace zrm
