// The static facade CloudLog: level filtering and texts of the Send overloads, the
// hooks, the enter/exit texts, the object dump, live-watch values and concurrent use.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "classes.h"
#include "jsonmodel.h"
#include "reflection.h"
#include "stringlist.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.Internal.h"
#include "x.CloudLogging.h"

using namespace std::chrono_literals;

// ---- reflected classes for the dump ------------------------------------------------

enum class tDumpColour { Red, Green, Blue };
// The names stand in ordinal order, and the dump writes them in place of numbers, as in
// "Colour":"Green".
RTL_ENUM(tDumpColour, "Red", "Green", "Blue")
enum class tDumpOpt { a, b, c };
RTL_ENUM(tDumpOpt, "a", "b", "c")

class tDumpLeaf : public rtl::TObject {
  RTL_OBJECT(tDumpLeaf)
 public:
  std::string FTitle = "leaf";
  int FCount = 3;
};
// The dump uses the names given here, so FTitle appears as "Title".
RTL_CLASS(tDumpLeaf, rtl::TObject)
    .prop("Title", &tDumpLeaf::FTitle)
    .prop("Count", &tDumpLeaf::FCount)
RTL_END

class tDumpNode : public rtl::TObject {
  RTL_OBJECT(tDumpNode)
 public:
  std::string FName = "n";
  bool FFlag = true;
  tDumpColour FColour = tDumpColour::Green;
  rtl::TSet<tDumpOpt> FOpts{tDumpOpt::a, tDumpOpt::b};
  rtl::TSet<tDumpOpt> FNoOpts;
  // Not owned: the tests point it at a leaf on their own stack, which must outlive the dump.
  tDumpLeaf* FChild = nullptr;
  // Left null in the shape test, where the dump is expected to show it as "(empty)".
  tDumpLeaf* FNothing = nullptr;
  // Returns the node itself, which gives each dump a cycle to deal with. The cast is needed
  // because a property getter is const.
  tDumpNode* getSelf() const { return const_cast<tDumpNode*>(this); }
  // Reading this property throws. The expected texts contain no "Broken" entry, so the dump must
  // leave the property out and carry on with the next.
  std::string getBroken() const { throw std::runtime_error("cannot read"); }
  int FHidden = 11;
  int FShared = 12;
  std::string Name = "field-name";  // a public field with the name of a property
  int FPubField = 7;
};
// The order matters: the expected JSON lists the fields visible at the requested level first and
// then the properties, each group in the order registered here.
RTL_CLASS(tDumpNode, rtl::TObject)
    .prop("Name", &tDumpNode::FName)
    .prop("Flag", &tDumpNode::FFlag)
    .prop("Broken", &tDumpNode::getBroken, &tDumpNode::FName)
    .prop("Colour", &tDumpNode::FColour)
    .prop("Opts", &tDumpNode::FOpts)
    .prop("NoOpts", &tDumpNode::FNoOpts)
    .prop("Child", &tDumpNode::FChild)
    .readonly("Self", &tDumpNode::getSelf)
    .prop("Nothing", &tDumpNode::FNothing)
    .field("FHidden", &tDumpNode::FHidden, rtl::Visibility::Private)
    .field("FShared", &tDumpNode::FShared, rtl::Visibility::Protected)
    .field("Name", &tDumpNode::Name, rtl::Visibility::Public)
    .field("FPubField", &tDumpNode::FPubField, rtl::Visibility::Published)
RTL_END

namespace {

// Holds copies of what the fonsend hook received, so the tests can look at it after the send has
// returned.
struct Sent {
  std::string msg;
  TxLogLevel level;
  std::string service;
  std::int32_t format;
  TxByteArray data;
};

std::string Inflate(const TxByteArray& d) {
  // The buffer holds 1 MiB (1 << 20 = 1048576 bytes). Longer contents make uncompress fail and
  // give the "<bad zlib>" text, just as damaged data does.
  std::string out(1 << 20, '\0');
  uLongf n = static_cast<uLongf>(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, d.data(), static_cast<uLong>(d.size())) != Z_OK)
    return "<bad zlib>";
  // On input n is the buffer's capacity; uncompress sets it to the real length.
  out.resize(n);
  return out;
}

