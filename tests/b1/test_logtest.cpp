// Logging facade: which operation sends at which wire level and how much it counts,
// the exact texts, the per-class registry and its settings switch, the timers and
// the counters' limits. Records are observed through CloudLog's send hook, which
// runs for every record handed to the transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"
#include "x.CloudLogging.h"

// Small reflected classes whose loggers the tests look at.
class TLogProbe : public rtl::TObject {
  RTL_OBJECT(TLogProbe)
 public:
  TBCH_BREL()
  std::string Name = "probe";
  // Inside a member, plain `brel()` names the class's logger.
  tLogTest* Inside() const { return &brel(); }
};
RTL_CLASS(TLogProbe, rtl::TObject)
  .prop("Name", &TLogProbe::Name)
RTL_END

class TOtherProbe : public rtl::TObject {
  RTL_OBJECT(TOtherProbe)
 public:
  TBCH_BREL()
};
RTL_CLASS(TOtherProbe, rtl::TObject)
RTL_END

class TDisabledProbe : public rtl::TObject {
  RTL_OBJECT(TDisabledProbe)
 public:
  TBCH_BREL()
};
RTL_CLASS(TDisabledProbe, rtl::TObject)
RTL_END

class TRaceProbe : public rtl::TObject {
  RTL_OBJECT(TRaceProbe)
 public:
  TBCH_BREL()
};
RTL_CLASS(TRaceProbe, rtl::TObject)
RTL_END

// A function outside any class: `brel()` is the main logger here.
static tLogTest* OutsideAnyClass() { return &brel(); }

namespace {

struct Record {
  std::string msg;
  TxLogLevel level;
  std::string service;
  std::int32_t format;
  TxByteArray data;
};

// Collects what CloudLog hands to the transport.
class Capture {
 public:
  Capture() {
    CloudLog::fonsend = [this](const std::string& AMsg, TxLogLevel ALevel,
                               const std::string& AService, std::int32_t ADataFormat,
                               const TxByteArray& AData) {
      std::lock_guard<std::mutex> g(lock_);
      records_.push_back({AMsg, ALevel, AService, ADataFormat, AData});
    };
  }
  ~Capture() { CloudLog::fonsend = TxSendEvent(); }
  std::vector<Record> Take() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Record> r;
    r.swap(records_);
    return r;
  }

 private:
  std::mutex lock_;
  std::vector<Record> records_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records go to a loopback port nobody listens on, so they stay queued and
    // never reach another test's log server.
    if (CloudLog::GetBroker() != kNowhere) CloudLog::Connect(kNowhere, "logtest");
    CloudLog::SetLogLevel(TxLogLevel::Warning);
    // The main logger, and the watch object made with it ("Watches created"), exist
    // before a case looks at what is sent and counted.
    createbrel();
    capture_.Take();
  }
  static constexpr const char* kNowhere = "tcp://127.0.0.1:1";
  void TearDown() override {
    CloudLog::SetLogLevel(TxLogLevel::Warning);
    tLogTest::SetTimerClock(nullptr);
  }
  Capture capture_;
};

// ---------------------------------------------------------------- level table

struct LevelRow {
  TLevel level;
  TxLogLevel wire;
  bool passesAtWarning;  // CloudLog's default level, before Init
};
const LevelRow kLevels[] = {
    {xNormal, TxLogLevel::FYI, false},
    {xError, TxLogLevel::Error, true},
    {xWarn, TxLogLevel::Warning, true},
    {xinfo, TxLogLevel::Info, false},
};

struct OpRow {
  const char* name;
  // Calls the operation at the given level (operations with a fixed level ignore it).
  std::function<void(tLogTest&, TLevel, const rtl::TObject*)> call;
  bool takesLevel;         // false: the operation's own level (below) is used
  TxLogLevel ownLevel;     // for operations that take no level
  std::int64_t count;      // count per call of an enabled logger
  const char* text;        // message text of the record
  std::int32_t format;     // data format of the record
};

