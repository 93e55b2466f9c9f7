#include "mainthread.h"

#include <atomic>
#include <exception>
#include <memory>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

namespace rtl {

namespace {

enum class TaskState { Pending, Running, Done, Cancelled };

struct Task {
  explicit Task(TThreadProcedure p) : Procedure(std::move(p)) {}
  std::uint64_t Seq = 0;
  std::mutex Lock;
  std::condition_variable Changed;
  TaskState State = TaskState::Pending;
  TThreadProcedure Procedure;
  std::exception_ptr Error;
};

// The thread that runs static initialization is the program's main thread.
std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};

std::mutex gLock;  // guards the four below
TMainThreadDispatcher gDispatcher;
const TMainThreadQueue* gInstalledQueue = nullptr;
std::uint64_t gNextSeq = 1;
std::map<std::uint64_t, std::shared_ptr<Task>> gPending;  // in order of hand-over

// Held shared while a dispatcher is being called, so that removing the dispatcher
// waits until no thread is still handing a task to it (a queue may be destroyed as
// soon as it is removed).
std::shared_mutex gDispatchCalls;

thread_local int tlDispatchDepth = 0;

void Forget(const std::shared_ptr<Task>& task) {
  std::lock_guard<std::mutex> guard(gLock);
  gPending.erase(task->Seq);
}

// Runs the task on the calling thread unless it has run, runs or was cancelled;
// true when it ran here.
bool RunTask(const std::shared_ptr<Task>& task) {
  TThreadProcedure procedure;
  {
    std::lock_guard<std::mutex> guard(task->Lock);
    if (task->State != TaskState::Pending) return false;
    task->State = TaskState::Running;
    procedure = std::move(task->Procedure);
  }
  Forget(task);
  std::exception_ptr error;
  ++tlDispatchDepth;
  try {
    procedure();
  } catch (...) {
    error = std::current_exception();
  }
  --tlDispatchDepth;
  {
    std::lock_guard<std::mutex> guard(task->Lock);
    task->State = TaskState::Done;
    task->Error = error;
  }
  task->Changed.notify_all();
  return true;
}

// Cancels the task if it has not started; true when it was cancelled.
bool CancelIfPending(const std::shared_ptr<Task>& task) {
  {
    std::lock_guard<std::mutex> guard(task->Lock);
    if (task->State != TaskState::Pending) return false;
    task->State = TaskState::Cancelled;
    task->Procedure = nullptr;
  }
  Forget(task);
  task->Changed.notify_all();
  return true;
}

// What the dispatcher is given. A hand-over that is dropped without being run (a main
// loop that discards its pending events when it closes, a replaced queue going away)
// cancels its call, so the caller does not wait for ever.
struct HandOver {
  explicit HandOver(std::shared_ptr<Task> t) : task(std::move(t)) {}
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  ~HandOver() { CancelIfPending(task); }
  std::shared_ptr<Task> task;
};

// Hands the procedure to the dispatcher; nullptr when it must run inline instead.
std::shared_ptr<Task> Submit(TThreadProcedure& procedure) {
  if (IsMainThread()) return nullptr;
  TMainThreadDispatcher dispatcher;
  auto task = std::make_shared<Task>(std::move(procedure));
  std::shared_lock<std::shared_mutex> calling(gDispatchCalls);
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (!gDispatcher) {
      procedure = std::move(task->Procedure);
      return nullptr;
    }
    dispatcher = gDispatcher;
    task->Seq = gNextSeq++;
    gPending.emplace(task->Seq, task);
  }
  auto handOver = std::make_shared<HandOver>(task);
  dispatcher([handOver] { RunTask(handOver->task); });
  return task;
}

// Waits for the outcome of a finished (Done or Cancelled) task.
void Finish(const std::shared_ptr<Task>& task, std::unique_lock<std::mutex>& lock) {
  task->Changed.wait(lock, [&] {
    return task->State == TaskState::Done || task->State == TaskState::Cancelled;
  });
  if (task->State == TaskState::Cancelled) throw EMainThreadUnavailable();
  if (task->Error) std::rethrow_exception(task->Error);
}

}  // namespace

EMainThreadUnavailable::EMainThreadUnavailable()
    : std::runtime_error("The main thread no longer takes calls") {}

void SetMainThread(std::thread::id id) { gMainThread.store(id); }

std::thread::id MainThreadId() { return gMainThread.load(); }

bool IsMainThread() {
  return tlDispatchDepth > 0 || std::this_thread::get_id() == gMainThread.load();
}

