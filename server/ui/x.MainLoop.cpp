/*
 * Brings two outside sources of work into the Qt event loop: procedures handed over by other
 * threads, and SIGINT or SIGTERM. A procedure is posted to the application object as a queued
 * call. A signal goes through a pipe: the signal handler writes its number as one byte, a socket
 * notifier wakes the loop, and the installed handler is called from there.
 */
#include "x.MainLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "mainthread.h"

void InstallHandOff() {
  rtl::InstallMainThreadDispatcher([](rtl::TThreadProcedure task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // the task is dropped, which cancels the call
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
  });
}

void InstallHandOffWhenLoopRuns() {
  QTimer::singleShot(0, QCoreApplication::instance(), [] { InstallHandOff(); });
}

void RemoveHandOff() { rtl::RemoveMainThreadDispatcher(); }

namespace {

int gPipe[2] = {-1, -1};
std::function<void(int)> gHandler;
std::unique_ptr<QSocketNotifier> gNotifier;

// Runs in signal context, where few calls are allowed; write() is one of them. errno is put back
// for the interrupted code.
extern "C" void OnTerminationSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  if (gPipe[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
  }
  errno = saved;
}

void ReadSignals() {
  unsigned char buf[16];
  // Several signals may be waiting, so the pipe is drained until the non-blocking read finds
  // nothing.
  for (;;) {
    const ssize_t n = ::read(gPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (gHandler) gHandler(buf[i]);
  }
}

}  // namespace

void CatchTerminationSignals(std::function<void(int)> aHandler) {
  gHandler = std::move(aHandler);
  if (gPipe[0] < 0) {
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      gPipe[0] = gPipe[1] = -1;
      return;
    }
    gNotifier = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    QObject::connect(gNotifier.get(), &QSocketNotifier::activated, gNotifier.get(),
                     [] { ReadSignals(); });
  }
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void ReleaseTerminationSignals() {
  // The default actions return before the pipe is closed, so a newly arriving signal no longer
  // enters the handler that writes to it.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  gNotifier.reset();
  gHandler = nullptr;
  if (gPipe[0] >= 0) {
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
  }
}