const OpRow kOps[] = {
    {"Send(v)", [](tLogTest& l, TLevel a, const rtl::TObject*) { l.Send(rtl::Variant("hi"), a); },
     true, TxLogLevel::Info, 1, "hi", 0},
    {"Send(s,v)", [](tLogTest& l, TLevel a, const rtl::TObject*) { l.Send("n", 5, a); },
     true, TxLogLevel::Info, 1, "n = 5", 0},
    {"Send(v,obj)",
     [](tLogTest& l, TLevel a, const rtl::TObject* o) { l.Send(rtl::Variant("dump"), o, a); },
     true, TxLogLevel::Info, 1, "dump", 3},
    {"error(v)", [](tLogTest& l, TLevel a, const rtl::TObject*) { l.error(rtl::Variant("e"), a); },
     true, TxLogLevel::Info, 2, "e", 0},
    {"error(s,v)",
     [](tLogTest& l, TLevel a, const rtl::TObject*) { l.error("label", "msg", a); }, true,
     TxLogLevel::Info, 2, "label = msg", 0},
    {"error(v,obj)",
     [](tLogTest& l, TLevel a, const rtl::TObject* o) { l.error(rtl::Variant("eo"), o, a); },
     true, TxLogLevel::Info, 2, "eo", 3},
    {"warn(v)", [](tLogTest& l, TLevel a, const rtl::TObject*) { l.warn(rtl::Variant("w"), a); },
     true, TxLogLevel::Info, 2, "w", 0},
    {"warn(s,v)", [](tLogTest& l, TLevel a, const rtl::TObject*) { l.warn("k", true, a); }, true,
     TxLogLevel::Info, 2, "k = True", 0},
    {"warn(v,obj)",
     [](tLogTest& l, TLevel a, const rtl::TObject* o) { l.warn(rtl::Variant("wo"), o, a); },
     true, TxLogLevel::Info, 2, "wo", 3},
    {"info(v)", [](tLogTest& l, TLevel, const rtl::TObject*) { l.info(rtl::Variant("i")); },
     false, TxLogLevel::Info, 2, "i", 0},
    {"vs(v)", [](tLogTest& l, TLevel, const rtl::TObject*) { l.vs(rtl::Variant("v")); }, false,
     TxLogLevel::FYI, 1, "v", 0},
    {"SendBig(v,obj)",
     [](tLogTest& l, TLevel, const rtl::TObject* o) { l.SendBig(rtl::Variant("big"), o); },
     false, TxLogLevel::Info, 1, "big", 3},
    {"vo(obj)", [](tLogTest& l, TLevel, const rtl::TObject* o) { l.vo(o); }, false,
     TxLogLevel::Info, 1, "TLogProbe", 3},
};

// Every operation at every level, with CloudLog's level at Warning (before Init)
// and at Info (after Init), for the main logger and a per-class logger.
TEST_F(LogTest, OperationLevelAndGlobalLevelGiveRecordAndCounts) {
  TLogProbe probe;
  for (TxLogLevel global : {TxLogLevel::Warning, TxLogLevel::Info}) {
    CloudLog::SetLogLevel(global);
    for (tLogTest* lg : {&brel(), &probe.brel()}) {
      for (const OpRow& op : kOps) {
        for (const LevelRow& lv : kLevels) {
          if (!op.takesLevel && lv.level != xNormal) continue;  // one pass is enough
          SCOPED_TRACE(std::string(op.name) + " level " + std::to_string(lv.level) +
                       " global " + std::to_string(static_cast<int>(global)) + " logger '" +
                       lg->OwnerClass() + "'");
          const TxLogLevel wire = op.takesLevel ? lv.wire : op.ownLevel;
          const bool passes =
              global == TxLogLevel::Info ||
              (op.takesLevel ? lv.passesAtWarning : wire >= TxLogLevel::Warning);
          const std::int64_t own0 = lg->msgcount();
          const std::int32_t all0 = BrelGlobalMsgCount.load();
          capture_.Take();

          op.call(*lg, lv.level, &probe);

          const std::vector<Record> got = capture_.Take();
          EXPECT_EQ(lg->msgcount() - own0, op.count);
          EXPECT_EQ(BrelGlobalMsgCount.load() - all0, op.count);
          ASSERT_EQ(got.size(), passes ? 1u : 0u);
          if (passes) {
            EXPECT_EQ(got[0].msg, op.text);
            EXPECT_EQ(got[0].level, wire);
            EXPECT_EQ(got[0].format, op.format);
            EXPECT_EQ(got[0].service, "") << "CloudLog's own service is used";
            if (op.format == 0) {
              EXPECT_TRUE(got[0].data.empty());
            }
          }
        }
      }
    }
  }
}

