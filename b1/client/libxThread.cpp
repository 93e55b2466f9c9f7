#include "libxThread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "formatsettings.h"

namespace {

std::uint32_t KernelThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

int NiceOf(TThreadPriority p) {
  switch (p) {
    case TThreadPriority::tpIdle: return 19;
    case TThreadPriority::tpLowest: return 10;
    case TThreadPriority::tpLower: return 5;
    case TThreadPriority::tpNormal: return 0;
    case TThreadPriority::tpHigher: return -5;
    case TThreadPriority::tpHighest: return -10;
    case TThreadPriority::tpTimeCritical: return -15;
  }
  return 0;
}

// Best effort: a raise without the right to it fails and leaves the nice value.
void ApplyPriority(std::uint32_t tid, TThreadPriority p) {
  // On Linux a kernel thread id given to setpriority changes that one thread; id 0 would mean the
  // caller, so a thread that has not started is skipped.
  if (tid != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(p));
}

}  // namespace

// ---------------------------------------------------------------- TThread

RTL_CLASS(TThread, rtl::TObject)
RTL_END

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

// By now the derived parts are already destroyed. A class that overrides Execute must therefore
// stop and join in its own destructor, as TXLoopThread and TTM do.
TThread::~TThread() {
  Terminate();
  WaitFor();
  std::lock_guard<std::mutex> g(FStartLock);
  // Only when called on the thread itself is it still joinable here.
  if (FThread.joinable()) FThread.detach();
}

void TThread::Start() {
  std::lock_guard<std::mutex> g(FStartLock);
  // FStarted is not cleared when the body ends, so a thread object runs at most once.
  if (FStarted.load()) return;
  FStarted.store(true);
  FThread = std::thread([this] { Run(); });
}

// The id is stored first because IsCurrentThread and SetPriority depend on it; a priority chosen
// before the start is applied here. Exceptions are caught because one leaving a std::thread
// function would end the process.
void TThread::Run() {
  FThreadID.store(KernelThreadId());
  if (FPriority.load() != TThreadPriority::tpNormal) ApplyPriority(FThreadID.load(), FPriority.load());
  try {
    Execute();
  } catch (const std::exception& e) {
    brel().error("TThread.Execute", e.what(), xError);
  } catch (...) {
    brel().error("TThread.Execute", "unknown failure", xError);
  }
  TNotifyEvent onTerminate = OnTerminate();
  try {
    if (onTerminate) onTerminate(this);
  } catch (...) {
  }
  // Set after the handler has run, so Finished() is still false inside OnTerminate.
  FFinished.store(true);
}

void TThread::Terminate() {
  FTerminated.store(true);
  // The flag is raised before waking, so a sleeper that wakes sees it.
  WakeUp();
}

void TThread::WaitFor() {
  // A thread cannot join itself, so a call from its own body returns at once.
  if (IsCurrentThread()) return;
  // The lock is held through the join: a second caller waits here, then finds the thread no longer
  // joinable.
  std::lock_guard<std::mutex> g(FStartLock);
  if (FThread.joinable()) FThread.join();
}

bool TThread::IsCurrentThread() const {
  return FStarted.load() && FThreadID.load() == KernelThreadId();
}

void TThread::SetSuspended(bool Value) {
  if (!Value) Start();
}

void TThread::SetPriority(TThreadPriority Value) {
  FPriority.store(Value);
  // Before the start there is no id yet; the value is only stored and Run applies it.
  ApplyPriority(FThreadID.load(), Value);
}

TNotifyEvent TThread::OnTerminate() const {
  std::lock_guard<std::mutex> g(FWaitLock);
  return FOnTerminate;
}

void TThread::SetOnTerminate(TNotifyEvent Value) {
  std::lock_guard<std::mutex> g(FWaitLock);
  FOnTerminate = std::move(Value);
}

bool TThread::SleepFor(std::int64_t ms, bool onTerminate) {
  std::unique_lock<std::mutex> g(FWaitLock);
  const std::uint64_t seen = FWakeCount;
  if (onTerminate && FTerminated.load()) return false;
  return !FWake.wait_for(g, std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)), [&] {
    return FWakeCount != seen || (onTerminate && FTerminated.load());
  });
}

