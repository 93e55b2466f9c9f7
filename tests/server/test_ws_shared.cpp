// WebSocket messages and the client base: wire text, constructors, reading, GUID
// stamping and the endpoint's own event bus.
#include "x.ws.shared.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <string>
#include <vector>

#include "datetime.h"
#include "formatsettings.h"
#include "libb1.h"
#include "x.json.h"

namespace {

class WsShared : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite and not before each one, so the tests share
  // whatever it sets up.
  static void SetUpTestSuite() { b1_startup(); }
};

constexpr const char* kStamp = "46000.5";

// Wire text with a fixed MsgGuid.
std::string Wire(twsMessage& m) {
  // The caller's message is changed and keeps the fixed time afterwards. Without it, texts made at
  // different moments could not be compared with constants.
  m.MsgGuid = kStamp;
  return m.GetJson();
}

}  // namespace

TEST_F(WsShared, WireTextOfEachConstructor) {
  rtl::TObject dummy;
  struct Case {
    const char* name;
    std::unique_ptr<twsMessage> msg;
    const char* json;
  };
  // A case owns its message through a unique_ptr and can only be moved. An initializer list would
  // have to copy the cases, so they are added one by one.
  std::vector<Case> cases;
  cases.push_back({"create", std::make_unique<twsMessage>(),
                   R"({"$type":"twsMessage","data":"","DataString":"","fn":"","guid":"","Kind":"","MsgGuid":"46000.5","ReplyGuid":""})"});
  cases.push_back({"new(kind)", twsMessage::New("mkGuid"),
                   R"({"$type":"twsMessage","data":"","DataString":"","fn":"","guid":"","Kind":"mkGuid","MsgGuid":"46000.5","ReplyGuid":""})"});
  cases.push_back({"newText", twsMessage::newText("hi"),
                   R"({"$type":"twsMessage","data":"","DataString":"hi","fn":"","guid":"","Kind":"mktext","MsgGuid":"46000.5","ReplyGuid":""})"});
  cases.push_back({"newFN", twsMessage::newFN("calc", nullptr, "1+1"),
                   R"({"$type":"twsMessage","data":"","DataString":"1+1","fn":"calc","guid":"","Kind":"mkfn","MsgGuid":"46000.5","ReplyGuid":""})"});
  cases.push_back({"escapes", twsMessage::newText("a\"b\r\nc \xC3\xA9"),
                   R"({"$type":"twsMessage","data":"","DataString":"a\u0022b\u000D\u000Ac \u00E9","fn":"","guid":"","Kind":"mktext","MsgGuid":"46000.5","ReplyGuid":""})"});
  twsMessage inner;
  inner.Kind = "inner";
  // Wire stamps only the outer message, so the inner one needs its own fixed time. A data object
  // is rendered in place, while null data is written as an empty string.
  inner.MsgGuid = "1";
  cases.push_back({"with an object", twsMessage::newText("hi", &inner),
                   R"({"$type":"twsMessage","data":{"$type":"twsMessage","data":"","DataString":"","fn":"","guid":"",)"
                   R"("Kind":"inner","MsgGuid":"1","ReplyGuid":""},"DataString":"hi","fn":"","guid":"","Kind":"mktext",)"
                   R"("MsgGuid":"46000.5","ReplyGuid":""})"});
  for (Case& c : cases) EXPECT_EQ(Wire(*c.msg), c.json) << c.name;

  // new(akind, afn, aData, aDataString) keeps the object without owning it.
  auto m = twsMessage::New("k", "f", &dummy, "d");
  EXPECT_EQ(m->data, &dummy);
  EXPECT_EQ(m->fn, "f");
  EXPECT_EQ(m->DataString, "d");
  // Destroys the message while its object lives on the stack; if the message owned the object,
  // this would delete something that was never allocated.
  m.reset();
  EXPECT_EQ(dummy.ClassName(), "TObject");  // still alive
}

TEST_F(WsShared, NewTextWithoutObject) {
  auto m = twsMessage::newText("hi");
  EXPECT_EQ(m->Kind, "mktext");
  EXPECT_EQ(m->fn, "");
  EXPECT_EQ(m->DataString, "hi");
  EXPECT_EQ(m->data, nullptr);
}