// Exact texts of the value forms, and the string-list form with its comma text.
TEST_F(LogTest, ValueTextsAndStringListForm) {
  CloudLog::SetLogLevel(TxLogLevel::Info);
  rtl::TStringList three;
  three.Add("a");
  three.Add("b c");
  three.Add("say \"hi\"");

  struct Case {
    const char* name;
    std::function<void(tLogTest&)> call;
    std::string text;
    std::int32_t format;
    std::string data;
  } cases[] = {
      {"named integer", [](tLogTest& l) { l.Send("n", 5, xNormal); }, "n = 5", 0, ""},
      {"named empty", [](tLogTest& l) { l.Send("n", rtl::Variant(), xNormal); }, "n = #EMPTY", 0,
       ""},
      {"plain empty", [](tLogTest& l) { l.Send(rtl::Variant(), xNormal); }, "", 0, ""},
      {"plain null", [](tLogTest& l) { l.Send(rtl::Variant::Null(), xNormal); }, "", 0, ""},
      {"plain std::string text", [](tLogTest& l) { l.Send(std::string("hello"), xNormal); },
       "hello", 0, ""},
      {"plain literal text", [](tLogTest& l) { l.Send("hello", xNormal); }, "hello", 0, ""},
      {"error with a std::string text",
       [](tLogTest& l) { l.error(std::string("broken"), xError); }, "broken", 0, ""},
      {"warn with a literal text", [](tLogTest& l) { l.warn("careful", xWarn); }, "careful", 0,
       ""},
      {"string list",
       [&](tLogTest& l) { l.Send("items", &three); }, "items (3)", 1,
       "a,\"b c\",\"say \"\"hi\"\"\""},
      {"string list seen through its base class",
       [&](tLogTest& l) {
         const rtl::TStrings* base = &three;
         l.Send("base", base);
       },
       "base (3)", 1, "a,\"b c\",\"say \"\"hi\"\"\""},
      {"empty string list",
       [](tLogTest& l) {
         rtl::TStringList none;
         l.Send("items", &none);
       },
       "items (0)", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Take();
    c.call(brel());
    const auto got = capture_.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, c.text);
    EXPECT_EQ(got[0].format, c.format);
    EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), c.data);
  }
}

// The string-list form goes out at Info only, and without a list sends nothing,
// but still counts once.
TEST_F(LogTest, StringListFormNeedsLevelInfoAndAList) {
  rtl::TStringList three;
  three.Add("x");
  three.Add("y");
  three.Add("z");
  struct Case {
    TxLogLevel global;
    bool withList;
    size_t records;
  } cases[] = {
      {TxLogLevel::Warning, true, 0},
      {TxLogLevel::FYI, true, 0},
      {TxLogLevel::Info, true, 1},
      {TxLogLevel::Info, false, 0},
      {TxLogLevel::Warning, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.global)) + (c.withList ? " list" : " none"));
    CloudLog::SetLogLevel(c.global);
    capture_.Take();
    const auto own0 = brel().msgcount();
    ASSERT_NO_THROW(brel().Send("items", c.withList ? &three : nullptr));
    EXPECT_EQ(capture_.Take().size(), c.records);
    EXPECT_EQ(brel().msgcount() - own0, 1);
  }
}

