// Property watches: the collection pass (names, value texts, failures and removals),
// clear, the switch, setting values by reflection, objects destroyed while watched,
// and the live-watch answer to the log server's request, end to end through the fake
// log server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libb1.h"
#include "liblogtest.h"
#include "libxWatch.h"
#include "mainthread.h"
#include "stringlist.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"
#include "x.JSerial.h"
#include "x.LogProtocol.h"
#include "x.Persistence.h"

using namespace std::chrono_literals;

enum class tWColour : std::uint8_t { Red, Green, Blue };
RTL_ENUM(tWColour, "Red", "Green", "Blue")

class TBar : public rtl::TObject {
  RTL_OBJECT(TBar)
};
RTL_CLASS(TBar, rtl::TObject)
RTL_END

// An unnamed class with a watched property of every kind the value texts tell apart.
class TFoo : public rtl::TObject {
  RTL_OBJECT(TFoo)

 public:
  std::int32_t Count = 5;
  std::int64_t Big = 5000000000LL;
  std::string Title = "hello";
  std::string Empty;
  rtl::TSet<tWColour> Flags{tWColour::Red};
  rtl::TDateTime When = rtl::EncodeDateTime(2026, 12, 21, 13, 45, 30, 0);
  tWColour Colour = tWColour::Blue;
  bool On = true;
  double Ratio = 2.5;
  rtl::TStringList* Lines = nullptr;
  rtl::TObject* Other = nullptr;
  std::int32_t Unwatched = 1;
};
RTL_CLASS(TFoo, rtl::TObject)
  .prop("Count", &TFoo::Count).attr(TW)
  .prop("Big", &TFoo::Big).attr(TW)
  .prop("Title", &TFoo::Title).attr(TW)
  .prop("Empty", &TFoo::Empty).attr(TW)
  .prop("Flags", &TFoo::Flags).attr(TW)
  .prop("When", &TFoo::When).as(rtl::TypeKind::DateTime).attr(TW)
  .prop("Colour", &TFoo::Colour).attr(TW)
  .prop("On", &TFoo::On).attr(TW)
  .prop("Ratio", &TFoo::Ratio).attr(TW)
  .prop("Lines", &TFoo::Lines).attr(TW)
  .prop("Other", &TFoo::Other).attr(TW).attr(TW)
  .prop("Unwatched", &TFoo::Unwatched)
RTL_END

// An object with a name: watched under that name.
class TNamed : public rtl::TObject {
  RTL_OBJECT(TNamed)

 public:
  std::string name = "Main";
  std::int32_t Level = 3;
};
RTL_CLASS(TNamed, rtl::TObject)
  .prop("Name", &TNamed::name)
  .prop("Level", &TNamed::Level).attr(TW)
RTL_END

class TIPChecker : public rtl::TObject {
  RTL_OBJECT(TIPChecker)

 public:
  std::int32_t Hits = 0;
};
RTL_CLASS(TIPChecker, rtl::TObject)
  .prop("Hits", &TIPChecker::Hits).attr(TW)
RTL_END

// A watched getter that fails, or blocks until it is let go.
class TFlaky : public rtl::TObject {
  RTL_OBJECT(TFlaky)

 public:
  std::int32_t First = 1;
  std::atomic<bool> fail{false};
  std::function<void()> onRead;
  std::int32_t Bad() const {
    if (onRead) onRead();
    if (fail.load()) throw std::runtime_error("getter broke");
    return 2;
  }
  std::int32_t Last = 3;
};
RTL_CLASS(TFlaky, rtl::TObject)
  .prop("First", &TFlaky::First).attr(TW)
  .readonly("Bad", &TFlaky::Bad).attr(TW)
  .prop("Last", &TFlaky::Last).attr(TW)
RTL_END

