#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "types/zr_event.h"

// These tests take the re-entrant lock several times over on purpose; the thread-safety
// analysis knows only plain locks.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using namespace std::chrono_literals;

TEST(ZR_TEvent, LockIsReentrantAndExcludesOtherThreads) {
  ZR_TEvent event;
  event.Lock();
  event.Lock();
  std::atomic<bool> taken{false};
  std::thread other([&] {
    ZR_TLockGuard guard(event);
    taken = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken);
  event.Unlock();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken) << "released once but held twice";
  event.Unlock();
  other.join();
  EXPECT_TRUE(taken);
}

TEST(ZR_TEvent, WaitReleasesCompletelyAndRestoresTheDepth) {
  ZR_TEvent event;
  event.Lock();
  event.Lock();
  std::thread signaller([&] {
    ZR_TLockGuard guard(event);  // only possible while the waiter has released it
    event.Signal();
  });
  EXPECT_TRUE(event.Wait(5000));
  signaller.join();
  EXPECT_TRUE(event.HeldByCurrentThread());
  event.Unlock();
  EXPECT_TRUE(event.HeldByCurrentThread());
  event.Unlock();
  EXPECT_FALSE(event.HeldByCurrentThread());
}

// Nested holds, waits and ReleaseAll/Retake from several threads at once: the lock is
// held by one thread at a time throughout (a data race here shows under ThreadSanitizer).
TEST(ZR_TEvent, ExcludesUnderLoadWhateverWayItIsTakenAndLeft) {
  ZR_TEvent event;
  long counter = 0;  // guarded by event
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ZR_TLockGuard outer(event);
        ZR_TLockGuard inner(event);
        ++counter;
        if ((i + t) % 64 == 0) {
          unsigned held = event.ReleaseAll();
          event.Retake(held);
        } else if ((i + t) % 97 == 0) {
          event.Signal();
          event.Wait(0);
        }
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 2L * kThreads * kRounds);
  EXPECT_FALSE(event.HeldByCurrentThread());
}

TEST(ZR_TEvent, WaitTimesOutWithoutASignal) {
  ZR_TEvent event;
  ZR_TLockGuard guard(event);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(event.HeldByCurrentThread());
}

TEST(ZR_TEvent, ReleaseAllAndRetake) {
  ZR_TEvent event;
  event.Lock();
  event.Lock();
  event.Lock();
  unsigned held = event.ReleaseAll();
  EXPECT_EQ(held, 3u);
  std::thread other([&] { ZR_TLockGuard guard(event); });
  other.join();
  event.Retake(held);
  for (unsigned i = 0; i < held; ++i) {
    EXPECT_TRUE(event.HeldByCurrentThread());
    event.Unlock();
  }
  EXPECT_FALSE(event.HeldByCurrentThread());
}

}  // namespace