TEST_F(WsShared, MsgGuidIsTheLocalTimeInGeneralFormat) {
  // The time is taken before and after the construction, so the stamp can be checked without
  // knowing it exactly.
  const double before = rtl::Now();
  twsMessage m;
  const double after = rtl::Now();
  const double v = std::strtod(m.MsgGuid.c_str(), nullptr);
  // The tolerance covers rounding to 15 significant digits. With five digits before the point ten
  // remain after it, so the text is off by at most 5e-11.
  EXPECT_GE(v, before - 1e-9);
  EXPECT_LE(v, after + 1e-9);
  EXPECT_LE(m.MsgGuid.size(), 16u);  // at most 15 significant digits and the separator

  // Messages made one after another while the clock moves on: each one the time it was
  // made (not a time kept from an earlier one), never going back.
  double last = 0;
  // Thirty milliseconds of messages in a tight loop: many follow each other within one tick of the
  // clock, and the clock also moves on many times.
  for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < std::chrono::milliseconds(30);) {
    const double from = rtl::Now();
    twsMessage next;
    const double to = rtl::Now();
    const double at = std::strtod(next.MsgGuid.c_str(), nullptr);
    ASSERT_GE(at, from - 1e-9) << next.MsgGuid;
    ASSERT_LE(at, to + 1e-9) << next.MsgGuid;
    ASSERT_GE(at, last);
    last = at;
  }
  // Fails if the stamps stood still, as they would if the time of the first message were used
  // again.
  EXPECT_GT(last, after);

  rtl::TFormatSettings fs = rtl::GetFormatSettings();
  fs.DecimalSeparator = ',';
  // The settings are global, and the message reads them when it is constructed. They are reset
  // before the check, so that later tests get the default separator back.
  rtl::SetFormatSettings(fs);
  twsMessage comma;
  rtl::ResetFormatSettings();
  EXPECT_NE(comma.MsgGuid.find(','), std::string::npos) << comma.MsgGuid;
}

TEST_F(WsShared, ReadingFillsByName) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    const char* kind;
    const char* dataString;
    const char* msgGuid;  // nullptr: the creation time stays
  };
  // Members are matched by name: one that is unknown is skipped, and a $type naming another class
  // does not prevent loading. Only text that is not a whole JSON object fails.
  const Case cases[] = {
      {"full text",
       R"({"$type":"twsMessage","data":null,"DataString":"x=1","fn":"f","guid":"G","Kind":"mkinit","MsgGuid":"1.5","ReplyGuid":"R"})",
       true, "mkinit", "x=1", "1.5"},
      {"no class-name member", R"({"Kind":"mktext","DataString":"hi"})", true, "mktext", "hi", nullptr},
      {"another class named", R"({"$type":"tOther","Kind":"k"})", true, "k", "", nullptr},
      {"unknown member", R"({"Kind":"k","Extra":[1,{"a":2}]})", true, "k", "", nullptr},
      {"nested object in data", R"({"data":{"$type":"twsMessage","Kind":"inner"},"Kind":"outer"})", true, "outer", "",
       nullptr},
      {"empty object", "{}", true, "", "", nullptr},
      {"empty text", "", false, "", "", nullptr},
      {"not JSON", "not json", false, "", "", nullptr},
      {"array", "[1,2]", false, "", "", nullptr},
      {"cut short", R"({"Kind":"k")", false, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    twsMessage m;
    // The constructor has already set a time. It must survive a text without MsgGuid and a text
    // that cannot be read.
    const std::string created = m.MsgGuid;
    EXPECT_EQ(xjtoObject(c.text, &m), c.loads) << c.name;
    // A text that is cut short may have filled some members before the error, so only the result
    // of the call is checked for it.
    if (!c.kind) continue;
    EXPECT_EQ(m.Kind, c.kind) << c.name;
    EXPECT_EQ(m.DataString, c.dataString) << c.name;
    EXPECT_EQ(m.MsgGuid, c.msgGuid ? std::string(c.msgGuid) : created) << c.name;
    EXPECT_EQ(m.data, nullptr) << c.name;  // nothing is made for data
  }
  // create(aFromJson) loads the same way.
  twsMessage fromJson(R"({"Kind":"mktext","DataString":"hi","guid":"ABCD"})");
  EXPECT_EQ(fromJson.Kind, "mktext");
  EXPECT_EQ(fromJson.guid, "ABCD");
}

TEST_F(WsShared, RoundTrip) {
  // The line break and the euro sign are escaped on writing, so the trip also shows that reading
  // turns the escapes back into the same characters.
  auto m = twsMessage::newFN("fn1", nullptr, "line1\nline2 \xE2\x82\xAC");
  m->guid = "0123456789ABCDEF0123456789ABCDEF";
  m->ReplyGuid = "r";
  twsMessage back;
  ASSERT_TRUE(xjtoObject(m->GetJson(), &back));
  // The whole texts are compared, so the creation time must come back too, in place of the one the
  // new message was given when it was made.
  EXPECT_EQ(back.GetJson(), m->GetJson());
}

// ---- twsClientBase

namespace {

// The override of Send records before and after calling the base class, so anything the base class
// does in between, such as connecting or stamping the GUID, shows by its place in calls.
class tRecordingEndpoint : public twsClientBase {
 public:
  std::vector<std::string> calls;
  // Nothing is opened here. The GUID is recorded to show that it was already set when the base
  // class asked for a connection.
  void connect() override { calls.push_back("connect guid=" + guid()); }
  void Send(twsMessage* aMsg) override {
    calls.push_back("before " + aMsg->guid);
    twsClientBase::Send(aMsg);
    calls.push_back("after " + aMsg->guid + " " + aMsg->Kind + " " + aMsg->DataString);
  }
};

// The event type is written as its number, so in the expected texts 3 stands for ceMsg and 4 for
// ceGotGuid.
struct Listener {
  std::vector<std::string>* log;
  std::string name;
  void OnEvent(twcEventType e, twsMessage* m, const std::string& s) {
    log->push_back(name + ":" + std::to_string(static_cast<int>(e)) + ":" + (m ? m->Kind : "null") + ":" + s);
  }
  void Other(twcEventType, twsMessage*, const std::string&) { log->push_back(name + ":other"); }
};

}  // namespace