void TThread::WakeUp() {
  {
    std::lock_guard<std::mutex> g(FWaitLock);
    // Counting under the lock keeps a wake-up from being lost between a sleeper's test and its
    // wait, and lets the sleeper tell it from a spurious one.
    ++FWakeCount;
  }
  FWake.notify_all();
}

// ---------------------------------------------------------------- txthread

RTL_CLASS(txthread, TThread)
  .prop("canfree", &txthread::canfree, &txthread::Setcanfree)
  .prop("kill", &txthread::kill, &txthread::Setkill)
  .prop("name", &txthread::name, &txthread::Setname)
RTL_END

txthread::~txthread() {
  // Leaves the manager's lists so they keep no pointer to a deleted thread. The link is already
  // null when the manager itself removed the thread.
  if (TTM* m = FManager.load()) m->Remove(this);
}

void txthread::Setkill(bool Value) {
  Fkill.store(Value);
  // The base sleep does not test kill, so a sleeping thread notices it only through this wake-up.
  if (Value) WakeUp();
}

std::string txthread::name() const {
  std::lock_guard<std::mutex> g(FNameLock);
  return Fname;
}

void txthread::Setname(const std::string& Value) {
  std::lock_guard<std::mutex> g(FNameLock);
  Fname = Value;
}

// ---------------------------------------------------------------- TXLoopThread

RTL_CLASS(TXLoopThread, txthread)
  .prop("suspended", &TXLoopThread::suspended, &TXLoopThread::Setsuspended)
  .readonly("started", &TXLoopThread::started)
  .readonly("threadid", &TXLoopThread::threadid)
  .prop("priority", &TXLoopThread::priority, &TXLoopThread::Setpriority)
  .prop("WaitMS", &TXLoopThread::WaitMS, &TXLoopThread::SetWaitMS)
  .readonly("Waiting", &TXLoopThread::Waiting).attr("TW")
  .prop("StopWaiting", &TXLoopThread::StopWaiting, &TXLoopThread::SetStopWaiting)
  .readonly("LoopCount", &TXLoopThread::LoopCount).attr("TW")
  .prop("onFinish", &TXLoopThread::FonFinish)
  .prop("LR", &TXLoopThread::LR, &TXLoopThread::SetLR)
  .prop("LR2", &TXLoopThread::LR2, &TXLoopThread::SetLR2)
  .readonly("WaitStarted", &TXLoopThread::WaitStarted).as(rtl::TypeKind::DateTime)
  .readonly("LoopStarted", &TXLoopThread::LoopStarted).as(rtl::TypeKind::DateTime)
  .readonly("LoopEnded", &TXLoopThread::LoopEnded).as(rtl::TypeKind::DateTime).attr("TW")
  .readonly("LoopRunTime", &TXLoopThread::LoopRunTime).attr("TW")
  .readonly("paused", &TXLoopThread::paused)
RTL_END

namespace {

std::mutex gLoopClockLock;
TXLoopClock gLoopClock;

std::function<void(TXLoopThread&, std::int32_t)> LoopSleep() {
  std::lock_guard<std::mutex> g(gLoopClockLock);
  // The function is copied out so that it runs without the lock and may itself call SetClock.
  return gLoopClock.Sleep;
}

}  // namespace

TXLoopThread::~TXLoopThread() {
  // kill comes first because DoWait ends early only for it. The join happens here, while the
  // members Execute uses still exist.
  Setkill(true);
  Terminate();
  WaitFor();
}

void TXLoopThread::SetClock(TXLoopClock aClock) {
  std::lock_guard<std::mutex> g(gLoopClockLock);
  gLoopClock = std::move(aClock);
}

rtl::TDateTime TXLoopThread::ClockNow() {
  std::function<rtl::TDateTime()> now;
  {
    std::lock_guard<std::mutex> g(gLoopClockLock);
    now = gLoopClock.Now;
  }
  // Without an installed clock the system time is used.
  return now ? now() : rtl::Now();
}

TNotifyEvent TXLoopThread::onFinish() const {
  std::lock_guard<std::mutex> g(FTextLock);
  return FonFinish;
}

void TXLoopThread::SetonFinish(TNotifyEvent Value) {
  std::lock_guard<std::mutex> g(FTextLock);
  FonFinish = std::move(Value);
}

std::string TXLoopThread::LR() const {
  std::lock_guard<std::mutex> g(FTextLock);
  return FLR;
}

void TXLoopThread::SetLR(const std::string& Value) {
  std::lock_guard<std::mutex> g(FTextLock);
  FLR = Value;
}