// Formats a pointer as 16 upper-case hex digits with leading zeros: 0x7ffd10 becomes
// "00000000007FFD10".
std::string Addr(const void* p) {
  char b[32];
  std::snprintf(b, sizeof(b), "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return b;
}

// Gives each test its own fake server and a facade connected to it, and records each send through
// the fonsend hook. Tests that count records call Take right after a send, so they depend on the
// hook running before Send returns.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    CloudLog::Initialize();
    // Connects before the hook is set, so the "connected" record of this call is not collected in
    // sent_.
    CloudLog::Connect(srv_.Endpoint(), "svc");
    CloudLog::fonsend = [this](const std::string& m, TxLogLevel l, const std::string& s,
                               std::int32_t f, const TxByteArray& d) {
      // Some tests send from several threads at once, and the hook then runs concurrently.
      std::lock_guard<std::mutex> g(lock_);
      sent_.push_back({m, l, s, f, d});
    };
  }
  void TearDown() override {
    // The hooks go first: they capture the fixture or locals of a test body that has already
    // ended, and nothing may call them while the facade shuts down.
    CloudLog::fonsend = nullptr;
    CloudLog::fonLoggerCreate = nullptr;
    CloudLog::Finalize();
  }
  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Sent> out;
    // The swap empties the list, so each call returns just the sends since the previous one.
    out.swap(sent_);
    return out;
  }

  FakeLogServer srv_;
  std::mutex lock_;
  std::vector<Sent> sent_;
};

}  // namespace

TEST_F(Facade, DefaultsAndConnect) {
  // A second Initialize must undo the Connect made in SetUp; the next checks expect the default
  // broker and service and no logger.
  CloudLog::Initialize();
  EXPECT_EQ(CloudLog::GetLogLevel(), TxLogLevel::Warning);
  EXPECT_EQ(CloudLog::GetBroker(), "tcp://localhost:7337");
  EXPECT_EQ(CloudLog::GetService(), "Default");
  EXPECT_EQ(CloudLog::GetClientID(), 0.0);
  EXPECT_FALSE(CloudLog::HasLogger());

  CloudLog::SetLogLevel(TxLogLevel::Error);  // Connect uses the base Send: no level test
  CloudLog::Connect(srv_.Endpoint(), "svc");
  auto s = Take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].msg, "connected");
  EXPECT_EQ(s[0].level, TxLogLevel::Error);
  EXPECT_EQ(s[0].service, "svc");
  EXPECT_EQ(s[0].format, LOG_FORMAT_CONNECTED);
  EXPECT_TRUE(s[0].data.empty());
  EXPECT_EQ(CloudLog::GetBroker(), srv_.Endpoint());
  EXPECT_EQ(CloudLog::GetService(), "svc");
  EXPECT_NE(CloudLog::GetClientID(), 0.0);
}

