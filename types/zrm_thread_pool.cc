#include "types/zrm_thread_pool.h"

#include <system_error>

#include "types/zr_exception.h"

namespace zrm {

ThreadPool::ThreadPool(std::chrono::milliseconds idleTimeout) : idle_timeout_(idleTimeout) {}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::SetLimit(uint32_t limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  limit_ = limit == 0 ? 1 : limit;
  size_t wakes = 0;
  try {
    Dispatch(wakes);  // a higher limit may let queued tasks start
  } catch (const std::system_error&) {
    // They start as running tasks end.
  }
  lock.unlock();
  Wake(wakes);
}

void ThreadPool::Run(Task task, bool limited) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) ZR_THROW(ZR_EException(ZR_TString("the server is stopping")));
  std::deque<Task>& queue = limited ? queued_ : urgent_;
  queue.push_back(std::move(task));
  size_t wakes = 0;
  try {
    Dispatch(wakes);
  } catch (const std::system_error&) {
    if (threads_.empty()) {  // nobody will ever take it
      queue.pop_back();
      throw;
    }
  }
  lock.unlock();
  Wake(wakes);
}

void ThreadPool::Dispatch(size_t& wakes) {
  size_t startable = urgent_.size();
  if (running_ < limit_) startable += std::min<size_t>(queued_.size(), limit_ - running_);
  // One thread on its way per task that may start: an idle one woken, or a new one.
  while (startable > wakeups_ + starting_) {
    if (idle_ > wakeups_) {
      ++wakeups_;
      ++wakes;
      continue;
    }
    auto self = threads_.emplace(threads_.end());
    try {
      // The new thread waits for mutex_, which this thread holds until *self is set.
      *self = std::thread(&ThreadPool::Main, this, self);
    } catch (...) {
      threads_.erase(self);
      throw;
    }
    ++starting_;
  }
}

void ThreadPool::Wake(size_t wakes) {
  // Outside mutex_: a woken thread does not wait for it.
  for (; wakes > 0; --wakes) wake_.notify_one();
}

bool ThreadPool::Take(Task& task, bool& limited) {
  if (!urgent_.empty()) {
    task = std::move(urgent_.front());
    urgent_.pop_front();
    limited = false;
    return true;
  }
  if (!queued_.empty() && running_ < limit_) {
    task = std::move(queued_.front());
    queued_.pop_front();
    ++running_;
    limited = true;
    return true;
  }
  return false;
}

void ThreadPool::Main(ThreadList::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    Task task;
    bool limited = false;
    if (Take(task, limited)) {
      lock.unlock();
      task();
      task = nullptr;  // what the task holds is released outside the lock
      lock.lock();
      if (limited) {
        --running_;  // this thread takes the next queued task itself
        changed_.notify_all();
      }
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return wakeups_ > 0 || stopping_; });
    --idle_;
    if (wakeups_ > 0) {
      --wakeups_;
    } else if (!woken && urgent_.empty() && (queued_.empty() || running_ >= limit_)) {
      break;  // idle for the whole time-out
    }
  }
  // This thread ends: it joins those that ended before it and leaves itself to be joined.
  std::vector<std::thread> ended;
  ended.swap(exited_);
  exited_.push_back(std::move(*self));
  threads_.erase(self);
  changed_.notify_all();
  lock.unlock();
  for (auto& thread : ended) thread.join();
}

bool ThreadPool::WaitUntilIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return running_ == 0 && queued_.empty(); });
}

void ThreadPool::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  changed_.wait(lock, [&] { return threads_.empty(); });
  std::vector<std::thread> ended;
  ended.swap(exited_);
  lock.unlock();
  for (auto& thread : ended) thread.join();
}

ThreadPool::Counts ThreadPool::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts counts;
  counts.threads = threads_.size();
  counts.idle = idle_;
  counts.running = running_;
  counts.queued = queued_.size();
  return counts;
}

}  // namespace zrm