// An object form without an object sends nothing and still counts; vo without an
// object does nothing at all.
TEST_F(LogTest, ObjectFormsWithoutAnObject) {
  CloudLog::SetLogLevel(TxLogLevel::Info);
  struct Case {
    const char* name;
    std::function<void(tLogTest&)> call;
    std::int64_t count;
  } cases[] = {
      {"Send", [](tLogTest& l) { l.Send(rtl::Variant("x"), nullptr, xError); }, 1},
      {"SendBig", [](tLogTest& l) { l.SendBig(rtl::Variant("x"), nullptr); }, 1},
      {"error", [](tLogTest& l) { l.error(rtl::Variant("x"), nullptr, xError); }, 2},
      {"vo", [](tLogTest& l) { l.vo(nullptr); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Take();
    const auto own0 = brel().msgcount();
    c.call(brel());
    EXPECT_TRUE(capture_.Take().empty());
    EXPECT_EQ(brel().msgcount() - own0, c.count);
  }
}

// A class whose settings entry is off: nothing is sent or counted, and writing
// Enabled on its logger changes nothing until the entry is switched on.
TEST_F(LogTest, DisabledSettingsEntryStopsSendingAndCounting) {
  CloudLog::SetLogLevel(TxLogLevel::Info);
  oLog().GetClass("TDisabledProbe")->enable = false;
  TDisabledProbe p;
  tLogTest& lg = p.brel();
  EXPECT_FALSE(lg.Enabled());
  lg.SetEnabled(true);
  EXPECT_FALSE(lg.Enabled()) << "the entry decides while the logger follows it";

  TLogProbe other;
  const std::int64_t own0 = lg.msgcount();
  const std::int32_t all0 = BrelGlobalMsgCount.load();
  capture_.Take();
  for (const OpRow& op : kOps) op.call(lg, xError, &other);
  lg.Send("items", static_cast<const rtl::TStrings*>(nullptr));
  lg.StartTimer("t");
  lg.EndTimer("t");
  EXPECT_TRUE(capture_.Take().empty());
  EXPECT_EQ(lg.msgcount(), own0);
  EXPECT_EQ(BrelGlobalMsgCount.load(), all0);

  // Switched on: the next call sends, since the entry is read on every call.
  lg.MyCFG()->enable = true;
  lg.error("label", "msg", xError);
  EXPECT_EQ(capture_.Take().size(), 1u);
  EXPECT_EQ(lg.msgcount() - own0, 2);

  // Detached from its entry, the stored flag decides (it was set to True above).
  lg.MyCFG()->enable = false;
  lg.SetMyCFG(nullptr);
  EXPECT_TRUE(lg.Enabled());
  // Attached again through its class name: the entry decides again.
  lg.SetOwnerClass("TDisabledProbe");
  EXPECT_FALSE(lg.Enabled());
}

// Writing MyCFG takes over the entry's switch as the stored flag.
TEST_F(LogTest, WritingMyCFGTakesTheEntrysSwitch) {
  tLogTest lg(true);
  tLogClassCFG* off = oLog().GetClass("TMyCFGProbeOff");
  off->enable = false;
  lg.SetMyCFG(off);
  EXPECT_FALSE(lg.Enabled());
  off->enable = true;
  EXPECT_TRUE(lg.Enabled());
  off->enable = false;
  lg.SetMyCFG(nullptr);
  EXPECT_FALSE(lg.Enabled()) << "the stored flag kept the entry's False";
}

// The registry is keyed by the exact class name.
TEST_F(LogTest, RegistryIsCaseSensitiveAndMakesOneLoggerPerName) {
  TLogProbe a, b;
  tLogTest& la = a.brel();
  EXPECT_EQ(&b.brel(), &la) << "two objects of one class share the logger";
  EXPECT_EQ(&tBCH::brel(&a), &la);
  EXPECT_EQ(&brelCFG("TLogProbe"), &la);
  EXPECT_EQ(la.OwnerClass(), "TLogProbe");
  ASSERT_NE(la.MyCFG(), nullptr);
  EXPECT_EQ(la.MyCFG(), oLog().GetClass("TLogProbe"));
  EXPECT_EQ(lol().Find("TLogProbe"), &la);

  tLogTest& lower = brelCFG("tlogprobe");
  EXPECT_NE(&lower, &la);
  EXPECT_EQ(lower.OwnerClass(), "tlogprobe");
  ASSERT_NE(lower.MyCFG(), nullptr);
  EXPECT_NE(lower.MyCFG(), la.MyCFG()) << "a separate settings entry";
  EXPECT_TRUE(lower.Enabled());

  // isMine compares the lower-case class name with the entry's lower-case name.
  TOtherProbe o;
  EXPECT_TRUE(la.isMine(&a));
  EXPECT_TRUE(lower.isMine(&a));
  EXPECT_FALSE(la.isMine(&o));
  EXPECT_FALSE(la.isMine(nullptr));
  EXPECT_FALSE(brel().isMine(&a)) << "the main logger follows no entry";
}

// The main logger: its own flag, no class, not in the registry; `brel()` outside
// a class is the main logger, inside a class the class's logger.
TEST_F(LogTest, MainLogger) {
  tLogTest& m = brel();
  EXPECT_EQ(&flog(), &m);
  EXPECT_EQ(OutsideAnyClass(), &m);
  EXPECT_TRUE(m.Enabled());
  EXPECT_EQ(m.OwnerClass(), "");
  EXPECT_EQ(m.MyCFG(), nullptr);
  createbrel();
  EXPECT_EQ(&brel(), &m) << "createbrel keeps the logger made on first use";
  bool inRegistry = false;
  lol().ForEach([&](const std::string&, tLogTest& l) { inRegistry |= &l == &m; });
  EXPECT_FALSE(inRegistry);
  TLogProbe p;
  EXPECT_NE(p.Inside(), &m);
  EXPECT_EQ(p.Inside(), &brelCFG("TLogProbe"));
  EXPECT_EQ(&tBCH::brel(nullptr), &m) << "no object: the main logger";

  m.SetEnabled(false);
  CloudLog::SetLogLevel(TxLogLevel::Info);
  const auto own0 = m.msgcount();
  m.error("x", 1, xError);
  EXPECT_TRUE(capture_.Take().empty());
  EXPECT_EQ(m.msgcount(), own0);
  m.SetEnabled(true);
}

// Many threads meet a class for the first time at once: one logger, every call
// counted.
TEST_F(LogTest, ConcurrentFirstUseGivesOneLoggerAndExactCounts) {
  constexpr int kThreads = 24;
  constexpr int kCalls = 200;
  std::vector<tLogTest*> got(kThreads * 2, nullptr);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const std::int32_t all0 = BrelGlobalMsgCount.load();
  // Zero on the first run in a process; a repeated run finds the logger made.
  const tLogTest* known = lol().Find("TRaceProbe");
  const std::int64_t own0 = known ? known->msgcount() : 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TRaceProbe p;
      ++ready;
      while (!go) std::this_thread::yield();
      got[2 * t] = t % 2 ? &p.brel() : &brelCFG("TRaceProbe");
      got[2 * t + 1] = &brelCFG("traceprobe");
      for (int i = 0; i < kCalls; ++i) {
        p.brel().Send(rtl::Variant("x"), xinfo);  // filtered at Warning, still counted
        brel().vs(rtl::Variant("y"));
      }
    });
  while (ready < kThreads) std::this_thread::yield();
  go = true;
  for (auto& th : threads) th.join();

  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(got[2 * t], got[0]);
    EXPECT_EQ(got[2 * t + 1], got[1]);
  }
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(got[0]->msgcount() - own0, kThreads * kCalls);
  EXPECT_EQ(BrelGlobalMsgCount.load() - all0, 2 * kThreads * kCalls);
  EXPECT_EQ(got[0]->MyCFG(), oLog().GetClass("TRaceProbe"));
}

