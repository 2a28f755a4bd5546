#include "log/logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log_files.h"
#include "platform/private_files.h"
#include "platform/log_pipe.h"

namespace logging {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadyTimeout = std::chrono::milliseconds(60000);
constexpr auto kStopTimeout = std::chrono::milliseconds(15000);
/// The longest that logged bytes wait in the file's buffer once the pipe is empty.
constexpr auto kFlushDelay = std::chrono::milliseconds(5);
/// When the pipe turns readable the thread lets more lines gather before it reads: a burst
/// of lines (a traced request writes three) is then one read and one send to each listener
/// instead of several, and writers do not wake the thread for every line.
constexpr auto kGatherDelay = std::chrono::milliseconds(1);
/// When the file's buffer holds nothing that waits for a flush.
constexpr Clock::time_point kNothingBuffered = Clock::time_point::max();
/// How often output queued for slow receivers is sent on while the pipe is quiet.
constexpr int kQueuedOutputRetryMs = 10;
/// How long the stop gives slow receivers to take the output queued for them.
constexpr auto kQueuedOutputAtStop = std::chrono::milliseconds(2000);

/// The log directory as an absolute path, so that the file names handed to the daemon
/// (and from it to remote callers) do not depend on the working directory.
std::string AbsoluteLogDirectory(const LogSettings& settings) {
  std::string directory = LogDirectory(settings.logFilePath);
  // The state root's log folder is the daemon's own: made on first use, for its user only.
  if (settings.logFilePath.find('/') == std::string::npos) {
    platform::MakePrivateDirectory(directory);
  }
  std::error_code error;
  auto absolute = std::filesystem::absolute(directory, error);
  return error ? directory : absolute.string();
}

}  // namespace

struct Logger::State {
  explicit State(const LogSettings& s) : settings(s) {}

  /// A manual-reset event.
  struct Event {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;  // GUARDED_BY(mutex)

    void Set() {
      std::lock_guard<std::mutex> lock(mutex);
      set = true;
      changed.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds timeout) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, timeout, [this] { return set; });
    }
  };

  void Run();
  /// Appends what one read of the pipe took to the file and forwards it, in blocks of at
  /// most kLogBlockSize bytes.
  void HandleRead(LogFiles& files, const char* data, size_t size);
  /// Appends a block that was put into the file's buffer and forwards it.
  void Handle(LogFiles& files, const char* block, size_t size);
  /// Flushes the file once its buffered bytes are due; returns how long the pipe may be
  /// waited for until they are (-1: no limit).
  static int FlushWhenDue(LogFiles& files, Clock::time_point& since);
  /// Has the sink send on the output it queued; true while some is left.
  bool SendQueuedOutput();

  const LogSettings settings;
  platform::LogPipe pipe;
  std::atomic<LogSink*> sink{nullptr};
  Event ready;     // the first file is named
  Event finished;  // the thread has ended its work
};

