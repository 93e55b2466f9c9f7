// Worker threads of the system: the thread class `TThread`, the flags base `txthread`,
// the looping worker `TXLoopThread` and the thread manager `TTM` (global `TM()`).
//
// A loop thread
// -------------
//   class tMyWorker : public TXLoopThread {
//     RTL_OBJECT(tMyWorker)
//    public:
//     using TXLoopThread::TXLoopThread;     // no constructor of its own
//     TBCH_BREL()
//     void init() override { TXLoopThread::init(); /* set-up, on the creating thread */ }
//     void Work() override { TXLoopThread::Work(); /* one pass, on the worker thread */ }
//   };
//   RTL_CLASS(tMyWorker, TXLoopThread) RTL_END
//
//   tMyWorker* w = TXLoopThread::create<tMyWorker>(false);  // registered, init run, started
//   w->SetWaitMS(5000);                       // pause between passes
//   ...
//   w->Setcanfree(true);                      // the manager stops and frees it within ~500 ms
//
// `create<T>(createsuspended)` makes the object, registers it with the manager (its
// `name` becomes "tMyWorker - <count>"), calls `init` and, unless createsuspended,
// starts the thread; a suspended one starts with `Start()` (or `Setsuspended(false)`).
// The thread never runs before that construction is done.
//
// Freeing: either the owner sets `canfree` and lets the manager free the thread, or the
// owner frees it itself with `FreeThread(t)` (stops the loop, waits for the body to
// end, deletes); never both. A thread that is destroyed leaves the manager's registry
// first.
//
// Every flag and value of a loop thread may be read and written from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "datetime.h"
#include "liblogtest.h"
#include "reflection.h"

// Thread priority of the run time. On this platform it sets the thread's nice value
// (tpIdle 19, tpLowest 10, tpLower 5, tpNormal 0, tpHigher -5, tpHighest -10,
// tpTimeCritical -15); a raise the process is not allowed to make is kept as the
// requested value only.
enum class TThreadPriority : std::uint8_t {
  tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical
};
RTL_ENUM(TThreadPriority, "tpIdle", "tpLowest", "tpLower", "tpNormal", "tpHigher", "tpHighest",
         "tpTimeCritical")

using TNotifyEvent = rtl::TEvent<rtl::TObject*>;

// The run time's thread class: one operating-system thread running `Execute`.
class TThread : public rtl::TObject {
  RTL_OBJECT(TThread)

 public:
  // The thread is made without running; it starts with `Start()` (the factories
  // start it at the end of construction unless asked to keep it suspended).
  explicit TThread(bool CreateSuspended);
  // Requests termination and waits for the body to end (a class whose `Execute`
  // uses its own members stops the thread before they go: see FreeThread).
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread once; later calls do nothing.
  void Start();
  // Asks the body to end (sets `Terminated` and wakes its waits).
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Waits until the body has ended; returns at once when the thread never started
  // or when called on the thread itself.
  void WaitFor();
  // The body has ended.
  bool Finished() const { return FFinished.load(); }
  bool Started() const { return FStarted.load(); }
  // True until the thread is started; writing False starts it. A running thread
  // cannot be suspended: writing True then changes nothing.
  bool Suspended() const { return !FStarted.load(); }
  void SetSuspended(bool Value);
  bool CreateSuspended() const { return FCreateSuspended; }
  // Kernel thread id of the running thread (0 before it started).
  std::uint32_t ThreadID() const { return FThreadID.load(); }
  TThreadPriority Priority() const { return FPriority.load(); }
  void SetPriority(TThreadPriority Value);
  // Called on the thread itself after `Execute` returned.
  TNotifyEvent OnTerminate() const;
  void SetOnTerminate(TNotifyEvent Value);

  // True on this object's own thread.
  bool IsCurrentThread() const;

  TBCH_BREL()

 protected:
  // The thread body; left to descendants.
  virtual void Execute() = 0;
  // Sleeps up to ms milliseconds; returns early when `WakeUp` is called or, unless
  // onTerminate is false, when the thread is terminated. Returns false when it
  // returned early.
  bool SleepFor(std::int64_t ms, bool onTerminate = true);
  // Wakes a running `SleepFor`.
  void WakeUp();

 private:
  void Run();