// Every value overload at every level against the facade's level Warning: what is
// sent, as which text, data format and data.
TEST_F(Facade, ValueOverloadsTextsAndLevelFilter) {
  // Discards earlier records so that the counts below cover only this test's sends.
  Take();
  // One item for each quoting rule of the comma text: "a" stays bare, a blank calls for quotes, an
  // inner quote is doubled, and the empty last item leaves only a trailing comma. The result is
  // a,"b c","d""e",
  std::vector<std::string> list = {"a", "b c", "d\"e", ""};
  rtl::TStringList sl;
  sl.Add("x");
  sl.Add("y,z");
  TxByteArray bytes = {1, 2, 3};
  // The literal has a terminating zero as a fourth byte; the size of 3 passed below keeps it out
  // of the expected data.
  const char block[] = "\x09\x08\x07";
  struct Case {
    const char* name;
    std::function<void(TxLogLevel)> send;
    std::string text;
    std::int32_t format;
    TxByteArray data;
  } cases[] = {
      {"plain", [](TxLogLevel l) { CloudLog::Send("m", l); }, "m", 0, {}},
      {"format", [](TxLogLevel l) { CloudLog::Send("x=%d y=%s z=%.2f", TxFormatArgs{5, "a", 1.5}, l); },
       "x=5 y=a z=1.50", 0, {}},
      {"string", [](TxLogLevel l) { CloudLog::Send("m", std::string("v"), l); }, "m = v", 0, {}},
      {"literal", [](TxLogLevel l) { CloudLog::Send("m", "lit", l); }, "m = lit", 0, {}},
      {"integer", [](TxLogLevel l) { CloudLog::Send("m", -5, l); }, "m = -5", 0, {}},
      {"boolean", [](TxLogLevel l) { CloudLog::Send("m", false, l); }, "m = False", 0, {}},
      {"float", [](TxLogLevel l) { CloudLog::Send("m", 0.1, l); }, "m = 0.1", 0, {}},
      {"string list", [&](TxLogLevel l) { CloudLog::Send("m", &list, l); }, "m", 1,
       TxByteArray({'a', ',', '"', 'b', ' ', 'c', '"', ',', '"', 'd', '"', '"', 'e', '"', ','})},
      {"rtl string list", [&](TxLogLevel l) { CloudLog::Send("m", &sl, l); }, "m", 1,
       TxByteArray({'x', ',', '"', 'y', ',', 'z', '"'})},
      {"byte array", [&](TxLogLevel l) { CloudLog::Send("m", bytes, l); }, "m", 2, bytes},
      {"memory block", [&](TxLogLevel l) { CloudLog::Send("m", static_cast<const void*>(block), 3, l); },
       "m", 2, TxByteArray({9, 8, 7})},
  };
  for (const auto& c : cases) {
    for (TxLogLevel l : {TxLogLevel::Info, TxLogLevel::FYI, TxLogLevel::Warning, TxLogLevel::Error}) {
      c.send(l);
      auto s = Take();
      // The expected result follows from the order of the enum values: a level equal to the
      // facade's own still passes.
      bool passes = l >= TxLogLevel::Warning;
      ASSERT_EQ(s.size(), passes ? 1u : 0u) << c.name << " at level " << int(l);
      // A filtered send has no record to inspect, so s[0] must not be touched.
      if (!passes) continue;
      EXPECT_EQ(s[0].msg, c.text) << c.name;
      EXPECT_EQ(s[0].level, l) << c.name;
      // The hook is given the service argument as passed, empty here, and not the "svc" from
      // Connect.
      EXPECT_EQ(s[0].service, "") << c.name;
      EXPECT_EQ(s[0].format, c.format) << c.name;
      EXPECT_EQ(s[0].data, c.data) << c.name;
    }
  }
  // After lowering the level to Info everything passes.
  CloudLog::SetLogLevel(TxLogLevel::Info);
  CloudLog::Send("m", std::string("v"), TxLogLevel::Info);
  EXPECT_EQ(Take().size(), 1u);
}

// Sends at level Error, so the level filter cannot be what stops them. What must stop them is the
// null list, strings or object, the null block, or a block size of 0 or below.
TEST_F(Facade, ExtraConditionsSendNothing) {
  Take();
  // Typed null pointers are needed to select the overload; a bare nullptr would not say which one
  // is meant.
  const std::vector<std::string>* noList = nullptr;
  const rtl::TStrings* noStrings = nullptr;
  const rtl::TObject* noObject = nullptr;
  char buf[4] = {1, 2, 3, 4};
  CloudLog::Send("m", noList, TxLogLevel::Error);
  CloudLog::Send("m", noStrings, TxLogLevel::Error);
  CloudLog::Send("m", noObject, TxMemberVisibility::mvPublished, 5, TxLogLevel::Error);
  CloudLog::Send("m", static_cast<const void*>(nullptr), 4, TxLogLevel::Error);
  CloudLog::Send("m", static_cast<const void*>(buf), 0, TxLogLevel::Error);
  CloudLog::Send("m", static_cast<const void*>(buf), -1, TxLogLevel::Error);
  EXPECT_TRUE(Take().empty());
}