namespace {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::map<std::string, std::string> AsMap(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> m;
  for (const auto& l : lines) {
    const auto eq = l.find('=');
    m[l.substr(0, eq)] = eq == std::string::npos ? "" : l.substr(eq + 1);
  }
  return m;
}

struct WatchTest : ::testing::Test {
  static void SetUpTestSuite() {
    b1_startup();
    srv = new FakeLogServer();
    CloudLog::Connect(srv->Endpoint(), "watch");
    ASSERT_TRUE(srv->WaitFor([](const FakeLogMessage& m) { return m.Text == "connected"; }));
    CloudLog::SetLogLevel(TxLogLevel::Info);
  }
  static void TearDownTestSuite() {
    CloudLog::Disconnect();
    delete srv;
    srv = nullptr;
  }
  // Records of earlier tests still on their way are dropped: a marker goes out and,
  // once it has arrived, everything before it is cleared.
  void SetUp() override {
    static int n = 0;
    const std::string marker = "marker " + std::to_string(++n);
    brel().Send(marker, xNormal);
    ASSERT_TRUE(srv->WaitFor([&](const FakeLogMessage& m) { return m.Text == marker; }));
    srv->Clear();
  }
  void TearDown() override { TWatch::SetClock(nullptr); }

  // Runs passes until `n` more have finished, then switches the watch off for good and
  // waits for its thread to end.
  static void RunAndStop(TWatch& w, std::uint64_t n = 1) {
    RunPasses(w, n);
    w.SetEnabled(false);
    ASSERT_TRUE(WaitUntil([&] { return w.Finished(); }));
  }
  // Runs passes until `n` more have finished.
  static void RunPasses(TWatch& w, std::uint64_t n = 1) {
    const std::uint64_t target = w.Passes() + n;
    if (!w.Enabled()) {
      w.Setinterval(2);
      w.SetEnabled(true);
    }
    ASSERT_TRUE(WaitUntil([&] { return w.Passes() >= target; }));
  }
  static FakeLogServer* srv;
};
FakeLogServer* WatchTest::srv = nullptr;

// The message counter alone: four lines under the name TMsgWatch, the dates as
// time-of-day texts and the count in decimal.
TEST_F(WatchTest, MessageCounterGivesFourLines) {
  TMsgWatch counter;  // made first: it outlives the watch thread
  TWatch w;
  w.Setmsgwatch(&counter);
  w.AddObject(&counter);
  counter.msg();
  counter.msg();
  counter.Setconnected(rtl::EncodeDateTime(2026, 12, 21, 9, 5, 0, 0));
  RunAndStop(w);
  const auto lines = w.AllValueLines();
  ASSERT_EQ(lines.size(), 4u);
  const auto m = AsMap(lines);
  EXPECT_EQ(m.at("TMsgWatch.connected"), rtl::TimeToStr(counter.connected()));
  EXPECT_EQ(m.at("TMsgWatch.FirstMsg"), rtl::TimeToStr(counter.FirstMsg()));
  EXPECT_EQ(m.at("TMsgWatch.LastMsg"), rtl::TimeToStr(counter.LastMsg()));
  EXPECT_EQ(m.at("TMsgWatch.count"), "2");
  EXPECT_EQ(lines[0].rfind("TMsgWatch.connected=", 0), 0u);
  EXPECT_EQ(w.AllValuesObject("TMsgWatch.count"), &counter);
  EXPECT_EQ(AsMap(w.ObjectLines(&counter)).at("count"), "2");
  EXPECT_TRUE(counter.donefirst.load());
  EXPECT_GT(w.LastUpdate(), 0);
  EXPECT_FALSE(w.working());
}

TEST_F(WatchTest, StartUpMakesTheWatchObjectAndLoggersCountIntoIt) {
  ASSERT_NE(wm.load(), nullptr);
  TMsgWatch* counter = wm.load()->msgwatch();
  ASSERT_NE(counter, nullptr);
  EXPECT_TRUE(wm.load()->Watches(counter));
  EXPECT_EQ(wm.load()->ExcludedClasses(), std::vector<std::string>{"tIPCHecker"});
  const std::int64_t before = counter->count();
  brel().Send("counted", xNormal);
  brel().error("counted twice", xError);
  EXPECT_EQ(counter->count() - before, 3);
  EXPECT_GT(counter->LastMsg(), 0);
  CreateWatchObject();  // a second call changes nothing
  EXPECT_EQ(wm.load()->msgwatch(), counter);

  // The main logger's Init stamps the connection time last.
  const rtl::TDateTime t0 = rtl::Now();
  brel().Init("127.0.0.1", "watch", srv->Port());
  EXPECT_GE(counter->connected(), t0);
  EXPECT_LE(counter->connected(), rtl::Now());
}

// Unnamed objects of one class are TFoo, TFoo1, ... in the order added; an object with
// a name goes by it; an excluded class in any letter case is never added.
TEST_F(WatchTest, ObjectNamesAndExcludedClasses) {
  TFoo a, b;
  TNamed main;
  TIPChecker checker;
  TWatch w;
  w.AddObject(&a);
  w.AddObject(&b);
  w.AddObject(&main);
  w.AddObject(&checker);
  w.AddObject(&a);  // once only
  EXPECT_EQ(w.Objects(), (std::vector<rtl::TObject*>{&a, &b, &main}));
  EXPECT_FALSE(w.Watches(&checker));
  RunAndStop(w, 2);
  const auto m = AsMap(w.AllValueLines());
  EXPECT_EQ(m.at("TFoo.Count"), "5");
  EXPECT_EQ(m.at("TFoo1.Count"), "5");
  EXPECT_EQ(m.at("Main.Level"), "3");
  EXPECT_EQ(w.AllValuesObject("TFoo1.Count"), &b);
  // Names are given afresh in every pass: two passes still count two.
  EXPECT_EQ(w.counts(), (std::map<std::string, std::int32_t>{{"tfoo", 2}}));
  EXPECT_EQ(w.GetObjName(nullptr), "");
}

TEST_F(WatchTest, ClassesListTheWatchedPropertiesInOrder) {
  TWatch w;
  EXPECT_EQ(w.interval(), 4000);
  EXPECT_FALSE(w.Started());
  TFoo a;
  w.AddObject(&a);
  const auto classes = w.classes();
  ASSERT_EQ(classes.count("TFoo"), 1u);
  // Reflection order; a property marked twice is listed twice.
  EXPECT_EQ(classes.at("TFoo")->ToVector(),
            (std::vector<std::string>{"Count", "Big", "Title", "Empty", "Flags", "When", "Colour",
                                      "On", "Ratio", "Lines", "Other", "Other"}));
  // The watched properties the system marks.
  TMsgWatch counter;
  w.AddObject(&counter);
  EXPECT_EQ(w.classes().at("TMsgWatch")->ToVector(),
            (std::vector<std::string>{"connected", "FirstMsg", "LastMsg", "count"}));
  tLogTest lg(false);
  w.AddClass(&lg);
  EXPECT_EQ(w.classes().at("tLogTest")->ToVector(), std::vector<std::string>{"OwnerClass"});
}

// Value texts by kind, as the pass writes them.
TEST_F(WatchTest, ValueTextsByKind) {
  TFoo a;
  rtl::TStringList lines;
  lines.Add("one");
  lines.Add("two");
  TBar bar;
  TWatch w;
  a.Lines = &lines;
  a.Other = &bar;
  w.AddObject(&a);
  RunAndStop(w);
  const auto m = AsMap(w.ObjectLines(&a));
  EXPECT_EQ(m.at("Count"), "5");
  EXPECT_EQ(m.at("Big"), "5000000000");  // the full 64-bit value
  EXPECT_EQ(m.at("Title"), "hello");
  EXPECT_EQ(m.at("Empty"), "(blank)");
  EXPECT_EQ(m.at("Flags"), "(blank)");  // sets have no text
  EXPECT_EQ(m.at("When"), rtl::TimeToStr(a.When));
  EXPECT_EQ(m.at("Colour"), "Blue");
  EXPECT_EQ(m.at("On"), "True");
  EXPECT_EQ(m.at("Ratio"), rtl::FloatToStr(2.5));
  EXPECT_EQ(m.at("Lines"), "one\r\ntwo\r\n");
  EXPECT_EQ(m.at("Other"), "<TBar>");
  EXPECT_EQ(m.count("Unwatched"), 0u);

  // Without a type name the text is left as it is.
  const rtl::TypeInfo& str = TFoo::StaticClass().FindProperty("Title")->Type;
  EXPECT_EQ(TWatch::Valstr({&str, rtl::Variant(std::string())}, ""), "");
  EXPECT_EQ(TWatch::Valstr({&str, rtl::Variant(std::string())}, "string"), "(blank)");
  const rtl::TypeInfo& obj = TFoo::StaticClass().FindProperty("Other")->Type;
  EXPECT_EQ(TWatch::Valstr({&obj, rtl::Variant(static_cast<rtl::TObject*>(nullptr))}, "tobject"),
            "(blank)");
  const rtl::TypeInfo& big = TFoo::StaticClass().FindProperty("Big")->Type;
  EXPECT_EQ(TWatch::Valstr({&big, rtl::Variant(std::int64_t{-9000000000LL})}, ""), "-9000000000");
}

// A getter that fails: one "twatche.execute" error, then "Removals = 1" and "Done
// Removals"; the object has left the watch and its lines written before stay.
TEST_F(WatchTest, FailingGetterRemovesItsObject) {
  TWatch w;
  TFlaky flaky;
  TFoo other;
  w.AddObject(&flaky);
  w.AddObject(&other);
  RunPasses(w);
  EXPECT_EQ(AsMap(w.AllValueLines()).at("TFlaky.Bad"), "2");
  w.SetEnabled(false);
  ASSERT_TRUE(WaitUntil([&] { return w.Finished(); }));

  TWatch w2;
  flaky.fail = true;
  flaky.First = 10;
  w2.AddObject(&flaky);
  w2.AddObject(&other);
  srv->Clear();
  RunAndStop(w2);
  EXPECT_FALSE(w2.Watches(&flaky));
  EXPECT_TRUE(w2.Watches(&other));
  const auto m = AsMap(w2.AllValueLines());
  EXPECT_EQ(m.at("TFlaky.First"), "10");
  EXPECT_EQ(m.count("TFlaky.Bad"), 0u);
  EXPECT_EQ(m.at("TFoo.Count"), "5");

  auto isWatch = [](const FakeLogMessage& r) {
    return r.LogClass == "TWatch" && r.Text.rfind("Watches", 0) != 0;
  };
  const auto recs = srv->WaitForCount(isWatch, 3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Text, "twatche.execute = getter broke");
  EXPECT_EQ(recs[0].Level, 3);
  EXPECT_EQ(recs[1].Text, "Removals = 1");
  EXPECT_EQ(recs[1].Level, 1);
  EXPECT_EQ(recs[2].Text, "Done Removals");
}

TEST_F(WatchTest, SwitchOffEndsTheLoopForGood) {
  TWatch w;
  TFoo a;
  w.AddObject(&a);
  EXPECT_FALSE(w.Started());
  RunPasses(w);
  w.SetEnabled(false);
  ASSERT_TRUE(WaitUntil([&] { return w.Finished(); }));
  const std::uint64_t passes = w.Passes();
  w.SetEnabled(true);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(w.Passes(), passes);
  EXPECT_TRUE(w.Enabled());
  const auto recs = srv->WaitForCount(
      [](const FakeLogMessage& r) { return r.Text.rfind("Watches = ", 0) == 0; }, 3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Text, "Watches = True");
  EXPECT_EQ(recs[1].Text, "Watches = False");
  EXPECT_EQ(recs[2].Text, "Watches = True");
}

// clear waits for a running pass, gives up once more than three whole seconds have
// passed (a clock that moves a second per look), and empties the lists while the pass
// still runs; the pass then writes nothing into them.
TEST_F(WatchTest, ClearGivesUpAfterItsWaitAndEmptiesTheLists) {
  std::atomic<int> looks{0};
  const rtl::TDateTime t0 = rtl::Now();
  TWatch::SetClock([&] { return t0 + looks.fetch_add(1) / 86400.0; });
  TWatch w;
  TFoo early;
  TFlaky slow;
  std::mutex m;
  std::condition_variable cv;
  bool inGetter = false, letGo = false;
  w.AddObject(&early);
  w.AddObject(&slow);
  slow.onRead = [&] {
    std::unique_lock<std::mutex> l(m);
    inGetter = true;
    cv.notify_all();
    cv.wait(l, [&] { return letGo; });
  };
  w.Setinterval(2);
  w.SetEnabled(true);
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return inGetter; }));
  }
  EXPECT_TRUE(w.working());
  srv->Clear();
  w.clear(true);
  EXPECT_TRUE(w.working());  // the pass is still under way
  EXPECT_FALSE(w.Enabled());
  EXPECT_TRUE(w.Objects().empty());
  EXPECT_TRUE(w.AllValueLines().empty());
  {
    std::lock_guard<std::mutex> l(m);
    letGo = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return w.Finished(); }));
  EXPECT_TRUE(w.AllValueLines().empty());
  EXPECT_TRUE(w.Objects().empty());
  EXPECT_EQ(w.classes().size(), 2u);  // classes stay

  auto rec = srv->WaitFor([](const FakeLogMessage& r) { return r.LogClass == "TWatch" && r.Level == 3; });
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Text, "twatch.clear had to stop waiting");
}

