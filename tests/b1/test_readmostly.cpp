// The per-thread reader lock and the spread counter under the log records' paths:
// exact counts from many threads, the stop at the maximum, a writer that excludes every
// reader, and a reader that takes its read side again while a writer waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "x.ReadMostly.h"

namespace {

using namespace std::chrono_literals;

template <class F>
void OnThreads(int n, F f) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back(f, i);
  for (auto& t : ts) t.join();
}

TEST(SpreadCount, CountsEveryAddFromMoreThreadsThanSlots) {
  // More threads than slots, so several share one, and threads that come and go.
  xcl::TSpreadCount<std::int64_t> c;
  constexpr int kThreads = 48, kEach = 20000;
  OnThreads(kThreads, [&](int) {
    for (int k = 0; k < kEach; ++k) c.CountUp();
  });
  EXPECT_EQ(c.load(), std::int64_t(kThreads) * kEach);
  OnThreads(4, [&](int) {
    for (int k = 0; k < 1000; ++k) c.CountUp();
  });
  EXPECT_EQ(c.load(), std::int64_t(kThreads) * kEach + 4000);
}

TEST(SpreadCount, StoreSetsTheCountAndTheCountStopsAtTheMaximum) {
  xcl::TSpreadCount<std::int32_t> c;
  OnThreads(8, [&](int) {
    for (int k = 0; k < 100; ++k) c.CountUp();
  });
  ASSERT_EQ(c.load(), 800);
  c.store(0);
  EXPECT_EQ(c.load(), 0);
  c.CountUp();
  EXPECT_EQ(c.load(), 1);

  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  c.store(kMax - 5);
  OnThreads(8, [&](int) {
    for (int k = 0; k < 10; ++k) c.CountUp();
  });
  EXPECT_EQ(c.load(), kMax);  // stays there, never wraps to a negative count
  c.CountUp();
  EXPECT_EQ(static_cast<std::int32_t>(c), kMax);
  c.store(7);
  EXPECT_EQ(c.load(), 7);
}

TEST(ReadMostlyLock, AWriterExcludesEveryReader) {
  // The writer keeps a == b only while it holds the lock; a reader that ever sees them
  // differ was let in during a write.
  xcl::TReadMostlyLock lock;
  std::int64_t a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<xcl::TReadMostlyLock> g(lock);
        const std::int64_t x = a;
        std::this_thread::yield();
        if (b != x) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  std::thread writer([&] {
    for (int k = 0; k < 2000; ++k) {
      std::lock_guard<xcl::TReadMostlyLock> g(lock);
      ++a;
      std::this_thread::yield();
      ++b;
    }
  });
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(a, 2000);
  EXPECT_EQ(b, 2000);
}

TEST(ReadMostlyLock, AReaderTakesItsReadSideAgainWhileAWriterWaits) {
  // A log record sent from inside a record's path takes the read side twice; a writer
  // that comes between the two must wait for both, not hold the inner one back.
  xcl::TReadMostlyLock lock;
  std::promise<void> outerHeld, writerStarted;
  std::atomic<bool> writerIn{false};
  auto reader = std::async(std::launch::async, [&] {
    std::shared_lock<xcl::TReadMostlyLock> outer(lock);
    outerHeld.set_value();
    writerStarted.get_future().wait();
    std::this_thread::sleep_for(50ms);  // the writer now waits for this reader
    {
      std::shared_lock<xcl::TReadMostlyLock> inner(lock);
      EXPECT_FALSE(writerIn.load());
    }
    EXPECT_FALSE(writerIn.load());
  });
  outerHeld.get_future().wait();
  auto writer = std::async(std::launch::async, [&] {
    writerStarted.set_value();
    std::lock_guard<xcl::TReadMostlyLock> g(lock);
    writerIn = true;
  });
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the inner read waited for the writer";
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writerIn.load());
  // Both sides work as before afterwards.
  { std::shared_lock<xcl::TReadMostlyLock> g(lock); }
  { std::lock_guard<xcl::TReadMostlyLock> g(lock); }
}

}  // namespace