// Checks the two text formatters directly, without sending anything.
TEST_F(Facade, FloatAndFormatTexts) {
  struct F {
    double v;
    const char* text;
  } floats[] = {
      {0.1, "0.1"},       {2.5, "2.5"},        {-0.5, "-0.5"},      {100, "100"},
      {1e20, "1E20"},     {1.5e-7, "1.5E-7"},  {0.00001, "1E-5"},   {0.0001, "0.0001"},
      {123456789012345678.0, "1.23456789012346E17"}, {123456789012345.0, "123456789012345"},
      {1.0 / 3, "0.333333333333333"}, {0, "0"},
  };
  // Fifteen significant digits decide the form: 123456789012345 just fits and stays plain, while
  // the 18-digit value is rounded and gets an exponent. On the small side 0.0001 stays plain and
  // 0.00001 becomes "1E-5".
  for (const auto& f : floats) EXPECT_EQ(xcl::FloatGeneral(f.v, 15), f.text) << f.v;

  struct Fmt {
    const char* fmt;
    std::vector<TxFormatArg> args;
    const char* text;
  } fmts[] = {
      {"%s=%d", {"a", 42}, "a=42"},
      {"%5d|%-5d|", {7, 7}, "    7|7    |"},
      {"%.3d", {7}, "007"},
      {"%x", {255}, "FF"},
      {"%.1f %.0f", {2.25, 2.5}, "2.3 3"},
      {"%n", {1234567.891}, "1,234,567.89"},
      {"%g", {0.5}, "0.5"},
      {"%e", {1234.5}, "1.23450000000000E+003"},
      {"100%%", {}, "100%"},
      {"%1:s %0:s", {"a", "b"}, "b a"},
      {"%*d", {4, 1}, "   1"},
      {"%.2s", {"abc"}, "ab"},
  };
  // These rules differ from printf. Ties round away from zero, so 2.25 gives "2.3" and 2.5 gives
  // "3"; "%x" is upper case; "%n" groups thousands with two decimals; and "%1:s" picks an argument
  // by its index, counted from 0.
  for (const auto& f : fmts) EXPECT_EQ(xFormat(f.fmt, f.args), f.text) << f.fmt;

  // The four ways to fail are a missing argument, an argument of the wrong type, an unknown letter
  // and a percent sign with nothing after it. Each must throw with the offending format quoted in
  // the message.
  for (const char* bad : {"%d", "%s", "%q", "%"}) {
    std::vector<TxFormatArg> args;
    if (std::string(bad) == "%s") args.push_back(5);  // a number for %s
    try {
      xFormat(bad, args);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Format '") + bad + "' invalid or incompatible with argument");
    }
  }
}

TEST_F(Facade, EnterAndExitTexts) {
  CloudLog::SetLogLevel(TxLogLevel::Error);  // no level test for these
  Take();
  tDumpNode node;
  CloudLog::EnterMethod("Run", "s1");
  CloudLog::EnterMethod(&node, "Run");
  // With a null object the text is the method name alone, without a class prefix.
  CloudLog::ExitMethod(nullptr, "Run");
  CloudLog::ExitMethod(&node, "Run", "s2");
  rtl::TComponent comp;
  // A component that has a name shows it after its class, giving "TComponent(Button1).Click".
  comp.SetName("Button1");
  CloudLog::EnterMethod(&comp, "Click");
  auto s = Take();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[4].msg, "TComponent(Button1).Click");
  EXPECT_EQ(s[0].msg, "Run");
  EXPECT_EQ(static_cast<int>(s[0].level), LOG_LEVEL_ENTER_METHOD);
  EXPECT_EQ(s[0].service, "s1");
  EXPECT_EQ(s[1].msg, "tDumpNode.Run");
  EXPECT_EQ(s[2].msg, "Run");
  EXPECT_EQ(static_cast<int>(s[2].level), LOG_LEVEL_EXIT_METHOD);
  EXPECT_EQ(s[3].msg, "tDumpNode.Run");
  EXPECT_EQ(s[3].service, "s2");
  for (auto& x : s) EXPECT_EQ(x.format, LOG_FORMAT_NONE);
  // The enter and the exit of this method have the same text, so the level picks out the exit
  // record, the one sent with service "s2".
  auto wire = srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "tDumpNode.Run" && m.Level == 5; });
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->Service, "s2");
}