TEST_F(WatchTest, ClearWithoutAPassEmptiesAtOnce) {
  TWatch w;
  TFoo a;
  w.AddObject(&a);
  RunPasses(w);
  w.SetEnabled(false);
  ASSERT_TRUE(WaitUntil([&] { return w.Finished(); }));
  ASSERT_FALSE(w.AllValueLines().empty());
  w.clear(false);
  EXPECT_TRUE(w.Objects().empty());
  EXPECT_TRUE(w.AllValueLines().empty());
  EXPECT_EQ(w.classes().count("TFoo"), 1u);
}

TEST_F(WatchTest, RemoveObjectKeepsItsLines) {
  TWatch w;
  TFoo a;
  w.AddObject(&a);
  RunPasses(w);
  w.SetEnabled(false);
  ASSERT_TRUE(WaitUntil([&] { return w.Finished(); }));
  EXPECT_TRUE(w.RemoveObject(&a));
  EXPECT_FALSE(w.RemoveObject(&a));
  EXPECT_FALSE(w.Watches(&a));
  EXPECT_EQ(AsMap(w.AllValueLines()).at("TFoo.Count"), "5");
}

// The published properties in their declared order, `objects` as a dictionary keyed by
// the watched objects and `tv` as a tree view that nothing assigns; what the readers of
// the registry (value texts, both writers) make of them.
TEST_F(WatchTest, ObjectsAndTreeArePublished) {
  TWatch w;
  std::vector<std::string> names;
  for (const rtl::MemberInfo* p : TWatch::StaticClass().PublishedProperties())
    if (p->Owner == &TWatch::StaticClass()) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"objects", "classes", "Enabled", "interval", "allvalues", "LastUpdate",
                                             "counts", "nilcount", "ex", "working", "tv", "EnableTV", "CatTV",
                                             "onUpdate", "msgwatch"}));
  const rtl::MemberInfo& objects = *TWatch::StaticClass().FindProperty("objects");
  EXPECT_EQ(objects.Type.Kind, rtl::TypeKind::Dictionary);
  EXPECT_EQ(objects.Type.Name(), "TDictionary<TObject,TStringList>");
  EXPECT_TRUE(objects.IsReadOnly());
  const rtl::MemberInfo& tv = *TWatch::StaticClass().FindProperty("tv");
  EXPECT_EQ(tv.Type.Kind, rtl::TypeKind::Object);
  EXPECT_EQ(tv.Type.Name(), "TTreeView");
  EXPECT_EQ(tv.GetValue(&w).ToObject(), nullptr);

  TFoo a;
  TNamed b;
  w.AddObject(&a);
  w.AddObject(&b);
  RunAndStop(w);
  const rtl::Variant v = objects.GetValue(&w);
  std::map<const rtl::TObject*, std::vector<std::string>> got;
  for (const rtl::Variant& e : v.Elements()) {
    const std::vector<rtl::Variant> kv = e.Elements();
    ASSERT_EQ(kv.size(), 2u);
    auto* lines = dynamic_cast<rtl::TStringList*>(kv[1].ToObject());
    ASSERT_NE(lines, nullptr);
    got[kv[0].ToObject()] = lines->ToVector();
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(&a), w.ObjectLines(&a));
  EXPECT_EQ(AsMap(got.at(&b)).at("Level"), "3");
  const std::string text = objects.GetText(&w);
  EXPECT_NE(text.find("TFoo:TStringList"), std::string::npos) << text;
  EXPECT_NE(text.find("TNamed:TStringList"), std::string::npos) << text;

  // A list handed out stays a list after its object left the watch.
  rtl::TStringList* aLines = w.objects().at(&a);
  EXPECT_TRUE(w.RemoveObject(&a));
  EXPECT_EQ(aLines->Count(), 0);
  EXPECT_EQ(w.objects().count(&a), 0u);
  TFoo c;
  w.AddObject(&c);
  EXPECT_EQ(w.objects().at(&c), aLines) << "the list is reused";

  // Both writers pass over the dictionary and write the empty tree as no object.
  std::ostringstream saved;
  ASSERT_NO_THROW(XPersistence::SaveSettingsToStream(&w, saved));
  EXPECT_NE(saved.str().find("\"objects\":null"), std::string::npos) << saved.str();
  EXPECT_NE(saved.str().find("\"tv\":\"\""), std::string::npos) << saved.str();
  const std::string js = GSZ().GetJSRaw(&w);
  EXPECT_NE(js.find("\"interval\":2"), std::string::npos) << js;
  EXPECT_EQ(js.find("\"objects\""), std::string::npos) << js;
  EXPECT_EQ(js.find("\"tv\""), std::string::npos) << js;
}

