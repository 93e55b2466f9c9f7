// The program's main loop on Qt: the main-thread hand-off of rtl (mainthread.h) runs its
// calls on the Qt event loop, and SIGINT / SIGTERM reach the loop as an ordinary call.
//
//   QApplication app(argc, argv);
//   InstallHandOffWhenLoopRuns();          // hand-off posts to the loop from its first turn
//   CatchTerminationSignals([](int){ ... end the loop as the shutdown command does ... });
//   app.exec();
//   ReleaseTerminationSignals();
//   RemoveHandOff();                       // calls still waiting are cancelled
#pragma once

#include <functional>

// Installs the hand-off now: calls from other threads are posted to the QCoreApplication's
// event queue and run there in order of hand-over.
void InstallHandOff();
// Installs it when the event loop takes its first turn (until then a hand-over runs on the
// caller's thread, rtl's rule without a dispatcher).
void InstallHandOffWhenLoopRuns();
// Removes the hand-off; waiting calls are cancelled.
void RemoveHandOff();

// SIGINT and SIGTERM no longer end the process at once: each one calls aHandler (with the
// signal number) on the main thread, from the event loop. A second call replaces the
// handler.
void CatchTerminationSignals(std::function<void(int)> aHandler);
// Gives both signals back their default action.
void ReleaseTerminationSignals();