// Compares whole dump texts, so the order of the entries counts too. The cases differ in the
// visibility, which decides which fields join the published properties, and in the depth, which
// limits nested objects.
TEST_F(Facade, ObjectDumpShape) {
  tDumpLeaf leaf;
  tDumpNode node;
  node.FChild = &leaf;
  // The text expected for an object already being written: its class and address in place of its
  // contents.
  const std::string self = "(tDumpNode @ " + Addr(&node) + ")";
  struct Case {
    const char* name;
    TxMemberVisibility vis;
    int depth;
    std::string json;
  } cases[] = {
      {"published, depth 5", TxMemberVisibility::mvPublished, 5,
       R"J({"@Class":"tDumpNode","FPubField":"7","Name":"n","Flag":"True","Colour":"Green",)J"
       R"J("Opts":"[a,b]","NoOpts":"[]","Child":{"@Class":"tDumpLeaf","Title":"leaf","Count":"3"},)J"
       R"J("Self":")J" + self + R"J(","Nothing":"(empty)"})J"},
      {"depth 1 leaves nested objects out", TxMemberVisibility::mvPublished, 1,
       R"J({"@Class":"tDumpNode","FPubField":"7","Name":"n","Flag":"True","Colour":"Green",)J"
       R"J("Opts":"[a,b]","NoOpts":"[]","Nothing":"(empty)"})J"},
      {"private: every field first, a name only once", TxMemberVisibility::mvPrivate, 2,
       R"J({"@Class":"tDumpNode","FHidden":"11","FShared":"12","Name":"field-name","FPubField":"7",)J"
       R"J("Flag":"True","Colour":"Green","Opts":"[a,b]","NoOpts":"[]",)J"
       R"J("Child":{"@Class":"tDumpLeaf","Title":"leaf","Count":"3"},"Self":")J" + self +
       R"J(","Nothing":"(empty)"})J"},
      {"public", TxMemberVisibility::mvPublic, 1,
       R"J({"@Class":"tDumpNode","Name":"field-name","FPubField":"7","Flag":"True","Colour":"Green",)J"
       R"J("Opts":"[a,b]","NoOpts":"[]","Nothing":"(empty)"})J"},
      {"depth 0 writes nothing", TxMemberVisibility::mvPublished, 0, ""},
  };
  // At depth 1 both "Child" and "Self" disappear, while the null "Nothing" stays. Where the field
  // Name is visible, its "field-name" takes the place of the property's "n", since a name is
  // written once and fields come first.
  for (const auto& c : cases)
    EXPECT_EQ(CloudLog::ObjectToJson(&node, c.vis, c.depth), c.json) << c.name;
  EXPECT_EQ(CloudLog::ObjectToJson(nullptr, TxMemberVisibility::mvPublished, 5), "");

  // The same dump on the wire: data format 3, a zlib stream of the JSON text.
  Take();
  // Uses the visibility and depth of the first case, so that case's text is the expected payload
  // both in the hook and at the server.
  CloudLog::Send("dump", &node, TxMemberVisibility::mvPublished, 5, TxLogLevel::Error);
  auto s = Take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].format, LOG_FORMAT_OBJECT);
  EXPECT_EQ(Inflate(s[0].data), cases[0].json);
  auto wire = srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "dump"; });
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->PayloadText, cases[0].json);

  // Depth 0 gives an empty dump text, yet the record is still sent with the object format and no
  // data. A null object, by contrast, sends no record at all.
  CloudLog::Send("nothing", &node, TxMemberVisibility::mvPublished, 0, TxLogLevel::Error);
  auto empty = srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "nothing"; });
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->DataFormat, LOG_FORMAT_OBJECT);
  EXPECT_FALSE(empty->HasData);
}

// Values that JSON must escape are written as the JSON model writes them: quote,
// backslash, slash, control characters, UTF-8 kept and a byte that is not UTF-8.
TEST(ObjectDump, ValuesAreEscapedAsTheJsonModelWritesThem) {
  tDumpLeaf leaf;
  const std::string titles[] = {"a/b", "say \"hi\"", "back\\slash", "tab\tnl\n\x01", "caf\xC3\xA9",
                                "bad \xFF byte", ""};
  for (const std::string& title : titles) {
    leaf.FTitle = title;
    rtl::TJSONObject expected;
    expected.AddString("@Class", "tDumpLeaf");
    expected.AddString("Title", title);
    expected.AddString("Count", "3");
    EXPECT_EQ(CloudLog::ObjectToJson(&leaf, TxMemberVisibility::mvPublished, 5), expected.ToJSON()) << title;
  }
}

// The node refers to itself through Self and to one leaf twice. The walk must end and write each
// object's contents once; later meetings become a class and address text.
TEST_F(Facade, ObjectDumpOfACycleVisitsEachObjectOnce) {
  tDumpNode a;
  tDumpLeaf leaf;
  a.FChild = &leaf;
  a.FNothing = &leaf;  // the same leaf twice in one dump: written once, then as a reference
  std::string ja = CloudLog::ObjectToJson(&a, TxMemberVisibility::mvPublished, 5);
  // Parsed rather than compared as text, since only three entries matter here.
  auto doc = rtl::ParseJSONObject(ja);
  EXPECT_EQ(doc->Get("Self")->AsString()->Text(), "(tDumpNode @ " + Addr(&a) + ")");
  // Child is registered before Nothing, so the leaf is written out under Child and Nothing gets
  // the reference.
  ASSERT_TRUE(doc->Get("Child")->IsObject());
  EXPECT_EQ(doc->Get("Child")->AsObject()->Get("Title")->AsString()->Text(), "leaf");
  EXPECT_EQ(doc->Get("Nothing")->AsString()->Text(), "(tDumpLeaf @ " + Addr(&leaf) + ")");
}