// A watched object that is destroyed leaves the watch before its memory goes; the
// lines stay without their object, and the next passes do not touch it. Here the
// main thread destroys it in onUpdate, while the watch thread waits for that call.
TEST_F(WatchTest, DestroyedObjectLeavesTheWatch) {
  rtl::TMainThreadQueue q;
  q.Install();
  TWatch w;
  auto* gone = new TFoo();
  TFoo stays;
  w.AddObject(gone);
  w.AddObject(&stays);
  std::atomic<int> updates{0};
  const rtl::TObject* lineObject = gone;
  std::vector<rtl::TObject*> afterDelete;
  w.SetonUpdate(TNotifyEvent([&](rtl::TObject*) {
    if (updates.fetch_add(1) == 0) {
      EXPECT_EQ(w.AllValuesObject("TFoo.Count"), gone);
      delete gone;
      afterDelete = w.Objects();
      lineObject = w.AllValuesObject("TFoo.Count");
    }
  }));
  w.Setinterval(2);
  w.SetEnabled(true);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (updates.load() < 4 && std::chrono::steady_clock::now() < end) q.WaitAndProcess(10ms);
  ASSERT_GE(updates.load(), 4);
  EXPECT_EQ(afterDelete, std::vector<rtl::TObject*>{&stays});
  EXPECT_EQ(lineObject, nullptr);
  EXPECT_EQ(w.Objects(), std::vector<rtl::TObject*>{&stays});

  // Objects added and removed by another thread while the passes run.
  w.SetonUpdate(TNotifyEvent());
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto* f = new TFoo();
      w.AddObject(f);
      std::this_thread::yield();
      EXPECT_TRUE(w.RemoveObject(f));
      delete f;
    }
  });
  const std::uint64_t target = w.Passes() + 20;
  while (w.Passes() < target && std::chrono::steady_clock::now() < end + 5s) q.WaitAndProcess(1ms);
  stop = true;
  churn.join();
  EXPECT_GE(w.Passes(), target);
  EXPECT_EQ(w.Objects(), std::vector<rtl::TObject*>{&stays});
  w.SetEnabled(false);
  while (!w.Finished()) q.WaitAndProcess(1ms);
  q.Remove();
}