// The process-wide counter stops at its maximum instead of wrapping.
TEST_F(LogTest, GlobalCounterStopsAtItsMaximum) {
  const std::int32_t saved = BrelGlobalMsgCount.load();
  BrelGlobalMsgCount.store(INT_MAX - 1);
  tLogTest lg(true);
  lg.error("a", 1, xError);  // two steps: the second would pass the maximum
  EXPECT_EQ(BrelGlobalMsgCount.load(), INT_MAX);
  lg.vs(rtl::Variant("b"));
  EXPECT_EQ(BrelGlobalMsgCount.load(), INT_MAX);
  EXPECT_EQ(lg.msgcount(), 3) << "the logger's own counter goes on";
  BrelGlobalMsgCount.store(saved);
}

// Timers: whole units of the monotonic clock, written with two decimals and the
// process's decimal separator.
TEST_F(LogTest, TimerTexts) {
  CloudLog::SetLogLevel(TxLogLevel::Info);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  tLogTest::SetTimerClock([&] { return now; });
  struct Case {
    std::chrono::milliseconds elapsed;
    char decimal;
    const char* text;
  } cases[] = {
      {std::chrono::milliseconds(2500), '.', "TIMER ENDED [t] ms: 2500.00 s: 2.00 m: 0.00"},
      {std::chrono::milliseconds(0), '.', "TIMER ENDED [t] ms: 0.00 s: 0.00 m: 0.00"},
      {std::chrono::milliseconds(61999), '.', "TIMER ENDED [t] ms: 61999.00 s: 61.00 m: 1.00"},
      {std::chrono::milliseconds(2500), ',', "TIMER ENDED [t] ms: 2500,00 s: 2,00 m: 0,00"},
  };
  tLogTest& lg = brel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rtl::TFormatSettings fs = rtl::GetFormatSettings();
    fs.DecimalSeparator = c.decimal;
    rtl::SetFormatSettings(fs);
    capture_.Take();
    const auto own0 = lg.msgcount();
    const rtl::TDateTime before = rtl::Now();
    lg.StartTimer("t");
    EXPECT_GE(lg.DefaultTimer.load(), before - 1.0 / 86400) << "DefaultTimer holds the wall time";
    now += c.elapsed;
    lg.EndTimer("t");
    rtl::ResetFormatSettings();
    const auto got = capture_.Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, "Timer Started [t]");
    EXPECT_EQ(got[0].level, TxLogLevel::FYI);
    EXPECT_EQ(got[1].msg, c.text);
    EXPECT_EQ(got[1].level, TxLogLevel::FYI);
    EXPECT_EQ(lg.msgcount() - own0, 2);
  }

  // A start written into DefaultTimer counts from that value on the wall clock.
  tLogTest::SetTimerClock(nullptr);
  capture_.Take();
  lg.StartTimer("w");
  lg.DefaultTimer = rtl::Now() - 2.5 / 86400;
  lg.EndTimer("w");
  auto written = capture_.Take();
  ASSERT_EQ(written.size(), 2u);
  const std::string& w = written[1].msg;
  EXPECT_EQ(w.rfind("TIMER ENDED [w] ms: 25", 0), 0u) << w;
  EXPECT_EQ(w.substr(w.size() - 19), ".00 s: 2.00 m: 0.00") << w;
  lg.DefaultTimer = rtl::Now() - 61.5 / 86400;
  lg.EndTimer("w");
  written = capture_.Take();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].msg.find(" s: 61.00 m: 1.00"), std::string::npos) << written[0].msg;

  // Before Init the timer texts are filtered (FYI) but counted.
  CloudLog::SetLogLevel(TxLogLevel::Warning);
  const auto own0 = lg.msgcount();
  lg.StartTimer("u");
  lg.EndTimer("u");
  EXPECT_TRUE(capture_.Take().empty());
  EXPECT_EQ(lg.msgcount() - own0, 2);
}

