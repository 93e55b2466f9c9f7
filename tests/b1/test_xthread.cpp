// Loop threads and the thread manager: passes, the wait between them (through an
// injected sleep, so whole-second waits take no time), the pause handshake, freeing
// by the manager, kill-all, and the records the manager and the threads send, as the
// fake log server sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "formatsettings.h"
#include "libb1.h"
#include "liblogtest.h"
#include "libxThread.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"

using namespace std::chrono_literals;

// A loop thread whose pass runs a test's function; it tells when it is destroyed.
class TProbeThread : public TXLoopThread {
  RTL_OBJECT(TProbeThread)

 public:
  using TXLoopThread::TXLoopThread;
  ~TProbeThread() override {
    // Stopped here already, so the pass never sees a half-destroyed object.
    Setkill(true);
    Terminate();
    WaitFor();
    if (destroyed) destroyed->store(true);
  }
  void init() override {
    TXLoopThread::init();
    inits.fetch_add(1);
  }
  void Work() override {
    TXLoopThread::Work();
    works.fetch_add(1);
    std::function<void(TProbeThread&)> f;
    {
      std::lock_guard<std::mutex> g(lock);
      f = onWork;
    }
    if (f) f(*this);
  }
  void SetOnWork(std::function<void(TProbeThread&)> f) {
    std::lock_guard<std::mutex> g(lock);
    onWork = std::move(f);
  }

  std::atomic<int> inits{0};
  std::atomic<int> works{0};
  std::atomic<bool>* destroyed = nullptr;

 private:
  std::mutex lock;
  std::function<void(TProbeThread&)> onWork;
};
RTL_CLASS(TProbeThread, TXLoopThread)
RTL_END