  const bool FCreateSuspended;
  std::thread FThread;
  std::mutex FStartLock;  // Start and WaitFor
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<std::uint32_t> FThreadID{0};
  std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
  mutable std::mutex FWaitLock;
  std::condition_variable FWake;
  std::uint64_t FWakeCount = 0;  // guarded by FWaitLock
  TNotifyEvent FOnTerminate;     // guarded by FWaitLock
};

class TTM;

// Base of the system's worker threads: the three flags the manager works with.
class txthread : public TThread {
  RTL_OBJECT(txthread)

 public:
  using TThread::TThread;
  // Leaves the manager's registry.
  ~txthread() override;

  // The thread may be freed by the manager.
  bool canfree() const { return Fcanfree.load(); }
  void Setcanfree(bool Value) { Fcanfree.store(Value); }
  // The thread is asked to stop; the loop and its wait test it.
  bool kill() const { return Fkill.load(); }
  void Setkill(bool Value);
  // Set by the manager on registration: class name + " - " + the registry count.
  std::string name() const;
  void Setname(const std::string& Value);

 private:
  friend class TTM;
  std::atomic<bool> Fcanfree{false};
  std::atomic<bool> Fkill{false};
  mutable std::mutex FNameLock;
  std::string Fname;
  std::atomic<TTM*> FManager{nullptr};  // the manager it is registered with
};

// Clock of the loop threads, for tests: the time stamps and one step of the wait
// between passes (a step asks for 1000 ms; the default sleeps that long or until
// `kill` is set or the thread is terminated).
struct TXLoopClock {
  std::function<rtl::TDateTime()> Now;
  std::function<void(class TXLoopThread& thread, std::int32_t ms)> Sleep;
};

// A looping worker: each pass calls `Work`, measures it and waits `WaitMS`
// milliseconds (rounded up to whole seconds) before the next; `WaitMS` 0 means one
// pass only.
class TXLoopThread : public txthread {
  RTL_OBJECT(TXLoopThread)

 public:
  using txthread::txthread;
  // Stops the loop (kill, termination) and waits for the body to end.
  ~TXLoopThread() override;

  // Makes a loop thread of class T (constructed with createsuspended and the further
  // arguments), registers it with the manager, calls its `init` and starts it unless
  // createsuspended. The manager or the owner frees it (see the header comment).
  template <class T, class... A>
  static T* create(bool createsuspended, A&&... args);

  // ---- virtual operations, in this order; both do nothing here
  virtual void Work() {}
  virtual void init() {}

  // ---- published state, in declaration order
  bool suspended() const { return Suspended(); }
  void Setsuspended(bool Value) { SetSuspended(Value); }
  bool started() const { return Started(); }
  std::uint32_t threadid() const { return ThreadID(); }
  TThreadPriority priority() const { return Priority(); }
  void Setpriority(TThreadPriority Value) { SetPriority(Value); }
  std::int32_t WaitMS() const { return FWaitMS.load(); }
  void SetWaitMS(std::int32_t Value) { FWaitMS.store(Value); }
  bool Waiting() const { return FWaiting.load(); }
  bool StopWaiting() const { return FStopWaiting.load(); }
  void SetStopWaiting(bool Value) { FStopWaiting.store(Value); }
  std::int64_t LoopCount() const { return FLoopCount.load(); }
  TNotifyEvent onFinish() const;
  void SetonFinish(TNotifyEvent Value);
  std::string LR() const;
  void SetLR(const std::string& Value);
  std::string LR2() const;
  void SetLR2(const std::string& Value);
  rtl::TDateTime WaitStarted() const { return FWaitStarted.load(); }
  rtl::TDateTime LoopStarted() const { return FLoopStarted.load(); }
  rtl::TDateTime LoopEnded() const { return FLoopEnded.load(); }
  std::string LoopRunTime() const;
  bool paused() const { return Fpaused.load(); }

  // ---- public fields (False at start)
  std::atomic<bool> RequestPause{false};
  std::atomic<bool> RequestUnPause{false};
  std::atomic<bool> Working{false};

  // Holds the loop at the start of its next pass (until UnPause, kill or termination).
  void Pause();
  void UnPause();
  // Calls onFinish with this thread as sender when assigned.
  void Finish();
  // Milliseconds from LoopStarted to now.
  std::int32_t tt() const;
  // The number with thousands separators and no decimals ("1,234" under en-US).
  static std::string ns(std::int32_t aI);

