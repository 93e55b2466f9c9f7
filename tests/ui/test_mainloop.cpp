// The program's main loop: the main-thread hand-off on the Qt event loop; SIGINT,
// SIGTERM and the log server's "quit" ending the loop, also when it is blocked (in a
// child process, signalled from outside and logging to a fake log server); the device
// information reading Qt's screens.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "exefolder.h"
#include "libloginfo.h"
#include "liblogtest.h"
#include "mainthread.h"
#include "settings.h"
#include "support_fakelogserver.h"
#include "support_ui.h"
#include "x.MainLoop.h"

using namespace std::chrono_literals;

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

TEST(MainLoop, TerminationSignalArrivesAsACallOnTheLoop) {
  MainLoopStartup();
  // The watchdog must not end this process while the test runs.
  rtl::settings::Set(kShutdownTimeoutSetting, "600");
  std::vector<int> got;
  std::thread::id ranOn;
  CatchTerminationSignals([&](int signo) {
    got.push_back(signo);
    ranOn = std::this_thread::get_id();
  });
  ASSERT_EQ(::raise(SIGTERM), 0);  // would end the process without the handler
  EXPECT_TRUE(got.empty()) << "not inside the signal handler";
  EXPECT_TRUE(uitest::WaitFor([&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<int>{SIGTERM}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  ReleaseTerminationSignals();
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  rtl::settings::Reset(kShutdownTimeoutSetting);
}

// The device information reads Qt's screens once the program installs the provider:
// the offscreen platform has one screen with a size.
TEST(MainLoop, DeviceInformationShowsQtScreens) {
  rtl::SetMainThread();
  tLogInfo& info = createLogInfo();
  InstallQtScreenProvider();
  const QList<QScreen*> screens = QGuiApplication::screens();
  ASSERT_FALSE(screens.empty());
  const QRect g = QGuiApplication::primaryScreen()->geometry();
  ASSERT_GT(g.width(), 0);
  EXPECT_EQ(info.DeviceScreenCount(), screens.size());
  EXPECT_EQ(info.DeviceScreenSize(),
            std::to_string(g.width()) + "x" + std::to_string(g.height()));
  EXPECT_EQ(info.DeviceWidth(), g.width());
  EXPECT_EQ(info.DeviceHeight(), g.height());
  EXPECT_NE(info.DeviceScale(), "0");
  // Other threads see what the main thread was told last.
  std::int32_t seenElsewhere = -1;
  std::thread([&] { seenElsewhere = info.DeviceScreenCount(); }).join();
  EXPECT_EQ(seenElsewhere, screens.size());

  info.GetInfo();
  bool sizeLine = false;
  for (const std::string& line : info.SL())
    sizeLine = sizeLine || line == "DeviceScreenSize=" + info.DeviceScreenSize();
  EXPECT_TRUE(sizeLine) << "the info text lists the screen's size";
  SetScreenProvider(nullptr);
}

// ---------------------------------------------------------------- ending, in a child

namespace {

constexpr const char* kChildService = "loopsvc";

// The child: the program's loop code (EndLoopOnRequests, RunMainLoop, EndProcess) with
// the log connected to the parent's fake log server. Modes:
//   "idle"   the loop runs free;
//   "late"   a call blocks the loop for 1.5 s, then it runs free;
//   "block"  a call blocks the loop for 90 s, then the child fails (exit code 3).
// Once the loop has ended the child logs "left the loop" and ends as the program does.
TEST(MainLoopChild, Run) {
  const char* port = std::getenv("TS_MAINLOOP_LOG_PORT");
  const char* mode = std::getenv("TS_MAINLOOP_MODE");
  if (!port || !mode) GTEST_SKIP() << "run by MainLoopEnding";
  rtl::SetMainThread();
  MainLoopStartup();
  const std::string m = mode;
  brel().Init("127.0.0.1", kChildService, std::atoi(port));
  EndLoopOnRequests([] { QCoreApplication::quit(); });
  QTimer::singleShot(50, QCoreApplication::instance(), [m] {
    if (m == "idle") {
      brel().Send("ready", xNormal);
      return;
    }
    brel().Send("blocked", xNormal);
    std::this_thread::sleep_for(m == "late" ? 1500ms : 90s);
    if (m == "block") std::_Exit(3);
  });
  const int rc = RunMainLoop();
  brel().Send("left the loop", xNormal);
  EndProcess(rc);
}


struct EndingCase {
  const char* name;
  const char* mode;
  const char* timeout;               // the child's TS_SHUTDOWN_TIMEOUT
  std::vector<int> sent;             // sent 300 ms apart; none: the log server's "quit"
  int status;                        // exit code, or 128 + signal
  bool leftTheLoop;                  // "left the loop" logged
  bool overdue;                      // the watchdog's record logged
  std::chrono::milliseconds atLeast;  // from the first signal to the end
  std::chrono::milliseconds atMost;
};

}  // namespace

TEST(MainLoopEnding, SignalsAndQuitEndTheLoopOrTheProgram) {
  const std::vector<EndingCase> cases = {
      {"SIGTERM, loop free", "idle", "30", {SIGTERM}, 0, true, false, 0ms, 25s},
      {"SIGINT, loop free", "idle", "30", {SIGINT}, 0, true, false, 0ms, 25s},
      {"log server's quit, loop free", "idle", "30", {}, 0, true, false, 0ms, 25s},
      {"SIGTERM, loop busy for a while", "late", "30", {SIGTERM}, 0, true, false, 0ms, 25s},
      {"SIGTERM, loop blocked", "block", "2", {SIGTERM}, 0, false, true, 2s, 30s},
      {"SIGTERM then SIGINT, loop blocked", "block", "60", {SIGTERM, SIGINT}, 128 + SIGINT,
       false, false, 0ms, 25s},
  };
  const std::string exe = rtl::ExePath();
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogServer srv;
    const std::string portVar = "TS_MAINLOOP_LOG_PORT=" + std::to_string(srv.Port());
    const std::string modeVar = std::string("TS_MAINLOOP_MODE=") + c.mode;
    const std::string timeoutVar = std::string("TS_SHUTDOWN_TIMEOUT=") + c.timeout;
    std::vector<std::string> env = {portVar, modeVar, timeoutVar, "QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string filter = "--gtest_filter=MainLoopChild.Run";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);  // the child's test report
      ::execle(exe.c_str(), exe.c_str(), filter.c_str(), nullptr, envp.data());
      ::_exit(127);
    }
    const std::string startText = std::string(c.mode) == "idle" ? "ready" : "blocked";
    const bool started =
        srv.WaitFor([&](const FakeLogMessage& m) { return m.Text == startText; }, 30s)
            .has_value();
    if (!started) {
      WaitChild(pid, 0ms);
      FAIL() << "the child did not start";
    }

    const auto first = std::chrono::steady_clock::now();
    if (c.sent.empty()) {
      ASSERT_TRUE(srv.Ovi("quit", kChildService));
    } else {
      for (std::size_t i = 0; i < c.sent.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        ::kill(pid, c.sent[i]);
      }
    }
    const int status = WaitChild(pid, c.atMost + 5s);
    const auto took = std::chrono::steady_clock::now() - first;
    EXPECT_EQ(status, c.status);
    EXPECT_GE(took, c.atLeast) << "ended before the loop had its time";
    EXPECT_LE(took, c.atMost);

    // The records the child sent before it ended (it has ended: nothing more comes).
    bool left = false, overdue = false;
    while (auto m = srv.WaitFor([](const FakeLogMessage&) { return true; }, 2s)) {
      left = left || m->Text == "left the loop";
      if (m->Text.rfind("Shutdown: the main loop did not end within ", 0) == 0) {
        overdue = true;
        EXPECT_EQ(m->Text, std::string("Shutdown: the main loop did not end within ") +
                               c.timeout + " s of SIGTERM; the program ends without it");
      }
    }
    EXPECT_EQ(left, c.leftTheLoop);
    EXPECT_EQ(overdue, c.overdue);
  }
}
