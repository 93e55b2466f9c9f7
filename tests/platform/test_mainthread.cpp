#include "mainthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace rtl;
using namespace std::chrono_literals;

namespace {

// Every test starts and ends without a dispatcher; the test's own thread is main.
class MainThread : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveMainThreadDispatcher();
    SetMainThread();
  }
  void TearDown() override { RemoveMainThreadDispatcher(); }

  // Drains the queue on this (main) thread until `done` is ready.
  template <class T>
  void PumpUntil(TMainThreadQueue& q, std::future<T>& done) {
    while (done.wait_for(0ms) != std::future_status::ready) q.WaitAndProcess(5ms);
  }
};

}  // namespace

TEST_F(MainThread, RunsInlineWithoutDispatcher) {
  std::thread::id ranOn;
  std::thread worker([&] {
    EXPECT_FALSE(IsMainThread());
    Synchronize([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(SynchronizeFor([] {}, 1ms));
    int queued = 0;
    Queue([&] { ++queued; });
    EXPECT_EQ(queued, 1);
    EXPECT_THROW(Synchronize([] { throw std::logic_error("x"); }), std::logic_error);
  });
  worker.join();
  EXPECT_FALSE(HasMainThreadDispatcher());
}

TEST_F(MainThread, WorkerCallRunsOnPumpingMainThreadAndReturnsResult) {
  TMainThreadQueue q;
  q.Install();
  auto main = std::this_thread::get_id();
  std::thread::id queuedOn;
  auto done = std::async(std::launch::async, [&] {
    int value = SynchronizeResult([&] {
      EXPECT_EQ(std::this_thread::get_id(), main);
      EXPECT_TRUE(IsMainThread());
      return 42;
    });
    EXPECT_EQ(value, 42);
    // A failure on the main thread is raised again in the caller.
    EXPECT_THROW(Synchronize([] { throw std::runtime_error("on main"); }), std::runtime_error);
    Queue([&] { queuedOn = std::this_thread::get_id(); });  // does not wait
    return std::this_thread::get_id();
  });
  PumpUntil(q, done);
  q.ProcessPending();  // the queued call, if the pump has not run it yet
  EXPECT_NE(done.get(), main);
  EXPECT_EQ(queuedOn, main);
}

TEST_F(MainThread, CallsFromTheMainThreadItselfDoNotDeadlock) {
  TMainThreadQueue q;
  q.Install();
  int n = 0;
  Synchronize([&] {
    ++n;
    Synchronize([&] { ++n; });  // nested, still on the main thread
  });
  EXPECT_TRUE(SynchronizeFor([&] { ++n; }, 1ms));
  Queue([&] { ++n; });
  EXPECT_EQ(n, 4);
  EXPECT_EQ(q.PendingCount(), 0u);

  // A task run by the pump may hand off again without waiting for itself.
  auto done = std::async(std::launch::async, [&] {
    Synchronize([&] { Synchronize([&] { ++n; }); });
  });
  PumpUntil(q, done);
  done.get();
  EXPECT_EQ(n, 5);
}

TEST_F(MainThread, PumpOnAnotherThreadPlaysMainThread) {
  // The registered main thread is busy elsewhere: a test thread drains the queue.
  SetMainThread(std::thread::id());
  TMainThreadQueue q;
  q.Install();
  std::atomic<bool> stop{false};
  std::thread::id pumpId;
  std::thread pump([&] {
    pumpId = std::this_thread::get_id();
    while (!stop) q.WaitAndProcess(2ms);
  });
  std::vector<std::thread> callers;
  std::atomic<int> onPump{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        Synchronize([&] {
          if (std::this_thread::get_id() == pumpId) ++onPump;
        });
    });
  for (auto& t : callers) t.join();
  stop = true;
  pump.join();
  EXPECT_EQ(onPump, 200);
}

TEST_F(MainThread, TimeoutCancelsCallNotStarted) {
  TMainThreadQueue q;
  q.Install();
  std::atomic<bool> ran{false};
  auto start = std::chrono::steady_clock::now();
  bool result = std::async(std::launch::async, [&] {
                  return SynchronizeFor([&] { ran = true; }, 50ms);
                }).get();  // nobody pumps: the main loop is "gone"
  EXPECT_FALSE(result);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(q.ProcessPending(), 1u);  // the stale task is skipped when it comes up
  EXPECT_FALSE(ran);

  // Pumped in time: true.
  auto done = std::async(std::launch::async, [&] { return SynchronizeFor([&] { ran = true; }, 5s); });
  PumpUntil(q, done);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(ran);
}

TEST_F(MainThread, TimeoutWaitsForACallAlreadyRunning) {
  TMainThreadQueue q;
  q.Install();
  std::atomic<bool> finished{false};
  // The time-out is long enough for the pump to start the call on a loaded machine; the
  // call then runs on past the caller's deadline, so the caller times out while it runs.
  constexpr auto timeout = 500ms;
  auto done = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return SynchronizeFor(
        [&] {
          std::this_thread::sleep_until(deadline + 100ms);
          finished = true;
        },
        timeout);
  });
  PumpUntil(q, done);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(finished);
}