std::string TXLoopThread::LR2() const {
  std::lock_guard<std::mutex> g(FTextLock);
  return FLR2;
}

void TXLoopThread::SetLR2(const std::string& Value) {
  std::lock_guard<std::mutex> g(FTextLock);
  FLR2 = Value;
}

std::string TXLoopThread::LoopRunTime() const {
  std::lock_guard<std::mutex> g(FTextLock);
  return FLoopRunTime;
}

// Only a request: Execute acts on it at the start of its next round, after any wait in progress.
// The old release is cleared first, or it would end the new pause at once.
void TXLoopThread::Pause() {
  RequestUnPause.store(false);
  RequestPause.store(true);
}

void TXLoopThread::UnPause() {
  // Withdraws a pause the loop has not yet noticed; the wake-up shortens the sleep of one already
  // held.
  RequestPause.store(false);
  RequestUnPause.store(true);
  WakeUp();
}

void TXLoopThread::Finish() {
  // The handler runs on a copy, outside FTextLock, so it can use LR and the other locked
  // properties.
  TNotifyEvent h = onFinish();
  if (h) h(this);
}

namespace {
std::int64_t MsBetween(rtl::TDateTime from, rtl::TDateTime to) {
  // TDateTime counts days, so half a second is 0.5 / 86400 days and gives 500; rounding removes
  // the floating-point noise.
  return std::llround((to - from) * rtl::MSecsPerDay);
}
}  // namespace

std::int32_t TXLoopThread::tt() const {
  const std::int64_t ms = MsBetween(LoopStarted(), ClockNow());
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX));
}

std::string TXLoopThread::ns(std::int32_t aI) {
  const char sep = rtl::GetThousandSeparator();
  const bool neg = aI < 0;
  // Widened before negating, because the lowest 32-bit value has no positive 32-bit counterpart.
  std::string digits = std::to_string(neg ? -static_cast<std::int64_t>(aI) : aI);
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[i];
    const std::size_t left = n - 1 - i;
    // A separator follows a digit when a multiple of three digits remains: 1234567 gets one after
    // the 1 (6 left) and after the 4 (3 left), giving 1,234,567 with a comma. The sign is added
    // last, so it does not shift the groups.
    if (left > 0 && left % 3 == 0 && sep != '\0') out += sep;
  }
  return neg ? "-" + out : out;
}

// One round is: honour a pause, count, run Work, record the times, wait. An exception from Work
// leaves the loop and is logged by TThread::Run, which ends the thread.
void TXLoopThread::Execute() {
  while (!Terminated() && !kill()) {
    // Pause handshake: held until unpaused, and also let go when the thread is asked
    // to stop, so freeing a paused thread does not wait for ever.
    if (RequestPause.load()) {
      Fpaused.store(true);
      while (!RequestUnPause.load() && !kill() && !Terminated()) SleepFor(10);
      Fpaused.store(false);
      // Both requests are reset so that the next Pause starts a fresh handshake.
      RequestPause.store(false);
      RequestUnPause.store(false);
      if (kill() || Terminated()) break;
    }
    // Counted before the work, so LoopCount includes the round in progress.
    FLoopCount.fetch_add(1);
    FLoopStarted.store(ClockNow());
    if (Working.load())
      brel().Send("EEEEEEEEEEEEEEEEEEEEEEEEEEEE", xNormal);
    else
      Work();
    FLoopEnded.store(ClockNow());
    {
      const std::int64_t ms = MsBetween(FLoopStarted.load(), FLoopEnded.load());
      const std::string text =
          ns(static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX)));
      std::lock_guard<std::mutex> g(FTextLock);
      FLoopRunTime = text;
    }
    // A wait of 0 makes this a one-shot thread: it ends after its first round.
    if (WaitMS() == 0) break;
    DoWait();
  }
}

void TXLoopThread::DoWait() {
  FWaitStarted.store(ClockNow());
  FWaiting.store(true);
  std::int64_t elapsed = 0;
  const auto sleep = LoopSleep();
  while (elapsed < WaitMS()) {
    if (sleep)
      sleep(*this, 1000);
    else {
      // One second, cut short only by kill: a termination request alone does not
      // shorten the wait, so it is no reason to wake up either (a sleep that returned
      // at once on it would make this loop spin until the second is over).
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
      while (!kill()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        SleepFor(left.count(), false);
      }
    }
    elapsed += 1000;
    if (kill()) break;
  }
  FWaiting.store(false);
}