// Without a transport the logger reads the idle state and client 0.
TEST_F(LogTest, StateWithoutTransportIsIdle) {
  CloudLog::Disconnect();
  EXPECT_FALSE(brel().Connected());
  EXPECT_EQ(brel().State(), TZMQState::Idle);
  EXPECT_EQ(brel().Clientid(), 0.0);
  EXPECT_EQ(brel().AppVer(), "");
}

// The published properties in declaration order: what the dumps, the property view
// and the watches see of a logger.
// The string lists are owned by the logger: reflection fills them in place and
// never replaces them, so they read as read-only.
TEST_F(LogTest, PublishedPropertiesInDeclarationOrder) {
  const std::vector<std::pair<std::string, bool>> expected = {
      {"EnableWatches", false}, {"server", false},          {"service", false},
      {"watches", true},        {"Enabled", false},         {"logtoserver", false},
      {"loglocal", false},      {"logtodebug", false},      {"LogURI", false},
      {"onWatches", false},     {"cpu", true},              {"Dev", true},
      {"isDev", true},          {"OnENabledChange", false}, {"OwnerClass", false},
      {"msgcount", true},       {"MyCFG", false},           {"IPs", true},
      {"InfoStr", false},       {"EnableST", false},        {"EnableFullSTSend", false},
      {"onLogSent", false},     {"onLogSentSimples", false}, {"Clientid", true},
      {"Connected", true},      {"State", true},            {"AppVer", true},
      {"onEH", false},          {"onAppLog", false},
  };
  std::vector<std::pair<std::string, bool>> got;
  for (const rtl::MemberInfo* p : tLogTest::StaticClass().PublishedProperties())
    got.emplace_back(p->Name, p->IsReadOnly());
  EXPECT_EQ(got, expected);

  const rtl::MemberInfo* owner = tLogTest::StaticClass().FindProperty("OwnerClass");
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(owner->HasAttribute("TW")) << "the owner class is a watched property";

  // Read through reflection as a dump would.
  TLogProbe p;
  EXPECT_EQ(p.brel().GetPropValue("OwnerClass").ToString(), "TLogProbe");
  CloudLog::Disconnect();
  EXPECT_EQ(p.brel().GetPropValue("State").ToString(), "0") << "Idle without a transport";
  EXPECT_EQ(tLogTest::StaticClass().FindProperty("State")->GetText(&p.brel()), "Idle");
}

TEST_F(LogTest, EnumNamesAndDeveloperMachines) {
  EXPECT_EQ(tLogTest::Enum(xNormal), "xNormal");
  EXPECT_EQ(tLogTest::Enum(xinfo), "xinfo");
  EXPECT_EQ(tLogTest::Enum(TZMQState::Disconnected), "Disconnected");

  tLogTest lg(true);
  const std::string cpu = lg.cpu();
  for (char c : cpu) EXPECT_FALSE(c >= 'a' && c <= 'z') << cpu;
  EXPECT_EQ(lg.Dev->Count(), 2);
  std::string lower = cpu;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(lg.isDev());
  lg.Dev->Add(lower);
  EXPECT_TRUE(lg.isDev()) << "compared without regard to letter case";
}

}  // namespace