  // The clock of every loop thread; an empty member keeps the default.
  static void SetClock(TXLoopClock aClock);
  static rtl::TDateTime ClockNow();

 protected:
  void Execute() override;
  // The wait between passes.
  void DoWait();

 private:
  std::atomic<std::int32_t> FWaitMS{0};
  std::atomic<bool> FWaiting{false};
  std::atomic<bool> FStopWaiting{false};
  std::atomic<std::int64_t> FLoopCount{0};
  std::atomic<rtl::TDateTime> FWaitStarted{0};
  std::atomic<rtl::TDateTime> FLoopStarted{0};
  std::atomic<rtl::TDateTime> FLoopEnded{0};
  std::atomic<bool> Fpaused{false};
  mutable std::mutex FTextLock;  // the texts and onFinish
  std::string FLR, FLR2, FLoopRunTime;
  TNotifyEvent FonFinish;
};

// The thread manager: every 500 ms it counts the registered threads and frees those
// that may be freed.
class TTM : public TThread {
  RTL_OBJECT(TTM)

 public:
  explicit TTM(bool createsuspended);
  // Stops the pass and waits for it; the threads still registered stay as they are.
  ~TTM() override;

  // Registers a thread: appended to `Threads`, named class name + " - " + the count
  // after the append, its termination event set to the manager's (empty) handler,
  // then `OnNew` with the thread on the calling thread.
  void Add(txthread* athread);
  // The next pass frees every registered thread, logs "Bye" and ends the manager.
  void CanKillAll();

  // ---- published state
  std::vector<txthread*> Threads() const;  // copies, taken under flock
  std::vector<txthread*> ToFree() const;
  TNotifyEvent OnNew() const;
  void SetOnNew(TNotifyEvent Value);
  TNotifyEvent OnFree() const;  // never called
  void SetOnFree(TNotifyEvent Value);
  std::int32_t ThreadCount() const { return FThreadCount.load(); }
  std::int32_t ThreadsFinished() const { return FThreadsFinished.load(); }
  std::int32_t ThreadsCanFree() const { return FThreadsCanFree.load(); }
  std::int32_t ThreadsTerminated() const { return FThreadsTerminated.load(); }
  std::int32_t LastKill() const { return FLastKill.load(); }
  std::int32_t ThreadsDOA() const { return FThreadsDOA.load(); }

  // Passes run so far (for tests that wait for the next one).
  std::uint64_t Passes() const { return FPasses.load(); }

  // The critical section of the registry.
  mutable std::recursive_mutex flock;

 protected:
  void Execute() override;

 private:
  friend class txthread;
  void Remove(txthread* athread);  // a thread being destroyed leaves the registry
  void Pass();
  void NoTermination(rtl::TObject*) {}

  std::vector<txthread*> FThreads;  // guarded by flock
  std::vector<txthread*> FToFree;   // guarded by flock
  TNotifyEvent FOnNew, FOnFree;     // guarded by flock
  std::atomic<bool> FKillAll{false};
  std::atomic<bool> FBye{false};
  std::atomic<std::int32_t> FThreadCount{0}, FThreadsFinished{0}, FThreadsCanFree{0},
      FThreadsTerminated{0}, FLastKill{0}, FThreadsDOA{0};
  std::atomic<std::uint64_t> FPasses{0};
};

// The thread manager, made and started by the subsystem's start-up (or on first use);
// never freed.
TTM& TM();
// Makes and starts the manager (once).
void xThreadStartup();

// Stops a thread the caller owns and frees it: sets `kill`, requests termination,
// waits for the body to end, deletes it. Not for a thread whose `canfree` is set.
void FreeThread(txthread* athread);

template <class T, class... A>
T* TXLoopThread::create(bool createsuspended, A&&... args) {
  static_assert(std::is_base_of_v<TXLoopThread, T>, "create makes loop threads");
  std::unique_ptr<T> t(new T(createsuspended, std::forward<A>(args)...));
  TM().Add(t.get());
  t->Setkill(false);
  t->Setcanfree(false);
  t->init();
  if (!createsuspended) t->Start();
  return t.release();
}