// ---------------------------------------------------------------- TTM

RTL_CLASS(TTM, TThread)
  .readonly("Threads", &TTM::Threads)
  .readonly("ToFree", &TTM::ToFree)
  .prop("OnNew", &TTM::FOnNew)
  .prop("OnFree", &TTM::FOnFree)
  .readonly("ThreadCount", &TTM::ThreadCount)
  .readonly("ThreadsFinished", &TTM::ThreadsFinished)
  .readonly("ThreadsCanFree", &TTM::ThreadsCanFree)
  .readonly("ThreadsTerminated", &TTM::ThreadsTerminated)
  .readonly("LastKill", &TTM::LastKill)
  .readonly("ThreadsDOA", &TTM::ThreadsDOA)
RTL_END

TTM::TTM(bool createsuspended) : TThread(createsuspended) {}

// The manager's own thread is joined before the lists are touched. Threads still registered are
// not deleted, only unlinked, so their destructors will not call back into this object.
TTM::~TTM() {
  Terminate();
  WaitFor();
  std::lock_guard<std::recursive_mutex> g(flock);
  for (txthread* t : FThreads)
    if (t) t->FManager.store(nullptr);
  FThreads.clear();
  FToFree.clear();
}

std::vector<txthread*> TTM::Threads() const {
  std::lock_guard<std::recursive_mutex> g(flock);
  // The list is a copy but the threads are not: once flock is released, Pass may delete one of
  // them.
  return FThreads;
}

std::vector<txthread*> TTM::ToFree() const {
  std::lock_guard<std::recursive_mutex> g(flock);
  return FToFree;
}

TNotifyEvent TTM::OnNew() const {
  std::lock_guard<std::recursive_mutex> g(flock);
  return FOnNew;
}

void TTM::SetOnNew(TNotifyEvent Value) {
  std::lock_guard<std::recursive_mutex> g(flock);
  FOnNew = std::move(Value);
}

TNotifyEvent TTM::OnFree() const {
  std::lock_guard<std::recursive_mutex> g(flock);
  return FOnFree;
}

void TTM::SetOnFree(TNotifyEvent Value) {
  std::lock_guard<std::recursive_mutex> g(flock);
  FOnFree = std::move(Value);
}

void TTM::Add(txthread* athread) {
  std::string name;
  try {
    if (!athread) throw std::invalid_argument("no thread");
    std::size_t count = 0;
    {
      std::lock_guard<std::recursive_mutex> g(flock);
      // Adding a thread twice changes nothing: it keeps its name and handler, and OnNew is not
      // called again.
      if (std::find(FThreads.begin(), FThreads.end(), athread) != FThreads.end()) return;
      FThreads.push_back(athread);
      count = FThreads.size();
      // The number is the list size, not a unique id: with three threads registered and one
      // removed, the next one is again named with 3.
      name = athread->ClassName() + " - " + std::to_string(count);
      athread->Setname(name);
      athread->FManager.store(this);
    }
    // Replaces any OnTerminate handler the thread had. The thread is not started here.
    athread->SetOnTerminate(TNotifyEvent([this](rtl::TObject* s) { NoTermination(s); }));
    TNotifyEvent onNew = OnNew();
    // Called outside flock. If the handler throws a std::exception, the error is logged and the
    // thread stays registered.
    if (onNew) onNew(athread);
  } catch (const std::exception&) {
    brel().error("TTM.Add", name, xError);
  }
}

void TTM::CanKillAll() {
  FKillAll.store(true);
  // Cuts the manager's sleep short so the pass that frees everything comes sooner.
  WakeUp();
}

void TTM::Remove(txthread* athread) {
  std::lock_guard<std::recursive_mutex> g(flock);
  FThreads.erase(std::remove(FThreads.begin(), FThreads.end(), athread), FThreads.end());
  FToFree.erase(std::remove(FToFree.begin(), FToFree.end(), athread), FToFree.end());
  athread->FManager.store(nullptr);
}

void TTM::Execute() {
  while (!Terminated()) {
    Pass();
    FPasses.fetch_add(1);
    // Set by the pass that freed all threads, or gave up on an exception; the manager's thread
    // then ends.
    if (FBye.load()) return;
    SleepFor(500);
  }
}