namespace {

// The time-out only bounds a failure: a loaded machine or a sanitizer build is slow.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every wait step of every loop thread, counted per thread; the step itself takes
// a millisecond instead of a second.
struct FakeSleep {
  FakeSleep() {
    TXLoopThread::SetClock(TXLoopClock{nullptr, [this](TXLoopThread& t, std::int32_t ms) {
                                         {
                                           std::lock_guard<std::mutex> g(lock);
                                           steps[&t].push_back(ms);
                                         }
                                         std::this_thread::sleep_for(1ms);
                                       }});
  }
  ~FakeSleep() { TXLoopThread::SetClock(TXLoopClock{}); }
  std::vector<std::int32_t> Steps(TXLoopThread* t) {
    std::lock_guard<std::mutex> g(lock);
    return steps[t];
  }
  std::mutex lock;
  std::map<TXLoopThread*, std::vector<std::int32_t>> steps;
};

struct XThreadTest : ::testing::Test {
  static void SetUpTestSuite() {
    b1_startup();
    srv = new FakeLogServer();
    CloudLog::Connect(srv->Endpoint(), "xthread");
    ASSERT_TRUE(srv->WaitFor([](const FakeLogMessage& m) { return m.Text == "connected"; }));
    CloudLog::SetLogLevel(TxLogLevel::Info);
  }
  static void TearDownTestSuite() {
    CloudLog::Disconnect();
    delete srv;
    srv = nullptr;
  }
  static FakeLogServer* srv;
};
FakeLogServer* XThreadTest::srv = nullptr;

TEST(XThreadNs, ThousandsSeparatorsAndNoDecimals) {
  struct Case {
    std::int32_t value;
    char sep;
    const char* text;
  } cases[] = {
      {0, ',', "0"},           {999, ',', "999"},         {1000, ',', "1,000"},
      {1234, ',', "1,234"},    {1234567, ',', "1,234,567"}, {-1234, ',', "-1,234"},
      {INT32_MIN, ',', "-2,147,483,648"}, {1234, '.', "1.234"},
  };
  for (const Case& c : cases) {
    rtl::TSeparatorScope scope('.', c.sep);
    EXPECT_EQ(TXLoopThread::ns(c.value), c.text) << c.value;
  }
}

TEST(XThreadReflection, PublishedPropertiesInOrderAndWatchedOnes) {
  std::vector<std::string> names, watched;
  for (const rtl::MemberInfo* p : TXLoopThread::StaticClass().DeclaredProperties()) {
    names.push_back(p->Name);
    if (p->HasAttribute("TW")) watched.push_back(p->Name);
  }
  const std::vector<std::string> expected = {
      "suspended", "started",   "threadid",    "priority",    "WaitMS",     "Waiting",
      "StopWaiting", "LoopCount", "onFinish",   "LR",          "LR2",        "WaitStarted",
      "LoopStarted", "LoopEnded", "LoopRunTime", "paused"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(watched, (std::vector<std::string>{"Waiting", "LoopCount", "LoopEnded", "LoopRunTime"}));
  std::vector<std::string> flags;
  for (const rtl::MemberInfo* p : txthread::StaticClass().DeclaredProperties()) flags.push_back(p->Name);
  EXPECT_EQ(flags, (std::vector<std::string>{"canfree", "kill", "name"}));
  EXPECT_EQ(TXLoopThread::StaticClass().FindProperty("LoopEnded")->Type.Kind, rtl::TypeKind::DateTime);
  EXPECT_EQ(TXLoopThread::StaticClass().FindProperty("LoopCount")->Type.Kind, rtl::TypeKind::Int64);
}

// WaitMS 0 is one pass; otherwise the wait is whole seconds, the smallest number not
// below WaitMS.
TEST_F(XThreadTest, WaitBetweenPassesInWholeSeconds) {
  struct Case {
    std::int32_t waitMS;
    std::size_t steps;  // one-second steps between two passes
  } cases[] = {{999, 1}, {1000, 1}, {1500, 2}, {2001, 3}};
  for (const Case& c : cases) {
    FakeSleep sleep;
    TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
    t->SetWaitMS(c.waitMS);
    std::vector<std::size_t> stepsAtPass;
    t->SetOnWork([&](TProbeThread& self) {
      stepsAtPass.push_back(sleep.Steps(&self).size());
      if (self.LoopCount() == 3) self.Setkill(true);
    });
    t->Start();
    ASSERT_TRUE(WaitUntil([&] { return t->Finished(); })) << c.waitMS;
    EXPECT_EQ(stepsAtPass, (std::vector<std::size_t>{0, c.steps, 2 * c.steps})) << c.waitMS;
    // kill ends the wait after the step in which it was seen.
    EXPECT_EQ(sleep.Steps(t).size(), 2 * c.steps + 1) << c.waitMS;
    for (std::int32_t ms : sleep.Steps(t)) EXPECT_EQ(ms, 1000);
    EXPECT_FALSE(t->Waiting());
    FreeThread(t);
  }

  FakeSleep sleep;
  TProbeThread* once = TXLoopThread::create<TProbeThread>(false);  // WaitMS 0
  ASSERT_TRUE(WaitUntil([&] { return once->Finished(); }));
  EXPECT_EQ(once->works.load(), 1);
  EXPECT_EQ(once->LoopCount(), 1);
  EXPECT_TRUE(sleep.Steps(once).empty());
  FreeThread(once);
}

TEST_F(XThreadTest, CreateRegistersNamesRunsInitAndStartsUnlessSuspended) {
  TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
  const auto regs = TM().Threads();
  ASSERT_FALSE(regs.empty());
  EXPECT_EQ(regs.back(), t);
  EXPECT_EQ(t->name(), "TProbeThread - " + std::to_string(regs.size()));
  EXPECT_EQ(t->inits.load(), 1);
  EXPECT_TRUE(t->suspended());
  EXPECT_FALSE(t->started());
  EXPECT_EQ(t->threadid(), 0u);
  EXPECT_FALSE(t->kill());
  EXPECT_FALSE(t->canfree());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t->works.load(), 0);

  t->Setsuspended(false);
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }));
  EXPECT_TRUE(t->started());
  EXPECT_NE(t->threadid(), 0u);
  EXPECT_NE(t->threadid(), static_cast<std::uint32_t>(::gettid()));
  FreeThread(t);
  // A freed thread has left the registry.
  for (txthread* r : TM().Threads()) EXPECT_NE(r, t);
}

TEST_F(XThreadTest, PassTimesAndRunTimeFromTheClock) {
  std::mutex clockLock;
  rtl::TDateTime now = rtl::EncodeDateTime(2026, 12, 21, 10, 0, 0, 0);
  TXLoopThread::SetClock(TXLoopClock{[&] {
                                       std::lock_guard<std::mutex> g(clockLock);
                                       return now;
                                     },
                                     nullptr});
  TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
  std::int32_t ttInPass = -1;
  t->SetOnWork([&](TProbeThread& self) {
    {
      std::lock_guard<std::mutex> g(clockLock);
      now += 1234 / rtl::MSecsPerDay;
    }
    ttInPass = self.tt();
  });
  const rtl::TDateTime start = now;
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }));
  TXLoopThread::SetClock(TXLoopClock{});
  EXPECT_EQ(t->LoopRunTime(), "1,234");
  EXPECT_EQ(ttInPass, 1234);
  EXPECT_DOUBLE_EQ(t->LoopStarted(), start);
  EXPECT_NEAR((t->LoopEnded() - start) * rtl::MSecsPerDay, 1234, 0.01);
  // Read by reflection, as the watches and the dumps read them.
  EXPECT_EQ(t->GetPropValue("LoopRunTime").ToString(), "1,234");
  EXPECT_EQ(t->GetPropValue("LoopCount").ToInt64(), 1);
  FreeThread(t);
}