void Logger::State::Run() {
  LogFiles files(AbsoluteLogDirectory(settings), settings.maxNumberLogFiles,
                 settings.maxLogfileSize);
  try {
    const std::string& name = files.Start();
    if (LogSink* d = sink.load()) d->SetLogFile(ZR_TString(name));
  } catch (const std::exception&) {
    // The name is not recorded; the blocks still go to the file and the listeners.
  }
  ready.Set();
  std::vector<char> read(kPipeReadSize);
  Clock::time_point unflushed_since = kNothingBuffered;
  size_t drained = 0;  // read since the pipe was last found empty
  for (;;) {
    long n = pipe.TryRead(read.data(), read.size());
    if (n < 0) break;  // every writer is gone
    if (n > 0) {
      if (unflushed_since == kNothingBuffered) unflushed_since = Clock::now();
      HandleRead(files, read.data(), static_cast<size_t>(n));
      drained += static_cast<size_t>(n);
      continue;
    }
    // A writer that filled a whole read goes on writing: the pipe gathers its lines
    // anyway, and a pause would only leave it blocked on a full pipe.
    const bool streaming = drained >= kPipeReadSize;
    drained = 0;
    int timeout_ms = FlushWhenDue(files, unflushed_since);
    if (SendQueuedOutput()) {
      timeout_ms =
          timeout_ms < 0 ? kQueuedOutputRetryMs : std::min(timeout_ms, kQueuedOutputRetryMs);
    }
    platform::LogPipe::Woken woken = pipe.Wait(timeout_ms);
    if (woken == platform::LogPipe::Woken::Readable && !streaming) {
      std::this_thread::sleep_for(kGatherDelay);
    }
    if (woken != platform::LogPipe::Woken::Stopped) continue;
    // Stopped: take what is in the pipe now, but not what started processes that still
    // hold the pipe write after this.
    for (size_t left = pipe.Pending(); left > 0;) {
      n = pipe.TryRead(read.data(), std::min(left, read.size()));
      if (n <= 0) break;
      HandleRead(files, read.data(), static_cast<size_t>(n));
      left -= static_cast<size_t>(n);
    }
    break;
  }
  files.Flush();
  for (auto end = Clock::now() + kQueuedOutputAtStop; SendQueuedOutput() && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kQueuedOutputRetryMs));
  }
  finished.Set();
}

int Logger::State::FlushWhenDue(LogFiles& files, Clock::time_point& since) {
  // The pipe is empty. Buffered bytes reach the file once they are kFlushDelay old, so
  // that readers of the file see them soon, while a writer that goes on at once does not
  // cost a file write for every page of the pipe.
  if (since == kNothingBuffered) return -1;
  auto age = Clock::now() - since;
  if (age < kFlushDelay) {
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(kFlushDelay - age).count());
  }
  files.Flush();
  since = kNothingBuffered;
  return -1;
}

void Logger::State::HandleRead(LogFiles& files, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const size_t block = std::min(size - done, kLogBlockSize);
    char* into = files.NextBlock(block);
    std::memcpy(into, data + done, block);
    Handle(files, into, block);
    done += block;
  }
}

void Logger::State::Handle(LogFiles& files, const char* block, size_t size) {
  // Nothing may end this thread: every process's output would stop with it.
  try {
    bool rotated = files.Commit(size);
    LogSink* d = sink.load();
    if (d == nullptr) return;
    if (rotated) d->SetLogFile(ZR_TString(files.CurrentName()));
    d->ForwardOutput(block, static_cast<unsigned>(size));
  } catch (const std::exception&) {
  }
}

bool Logger::State::SendQueuedOutput() {
  LogSink* d = sink.load();
  if (d == nullptr) return false;
  try {
    return d->SendQueuedOutput();
  } catch (const std::exception&) {
    return false;
  }
}

Logger::Logger(const LogSettings& settings) : state_(std::make_shared<State>(settings)) {}

Logger::~Logger() { Stop(); }

void Logger::Redirect() { state_->pipe.Open(); }

void Logger::Start(LogSink* sink) {
  if (!state_->pipe.IsOpen() || thread_.joinable()) return;
  state_->sink = sink;
  thread_ = std::thread([state = state_] { state->Run(); });
  state_->ready.WaitFor(kReadyTimeout);
}

bool Logger::Stop() {
  State& s = *state_;
  if (!s.pipe.IsOpen()) return true;
  s.pipe.RestoreOutput();
  if (thread_.joinable()) {
    s.pipe.SignalStop();
    if (!s.finished.WaitFor(kStopTimeout)) {
      if (LogSink* d = s.sink.exchange(nullptr)) d->DBG_Type("Logger thread did not terminate");
      // The thread keeps the state alive; the pipe stays open for it.
      thread_.detach();
      state_ = std::make_shared<State>(s.settings);
      return false;
    }
    thread_.join();
  }
  s.sink = nullptr;
  s.pipe.Close();
  return true;
}

}  // namespace logging