// After Disconnect the next send creates a new client, and further sends reuse it. The creation
// hook counts the clients, and their differing IDs are checked both locally and on the wire.
TEST_F(Facade, HooksAndClients) {
  CloudLog::Disconnect();
  EXPECT_EQ(CloudLog::GetClientID(), 0.0);
  std::vector<TxCloudLogger*> made;
  CloudLog::fonLoggerCreate = [&](rtl::TObject* sender, TxCloudLogger* lg) {
    EXPECT_EQ(sender, nullptr);
    made.push_back(lg);
  };
  Take();
  CloudLog::Send("one", TxLogLevel::Error);
  CloudLog::Send("two", TxLogLevel::Error);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->GetBroker(), srv_.Endpoint());
  double first = CloudLog::GetClientID();
  // The logger pointer is used only before the next Disconnect, while its client is still the
  // current one.
  EXPECT_EQ(made[0]->GetclientID(), first);
  CloudLog::Disconnect();
  CloudLog::Send("three", TxLogLevel::Error);
  // Three sends have made two clients: "one" and "two" shared the first, and "three" needed a
  // second.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(CloudLog::GetClientID(), first);
  auto s = Take();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].msg, "three");
  // Takes one record from each client; their order does not matter, because the check only asks
  // that the IDs differ.
  auto got = srv_.WaitForCount([](const FakeLogMessage& m) { return m.Text == "three" || m.Text == "one"; }, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].ClientID, got[1].ClientID);
}

// Only texts sent while bRelDebugMode is on may be captured. Four threads send 100 texts each, so
// a lost or doubled line shows up as a count other than 100.
TEST_F(Facade, DebugCaptureOfSentTexts) {
  CloudLog::Send("before capture", TxLogLevel::Error);
  bRelDebugMode = true;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 100; ++i) CloudLog::Send("cap" + std::to_string(t), TxLogLevel::Error);
    });
  // The threads are joined before the flag goes off; otherwise late sends would go uncaptured and
  // the counts would fall short.
  for (auto& t : ts) t.join();
  bRelDebugMode = false;
  CloudLog::Send("after capture", TxLogLevel::Error);
  auto lines = BrelLogLines();
  std::map<std::string, int> counts;
  for (auto& l : lines) counts[l]++;
  EXPECT_EQ(counts.count("before capture"), 0u);
  EXPECT_EQ(counts.count("after capture"), 0u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(counts["cap" + std::to_string(t)], 100);
}

// Covers the text made for each value type. With a given number of decimals, 2.5 at 0 gives "3",
// large numbers get no thousands separators, and -0.004 at 2 gives "0.00" without a minus sign.
// Left is the default alignment.
TEST(LiveWatchesMessage, AddFormsTheirValues) {
  TxLiveWatchesMessage m;
  m.Add("s", "text");
  m.Add("i", -12, TxWatchAlign::Right);
  m.Add("b", false, TxWatchAlign::Center);
  m.Add("d", 3.14159, 2);
  m.Add("d0", 2.5, 0);
  m.Add("big", 1234567.891, 1);
  m.Add("neg", -0.004, 2);
  std::vector<TxLiveWatch> expect = {
      {"s", "text", TxWatchAlign::Left},   {"i", "-12", TxWatchAlign::Right},
      {"b", "False", TxWatchAlign::Center}, {"d", "3.14", TxWatchAlign::Left},
      {"d0", "3", TxWatchAlign::Left},     {"big", "1234567.9", TxWatchAlign::Left},
      {"neg", "0.00", TxWatchAlign::Left},
  };
  EXPECT_EQ(m.GetWatches(), expect);
}

TEST_F(Facade, InfoTextIsReadWholeWhileWritten) {
  std::atomic<bool> stop{false};
  // Two lengths and two letters make a torn read visible: a mixture would equal neither string.
  const std::string a(5000, 'a'), b(7000, 'b');
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) LoggerInfoStr = (i & 1) ? a : b;
  });
  for (int i = 0; i < 20000; ++i) {
    std::string s = LoggerInfoStr;
    // Empty is allowed because the reader may get here before the writer's first assignment.
    ASSERT_TRUE(s.empty() || s == a || s == b);
  }
  // The writer loops until it sees this flag, so it has to be set before the join.
  stop = true;
  writer.join();
}