TEST_F(WsShared, GuidShortAndWsCurGuid) {
  // Cutting after four bytes would split the second accented letter in the middle, since the first
  // one and the t already take three bytes.
  const struct {
    const char* guid;
    const char* shortGuid;
  } cases[] = {{"", ""},
               {"abc", "abc"},
               {"abcd", "abcd"},
               {"0123456789ABCDEF0123456789ABCDEF", "0123"},
               {"\xC3\xA9t\xC3\xA9s", "\xC3\xA9t\xC3\xA9s"},          // four characters, six bytes
               {"\xC3\xA9t\xC3\xA9s!", "\xC3\xA9t\xC3\xA9s"}};        // counted in characters, not bytes
  for (const auto& c : cases) {
    twsClientBase b;
    b.setGuid(c.guid);
    EXPECT_EQ(b.guidShort(), c.shortGuid) << c.guid;
    // Setting the GUID of any endpoint also sets the global WsCurGuid, here even to an empty
    // string.
    EXPECT_EQ(WsCurGuid, c.guid);
  }
}

TEST_F(WsShared, SendStampsTheGuidAndConnectsFirstWhenAsked) {
  tRecordingEndpoint e;
  e.setGuid("G1");
  twsMessage m;
  m.guid = "someone else";
  e.Send(&m);
  // The stamp goes into the caller's own message and replaces the GUID that was there.
  EXPECT_EQ(m.guid, "G1");
  // AutoConnect is off by default, so no connect appears. The two spaces at the end surround the
  // empty Kind and precede the empty payload.
  EXPECT_EQ(e.calls, (std::vector<std::string>{"before someone else", "after G1  "}));

  e.calls.clear();
  e.AutoConnect = true;
  e.sendText("hello");
  // sendText goes through the virtual Send with a new message whose GUID is still empty. The
  // connection is asked for inside the base class's Send, before it returns.
  EXPECT_EQ(e.calls, (std::vector<std::string>{"before ", "connect guid=G1", "after G1 mktext hello"}));
}

TEST_F(WsShared, EventBusHoldsAHandlerOnce) {
  std::vector<std::string> log;
  Listener a{&log, "a"}, b{&log, "b"};
  twsClientBase e;
  e.EventWatch(twcEvent(&a, &Listener::OnEvent));
  e.EventWatch(twcEvent(&b, &Listener::OnEvent));
  e.EventWatch(twcEvent(&a, &Listener::OnEvent));  // again: no change
  e.EventWatch(twcEvent(&a, &Listener::Other));    // another routine on the same object
  // Object and routine together identify a handler: a with OnEvent, b with OnEvent and a with
  // Other. The repeated one is not added.
  EXPECT_EQ(e.EventBus.size(), 3u);

  twsMessage m;
  m.Kind = "k";
  e.DoEvent(twcEventType::ceMsg, &m, "s");
  EXPECT_EQ(log, (std::vector<std::string>{"a:3:k:s", "b:3:k:s", "a:other"}));

  e.EventRemove(twcEvent(&b, &Listener::Other));  // not held: nothing changes
  EXPECT_EQ(e.EventBus.size(), 3u);
  e.EventRemove(twcEvent(&a, &Listener::OnEvent));
  log.clear();
  e.DoEvent(twcEventType::ceGotGuid, nullptr, "");
  EXPECT_EQ(log, (std::vector<std::string>{"b:4:null:", "a:other"}));

  // Callables under a tag compare by object and tag.
  twsClientBase t;
  int calls = 0;
  t.EventWatch(twcEvent(&calls, "count", [&](twcEventType, twsMessage*, const std::string&) { ++calls; }));
  // Two lambdas cannot be compared with each other, so the object and the tag decide, and the
  // second one is refused.
  t.EventWatch(twcEvent(&calls, "count", [&](twcEventType, twsMessage*, const std::string&) { ++calls; }));
  t.DoEvent(twcEventType::CeCon, nullptr, "");
  EXPECT_EQ(calls, 1);
}

TEST_F(WsShared, AHandlerMayRemoveItselfWhileCalled) {
  twsClientBase e;
  std::vector<int> seen;
  e.EventWatch(twcEvent(&seen, "first", [&](twcEventType, twsMessage*, const std::string&) {
    seen.push_back(1);
    // Only the object and the tag are needed to find the entry, so the callable may be null when
    // removing.
    e.EventRemove(twcEvent(&seen, "first", nullptr));
  }));
  e.EventWatch(twcEvent(&seen, "second", [&](twcEventType, twsMessage*, const std::string&) { seen.push_back(2); }));
  e.DoEvent(twcEventType::CeCon, nullptr, "");
  e.DoEvent(twcEventType::CeCon, nullptr, "");
  // The first event still reaches the second handler although the first one removed itself during
  // the delivery, giving 1 and 2. The next event finds only the second, giving the last 2.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
}
