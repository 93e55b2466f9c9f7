// The main-thread hand-off on the Qt event loop, and SIGINT / SIGTERM reaching the loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "mainthread.h"
#include "support_ui.h"
#include "x.MainLoop.h"

static const auto* kUi = ::testing::AddGlobalTestEnvironment(new uitest::UiEnvironment);

TEST(MainLoop, HandOffRunsOnTheLoopOnceItRunsInOrder) {
  rtl::SetMainThread();
  InstallHandOffWhenLoopRuns();
  EXPECT_FALSE(rtl::HasMainThreadDispatcher()) << "not before the loop's first turn";

  std::vector<int> order;
  std::atomic<bool> done{false};
  std::thread::id ranOn;
  QEventLoop loop;
  std::thread worker([&] {
    while (!rtl::HasMainThreadDispatcher()) std::this_thread::yield();
    rtl::Queue([&] { order.push_back(1); });
    rtl::Synchronize([&] {
      ranOn = std::this_thread::get_id();
      order.push_back(2);
    });
    // The result comes back to the worker, so this call waits until the main thread has run the
    // function.
    const int answer = rtl::SynchronizeResult([] { return 42; });
    EXPECT_EQ(answer, 42);
    done = true;
    // Queued so that quit runs on the loop's own thread, after the earlier calls.
    rtl::Queue([&] { loop.quit(); });
  });
  // Ends the loop after five seconds if the worker's quit does not arrive.
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  loop.exec();
  // Joining first makes it certain that the worker no longer touches the locals read below.
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  RemoveHandOff();
  EXPECT_FALSE(rtl::HasMainThreadDispatcher());
}

TEST(MainLoop, TerminationSignalsArriveAsCallsOnTheLoop) {
  std::vector<int> got;
  std::thread::id ranOn;
  CatchTerminationSignals([&](int signo) {
    got.push_back(signo);
    ranOn = std::this_thread::get_id();
  });
  // raise returns after the handler has run on this thread, so an empty list afterwards shows that
  // the callback was put off to the loop.
  ASSERT_EQ(::raise(SIGTERM), 0);  // would end the process without the handler
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(got.empty()) << "not inside the signal handler";
  EXPECT_TRUE(uitest::WaitFor([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  ReleaseTerminationSignals();
  // A null new action makes sigaction report the current handler without changing it.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}