// Works in two phases: classify and queue under flock, then free one thread at a time with flock
// released during the join.
void TTM::Pass() {
  FLastKill.store(0);
  std::int32_t running = 0, terminated = 0, finished = 0, canfree = 0, missing = 0;
  const bool killAll = FKillAll.load();
  {
    std::lock_guard<std::recursive_mutex> g(flock);
    for (txthread* t : FThreads) {
      if (!t) {
        ++missing;
        brel().Send("Nil thread in threadlist", xNormal);
        continue;
      }
      // canfree is tested first and each thread is counted once, so one that is both finished and
      // marked canfree counts only as canfree. A finished thread without the mark stays
      // registered.
      const bool cf = t->canfree();
      if (cf)
        ++canfree;
      else if (t->Finished())
        ++finished;
      else if (t->Terminated())
        ++terminated;
      else
        ++running;
      if ((cf || killAll) &&
          std::find(FToFree.begin(), FToFree.end(), t) == FToFree.end())
        FToFree.push_back(t);
    }
  }
  // This counts the threads still running, not all registered ones, as they stood before the frees
  // below.
  FThreadCount.store(running);
  FThreadsTerminated.store(terminated);
  FThreadsCanFree.store(canfree);
  FThreadsFinished.store(finished);

  for (;;) {
    txthread* t = nullptr;
    std::string name;
    bool free = false;
    {
      std::lock_guard<std::recursive_mutex> g(flock);
      if (FToFree.empty()) break;
      t = FToFree.front();
      FToFree.erase(FToFree.begin());
      // A thread that left the registry meanwhile is no longer this manager's.
      if (!t || std::find(FThreads.begin(), FThreads.end(), t) == FThreads.end()) continue;
      name = t->name();
      // The mark is read again because it may have been withdrawn since queueing; the thread then
      // drops out of the queue and stays registered.
      free = t->canfree() || killAll;
    }
    if (!free) continue;
    try {
      brel().Send("Killing " + name, xNormal);
      {
        std::lock_guard<std::recursive_mutex> g(flock);
        // Checked again because the thread may have left the registry while flock was released for
        // the log record.
        if (std::find(FThreads.begin(), FThreads.end(), t) == FThreads.end()) continue;
        FThreads.erase(std::remove(FThreads.begin(), FThreads.end(), t), FThreads.end());
        // With the link cleared, the destructor does not call Remove for a thread already taken
        // off the list.
        t->FManager.store(nullptr);
        if (!t->kill()) t->Setkill(true);
        if (!t->Terminated()) t->Terminate();
      }
      // Waiting for the body and deleting happen outside flock: the ending thread
      // may register another one meanwhile.
      t->WaitFor();
      delete t;
      FLastKill.fetch_add(1);
    } catch (const std::exception& e) {
      brel().Send("ToFree EXCEPTION " + name, rtl::Variant(std::string(e.what())), xNormal);
      if (killAll) {
        // When everything is being freed, a failure ends the manager instead of continuing;
        // threads still queued are left as they are.
        FBye.store(true);
        return;
      }
    }
  }
  FThreadsDOA.store(missing);

  if (killAll) {
    brel().Send("Bye", xNormal);
    FBye.store(true);
  }
}

// ---------------------------------------------------------------- globals

namespace {
std::mutex gTMLock;
std::atomic<TTM*> gTM{nullptr};
}  // namespace

void xThreadStartup() { (void)TM(); }

// The first check avoids the lock once the manager exists; the second, under the lock, stops two
// threads from each making one. Release and acquire ensure that whoever sees the pointer sees a
// fully constructed object.
TTM& TM() {
  TTM* m = gTM.load(std::memory_order_acquire);
  if (m) return *m;
  std::lock_guard<std::mutex> g(gTMLock);
  m = gTM.load(std::memory_order_acquire);
  if (!m) {
    m = new TTM(true);  // never freed
    gTM.store(m, std::memory_order_release);
    m->Start();
  }
  return *m;
}

// Takes ownership: the pointer is invalid afterwards. Joining before the delete lets the body
// finish while the whole object still exists; the destructor then removes it from its manager, if
// it has one.
void FreeThread(txthread* athread) {
  if (!athread) return;
  athread->Setkill(true);
  athread->Terminate();
  athread->WaitFor();
  delete athread;
}