TEST_F(WatchTest, AddObjectWithoutAnObjectIsLogged) {
  TWatch w;
  w.AddObject(nullptr);
  EXPECT_TRUE(w.Objects().empty());
  auto rec = srv->WaitFor([](const FakeLogMessage& r) {
    return r.Text.rfind("twatch.addobject exception = ", 0) == 0;
  });
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Level, 3);
}

TEST_F(WatchTest, SetValAndResetVal) {
  TWatch w;
  TFoo a;
  struct SetCase {
    const char* prop;
    rtl::Variant value;
    bool ok;
  } sets[] = {
      {"Count", rtl::Variant(7), true},
      {"Title", rtl::Variant("set"), true},
      {"Nope", rtl::Variant(1), false},
      {"Count", rtl::Variant("not a number"), false},
  };
  for (const auto& c : sets) EXPECT_EQ(w.SetVal(&a, c.prop, c.value), c.ok) << c.prop;
  EXPECT_EQ(a.Count, 7);
  EXPECT_EQ(a.Title, "set");

  struct ResetCase {
    const char* prop;
    bool ok;
  } resets[] = {{"Count", true}, {"Big", true}, {"Ratio", true}, {"When", true},
                {"Title", false}, {"On", false}, {"Nope", false}};
  for (const auto& c : resets) EXPECT_EQ(w.ResetVal(&a, c.prop), c.ok) << c.prop;
  EXPECT_EQ(a.Count, 0);
  EXPECT_EQ(a.Big, 0);
  EXPECT_EQ(a.Ratio, 0.0);
  EXPECT_EQ(a.When, 0.0);
  EXPECT_EQ(a.Title, "set");
  EXPECT_TRUE(a.On);

  std::vector<std::string> texts;
  for (const auto& r : srv->WaitForCount([](const FakeLogMessage& r) { return r.LogClass == "TWatch" && r.Level == 3; }, 3))
    texts.push_back(r.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Cannot set val for Nope", "Cannot set val for Count",
                                             "Cannot reset val for Nope"}));
}

