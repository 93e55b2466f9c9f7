#include "x.MainLoop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QScreen>
#include <QTimer>

#include <poll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libloginfo.h"
#include "liblogtest.h"
#include "mainthread.h"
#include "settings.h"
#include "x.CloudLogging.h"
#include "x.TrayItem.h"
#include "x.db.h"

const char* const kShutdownTimeoutSetting = "shutdown-timeout";

namespace {
constexpr std::int64_t kShutdownTimeoutDefault = 5;
constexpr std::int64_t kShutdownTimeoutMax = 86400;
// How long the way out waits for the log connection to close before the process ends
// anyway (a protocol thread waiting on a blocked main thread never finishes).
constexpr auto kCloseBound = std::chrono::seconds(3);
}  // namespace

void MainLoopStartup() {
  rtl::settings::Declare(kShutdownTimeoutSetting, "TS_SHUTDOWN_TIMEOUT",
                         std::to_string(kShutdownTimeoutDefault),
                         "Seconds the main loop may take to end after SIGINT or SIGTERM "
                         "before the program ends without it (exit code 0)",
                         rtl::SettingForm::Seconds(0, kShutdownTimeoutMax));
}

// ---------------------------------------------------------------- hand-off

namespace {
// The handed-over calls wait in a queue of our own, under its own lock, and an eventfd
// that the loop watches wakes it to run them. No Qt object is touched off the main
// thread, so each hand-off is ordered by a lock and a descriptor that every thread (and
// ThreadSanitizer) sees. Never freed: a thread may still hand a call over while the
// process ends.
struct THandOff {
  rtl::TMainThreadQueue queue;
  int wake = -1;
  QPointer<QSocketNotifier> notifier;  // main thread only
};

THandOff& HandOff() {
  static THandOff* handOff = new THandOff;
  return *handOff;
}

void RunHandedOver() {
  THandOff& h = HandOff();
  std::uint64_t count;
  while (::read(h.wake, &count, sizeof count) > 0) {
  }
  h.queue.ProcessPending();
}

// On the main thread: the descriptor and the loop's watch on it.
void EnsureWake() {
  THandOff& h = HandOff();
  if (h.wake < 0) h.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!h.notifier && QCoreApplication::instance()) {
    h.notifier = new QSocketNotifier(h.wake, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(h.notifier, &QSocketNotifier::activated, h.notifier, [] { RunHandedOver(); });
  }
}

// From any thread: the task runs on the loop (or is dropped if the loop is gone).
void PostToLoop(rtl::TThreadProcedure task) {
  if (!QCoreApplication::instance()) return;
  THandOff& h = HandOff();
  h.queue.Post(std::move(task));
  const std::uint64_t one = 1;
  while (::write(h.wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}
}  // namespace

// Called on the main thread.
void InstallHandOff() {
  EnsureWake();
  // A task dropped because the loop is gone cancels its call.
  rtl::InstallMainThreadDispatcher([](rtl::TThreadProcedure task) { PostToLoop(std::move(task)); });
}

void InstallHandOffWhenLoopRuns() {
  QTimer::singleShot(0, QCoreApplication::instance(), [] { InstallHandOff(); });
}

void RemoveHandOff() {
  rtl::RemoveMainThreadDispatcher();
  HandOff().queue.Remove();  // calls not run yet are dropped, which cancels them
}

// ---------------------------------------------------------------- signals

namespace {

// The signal handler writes the signal number into the pipe; the watchdog thread reads
// it, posts the handler to the loop and waits for the loop to end. A 0 byte stops it.
int gPipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free, "used inside a signal handler");
std::atomic<int> gCaught{0};  // signals caught since CatchTerminationSignals
std::function<void(int)> gHandler;  // main thread only
std::thread gWatchdog;

extern "C" void OnTerminationSignal(int signo) {
  const int saved = errno;
  if (gCaught.fetch_add(1) > 0) {
    // The second signal: its default action, as soon as this handler returns.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signo, &sa, nullptr);
    ::raise(signo);
  } else if (gPipe[1] >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
  }
  errno = saved;
}

// Reads one byte within timeoutMs (-1: no limit): 1 read, 0 time-out, -1 failure.
int ReadByte(int fd, int timeoutMs, unsigned char& b) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
      if (left <= 0) return 0;
      wait = static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return 1;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return -1;
  }
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signo);
  }
}