TEST_F(MainThread, RemovingTheDispatcherReleasesWaitingCallers) {
  auto q = std::make_unique<TMainThreadQueue>();
  q->Install();
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] {
    EXPECT_THROW(Synchronize([&] { ran = true; }), EMainThreadUnavailable);
  });
  while (q->PendingCount() == 0) std::this_thread::sleep_for(1ms);
  q.reset();  // the main loop goes away
  waiter.get();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(HasMainThreadDispatcher());

  // Installing another dispatcher is not undone by an old queue going away.
  TMainThreadQueue old, current;
  old.Install();
  current.Install();
  old.Remove();
  EXPECT_TRUE(HasMainThreadDispatcher());
}

TEST_F(MainThread, CustomDispatcher) {
  // A main loop installs its own post function; here it hands tasks to a pump thread.
  TMainThreadQueue loop;
  InstallMainThreadDispatcher([&](TThreadProcedure task) { loop.Post(std::move(task)); });
  EXPECT_TRUE(HasMainThreadDispatcher());
  auto done = std::async(std::launch::async, [] { return SynchronizeResult([] { return 7; }); });
  PumpUntil(loop, done);
  EXPECT_EQ(done.get(), 7);
}

TEST_F(MainThread, MainThreadWaitingForWorkerRunsItsHandOffs) {
  // The main loop's own dispatcher holds the tasks (it would run them later); the main
  // thread, waiting for a worker that waits in Synchronize, runs them itself.
  std::vector<TThreadProcedure> laterLoop;
  std::mutex laterLock;
  InstallMainThreadDispatcher([&](TThreadProcedure task) {
    std::lock_guard<std::mutex> guard(laterLock);
    laterLoop.push_back(std::move(task));
  });
  std::vector<int> order;
  auto worker = std::async(std::launch::async, [&] {
    Queue([&] { order.push_back(1); });
    Synchronize([&] { order.push_back(2); });
    return 3;
  });
  while (worker.wait_for(0ms) != std::future_status::ready) {
    ProcessMainThreadCalls();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(worker.get(), 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // When the loop gets to them later, they do not run a second time.
  for (auto& task : laterLoop) task();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ProcessMainThreadCalls(), 0u);
  // Elsewhere than on the main thread it does nothing.
  EXPECT_EQ(std::async(std::launch::async, [] { return ProcessMainThreadCalls(); }).get(), 0u);
}

TEST_F(MainThread, RemovingWaitsForAHandOverStillInsideTheDispatcher) {
  // A worker is inside the dispatcher (posting) when the main loop removes it; the
  // loop may free its queue right after, so Remove must not return before the post.
  std::atomic<bool> posting{false}, posted{false};
  InstallMainThreadDispatcher([&](TThreadProcedure) {
    posting = true;
    std::this_thread::sleep_for(100ms);
    posted = true;
  });
  auto worker = std::async(std::launch::async, [] { Queue([] {}); });
  while (!posting) std::this_thread::sleep_for(1ms);
  RemoveMainThreadDispatcher();
  EXPECT_TRUE(posted);
  worker.get();
  EXPECT_FALSE(HasMainThreadDispatcher());
}

TEST_F(MainThread, QueueInstalledConcurrentlyWithAnotherRemovesOnlyItself) {
  // Two queues installed from two threads at once: the one that receives the calls
  // is the installed one, and removing the other one leaves it in place.
  for (int round = 0; round < 500; ++round) {
    TMainThreadQueue a, b;
    std::thread ta([&] { a.Install(); });
    std::thread tb([&] { b.Install(); });
    ta.join();
    tb.join();
    std::thread([] { Queue([] {}); }).join();
    ASSERT_EQ(a.PendingCount() + b.PendingCount(), 1u);
    TMainThreadQueue& current = a.PendingCount() ? a : b;
    TMainThreadQueue& other = a.PendingCount() ? b : a;
    other.Remove();
    ASSERT_TRUE(HasMainThreadDispatcher()) << "round " << round;
    current.Remove();
    ASSERT_FALSE(HasMainThreadDispatcher()) << "round " << round;
  }
}

TEST_F(MainThread, HandOverDroppedUnrunReleasesTheCaller) {
  // A main loop that throws its pending events away (as a closing GUI loop does)...
  InstallMainThreadDispatcher([](TThreadProcedure) {});
  bool ran = false;
  auto dropped = std::async(std::launch::async, [&] {
    EXPECT_THROW(Synchronize([&] { ran = true; }), EMainThreadUnavailable);
    EXPECT_FALSE(SynchronizeFor([&] { ran = true; }, 10s));
    Queue([&] { ran = true; });
  });
  const bool released = dropped.wait_for(5s) == std::future_status::ready;
  if (!released) ProcessMainThreadCalls();  // let the worker go before failing
  EXPECT_TRUE(released);
  dropped.get();
  EXPECT_FALSE(ran);

  // ...and a queue that is replaced and then goes away with a call still in it.
  auto first = std::make_unique<TMainThreadQueue>();
  first->Install();
  auto waiting = std::async(std::launch::async, [] {
    EXPECT_THROW(Synchronize([] {}), EMainThreadUnavailable);
  });
  while (first->PendingCount() == 0) std::this_thread::sleep_for(1ms);
  TMainThreadQueue second;
  second.Install();
  first.reset();
  const bool releasedToo = waiting.wait_for(5s) == std::future_status::ready;
  if (!releasedToo) ProcessMainThreadCalls();
  EXPECT_TRUE(releasedToo);
  waiting.get();
  EXPECT_TRUE(HasMainThreadDispatcher());  // the second queue stays installed
}