namespace {

// Installs the dispatcher and notes the queue it belongs to (nullptr: none), in one step.
void Install(TMainThreadDispatcher dispatcher, const TMainThreadQueue* queue) {
  {
    std::lock_guard<std::mutex> guard(gLock);
    std::swap(gDispatcher, dispatcher);
    gInstalledQueue = queue;
  }
  // The old dispatcher goes away here, outside the lock: hand-overs it still holds
  // cancel their calls, which takes the lock.
}

}  // namespace

void InstallMainThreadDispatcher(TMainThreadDispatcher dispatcher) {
  if (!dispatcher) {
    RemoveMainThreadDispatcher();
    return;
  }
  Install(std::move(dispatcher), nullptr);
}

void RemoveMainThreadDispatcher() {
  std::map<std::uint64_t, std::shared_ptr<Task>> pending;
  TMainThreadDispatcher old;  // destroyed outside the lock (see Install)
  {
    std::lock_guard<std::mutex> guard(gLock);
    std::swap(old, gDispatcher);
    gInstalledQueue = nullptr;
    pending.swap(gPending);
  }
  // Hand-overs already inside the old dispatcher finish before it may go away; their
  // tasks were in the pending list and are cancelled below.
  { std::unique_lock<std::shared_mutex> drained(gDispatchCalls); }
  for (const auto& entry : pending) CancelIfPending(entry.second);
}

bool HasMainThreadDispatcher() {
  std::lock_guard<std::mutex> guard(gLock);
  return static_cast<bool>(gDispatcher);
}

void Synchronize(TThreadProcedure procedure) {
  auto task = Submit(procedure);
  if (!task) {
    procedure();
    return;
  }
  std::unique_lock<std::mutex> lock(task->Lock);
  Finish(task, lock);
}

bool SynchronizeFor(TThreadProcedure procedure, std::chrono::milliseconds timeout) {
  auto task = Submit(procedure);
  if (!task) {
    procedure();
    return true;
  }
  {
    std::unique_lock<std::mutex> lock(task->Lock);
    bool settled = task->Changed.wait_for(lock, timeout, [&] {
      return task->State != TaskState::Pending;
    });
    if (settled) {
      if (task->State == TaskState::Cancelled) return false;
      Finish(task, lock);  // running or done: its outcome is waited for
      return true;
    }
  }
  if (CancelIfPending(task)) return false;
  std::unique_lock<std::mutex> lock(task->Lock);
  Finish(task, lock);
  return true;
}

void Queue(TThreadProcedure procedure) {
  auto task = Submit(procedure);
  if (!task) procedure();
}

std::size_t ProcessMainThreadCalls() {
  if (!IsMainThread()) return 0;
  std::size_t ran = 0;
  for (;;) {
    std::vector<std::shared_ptr<Task>> pending;
    {
      std::lock_guard<std::mutex> guard(gLock);
      for (const auto& entry : gPending) pending.push_back(entry.second);
    }
    std::size_t before = ran;
    // A task run here leaves the pending list; the dispatcher skips it later.
    for (const auto& task : pending) ran += RunTask(task) ? 1 : 0;
    if (ran == before) return ran;  // nothing left (or only calls settling elsewhere)
  }
}

// ---------------------------------------------------------------- TMainThreadQueue

TMainThreadQueue::~TMainThreadQueue() { Remove(); }

void TMainThreadQueue::Install() {
  rtl::Install([this](TThreadProcedure task) { Post(std::move(task)); }, this);
  std::lock_guard<std::mutex> guard(FLock);
  FInstalled = true;
}

void TMainThreadQueue::Remove() {
  bool mine;
  {
    std::lock_guard<std::mutex> guard(gLock);
    mine = gInstalledQueue == this;
  }
  if (mine) RemoveMainThreadDispatcher();
  std::deque<TThreadProcedure> dropped;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FInstalled = false;
    dropped.swap(FTasks);
  }
}

void TMainThreadQueue::Post(TThreadProcedure task) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FTasks.push_back(std::move(task));
  }
  FWake.notify_all();
}

std::size_t TMainThreadQueue::ProcessPending() {
  std::size_t ran = 0;
  for (;;) {
    TThreadProcedure task;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FTasks.empty()) return ran;
      task = std::move(FTasks.front());
      FTasks.pop_front();
    }
    // Queued calls must not take the loop down: their failures end with them.
    try {
      ++tlDispatchDepth;
      task();
    } catch (...) {
    }
    --tlDispatchDepth;
    ++ran;
  }
}

std::size_t TMainThreadQueue::WaitAndProcess(std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait_for(lock, timeout, [&] { return !FTasks.empty(); });
  }
  return ProcessPending();
}

std::size_t TMainThreadQueue::PendingCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FTasks.size();
}

}  // namespace rtl