TEST_F(XThreadTest, WorkingSendsTheETextInsteadOfWork) {
  FakeSleep sleep;
  TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
  t->SetWaitMS(1);
  t->Working = true;
  t->Start();
  const auto recs = srv->WaitForCount(
      [](const FakeLogMessage& m) { return m.LogClass == "TProbeThread"; }, 3);
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.Text, "EEEEEEEEEEEEEEEEEEEEEEEEEEEE");
    EXPECT_EQ(r.Level, 1);  // xNormal
  }
  EXPECT_EQ(t->works.load(), 0);
  t->Working = false;
  ASSERT_TRUE(WaitUntil([&] { return t->works.load() > 0; }));
  FreeThread(t);
}

TEST_F(XThreadTest, PauseHoldsTheLoopUntilUnPause) {
  FakeSleep sleep;
  TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
  t->SetWaitMS(1);
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return t->LoopCount() >= 2; }));
  t->Pause();
  EXPECT_TRUE(t->RequestPause.load());
  EXPECT_FALSE(t->RequestUnPause.load());
  ASSERT_TRUE(WaitUntil([&] { return t->paused(); }));
  const std::int64_t held = t->LoopCount();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t->LoopCount(), held);
  EXPECT_TRUE(t->paused());

  t->UnPause();
  ASSERT_TRUE(WaitUntil([&] { return t->LoopCount() > held; }));
  EXPECT_FALSE(t->paused());
  EXPECT_FALSE(t->RequestPause.load());
  EXPECT_FALSE(t->RequestUnPause.load());
  FreeThread(t);
}

// A paused thread lets go when it is asked to stop, so freeing it does not wait for
// an unpause that never comes.
TEST_F(XThreadTest, PausedThreadStopsOnKillOrTermination) {
  FakeSleep sleep;
  for (bool byKill : {true, false}) {
    TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
    t->SetWaitMS(1);
    t->Pause();
    t->Start();
    ASSERT_TRUE(WaitUntil([&] { return t->paused(); }));
    EXPECT_EQ(t->LoopCount(), 0);
    if (byKill)
      t->Setkill(true);
    else
      t->Terminate();
    EXPECT_TRUE(WaitUntil([&] { return t->Finished(); })) << byKill;
    EXPECT_EQ(t->works.load(), 0);
    FreeThread(t);
  }
}

// canfree on a running thread: the manager logs "Killing <name>", stops it (its real
// one-second wait ends early on kill) and frees it within about half a second.
TEST_F(XThreadTest, ManagerFreesAThreadThatMayBeFreed) {
  std::atomic<bool> destroyed{false};
  TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
  t->destroyed = &destroyed;
  t->SetWaitMS(60000);
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return t->Waiting(); }));
  const std::string name = t->name();
  const auto set = std::chrono::steady_clock::now();
  t->Setcanfree(true);
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }, 3s));
  const auto took = std::chrono::steady_clock::now() - set;
  EXPECT_LT(took, 3000ms);  // the pass every 500 ms, the 60 s wait cut short by kill
  auto rec = srv->WaitFor([&](const FakeLogMessage& m) { return m.Text == "Killing " + name; });
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->LogClass, "TTM");
  EXPECT_EQ(rec->Level, 1);
  for (txthread* r : TM().Threads()) EXPECT_NE(r, static_cast<txthread*>(t));
  EXPECT_TRUE(WaitUntil([] { return TM().LastKill() == 0 && TM().ThreadsCanFree() == 0; }));
}

// CPU time the kernel has charged to one thread of this process, from its schedstat
// line (nanoseconds on the CPU); -1 when it cannot be read.
std::int64_t ThreadCpuNs(std::uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::int64_t ns = -1;
  if (!(in >> ns)) return -1;
  return ns;
}

// Termination without kill does not shorten the wait, but the thread sleeps through
// the rest of it rather than spinning, and then ends without another pass.
TEST_F(XThreadTest, TerminatedWaitSleepsThenEnds) {
  TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
  t->SetWaitMS(3000);
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return t->Waiting(); }));
  const std::uint32_t tid = t->threadid();
  ASSERT_GE(ThreadCpuNs(tid), 0) << "no schedstat for the thread";
  t->Terminate();
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t cpu0 = ThreadCpuNs(tid);
  std::this_thread::sleep_for(1500ms);
  const std::int64_t cpu1 = ThreadCpuNs(tid);
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start).count();
  // A thread that sleeps uses microseconds; a spinning one close to the whole window,
  // or at least its share of a loaded machine.
  if (cpu1 >= 0) {
    EXPECT_LT(cpu1 - cpu0, wall / 10) << "the wait spins after Terminate";
  }
  EXPECT_TRUE(WaitUntil([&] { return t->Finished(); }, 10s));
  EXPECT_EQ(t->works.load(), 1);
  EXPECT_EQ(t->LoopCount(), 1);
  FreeThread(t);
}