[[noreturn]] void EndOverdue(int signo, std::int64_t seconds) {
  const std::string text = "Shutdown: the main loop did not end within " +
                           std::to_string(seconds) + " s of " + SignalName(signo) +
                           "; the program ends without it";
  const std::string line = "TestServer: " + text + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  brel().warn(text, xWarn);
  EndProcess(0);
}

void Watch() {
  for (;;) {
    unsigned char b = 0;
    if (ReadByte(gPipe[0], -1, b) != 1 || b == 0) return;
    const int signo = b;
    PostToLoop([signo] { if (gHandler) gHandler(signo); });
    // Within the setting's range the time in milliseconds fits an int.
    const std::int64_t seconds = std::clamp<std::int64_t>(
        rtl::settings::Int(kShutdownTimeoutSetting, kShutdownTimeoutDefault), 0, kShutdownTimeoutMax);
    const int r = ReadByte(gPipe[0], static_cast<int>(seconds * 1000), b);
    if (r == 0) EndOverdue(signo, seconds);
    if (r < 0 || b == 0) return;
  }
}

}  // namespace

void CatchTerminationSignals(std::function<void(int)> aHandler) {
  gHandler = std::move(aHandler);
  EnsureWake();
  if (gPipe[0] < 0) {
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      gPipe[0] = gPipe[1] = -1;
      return;
    }
    gCaught = 0;
    gWatchdog = std::thread(Watch);
  }
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void ReleaseTerminationSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  gHandler = nullptr;
  if (gPipe[0] >= 0) {
    const unsigned char stop = 0;
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &stop, 1);
    if (gWatchdog.joinable()) gWatchdog.join();
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
  }
  gCaught = 0;
}

namespace {

std::function<void()> gEndLoop;  // main thread only

void EndLoopNow() {
  if (gEndLoop) gEndLoop();
}

}  // namespace

void EndLoopOnRequests(std::function<void()> aEndLoop) {
  gEndLoop = std::move(aEndLoop);
  CatchTerminationSignals([](int) { EndLoopNow(); });
  // The logging client runs the hook on the main thread once the command's records are
  // out.
  SetQuitHook([] { EndLoopNow(); });
}

void ReleaseEndRequests() {
  SetQuitHook(nullptr);
  ReleaseTerminationSignals();
  gEndLoop = nullptr;
}

int RunMainLoop() {
  InstallHandOffWhenLoopRuns();
  const int rc = QCoreApplication::exec();
  ReleaseEndRequests();
  RemoveHandOff();
  return rc;
}

// ---------------------------------------------------------------- screens

namespace {

class TQtScreens : public tScreenProvider {
 public:
  std::vector<tDisplay> Displays() override {
    std::vector<tDisplay> out;
    if (!QGuiApplication::instance()) return out;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* s : QGuiApplication::screens()) {
      const QRect g = s->geometry();
      tDisplay d;
      d.Primary = s == primary;
      d.Left = g.left();
      d.Top = g.top();
      d.Width = g.width();
      d.Height = g.height();
      d.Scale = s->devicePixelRatio();
      out.push_back(d);
    }
    return out;
  }
};

}  // namespace

void InstallQtScreenProvider() {
  static TQtScreens screens;  // lives until the process ends
  SetScreenProvider(&screens);
}

// ---------------------------------------------------------------- way out

void EndProcess(int aCode) {
  const bool onMain = rtl::IsMainThread();
  if (onMain) TFMXTrayItem::Finalize();
  // The log connection closes on a thread of its own, waited for a bounded time.
  struct Closing {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  };
  auto closing = std::make_shared<Closing>();
  std::thread([closing] {
    dbShutdown();
    CloudLog::Finalize();
    std::lock_guard<std::mutex> g(closing->lock);
    closing->done = true;
    closing->cv.notify_all();
  }).detach();
  {
    std::unique_lock<std::mutex> l(closing->lock);
    closing->cv.wait_for(l, kCloseBound, [&] { return closing->done; });
  }
  if (onMain) std::fflush(nullptr);
  std::_Exit(aCode);
}