TEST_F(WatchTest, OnUpdateRunsOnTheMainThread) {
  rtl::TMainThreadQueue q;
  q.Install();
  TWatch w;
  TFoo a;
  w.AddObject(&a);
  std::atomic<int> calls{0};
  std::atomic<bool> onMain{false};
  rtl::TObject* sender = nullptr;
  w.SetonUpdate(TNotifyEvent([&](rtl::TObject* s) {
    sender = s;
    onMain = rtl::IsMainThread();
    calls.fetch_add(1);
  }));
  w.Setinterval(2);
  w.SetEnabled(true);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (calls.load() < 2 && std::chrono::steady_clock::now() < end) q.WaitAndProcess(10ms);
  EXPECT_GE(calls.load(), 2);
  EXPECT_TRUE(onMain.load());
  EXPECT_EQ(sender, &w);
  w.SetEnabled(false);
  while (!w.Finished() && std::chrono::steady_clock::now() < end) q.WaitAndProcess(10ms);
  q.Remove();
}

// The log server asks for live watches (-3); with the main logger's answer enabled and
// the watch thread started, the reply carries every current value. onWatches sees the
// named watch values first.
TEST_F(WatchTest, LiveWatchesAnswerTheServer) {
  TWatch* w = wm.load();
  ASSERT_NE(w, nullptr);
  // The process's watch runs once; it is switched off at the end of this test.
  if (w->Finished()) GTEST_SKIP() << "the watch thread has run already in this process";
  TxLiveWatchesMessage direct;
  if (!w->Started()) {
    brel().HandleLiveWatches(nullptr, direct);
    EXPECT_TRUE(direct.GetWatches().empty());  // never started: nothing
  }
  tLogTest off(false);
  TNamed probe;
  probe.name = "LiveProbe";
  probe.Level = 42;
  w->AddObject(&probe);
  w->Setinterval(5);
  w->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& l : w->AllValueLines())
      if (l == "LiveProbe.Level=42") return true;
    return false;
  }));
  off.HandleLiveWatches(nullptr, direct);
  EXPECT_TRUE(direct.GetWatches().empty());  // a disabled logger adds nothing

  std::vector<std::string> seen;
  brel().W("phase", "live");
  brel().onWatches = tWatchEvent([&](rtl::TStringList*& wl) { seen = wl->ToVector(); });
  brel().SetEnableWatches(true);
  EXPECT_TRUE(brel().EnableWatches());
  ASSERT_TRUE(srv->Command(LOG_FORMAT_LIVE_WATCHES, {}, "live"));
  auto r = srv->WaitFor([](const FakeLogMessage& m) { return m.Service == "live"; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DataFormat, LOG_FORMAT_LIVE_WATCHES);
  TxLogLiveWatchesProtocol p;
  p.Decode(r->Data);
  std::map<std::string, std::string> got;
  for (const auto& lw : p.Watches) {
    got[lw.Name] = lw.Value;
    EXPECT_EQ(lw.ValueAlign, TxWatchAlign::Left);
  }
  EXPECT_EQ(got.at("LiveProbe.Level"), "42");
  EXPECT_EQ(got.count("TMsgWatch.count"), 1u);
  EXPECT_EQ(p.Watches.size(), w->AllValueLines().size());
  EXPECT_EQ(seen, std::vector<std::string>{"phase=live"});

  // Switched off: the answer goes away at once.
  brel().SetEnableWatches(false);
  ASSERT_TRUE(srv->Command(LOG_FORMAT_LIVE_WATCHES, {}, "live-off"));
  r = srv->WaitFor([](const FakeLogMessage& m) { return m.Service == "live-off"; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->HasData);
  brel().onWatches = tWatchEvent();
  EXPECT_TRUE(w->RemoveObject(&probe));
  w->SetEnabled(false);
  EXPECT_TRUE(WaitUntil([&] { return w->Finished(); }));
  w->WaitFor();
}

}  // namespace
