// Hand-off of calls to the main thread.
//
// The program's main loop installs a dispatcher: a function that arranges for a task to
// run soon on the main thread (for a GUI loop: post it to the event queue). Then
//   - Synchronize(f) runs f on the main thread and waits for it; an exception thrown by
//     f is raised again in the caller;
//   - SynchronizeFor(f, timeout) does the same but gives up after the timeout: a call
//     not yet started is then cancelled (it never runs) and false is returned; a call
//     that has already started is waited for, as its captures may refer to the caller;
//   - Queue(f) hands f over and returns at once.
// Without a dispatcher, and when the caller already is on the main thread (or inside a
// task the dispatcher runs), f runs inline on the caller's thread, so these calls never
// deadlock on the main thread itself. When the dispatcher is removed, calls still
// waiting are cancelled: Synchronize raises EMainThreadUnavailable, SynchronizeFor
// returns false, queued calls are dropped. The same happens to a call whose task the
// dispatcher (or a replaced queue) destroys without running it.
//
// TMainThreadQueue is a simple dispatcher with an explicit pump, for a loop without a
// GUI and for tests: the thread that drains it plays the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace rtl {

using TThreadProcedure = std::function<void()>;
// Arranges for the task to run on the main thread; must not run it before returning.
using TMainThreadDispatcher = std::function<void(TThreadProcedure task)>;

class EMainThreadUnavailable : public std::runtime_error {
 public:
  EMainThreadUnavailable();
};

// The main thread is the thread that loaded the program, unless set otherwise.
void SetMainThread(std::thread::id id = std::this_thread::get_id());
std::thread::id MainThreadId();
// True on the main thread and inside a task run by the dispatcher.
bool IsMainThread();

// Installs the dispatcher (an empty function removes it, cancelling waiting calls).
void InstallMainThreadDispatcher(TMainThreadDispatcher dispatcher);
void RemoveMainThreadDispatcher();
bool HasMainThreadDispatcher();

void Synchronize(TThreadProcedure procedure);
bool SynchronizeFor(TThreadProcedure procedure, std::chrono::milliseconds timeout);
void Queue(TThreadProcedure procedure);

// Runs, on the main thread, every call handed over and not yet run, in the order of
// hand-over (the dispatcher skips them when it gets to them); returns how many ran.
// Elsewhere it does nothing and returns 0. For a main thread that must wait for a
// thread which may itself be waiting in Synchronize.
std::size_t ProcessMainThreadCalls();

// Synchronize with a result.
template <class F>
auto SynchronizeResult(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    Synchronize(std::forward<F>(f));
  } else {
    std::optional<R> result;
    Synchronize([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

class TMainThreadQueue {
 public:
  TMainThreadQueue() = default;
  ~TMainThreadQueue();  // removes itself when installed
  TMainThreadQueue(const TMainThreadQueue&) = delete;
  TMainThreadQueue& operator=(const TMainThreadQueue&) = delete;

  // Installs this queue as the dispatcher.
  void Install();
  void Remove();

  // Runs every task pending now (and those they add); returns how many ran.
  std::size_t ProcessPending();
  // Waits up to `timeout` for a task, then runs the pending ones; returns how many ran.
  std::size_t WaitAndProcess(std::chrono::milliseconds timeout);
  std::size_t PendingCount() const;

  // The dispatcher function of this queue (what Install installs).
  void Post(TThreadProcedure task);

 private:
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TThreadProcedure> FTasks;
  bool FInstalled = false;
};

}  // namespace rtl