// Names use the count after the append; a freed thread's number is given again. The
// registering thread sees OnNew.
TEST_F(XThreadTest, RegistrationNamesAndOnNew) {
  TTM local(true);  // never started: no passes
  std::vector<rtl::TObject*> seen;
  local.SetOnNew(TNotifyEvent([&](rtl::TObject* s) { seen.push_back(s); }));
  auto* a = new TProbeThread(true);
  auto* b = new TProbeThread(true);
  local.Add(a);
  local.Add(b);
  EXPECT_EQ(a->name(), "TProbeThread - 1");
  EXPECT_EQ(b->name(), "TProbeThread - 2");
  FreeThread(a);
  EXPECT_EQ(local.Threads(), std::vector<txthread*>{b});
  auto* c = new TProbeThread(true);
  local.Add(c);
  EXPECT_EQ(c->name(), "TProbeThread - 2");
  EXPECT_EQ(seen, (std::vector<rtl::TObject*>{a, b, c}));
  FreeThread(b);
  FreeThread(c);
  EXPECT_TRUE(local.Threads().empty());
}

// Kill-all frees every registered thread (running, paused or never started), then
// the manager says "Bye" and ends.
TEST_F(XThreadTest, CanKillAllFreesEveryThreadAndSaysBye) {
  FakeSleep sleep;
  auto* local = new TTM(true);
  std::atomic<bool> d1{false}, d2{false}, d3{false};
  auto* running = new TProbeThread(false);
  auto* paused = new TProbeThread(false);
  auto* idle = new TProbeThread(true);
  running->destroyed = &d1;
  paused->destroyed = &d2;
  idle->destroyed = &d3;
  running->SetWaitMS(1);
  paused->SetWaitMS(1);
  paused->Pause();
  for (auto* t : {running, paused, idle}) local->Add(t);
  running->Start();
  paused->Start();
  ASSERT_TRUE(WaitUntil([&] { return paused->paused() && running->LoopCount() > 0; }));
  local->Start();
  ASSERT_TRUE(WaitUntil([&] { return local->Passes() > 0; }));
  EXPECT_EQ(local->ThreadCount(), 3);  // the never-started one counts as running
  local->CanKillAll();
  ASSERT_TRUE(WaitUntil([&] { return local->Finished(); }));
  EXPECT_TRUE(d1.load() && d2.load() && d3.load());
  EXPECT_TRUE(local->Threads().empty());
  EXPECT_EQ(local->LastKill(), 3);
  const auto recs = srv->WaitForCount([](const FakeLogMessage& m) { return m.LogClass == "TTM"; }, 4);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].Text, "Killing TProbeThread - 1");
  EXPECT_EQ(recs[1].Text, "Killing TProbeThread - 2");
  EXPECT_EQ(recs[2].Text, "Killing TProbeThread - 3");
  EXPECT_EQ(recs[3].Text, "Bye");
  delete local;
}

// The manager waits for a thread's body outside its lock: a thread that, while it is
// being freed, registers another one (or any other Add meanwhile) goes through.
TEST_F(XThreadTest, FreeingWaitsOutsideTheRegistryLock) {
  auto* local = new TTM(true);
  std::atomic<bool> destroyed{false};
  auto* late = new TProbeThread(true);
  auto* t = new TProbeThread(false);
  t->destroyed = &destroyed;
  std::atomic<bool> inBody{false};
  t->SetOnWork([&](TProbeThread& self) {
    inBody = true;
    while (!self.kill()) std::this_thread::sleep_for(1ms);
    // Still inside the body the manager is waiting for.
    std::this_thread::sleep_for(20ms);
    local->Add(late);
  });
  local->Add(t);
  t->Start();
  local->Start();
  // Only once the body runs: a thread killed before its first pass never registers `late`.
  ASSERT_TRUE(WaitUntil([&] { return inBody.load(); }));
  t->Setcanfree(true);
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); })) << "manager stuck freeing";
  EXPECT_EQ(local->Threads(), std::vector<txthread*>{late});
  EXPECT_EQ(late->name(), "TProbeThread - 1");
  FreeThread(late);
  delete local;
}

TEST_F(XThreadTest, FinishCallsOnFinishWithTheThread) {
  TProbeThread* t = TXLoopThread::create<TProbeThread>(true);
  rtl::TObject* sender = nullptr;
  t->Finish();  // unassigned: nothing
  t->SetonFinish(TNotifyEvent([&](rtl::TObject* s) { sender = s; }));
  t->Finish();
  EXPECT_EQ(sender, t);
  FreeThread(t);
}

}  // namespace