// Many threads sending at once: nothing lost, each thread's records in its order.
TEST_F(Facade, ConcurrentSendersLoseNothingAndKeepOrder) {
  const int threads = 8, per = 600;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < per; ++i)
        CloudLog::Send("t" + std::to_string(t) + " " + std::to_string(i), TxLogLevel::Error);
    });
  for (auto& t : ts) t.join();
  // The first letter keeps the "connected" record out of the expected 8 * 600 = 4800.
  auto got = srv_.WaitForCount([](const FakeLogMessage& m) { return m.Text[0] == 't'; },
                               threads * per, 30s);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * per));
  std::map<int, int> next;
  for (auto& m : got) {
    // stoi stops at the blank, so "t3 17" gives thread 3 here and number 17 on the next line.
    int t = std::stoi(m.Text.substr(1));
    int i = std::stoi(m.Text.substr(m.Text.find(' ') + 1));
    EXPECT_EQ(i, next[t]) << "thread " << t;
    // Continues from the number received, so one gap is reported once and does not fail each later
    // record of that thread. A new map entry starts at 0, the first number sent.
    next[t] = i + 1;
  }
  EXPECT_EQ(CloudLog::DroppedCount(), 0u);
}

// First sends racing each other and Disconnect: one client at a time, no crash.
TEST_F(Facade, FirstSendRacesWithDisconnect) {
  // Atomic because whichever sending thread creates the client runs the hook.
  std::atomic<int> made{0};
  CloudLog::fonLoggerCreate = [&](rtl::TObject*, TxCloudLogger*) { made.fetch_add(1); };
  CloudLog::fonsend = nullptr;
  for (int round = 0; round < 10; ++round) {
    CloudLog::Disconnect();
    // Read after Disconnect and before any thread starts, so the difference counts only this
    // round's clients.
    int before = made.load();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([] {
        for (int i = 0; i < 20; ++i) CloudLog::Send("race", TxLogLevel::Error);
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(made.load(), before + 1) << "round " << round;  // one client for all four
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // Thread 0 disconnects at 0, 5, 10 and so on, 10 times in its 50 steps, while the others
      // keep sending. How many clients this makes depends on timing, so no count is checked.
      for (int i = 0; i < 50; ++i) {
        if (t == 0 && i % 5 == 0)
          CloudLog::Disconnect();
        else
          CloudLog::Send("race2", TxLogLevel::Error);
      }
    });
  for (auto& t : ts) t.join();
  // The facade must still work after the races: this record has to reach the server through
  // whichever client is current by then.
  CloudLog::Send("after race", TxLogLevel::Error);
  EXPECT_TRUE(srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "after race"; }).has_value());
}

namespace {

// Object dumps are compressed with a deflate state each thread keeps: every text gives
// the bytes a fresh one-shot compression gives, also right after a large or an
// incompressible text, and on another thread.
TEST(ZCompress, SameBytesAsAFreshCompressionForEveryTextInTurn) {
  auto fresh = [](const std::string& text) {
    uLongf cap = compressBound(static_cast<uLong>(text.size()));
    TxByteArray out(cap);
    EXPECT_EQ(compress2(out.data(), &cap, reinterpret_cast<const Bytef*>(text.data()),
                        static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(cap);
    return out;
  };
  std::string noise(200000, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string texts[] = {
      R"({"$type":"TObjectManager","Count":0})",
      "",
      std::string(3 << 20, 'a') + "tail",  // larger than the window, highly compressible
      noise,                                // does not compress
      R"({"$type":"TObjectManager","Count":0})",
      "x",
  };
  for (const std::string& t : texts) EXPECT_EQ(xcl::ZCompress(t), fresh(t)) << t.size() << " bytes";
  for (const std::string& t : texts) EXPECT_EQ(xcl::ZDecompress(xcl::ZCompress(t), t.size() + 1), t);
  std::thread other([&] {
    for (const std::string& t : texts) EXPECT_EQ(xcl::ZCompress(t), fresh(t)) << t.size() << " bytes, other thread";
  });
  other.join();
}

}  // namespace
