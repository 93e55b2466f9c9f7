// The object-to-JSON front end: xj, xjtoObject, the settings objects and their registry.
#include "x.json.h"
#include "xj_fixtures.h"

#include "classes.h"
#include "inifile.h"
#include "x.Persistence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace xjtest;

// ---- fixture classes

class tXJDemoFont : public rtl::TPersistent {
  RTL_OBJECT(tXJDemoFont)
 public:
  std::string FName = "Arial";
  std::int32_t FSize = 10;
};

class tXJDemo : public rtl::TPersistent {
  RTL_OBJECT(tXJDemo)
 public:
  // The font exists from construction on. The Font property is read-only, so a load cannot assign
  // an object and has to fill this one in place.
  tXJDemo() : FFont(std::make_unique<tXJDemoFont>()) {}
  std::string FCaption = "hi";
  std::int32_t FWidth = 3;
  double FRatio = 1.5;
  bool FActive = true;
  std::unique_ptr<tXJDemoFont> FFont;
  rtl::TEvent<rtl::TObject*> FOnClick;
};

// Shares the property name Width with tXJDemo, so text marked with this class name still has a
// member that a tXJDemo can load.
class tXJOther : public rtl::TPersistent {
  RTL_OBJECT(tXJOther)
 public:
  std::int32_t FWidth = 0;
};

RTL_CLASS(tXJDemoFont, rtl::TPersistent, rtl::creatable)
  .prop("Name", &tXJDemoFont::FName)
  .prop("Size", &tXJDemoFont::FSize)
RTL_END

RTL_CLASS(tXJDemo, rtl::TPersistent, rtl::creatable)
  .prop("Caption", &tXJDemo::FCaption)
  .prop("Width", &tXJDemo::FWidth)
  .prop("Ratio", &tXJDemo::FRatio)
  .prop("Active", &tXJDemo::FActive)
  .readonly("Font", &tXJDemo::FFont)
  .prop("OnClick", &tXJDemo::FOnClick)
RTL_END

RTL_CLASS(tXJOther, rtl::TPersistent, rtl::creatable)
  .prop("Width", &tXJOther::FWidth)
RTL_END

// Setting `Inner` loads its text into an object of its own: a load inside a load.
class tXJNested : public rtl::TPersistent {
  RTL_OBJECT(tXJNested)
 public:
  std::string Inner() const { return FInner; }
  // Runs while the outer load is assigning properties, so xjtoObject is entered a second time on
  // the same thread. The result is only stored in FInnerLoaded; a failed inner load therefore does
  // not stop the outer one.
  void SetInner(std::string Value) {
    FInner = Value;
    FInnerLoaded = xjtoObject(Value, &FDemo);
  }
  std::string FInner;
  bool FInnerLoaded = false;
  tXJDemo FDemo;
  std::int32_t FWidth = 0;
};

RTL_CLASS(tXJNested, rtl::TPersistent, rtl::creatable)
  .prop("Inner", &tXJNested::Inner, &tXJNested::SetInner)
  .prop("Width", &tXJNested::FWidth)
RTL_END

