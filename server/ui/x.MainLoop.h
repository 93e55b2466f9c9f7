// The program's main loop on Qt: the main-thread hand-off of rtl (mainthread.h) runs its
// calls on the Qt event loop; SIGINT, SIGTERM and the log server's "quit" end the loop
// as the "Shutdown Server" command does; the device information reads Qt's screens; and
// the program's way out.
//
//   MainLoopStartup();                     // declares the setting, before the command line
//   QApplication app(argc, argv);
//   EndLoopOnRequests([] { ... end the loop as the shutdown command does ... });
//   InstallQtScreenProvider();             // before the info text goes to the log server
//   ... start-up ...
//   EndProcess(RunMainLoop());
#pragma once

#include <functional>

// The setting "shutdown-timeout" (TS_SHUTDOWN_TIMEOUT, whole seconds, default 5): how
// long the loop may take to end after SIGINT or SIGTERM before the program ends without
// it.
extern const char* const kShutdownTimeoutSetting;
// Declares the settings of this unit (idempotent).
void MainLoopStartup();

// Installs the hand-off now: calls from other threads are posted to the QCoreApplication's
// event queue and run there in order of hand-over.
void InstallHandOff();
// Installs it when the event loop takes its first turn (until then a hand-over runs on the
// caller's thread, rtl's rule without a dispatcher).
void InstallHandOffWhenLoopRuns();
// Removes the hand-off; waiting calls are cancelled.
void RemoveHandOff();

// SIGINT and SIGTERM no longer end the process at once. The first one calls aHandler
// (with the signal number) on the main thread, from the event loop, which it is to end.
// When the loop has not ended (ReleaseTerminationSignals) within the "shutdown-timeout"
// seconds, a watchdog thread logs that and ends the process with exit code 0 after the
// log records got their chance to go out (EndProcess). A second signal ends the process
// at once, by the signal's default action. A second call replaces the handler.
void CatchTerminationSignals(std::function<void(int)> aHandler);
// The loop has ended: the watchdog stops and both signals get their default action back.
void ReleaseTerminationSignals();

// The program's ways to end its loop from outside: SIGINT and SIGTERM (as
// CatchTerminationSignals) and the log server's "quit" command (the quit hook of the
// logging client) call aEndLoop on the main thread.
void EndLoopOnRequests(std::function<void()> aEndLoop);
// After the loop: no quit hook, default signal actions.
void ReleaseEndRequests();

// Runs the event loop, with the hand-off installed from its first turn; once it has
// ended, the ways to end it (EndLoopOnRequests) are released and the hand-off is removed
// (calls still waiting are cancelled). Answers the loop's exit code.
int RunMainLoop();

// Gives the device information (tLogInfo) the displays of Qt's screens: bounds in
// device-independent pixels, the scale, the primary screen flagged. Call on the main
// thread once the QGuiApplication exists.
void InstallQtScreenProvider();

// The program's way out, from any thread: on the main thread the tray item is finalized;
// the database settings are emptied (dbShutdown); the log connection is closed, its
// queued records getting their short chance to go out. Then the process ends with aCode,
// without the destructors of the objects that live until its end (servers, window, their
// threads).
[[noreturn]] void EndProcess(int aCode);