namespace {

// Expected text for an untouched tXJDemo in the default mode: the class-name key first, then the
// properties by name rather than in order of registration, without the OnClick event.
const std::string kFull =
    R"({"$type":"tXJDemo","Active":true,"Caption":"hi","Font":{"$type":"tXJDemoFont","Name":"Arial","Size":10},)"
    R"("Ratio":1.5,"Width":3})";

class XjTest : public ::testing::Test {
 protected:
  // Start-up switches the front end's logger off; these tests read its records.
  void SetUp() override {
    xjsonStartup();
    brelCFG("tXJOps").MyCFG()->enable = true;
  }
  void TearDown() override { brelCFG("tXJOps").MyCFG()->enable = false; }
  TempExeFolder exe{"xj"};
  LogRecorder log;
};

// Rendering in each mode with collected paths gives exactly these texts.
TEST_F(XjTest, RenderingByModeAndPaths) {
  struct Case {
    const char* what;
    tXJMode mode;
    // ap is given paths with or without the leading root. apo stores a path with a trailing star:
    // under xjInc, Font then brings in Name and Size as well, while under xjEx it leaves the
    // output unchanged here.
    std::vector<std::string> ap, apo;
    std::string text;
  };
  const Case cases[] = {
      {"defaults", xjEx, {}, {}, kFull},
      {"excluded paths", xjEx, {"Width", "root.Font.Size"}, {},
       R"({"$type":"tXJDemo","Active":true,"Caption":"hi","Font":{"$type":"tXJDemoFont","Name":"Arial"},"Ratio":1.5})"},
      {"a starred path excludes only itself", xjEx, {}, {"Font"}, kFull},
      {"included paths with their parents", xjInc, {"Caption", "Font.Size"}, {},
       R"({"$type":"tXJDemo","Caption":"hi","Font":{"$type":"tXJDemoFont","Size":10}})"},
      {"included prefix", xjInc, {}, {"Font"},
       R"({"$type":"tXJDemo","Font":{"$type":"tXJDemoFont","Name":"Arial","Size":10}})"},
      {"included event stays out", xjInc, {"OnClick", "Width"}, {}, R"({"$type":"tXJDemo","Width":3})"},
      {"default rules write events", xjDef, {"Width"}, {},
       R"({"$type":"tXJDemo","Active":true,"Caption":"hi","Font":{"$type":"tXJDemoFont","Name":"Arial","Size":10},)"
       R"("OnClick":null,"Ratio":1.5,"Width":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tXJDemo demo;
    // The reference points at the settings the registry keeps for this object; xj looks up the
    // same ones, so changes made here take effect without being passed along.
    tXJOps& ops = xJson().GetOps(&demo);
    ops.mode = c.mode;
    for (const auto& p : c.ap) ops.ap(p);
    for (const auto& p : c.apo) ops.apo(p);
    EXPECT_EQ(xj(&demo), c.text);
    EXPECT_EQ(xj(&demo), c.text) << "settings apply to every later rendering";
  }
}

TEST_F(XjTest, PathCollectionAndHandOver) {
  tXJOps ops;
  // All three calls come down to root.width: the root prefix is added when absent and letter case
  // is ignored, so the spelling that came first stays.
  ops.ap("width");
  ops.ap("ROOT.width");
  ops.ap("root.WIDTH");
  ops.apo("Font");
  EXPECT_EQ(ops.slp->ToVector(), (std::vector<std::string>{"root.Font*", "root.width"}))
      << "kept sorted, letter case ignored, later duplicates dropped";

  tXJDemo demo;
  ops.mode = xjInc;
  // Under xjInc each path brings its parents, since a nested property is reached through them:
  // a.b.c becomes root.a, root.a.b and root.a.b.c. Under xjEx only the collected paths are handed
  // over, or a.b.c would exclude its parents too.
  ops.ap("a.b.c");
  ops.props = {"root.Caption"};  // replaced by the next hand-over
  ops.json(&demo);
  EXPECT_EQ(ops.props, (std::vector<std::string>{"root.a", "root.a.b", "root.a.b.c", "root.Font*", "root.width"}));
  ops.mode = xjEx;
  ops.json(&demo);
  EXPECT_EQ(ops.props, (std::vector<std::string>{"root.a.b.c", "root.Font*", "root.width"}))
      << "parents only in the inclusion mode; the bare root never";

  EXPECT_EQ(ops.apd(), 0) << "no object";
  tXJOps withObject(&demo);
  EXPECT_EQ(withObject.apd(), 5) << "every property but the event";
  EXPECT_TRUE(withObject.slp->IndexOf("root.Font") >= 0);
  EXPECT_FALSE(withObject.slp->IndexOf("root.OnClick") >= 0);
  // The returned list carries the given prefix without root, whereas the same paths go into slp
  // with it. Without an object the list is empty, not null.
  auto from = withObject.ApFrom("Font", demo.FFont.get());
  EXPECT_EQ(from->ToVector(), (std::vector<std::string>{"Font.Name", "Font.Size"}));
  EXPECT_TRUE(withObject.slp->IndexOf("root.Font.Size") >= 0);
  EXPECT_EQ(tXJOps().ApFrom("x", nullptr)->Count(), 0);
}

TEST_F(XjTest, DottedPathHelpers) {
  struct Case { std::string s; int index; std::string chopped; };
  // Index -1 drops the last part, 0 and 1 count from the front. A space separates too: a.b c.d
  // falls into a, b, c and d, loses d and is joined again with dots as a.b.c.
  const Case cases[] = {
      {"a.b.c", -1, "a.b"}, {"a.b.c", 0, "b.c"}, {"a.b.c", 1, "a.c"}, {"a", -1, ""}, {"a.b c.d", -1, "a.b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(txStr::chop(c.s, '.', c.index), c.chopped) << c.s << " " << c.index;

  rtl::TStringList paths;
  paths.Delimiter = '.';
  paths.Add("root.a.b");
  paths.Add("root.c");
  paths.Add("plain");
  // Spider lists the parents of each path from the nearest up: root.a.b gives root.a and root,
  // root.c gives root, and plain has none. Duplicates stay in.
  EXPECT_EQ(txStr::Spider(paths)->ToVector(), (std::vector<std::string>{"root.a", "root", "root"}));
}

// The registry publishes its two dictionaries of settings.
TEST_F(XjTest, RegistryPublishesTheSettingsOfClassesAndObjects) {
  std::vector<std::string> names;
  for (const rtl::PropInfo* p : TXjSON::StaticClass().PublishedProperties()) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"OpsClasses", "OpsObjects"}));

  tXJDemo demo;
  xj(&demo);
  tXJOps& byObject = xJson().GetOps(&demo);
  tXJOps& byClass = xJson().GetOps(tXJDemo::StaticClass());
  // Each dictionary element is a pair of key and settings object. The search goes by the address
  // of the settings and returns the key, or an empty string when nothing matches.
  auto contains = [](const rtl::Variant& dict, const rtl::TObject* ops) {
    for (const rtl::Variant& kv : dict.Elements())
      if (kv.Elements().at(1).ToObject() == ops) return kv.Elements().at(0).ToString();
    return std::string();
  };
  EXPECT_EQ(contains(xJson().GetPropValue("OpsClasses"), &byClass), "tXJDemo");
  EXPECT_FALSE(contains(xJson().GetPropValue("OpsObjects"), &byObject).empty());
  EXPECT_EQ(xJson().OpsObjects().size(), xJson().OpsObjectsCount());
}

TEST_F(XjTest, RenderingSameObjectTwiceKeepsOneItemRenamed) {
  tXJDemo demo;
  const size_t before = xJson().OpsObjectsCount();
  xj(&demo);
  tXJOps& ops = xJson().GetOps(&demo);
  ASSERT_EQ(ops.Items.Count(), 1u);
  EXPECT_EQ(ops.Items[0]->Fname, "0");
  demo.FWidth = 4;
  EXPECT_NE(xj(&demo).find("\"Width\":4"), std::string::npos) << "rendered anew";
  xj(&demo);
  EXPECT_EQ(xJson().OpsObjectsCount(), before + 1);
  ASSERT_EQ(ops.Items.Count(), 1u);
  tXJItem* item = ops.Items[0];
  // Three renderings gave one item, found again by its object. Its automatic name went from 0 to
  // 1, which fits the number of items held when it was rendered again, not the number of
  // renderings.
  EXPECT_EQ(item->Fname, "1");
  EXPECT_EQ(item->Fclassname, "tXJDemo");
  EXPECT_EQ(item->FaObject, &demo);
  EXPECT_EQ(item->FXJO, &ops);
  EXPECT_FALSE(item->FIsComp);
  EXPECT_EQ(item->Fjson, ops.fJson);
  EXPECT_GE(ops.PropList->IndexOf("root.Font.Size"), 0) << "the written property paths";
  EXPECT_LT(ops.PropList->IndexOf("root.OnClick"), 0);
  EXPECT_EQ(item->Fproplist->ToVector(), ops.PropList->ToVector());
}

TEST_F(XjTest, ControlsAreNamedFromTheComponentTree) {
  rtl::TComponent form;
  form.SetName("Form1");
  // Both controls are created with the form as their owner, hence no delete here. The panel is
  // only the button's parent, which is why owner and parent names differ below.
  auto* panel = new rtl::TControl(&form);
  panel->SetName("Panel1");
  auto* button = new rtl::TControl(&form);
  button->SetName("Button1");
  button->SetParent(panel);
  tXJOps ops;
  tXJItem* item = ops.AddItem("{}", button, "");
  EXPECT_TRUE(item->FIsComp);
  EXPECT_EQ(item->Fname, "Button1");
  EXPECT_EQ(item->FParentName, "Panel1");
  EXPECT_EQ(item->FownerName, "Form1");
  EXPECT_EQ(item->Fclassname, "TControl");
}

TEST_F(XjTest, NoClassTypeAppliesToItsObjectOnly) {
  tXJDemo bare, normal;
  xJson().GetOps(&bare).NoClassType = true;
  EXPECT_EQ(xj(&bare).rfind("{\"Active\":true", 0), 0u) << xj(&bare);
  EXPECT_EQ(xj(&normal), kFull);
  EXPECT_EQ(XPersistence::ClassTypeVariable, "$type");
}

TEST_F(XjTest, XjToObjectCases) {
  struct Case {
    const char* what;
    std::string text;
    bool result;
    std::string caption;  // afterwards
    std::int32_t width;
    std::string logged;   // a record starting with this
  };
  // A false result does not mean an untouched target: the truncated text has already set Caption
  // to x when its end is found missing. A foreign class name is no obstacle; Width is still taken
  // from text marked tXJOther.
  const Case cases[] = {
      {"empty text", "", false, "hi", 3, " tXJOps.LoadObject - no json"},
      {"not JSON", "caption=x", false, "hi", 3, " tXJOps.LoadObject = "},
      {"truncated", R"({"Caption":"x")", false, "x", 3, " tXJOps.LoadObject = "},
      {"without the class-name key", R"({"Caption":"loaded","Width":9})", true, "loaded", 9, "END OPERATION LoadFromJson"},
      {"another class's name", R"({"$type":"tXJOther","Width":7})", true, "hi", 7, "END OPERATION LoadFromJson"},
      {"own class name, nested object", R"({"$type":"tXJDemo","Font":{"$type":"tXJDemoFont","Size":12}})", true, "hi", 3,
       "START OPERATION LoadFromJson"},
      {"unknown members", R"({"Nope":1,"Width":5})", true, "hi", 5, "mode = xjEx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tXJDemo demo;
    log.Clear();
    EXPECT_EQ(xjtoObject(c.text, &demo), c.result);
    EXPECT_EQ(demo.FCaption, c.caption);
    EXPECT_EQ(demo.FWidth, c.width);
    EXPECT_TRUE(log.Has(c.logged));
    // The process-wide values are as before: the next rendering has its class-name key.
    EXPECT_EQ(XPersistence::ClassTypeVariable, "$type");
    EXPECT_EQ(XPersistence::FRootObject, nullptr);
    EXPECT_EQ(XPersistence::FIOReference, nullptr);
    EXPECT_EQ(xj(&demo).rfind("{\"$type\":\"tXJDemo\"", 0), 0u);
  }
  tXJDemo demo;
  demo.FFont->FSize = 1;
  EXPECT_TRUE(xjtoObject(R"({"Font":{"Size":12}})", &demo));
  EXPECT_EQ(demo.FFont->FSize, 12);
  EXPECT_FALSE(xjtoObject(R"({"Width":1})", nullptr));
}

// A load started while another runs has settings of its own; the outer load goes on
// with the members after it, and the next load starts afresh.
TEST_F(XjTest, LoadInsideALoadRunsOnItsOwn) {
  struct Case {
    const char* what;
    std::string text;
    bool innerLoaded;
    std::string innerCaption;
    std::int32_t innerWidth, width;
  };
  const Case cases[] = {
      {"inner text loads", R"({"$type":"tXJNested","Inner":"{\"Caption\":\"inner\",\"Width\":8}","Width":9})",
       true, "inner", 8, 9},
      {"inner text is no JSON", R"({"Inner":"not json","Width":4})", false, "hi", 3, 4},
      {"inner text is cut short", R"({"Width":2,"Inner":"{\"Caption\":\"cut\""})", false, "cut", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tXJNested n;
    // The outer load succeeds whatever the inner one does. In the cut-short case Width 2 is set
    // first, then the inner load stores cut in Caption before it fails, leaving the inner width at
    // its default 3.
    EXPECT_TRUE(xjtoObject(c.text, &n));
    EXPECT_EQ(n.FInnerLoaded, c.innerLoaded);
    EXPECT_EQ(n.FDemo.FCaption, c.innerCaption);
    EXPECT_EQ(n.FDemo.FWidth, c.innerWidth);
    EXPECT_EQ(n.FWidth, c.width);
    tXJDemo next;
    EXPECT_TRUE(xjtoObject(R"({"Caption":"next"})", &next));
    EXPECT_EQ(next.FCaption, "next");
    EXPECT_EQ(next.FWidth, 3);
    EXPECT_EQ(XPersistence::ClassTypeVariable, "$type");
    EXPECT_EQ(XPersistence::FRootObject, nullptr);
    EXPECT_EQ(XPersistence::FIOReference, nullptr);
  }
}

// The log switch reaches the persistence: its decisions are kept in the item and logged.
TEST_F(XjTest, PersistenceLogFollowsTheSwitch) {
  tXJDemo demo;
  tXJOps ops(&demo);
  xjGlobals().setlog(true);
  // ops is bound to demo, so null stands for that object here.
  tXJItem* item = ops.json(nullptr);
  const bool loaded = xjtoObject(R"({"Width":6})", &demo);
  // The switch is global and must be off before the ASSERT below, which leaves the test at once
  // when it fails.
  xjGlobals().setlog(false);
  ASSERT_GT(item->FParseLog->Count(), 0);
  EXPECT_EQ(item->FParseLog->Get(0), "MODE 1 (KX Ex Mode)");
  EXPECT_TRUE(log.Has("XJWRITERlog ("));
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(log.Has("xjREADERlog ("));

  log.Clear();
  item = ops.json(nullptr);
  EXPECT_EQ(item->FParseLog->Count(), 0);
  EXPECT_FALSE(log.Has("XJWRITERlog"));
}

TEST_F(XjTest, NoObjectGivesNothing) {
  tXJOps ops;
  log.Clear();
  // With neither an argument nor a bound object, json returns null without a record, while
  // LoadObject answers empty text and does log the lack of JSON.
  EXPECT_EQ(ops.json(nullptr), nullptr);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(xj(nullptr), "");
  EXPECT_EQ(ops.LoadObject(nullptr, "missing.json", ""), "");
  EXPECT_TRUE(log.Has(" tXJOps.LoadObject - no json"));
}

TEST_F(XjTest, SaveAndLoadThroughTheSaver) {
  tXJDemo demo;
  demo.FCaption = "saved";
  tXJOps ops(&demo);
  // With no file name given, the item name demo decides the file: demo.json in the program folder.
  // The return value is the text that was written.
  EXPECT_EQ(ops.SaveObject(nullptr, "", "demo"), ops.fJson);
  EXPECT_EQ(ReadBytes(exe / "demo.json"), ops.fJson);
  EXPECT_TRUE(log.Has("Created VCL saver"));
  EXPECT_EQ(ops.Saver(), ops.Saver());
  EXPECT_EQ(dynamic_cast<tXJSaverVCL*>(ops.Saver())->folder(), exe.str());

  tXJDemo back;
  back.FCaption = "other";
  EXPECT_EQ(ops.LoadObject(&back, "demo.json", ""), ops.fJson);
  EXPECT_EQ(back.FCaption, "saved");

  // A plain load needs the class-name key unless NoClassType is set.
  WriteBytes(exe / "bare.json", R"({"Caption":"bare"})");
  log.Clear();
  // This path is stricter than xjtoObject, which accepts text without the key. A refused load
  // returns empty text, a successful one the text it read.
  EXPECT_EQ(ops.LoadObject(&back, "bare.json", ""), "");
  EXPECT_TRUE(log.Has(" tXJOps.LoadObject = "));
  ops.NoClassType = true;
  EXPECT_EQ(ops.LoadObject(&back, "bare.json", ""), R"({"Caption":"bare"})");
  EXPECT_EQ(back.FCaption, "bare");
  EXPECT_EQ(XPersistence::ClassTypeVariable, "$type");

  // SaveAll renders each item again; into an INI file, one section per item.
  tXJOps many;
  tXJDemo a, b;
  many.json(&a, "alpha");
  many.json(&b, "beta");
  // Changed after the first rendering, so 11 can reach the file only if SaveAll renders again
  // instead of writing the stored text.
  a.FWidth = 11;
  EXPECT_EQ(many.SaveAll("many.ini"), 0);
  EXPECT_NE(rtl::TIniFile(exe / "many.ini").ReadString("alpha", "json").find("\"Width\":11"), std::string::npos);
  EXPECT_EQ(many.SaveAll(""), 0);
  EXPECT_TRUE(fs::exists(exe / "alpha.json"));
  EXPECT_TRUE(fs::exists(exe / "beta.json"));
  EXPECT_EQ(many.SaveAll("one.json"), -1) << "two items do not fit one JSON file";

  many.reset();
  EXPECT_EQ(many.Items.Count(), 0u);
  EXPECT_EQ(many.slp->Count(), 0);
}

// Objects rendered once and destroyed leave nothing behind in the registry, and a new
// object at a reused address starts with fresh settings.
TEST_F(XjTest, RegistryForgetsDestroyedObjects) {
  const size_t before = xJson().OpsObjectsCount();
  // The many short lives make reused addresses likely; checking the width in the text would expose
  // a result kept from an earlier object.
  for (int i = 0; i < 5000; ++i) {
    auto demo = std::make_unique<tXJDemo>();
    demo->FWidth = i;
    ASSERT_NE(xj(demo.get()).find("\"Width\":" + std::to_string(i)), std::string::npos);
  }
  EXPECT_EQ(xJson().OpsObjectsCount(), before);

  auto first = std::make_unique<tXJDemo>();
  // Kept for comparison and lookup only; after the reset it must not be dereferenced.
  const rtl::TObject* address = first.get();
  xJson().GetOps(first.get()).NoClassType = true;
  first.reset();
  EXPECT_FALSE(xJson().HasOps(address));
  auto second = std::make_unique<tXJDemo>();
  EXPECT_EQ(xj(second.get()), kFull) << (second.get() == address ? "same address" : "other address");
}

// Calls from several threads are serialized: the class-name key that one thread's
// settings switch off never leaks into another thread's rendering.
TEST_F(XjTest, CallsFromSeveralThreadsDoNotInterleave) {
  CloudLog::SetLogLevel(TxLogLevel::Error);  // keeps the recorder quiet
  std::atomic<int> wrong{0};
  auto worker = [&](bool bare) {
    for (int i = 0; i < 300; ++i) {
      tXJDemo demo;
      xJson().GetOps(&demo).NoClassType = bare;
      const std::string text = xj(&demo);
      const bool hasKey = text.rfind("{\"$type\":", 0) == 0;
      // Even-numbered threads run bare, the others with the key, so the two settings compete.
      // hasKey equal to bare is the wrong outcome: a bare rendering must lack the key, a normal
      // one must have it.
      if (hasKey == bare) ++wrong;
      tXJDemo target;
      if (!xjtoObject(R"({"$type":"tXJDemo","Width":8})", &target) || target.FWidth != 8) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t % 2 == 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(XPersistence::ClassTypeVariable, "$type");
}

// A direct call of the persistence on another thread never sees the values the front
// end changes for the length of its own call (here: the class-name key a load empties).
TEST_F(XjTest, DirectPersistenceCallsDoNotSeeTheFrontEndsValues) {
  CloudLog::SetLogLevel(TxLogLevel::Error);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // Loads run in a loop here and empty the process-wide key name again and again while the main
  // thread writes.
  std::thread loads([&] {
    while (!stop) {
      tXJDemo target;
      if (!xjtoObject(R"({"Width":8})", &target)) ++wrong;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    tXJOther other;
    std::ostringstream out;
    // Goes to the persistence directly, past xj and its settings; an emptied key name would show
    // as text without $type.
    XPersistence::SaveSettingsToStream(&other, out);
    if (out.str() != R"({"$type":"tXJOther","Width":0})") ++wrong;
  }
  // Must come before the join, since the loop in the thread ends only on this flag.
  stop = true;
  loads.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
