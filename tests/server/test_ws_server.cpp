// The WebSocket server seen from outside: real WebSocket clients (QWebSocket) on a
// loopback port the server picks, the frames they receive, and the bus events the server
// raises for them.
#include "x.WSS.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings.h"
#include "x.json.h"
#include "ws_fixture.h"

using namespace wstest;

// GoogleTest takes ownership of the environment, so nothing deletes it here. Initialising a
// namespace-scope variable is what gets it registered before the tests start to run.
static const auto* kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

namespace {

// The wire text with the creation time taken out.
std::string Stamped(const std::string& json) {
  // Digits with an optional point and fraction match, so both 46000 and 46000.5 become "*". A time
  // written with a comma as decimal separator would stay in the text and fail the comparison.
  static const std::regex stamp(R"("MsgGuid":"[0-9]+(\.[0-9]+)?")");
  return std::regex_replace(json, stamp, R"("MsgGuid":"*")");
}

// The GUID stands in the greeting twice, as the payload and as the address. MsgGuid is already
// "*", so only text that went through Stamped can be equal to this.
std::string GreetingOf(const std::string& guid) {
  return R"({"$type":"twsMessage","data":"","DataString":")" + guid + R"(","fn":"","guid":")" + guid +
         R"(","Kind":"mkGuid","MsgGuid":"*","ReplyGuid":""})";
}

std::string TextFor(const std::string& guid, const std::string& text) {
  return R"({"$type":"twsMessage","data":"","DataString":")" + text + R"(","fn":"","guid":")" + guid +
         R"(","Kind":"mktext","MsgGuid":"*","ReplyGuid":""})";
}

// What a client sends: a message of a kind with a payload.
std::string Msg(const std::string& kind, const std::string& dataString) {
  // Line breaks in dataString are escaped by the rendering, so an introduction of several lines
  // still travels inside one JSON string.
  auto m = twsMessage::New(kind, "", nullptr, dataString);
  return m->GetJson();
}

// Kind, payload and GUID are copied while the handler runs, because the message and the client may
// be gone when a test looks at the record. The client pointer is kept for comparing addresses;
// after seGone it must not be followed.
struct BusEvent {
  twsEventType type;
  tWSClient* client;
  std::int32_t code;
  std::string kind;        // of the message, "(null)" without one
  std::string dataString;  // of the message
  std::size_t registered;  // clients registered while the handler ran
  std::string guid;        // of the client, "(null)" without one
};

// Each test gets its own server, with OnBus watching its bus. The recorded events are read and
// written without a lock, so the tests count on the handlers running in the same thread, while a
// wait such as WaitFor turns the event loop.
class WsServer : public ::testing::Test {
 public:
  // The record is made before the hook runs. An event whose hook throws is therefore still in
  // events, and the registered count is the one from before the hook could change anything.
  void OnBus(twsEventType e, tWSClient* c, std::int32_t code, twsMessage* m) {
    events.push_back({e, c, code, m ? m->Kind : "(null)", m ? m->DataString : "", wss->clients.size(),
                      c ? c->guid() : "(null)"});
    if (hook) hook(e, c, m);
  }

 protected:
  void SetUp() override {
    // Limits such as ws-max-message are global to the process, so they are put back to their
    // defaults both before and after a test.
    rtl::settings::ResetAll();
    wss = std::make_unique<tWSS>();
    wss->setport(0);
    // The handler is watched before Start, so no connection can be accepted without its seNew
    // being recorded.
    wss->EventWatch(twsEvent(this, &WsServer::OnBus));
    wss->Start();
    // Port 0 leaves the choice to the system. The real port exists only after Start and must be
    // read from Server, since the port property of tWSS goes on holding 0.
    port = wss->Server->Port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // The peers go before the server they are connected to, while OnBus can still reach wss.
    peers.clear();
    wss.reset();
    rtl::settings::ResetAll();
  }

  Peer& NewPeer() {
    // Peers are held by pointer, so a reference handed out here stays valid when the vector grows
    // with later connections.
    peers.push_back(std::make_unique<Peer>());
    return *peers.back();
  }
  // A connected peer whose greeting has arrived, and its GUID.
  Peer& Connected(std::string* guid = nullptr) {
    // A failed connect is reported with EXPECT, because ASSERT returns without a value and cannot
    // be used in a function that returns a reference. If no greeting has arrived, the caller's
    // guid string stays as it was.
    Peer& p = NewPeer();
    EXPECT_TRUE(p.Connect(port));
    if (guid && !p.Messages().empty()) {
      twsMessage m;
      xjtoObject(p.Messages().front(), &m);
      *guid = m.DataString;
    }
    return p;
  }
  std::vector<BusEvent> Of(twsEventType t) const {
    // The result holds copies in order of arrival, so a record taken from it stays valid when
    // events grows or is cleared.
    std::vector<BusEvent> out;
    for (const BusEvent& e : events)
      if (e.type == t) out.push_back(e);
    return out;
  }
  // Sends a marker text message and waits until the server has dispatched it: every
  // text sent before it on the same connection has been handled by then.
  bool Marker(Peer& p, const std::string& tag) {
    // This relies on texts of one connection being dispatched in the order they were sent. The
    // marker is itself a seMsg and stays in events, so later counts include it. A tag already
    // recorded would end the wait at once.
    p.Send(Msg("marker", tag));
    return WaitFor([&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const BusEvent& e) { return e.kind == "marker" && e.dataString == tag; });
    });
  }

  std::unique_ptr<tWSS> wss;
  int port = 0;
  std::vector<BusEvent> events;
  // OnBus calls this after recording, if it is set. Tests use it to act from inside an event: to
  // send, to throw or to drop the connection.
  std::function<void(twsEventType, tWSClient*, twsMessage*)> hook;
  std::vector<std::unique_ptr<Peer>> peers;
};

}  // namespace

TEST_F(WsServer, GreetingIsTheFirstFrameAndCarriesTheGuid) {
  Peer& p = NewPeer();
  ASSERT_TRUE(p.Connect(port));
  // The loop runs on for a while after the greeting, so that a second, unwanted frame would have
  // arrived before the frames are counted.
  Spin(50);
  ASSERT_EQ(p.FrameCount(), 1);
  ASSERT_EQ(p.Messages().size(), 1u);

  ASSERT_EQ(wss->clients.size(), 1u);
  tWSClient* c = wss->clients.begin()->second.get();
  const std::string g = c->guid();
  EXPECT_TRUE(std::regex_match(g, std::regex("[0-9A-F]{32}"))) << g;
  EXPECT_EQ(wss->clients.begin()->first, g);
  EXPECT_EQ(c->Connection->Guid(), g);
  EXPECT_EQ(c->server, wss.get());
  // WsCurGuid is global and holds the GUID set last by any endpoint; here that is the only
  // client's.
  EXPECT_EQ(WsCurGuid, g);
  EXPECT_EQ(Stamped(p.Messages()[0]), GreetingOf(g));

  // Sending the greeting raises no bus event of its own: seNew is the only one, with -1 as its
  // code and no message.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, twsEventType::seNew);
  EXPECT_EQ(events[0].client, c);
  EXPECT_EQ(events[0].code, -1);
  EXPECT_EQ(events[0].kind, "(null)");
  EXPECT_EQ(wss->Client(c->Connection), c);
}

TEST_F(WsServer, EveryGreetingIsWhatXjRendersForItsValues) {
  // With the persistence log off the server's kept greeting text is used, with it on xj
  // renders each one; either way the bytes are those of a fresh rendering of a greeting
  // with the same GUID and time, for the first connection and the ones after it.
  const bool logWas = xJsonLog.load();
  for (const bool log : {false, true}) {
    xJsonLog = log;
    // Three connections for each setting, because a kept text could be right when it is first
    // built and wrong when it is used again with another GUID.
    for (int i = 0; i < 3; ++i) {
      std::string g;
      Peer& p = Connected(&g);
      ASSERT_EQ(p.Messages().size(), 1u) << "log " << log << ", connection " << i;
      twsMessage got;
      ASSERT_TRUE(xjtoObject(p.Messages()[0], &got));
      auto fresh = twsMessage::New("mkGuid");
      fresh->guid = g;
      fresh->DataString = g;
      // The creation time is the one value the test cannot predict, so it is taken from the
      // received greeting. With it the next comparison can be byte for byte, without Stamped.
      fresh->MsgGuid = got.MsgGuid;
      EXPECT_EQ(p.Messages()[0], xj(fresh.get())) << "log " << log << ", connection " << i;
      EXPECT_EQ(Stamped(p.Messages()[0]), GreetingOf(g));
    }
  }
  xJsonLog = logWas;
}

TEST_F(WsServer, EveryConnectionGetsItsOwnGuid) {
  std::string g1, g2;
  Connected(&g1);
  Connected(&g2);
  EXPECT_NE(g1, g2);
  EXPECT_EQ(wss->clients.size(), 2u);
  // A GUID is counted as 0 or 1, so the sum is 2 only if both are registered.
  EXPECT_EQ(wss->clients.count(g1) + wss->clients.count(g2), 2u);
}

TEST_F(WsServer, TextsArriveAsTheClientWroteThemWhateverTheirCharacters) {
  // Plain ASCII of lengths around the server's blocks of sixteen characters, and
  // characters beyond ASCII (written raw, not escaped) at the start, across a block's
  // edge and at the end.
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  std::vector<std::string> payloads;
  // 15, 16 and 17 lie around the end of the first block, 31, 32 and 33 around the end of the
  // second; 0 and 100 are an empty payload and one of several blocks.
  for (std::size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100}) payloads.push_back(std::string(len, 'x'));
  payloads.push_back(e + std::string(40, 'a'));
  payloads.push_back(std::string(13, 'b') + euro + std::string(20, 'b'));
  payloads.push_back(std::string(30, 'c') + smile);
  payloads.push_back(std::string(50, 'd') + e);
  Peer& p = Connected();
  // The JSON is put together by hand instead of with Msg, because GetJson would escape the
  // characters beyond ASCII and the raw bytes would never reach the server.
  for (std::size_t i = 0; i < payloads.size(); ++i)
    p.Send(R"({"Kind":"mktext","DataString":")" + payloads[i] + R"(","fn":")" + std::to_string(i) + R"("})");
  ASSERT_TRUE(Marker(p, "end"));
  std::vector<std::string> got;
  // The marker is a seMsg too and is left out by its kind. Comparing the whole vectors checks the
  // order of the texts as well as their content.
  for (const BusEvent& ev : Of(twsEventType::seMsg))
    if (ev.kind == "mktext") got.push_back(ev.dataString);
  EXPECT_EQ(got, payloads);
}

TEST_F(WsServer, GuidsAreRandomUuidsOfVersionFour) {
  // The 13th digit is the version (4: random), the 17th holds the DCE variant.
  const std::regex v4("[0-9A-F]{12}4[0-9A-F]{3}[89AB][0-9A-F]{15}");
  // An arbitrary hex digit would fit the variant by chance one time in four, so a single GUID
  // would prove little.
  for (int i = 0; i < 5; ++i) {
    std::string g;
    Connected(&g);
    EXPECT_TRUE(std::regex_match(g, v4)) << g;
  }
}

TEST_F(WsServer, IntroductionFillsInfoOnce) {
  std::string g;
  Peer& p = Connected(&g);
  p.Send(Msg("mkinit", "appname=Viewer\r\nver=2"));
  ASSERT_TRUE(WaitFor([&] { return !Of(twsEventType::seInit).empty(); }));
  tWSClient* c = wss->clients.at(g).get();
  // The payload is split at its line breaks, and ival then finds a value by the name before the
  // equals sign, whatever the letter case. A name that is not there gives an empty string.
  EXPECT_EQ(c->info->ToVector(), (std::vector<std::string>{"appname=Viewer", "ver=2"}));
  EXPECT_EQ(c->ival("APPNAME"), "Viewer");
  EXPECT_EQ(c->ival("ver"), "2");
  EXPECT_EQ(c->ival("missing"), "");
  const BusEvent init = Of(twsEventType::seInit).front();
  EXPECT_EQ(init.client, c);
  EXPECT_EQ(init.code, -1);
  EXPECT_EQ(init.dataString, "appname=Viewer\r\nver=2");

  // The same introduction again, and the same lines in other letter case, add nothing;
  // new lines join in sorted order, whatever the line break.
  p.Send(Msg("mkinit", "appname=Viewer\r\nver=2"));
  // Here the value differs in letter case as well as the name, and the line still counts as the
  // same one: whole lines are compared without regard to case.
  p.Send(Msg("mkinit", "APPNAME=VIEWER\nVer=2"));
  // A lone carriage return separates lines too, and the line feed at the end does not add an empty
  // line.
  p.Send(Msg("mkinit", "zeta=1\rAlpha=0\n"));
  ASSERT_TRUE(Marker(p, "after"));
  // seInit is raised for each introduction, even one that adds no line: one from before and three
  // now.
  EXPECT_EQ(Of(twsEventType::seInit).size(), 4u);
  EXPECT_EQ(c->info->ToVector(), (std::vector<std::string>{"Alpha=0", "appname=Viewer", "ver=2", "zeta=1"}));
  EXPECT_EQ(p.Messages().size(), 1u);  // no reply
}

TEST_F(WsServer, WhatEachIncomingTextRaises) {
  struct Case {
    const char* name;
    std::string text;
    const char* event;  // "seMsg", "seInit" or "" (dropped)
    const char* kind;
  };
  // Kind is compared with its letter case, so MKINIT is no introduction. An empty object is still
  // a message, with an empty Kind, while text that is not a complete JSON object raises nothing
  // and leaves the connection open.
  const Case cases[] = {
      {"chat text", Msg("mktext", "hello"), "seMsg", "mktext"},
      {"introduction in capitals is an ordinary message", Msg("MKINIT", "appname=X"), "seMsg", "MKINIT"},
      {"introduction", Msg("mkinit", "a=1"), "seInit", "mkinit"},
      {"a function call", Msg("mkfn", "x"), "seMsg", "mkfn"},
      {"without class-name member", R"({"Kind":"mktext","DataString":"hi"})", "seMsg", "mktext"},
      {"empty object", "{}", "seMsg", ""},
      {"nested object in data", R"({"data":{"$type":"TObject"},"Kind":"k"})", "seMsg", "k"},
      {"not JSON", "hello there", "", nullptr},
      {"empty text", "", "", nullptr},
      {"JSON array", "[1,2,3]", "", nullptr},
      {"cut short", R"({"Kind":"mktext")", "", nullptr},
      {"null", "null", "", nullptr},
  };
  Peer& p = Connected();
  int n = 0;
  for (const Case& c : cases) {
    events.clear();
    p.Send(c.text);
    // For a dropped text there is nothing to wait for. Once the marker sent after it has been
    // dispatched, the text has had its turn, and an empty events list means it was really dropped.
    ASSERT_TRUE(Marker(p, std::to_string(++n))) << c.name;
    ASSERT_GE(events.size(), 1u) << c.name;
    events.pop_back();  // the marker
    // Dropped cases carry a null kind, so the loop has to go on before the comparisons below would
    // read it.
    if (!*c.event) {
      EXPECT_TRUE(events.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].type, std::string(c.event) == "seMsg" ? twsEventType::seMsg : twsEventType::seInit)
        << c.name;
    EXPECT_EQ(events[0].kind, c.kind) << c.name;
    EXPECT_EQ(events[0].code, -1) << c.name;
  }
  EXPECT_TRUE(p.IsOpen());
  EXPECT_EQ(p.Messages().size(), 1u);  // nothing but the greeting came back
  EXPECT_EQ(wss->clients.size(), 1u);
}

TEST_F(WsServer, GoneSeesTheDepartingClientThenItIsFreed) {
  std::string g1, g2;
  Peer& p1 = Connected(&g1);
  Connected(&g2);
  std::vector<std::int32_t> closeCodes;
  std::vector<tWSClient*> gone;
  // onClientGone is a callback apart from the bus, and the only one of the two that is given the
  // WebSocket close code.
  wss->onClientGone = [&](tWSClient* c, std::int32_t code) {
    gone.push_back(c);
    closeCodes.push_back(code);
  };
  // The address is taken while the client is registered and is only compared later, never
  // followed, because the record is gone by then.
  tWSClient* c1 = wss->clients.at(g1).get();
  p1.ws().close(QWebSocketProtocol::CloseCodeNormal);
  ASSERT_TRUE(WaitFor([&] { return !Of(twsEventType::seGone).empty(); }));
  const BusEvent e = Of(twsEventType::seGone).front();
  EXPECT_EQ(e.client, c1);
  EXPECT_EQ(e.guid, g1);
  EXPECT_EQ(e.registered, 2u);  // still counted while the handlers run
  EXPECT_EQ(e.code, -1);        // the close code reaches only onClientGone
  EXPECT_EQ(e.kind, "(null)");
  EXPECT_EQ(gone, std::vector<tWSClient*>{c1});
  EXPECT_EQ(closeCodes, std::vector<std::int32_t>{1000});
  // There is no further wait after seGone, so the client has to be out of the registry before
  // control comes back from the event loop to the test.
  EXPECT_EQ(wss->clients.size(), 1u);
  EXPECT_EQ(wss->clients.count(g1), 0u);
  EXPECT_EQ(wss->clients.count(g2), 1u);
}

TEST_F(WsServer, SendAndSendToAllReachTheClientsAsOneFrameEach) {
  std::string g1, g2;
  Peer& p1 = Connected(&g1);
  Peer& p2 = Connected(&g2);
  wss->clients.at(g1)->sendText("hi");
  ASSERT_TRUE(p1.WaitMessages(2));
  // Gives a stray frame time to arrive, so that the count of 1 for the second peer shows that
  // sendText went to one client only.
  Spin(30);
  EXPECT_EQ(p1.FrameCount(), 2);
  EXPECT_EQ(p2.FrameCount(), 1);
  EXPECT_EQ(Stamped(p1.Messages()[1]), TextFor(g1, "hi"));

  auto m = twsMessage::newText("to all");
  // A GUID set by the caller must not reach the wire: SendToAll puts in the GUID of each receiver.
  // Its result is the number of clients it sent to.
  m->guid = "not mine";
  EXPECT_EQ(wss->SendToAll(m.get()), 2);
  ASSERT_TRUE(p1.WaitMessages(3));
  ASSERT_TRUE(p2.WaitMessages(2));
  Spin(30);
  EXPECT_EQ(p1.FrameCount(), 3);
  EXPECT_EQ(p2.FrameCount(), 2);
  // Each copy carries the GUID of the client it went to.
  EXPECT_EQ(Stamped(p1.Messages()[2]), TextFor(g1, "to all"));
  EXPECT_EQ(Stamped(p2.Messages()[1]), TextFor(g2, "to all"));

  // A large message still travels as one frame.
  const std::string big(700 * 1024, 'x');
  wss->clients.at(g2)->sendText(big);
  ASSERT_TRUE(p2.WaitMessages(3));
  EXPECT_EQ(p2.FrameCount(), 3);
  EXPECT_EQ(Stamped(p2.Messages()[2]), TextFor(g2, big));
}

TEST_F(WsServer, SendToAllGoesOnPastAClientThatCannotTakeIt) {
  LogRecorder log;
  std::string g1, g2;
  Peer& p1 = Connected(&g1);
  Peer& p2 = Connected(&g2);
  // -1 means that the hook has not run yet. The wait below ends on any count from 0 up, so a wrong
  // count shows in the comparison and not as a timeout.
  std::int32_t sentDuringGone = -1;
  hook = [&](twsEventType e, tWSClient*, twsMessage*) {
    if (e != twsEventType::seGone) return;
    auto m = twsMessage::newText("bye");
    sentDuringGone = wss->SendToAll(m.get());  // the departing client is still registered
  };
  p1.Close();
  ASSERT_TRUE(WaitFor([&] { return sentDuringGone >= 0; }));
  // Both clients are registered at that moment, but only the one that is still open is counted.
  // The other leaves a single log line and does not stop the loop.
  EXPECT_EQ(sentDuringGone, 1);
  ASSERT_TRUE(p2.WaitMessages(2));
  EXPECT_EQ(Stamped(p2.Messages()[1]), TextFor(g2, "bye"));
  EXPECT_EQ(log.StartingWith("twss.send").size(), 1u);
  EXPECT_EQ(p1.Messages().size(), 1u);
}

TEST_F(WsServer, TwoHundredClientsAtOnce) {
  constexpr int kClients = 200;
  // Open is called without waiting for the greeting, unlike Connected, so that the handshakes
  // overlap instead of running one after another.
  for (int i = 0; i < kClients; ++i) NewPeer().Open(port);
  ASSERT_TRUE(WaitFor(
      [&] { return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return !p->Messages().empty(); }); },
      20000));
  EXPECT_EQ(wss->clients.size(), static_cast<std::size_t>(kClients));
  std::set<std::string> guids;
  for (int i = 0; i < kClients; ++i) {
    twsMessage m;
    ASSERT_TRUE(xjtoObject(peers[i]->Messages()[0], &m));
    EXPECT_EQ(m.Kind, "mkGuid");
    guids.insert(m.DataString);
    peers[i]->Send(Msg("mkinit", "appname=peer" + std::to_string(i)));
  }
  // A set drops duplicates, so 200 entries mean that no GUID was given out twice.
  EXPECT_EQ(guids.size(), static_cast<std::size_t>(kClients));
  ASSERT_TRUE(WaitFor([&] { return Of(twsEventType::seInit).size() == kClients; }, 20000));
  for (int i = 0; i < kClients; ++i) {
    // The client is looked up by the GUID from the peer's own greeting, because the registry is
    // keyed by GUID and says nothing about the order of connecting.
    twsMessage m;
    xjtoObject(peers[i]->Messages()[0], &m);
    EXPECT_EQ(wss->clients.at(m.DataString)->ival("appname"), "peer" + std::to_string(i));
  }
  auto all = twsMessage::newText("everyone");
  EXPECT_EQ(wss->SendToAll(all.get()), kClients);
  // Exactly two messages: the greeting and the broadcast. A copy sent twice to a peer would be
  // noticed if it came before the wait ended.
  ASSERT_TRUE(WaitFor(
      [&] { return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->Messages().size() == 2; }); },
      20000));
  for (auto& p : peers) p->Close();
  ASSERT_TRUE(WaitFor([&] { return wss->clients.empty(); }, 20000));
  EXPECT_EQ(Of(twsEventType::seGone).size(), static_cast<std::size_t>(kClients));
}

TEST_F(WsServer, OversizedMessageClosesOnlyItsOwnConnection) {
  EXPECT_EQ(rtl::settings::Int("ws-max-message"), 1 << 20);  // the default
  // Both peers must connect after this line, or they would still have the default limit of
  // 1,048,576.
  rtl::settings::Set("ws-max-message", "2000");              // read at connect time
  std::string g1, g2;
  Peer& big = Connected(&g1);
  Peer& other = Connected(&g2);

  auto sized = twsMessage::New("mktext");
  // A fixed time keeps the length of the envelope constant. With an empty DataString the text is
  // 111 bytes long, so 1889 letters are filled in, each adding one byte, to reach exactly 2000.
  sized->MsgGuid = "1";
  sized->DataString = std::string(2000 - sized->GetJson().size(), 'a');
  const std::string atCap = sized->GetJson();
  ASSERT_EQ(atCap.size(), 2000u);
  big.Send(atCap);
  ASSERT_TRUE(Marker(big, "at cap"));
  // The text at the cap was accepted: it and the marker are the two messages. The limit itself is
  // still allowed.
  EXPECT_EQ(Of(twsEventType::seMsg).size(), 2u);

  // The payload alone has 2000 bytes, so with the envelope around it the text is over the limit.
  big.Send(Msg("mktext", std::string(2000, 'b')));
  ASSERT_TRUE(WaitFor([&] { return big.Closed(); }));
  EXPECT_EQ(big.CloseCode(), QWebSocketProtocol::CloseCodeTooMuchData);
  // Waited for separately, because the peer seeing the close and the server removing its client
  // are two events that need not come together.
  ASSERT_TRUE(WaitFor([&] { return wss->clients.size() == 1; }));
  EXPECT_EQ(wss->clients.count(g2), 1u);

  EXPECT_TRUE(other.IsOpen());
  ASSERT_TRUE(Marker(other, "still here"));
  wss->clients.at(g2)->sendText("ok");
  EXPECT_TRUE(other.WaitMessages(2));
}

TEST_F(WsServer, BinaryFramesAreIgnoredAndLoggedOnce) {
  LogRecorder log;
  Peer& p = Connected();
  p.ws().sendBinaryMessage(QByteArray("\x01\x02\x03", 3));
  // The content is a valid message, so this shows that a binary frame is ignored for its type and
  // not because it cannot be read.
  p.ws().sendBinaryMessage(QByteArray(Msg("mktext", "as binary").c_str()));
  ASSERT_TRUE(Marker(p, "after binary"));
  EXPECT_EQ(events.size(), 2u);  // seNew and the marker
  EXPECT_TRUE(p.IsOpen());
  EXPECT_EQ(log.StartingWith("Binary message ignored").size(), 1u);
}

TEST_F(WsServer, IntroductionLinesAreBounded) {
  LogRecorder log;
  rtl::settings::Set("ws-max-info-lines", "3");
  std::string g;
  Peer& p = Connected(&g);
  // The prefix makes the line five characters longer than the longest one allowed.
  const std::string longLine = "long=" + std::string(kMaxInfoLineLength, 'x');
  // With a limit of 3, a, b and c are kept; the long line and d are dropped, which gives the count
  // of 2. In the next introduction e finds the list full, while a is already held and does not
  // count as dropped, hence 1.
  p.Send(Msg("mkinit", "a=1\n" + longLine + "\nb=2\nc=3\nd=4"));
  p.Send(Msg("mkinit", "e=5\na=1"));
  ASSERT_TRUE(Marker(p, "after"));
  EXPECT_EQ(wss->clients.at(g)->info->ToVector(), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(log.StartingWith("Introduction lines dropped"),
            (std::vector<std::string>{"Introduction lines dropped = " + g + ": 2",
                                      "Introduction lines dropped = " + g + ": 1"}));
  // Another client has its own allowance.
  std::string g2;
  Peer& p2 = Connected(&g2);
  p2.Send(Msg("mkinit", "x=1"));
  ASSERT_TRUE(Marker(p2, "after2"));
  EXPECT_EQ(wss->clients.at(g2)->info->ToVector(), (std::vector<std::string>{"x=1"}));
}

TEST_F(WsServer, AHandlerThatRaisesIsReportedAndTheServerGoesOn) {
  LogRecorder log;
  std::vector<std::string> errors;
  wss->onError = [&](tWSS* s, const std::string& text) {
    EXPECT_EQ(s, wss.get());
    errors.push_back(text);
  };
  // The exception leaves through OnBus into the server's dispatch. It has to be caught there and
  // handed to onError, or it would end the test.
  hook = [&](twsEventType e, tWSClient*, twsMessage* m) {
    if (e == twsEventType::seMsg && m->Kind == "boom") throw std::runtime_error("handler failed");
    if (e == twsEventType::seGone) throw std::runtime_error("gone failed");
  };
  std::string g;
  Peer& p = Connected(&g);
  p.Send(Msg("boom", ""));
  ASSERT_TRUE(Marker(p, "next"));
  // The marker was dispatched after the failing message, so the error has been reported by now and
  // the connection still delivers.
  EXPECT_EQ(errors, std::vector<std::string>{"handler failed"});
  EXPECT_EQ(log.StartingWith("ServerException").size(), 1u);
  EXPECT_TRUE(p.IsOpen());

  // A handler that raises on seGone still leaves the registry without the client.
  p.Close();
  ASSERT_TRUE(WaitFor([&] { return errors.size() == 2; }));
  EXPECT_EQ(errors[1], "gone failed");
  EXPECT_TRUE(wss->clients.empty());
}

TEST_F(WsServer, AHandlerMayDropTheConnectionItIsCalledFor) {
  std::string g;
  Peer& p = Connected(&g);
  std::string seenAfterAbort;
  hook = [&](twsEventType e, tWSClient* c, twsMessage*) {
    if (e != twsEventType::seMsg) return;
    // The connection ends in the middle of the delivery of seMsg. The client record must outlive
    // the handler call, although the registry is to lose it.
    c->Connection->Abort();
    seenAfterAbort = c->guid();  // the record is still there for the rest of the call
  };
  p.Send(Msg("mktext", "x"));
  ASSERT_TRUE(WaitFor([&] { return !Of(twsEventType::seGone).empty(); }));
  EXPECT_EQ(seenAfterAbort, g);
  EXPECT_TRUE(wss->clients.empty());
  EXPECT_TRUE(WaitFor([&] { return p.Closed(); }));
}

TEST_F(WsServer, BusHoldsAHandlerOnceAndCallsInOrder) {
  std::vector<std::string> order;
  struct Counter {
    std::vector<std::string>* order;
    std::string name;
    void On(twsEventType, tWSClient*, std::int32_t, twsMessage*) { order->push_back(name); }
  } a{&order, "a"}, b{&order, "b"};
  wss->EventWatch(twsEvent(&a, &Counter::On));
  wss->EventWatch(twsEvent(&b, &Counter::On));
  wss->EventWatch(twsEvent(&a, &Counter::On));
  wss->EventWatch(twsEvent(this, &WsServer::OnBus));
  // OnBus from SetUp, a and b: watching a handler again, with the same object and the same method,
  // adds no entry and does not move it.
  EXPECT_EQ(wss->eventBus.size(), 3u);
  // Raised by hand without client or message, so handlers on this bus must cope with null for
  // both, as OnBus does.
  wss->DoEvent(twsEventType::seMsg, nullptr, -1, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  wss->EventRemove(twsEvent(&a, &Counter::On));
  wss->EventRemove(twsEvent(&a, &Counter::On));
  EXPECT_EQ(wss->eventBus.size(), 2u);
  Connected();
  // Removing a handler twice is harmless. The new connection raises seNew, which now adds only one
  // more b.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b"}));
}

TEST_F(WsServer, HandlersChangingTheBusDuringAnEventDoNotChangeWhoGetsIt) {
  // Handlers watched and removed while an event is delivered: every handler on the bus
  // when the event started gets it, one watched meanwhile does not; for a small bus and
  // for one of many handlers.
  for (int extra : {0, 12}) {
    SCOPED_TRACE(extra);
    // This takes OnBus off the bus too, so nothing is recorded in events during this test.
    wss->eventBus.clear();
    std::vector<std::string> got;
    struct Named {
      std::vector<std::string>* got;
      std::string name;
      void On(twsEventType, tWSClient*, std::int32_t, twsMessage*) { got->push_back(name); }
    };
    Named late{&got, "late"}, second{&got, "second"};
    std::vector<std::unique_ptr<Named>> fillers;
    tWSS* server = wss.get();
    wss->EventWatch(twsEvent(this, "first", [&](twsEventType, tWSClient*, std::int32_t, twsMessage*) {
      got.push_back("first");
      // On the second event these two calls run again and change nothing, because second is
      // already gone and late is already there.
      server->EventRemove(twsEvent(&second, &Named::On));
      server->EventWatch(twsEvent(&late, &Named::On));
    }));
    wss->EventWatch(twsEvent(&second, &Named::On));
    for (int i = 0; i < extra; ++i) {
      // Each filler is an object of its own; the same object and method again would be held only
      // once. The pointers keep the addresses stable while the vector grows.
      fillers.push_back(std::make_unique<Named>(Named{&got, "f"}));
      wss->EventWatch(twsEvent(fillers.back().get(), &Named::On));
    }
    wss->DoEvent(twsEventType::seMsg, nullptr, -1, nullptr);
    std::vector<std::string> want = {"first", "second"};
    want.insert(want.end(), static_cast<std::size_t>(extra), "f");
    EXPECT_EQ(got, want);
    got.clear();
    // The changes of the first round take effect now: second is missing, and late comes last,
    // behind the fillers.
    wss->DoEvent(twsEventType::seMsg, nullptr, -1, nullptr);
    want = {"first"};
    want.insert(want.end(), static_cast<std::size_t>(extra), "f");
    want.push_back("late");
    EXPECT_EQ(got, want);
  }
  // The handlers still refer to objects of the loop body that no longer exist, so they must be off
  // the bus before another event is raised.
  wss->eventBus.clear();
}

TEST_F(WsServer, LogsTheLifeOfAConnection) {
  LogRecorder log;
  // The fixture's server started before the recorder existed, so a second one is needed to catch
  // the start-up lines.
  tWSS other;
  other.setport(0);
  other.Start();
  Peer p;
  ASSERT_TRUE(p.Connect(other.Server->Port()));
  const std::string g = other.clients.begin()->first;
  p.Close();
  ASSERT_TRUE(WaitFor([&] { return other.clients.empty(); }));
  std::vector<std::string> lines;
  for (const std::string& l : log.Lines())
    if (l.rfind("Server", 0) == 0 || l.rfind("Client", 0) == 0) lines.push_back(l);
  // The line is logged before binding, so it shows the port 0 that was asked for and not the one
  // the system picked.
  const std::string bind = "ws://127.0.0.1:0";
  EXPECT_EQ(lines, (std::vector<std::string>{"ServerBeforeBinding = " + bind, "ServerStartup",
                                             "Client Connected = " + g, "Client Disconnected = " + g}));
}

TEST_F(WsServer, StatusEventsAndDeactivation) {
  LogRecorder log;
  std::vector<tWSS*> status;
  wss->onStatus = [&](tWSS* s) { status.push_back(s); };
  std::string g;
  Peer& p = Connected(&g);
  wss->Server->Deactivate();
  // Deactivate takes effect at once for the listener, but the open connections finish closing only
  // when the event loop runs, which is why the next checks wait.
  EXPECT_FALSE(wss->Server->Active());
  EXPECT_EQ(status, std::vector<tWSS*>{wss.get()});
  EXPECT_EQ(log.StartingWith("ServerShutdown").size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return p.Closed() && wss->clients.empty(); }));
  EXPECT_EQ(p.CloseCode(), QWebSocketProtocol::CloseCodeGoingAway);
  EXPECT_EQ(Of(twsEventType::seGone).size(), 1u);

  // Started again, on a port of its own choosing once more.
  wss->Start();
  // Stopping and starting each report the status once. The start in SetUp is not counted, since
  // onStatus was not set then.
  EXPECT_EQ(status.size(), 2u);
  Peer again;
  // The port is read again, because the fixture's port is that of the first start and the system
  // may have chosen another.
  EXPECT_TRUE(again.Connect(wss->Server->Port()));
}

// ---- start-up

TEST(WsStart, HostAndPortFailuresRaise) {
  tWSS first;
  first.setport(0);
  first.Start();
  ASSERT_TRUE(first.Server->Active());
  EXPECT_EQ(first.Server->Host, "127.0.0.1");  // an empty Host keeps the default
  EXPECT_EQ(first.port(), 0);                   // the property holds what was set

  struct Case {
    const char* name;
    std::string host;
    int port;
  };
  // Each case makes listening impossible in its own way: the first takes the port that is still in
  // use above, the last is over 65535, the largest TCP port.
  const Case cases[] = {
      {"port taken", "", first.Server->Port()},
      {"not an address", "no.such.host.invalid", 0},
      {"address out of range", "256.1.1.1", 0},
      {"address of another machine", "192.0.2.1", 0},
      {"port out of range", "", 70000},
  };
  for (const Case& c : cases) {
    tWSS s;
    s.Host = c.host;
    s.setport(c.port);
    // Start must raise and not merely stay inactive, so that a caller cannot take a failed start
    // for a running server.
    EXPECT_THROW(s.Start(), EWSError) << c.name;
    EXPECT_FALSE(s.Server->Active()) << c.name;
  }
  // The first server still serves.
  Peer p;
  EXPECT_TRUE(p.Connect(first.Server->Port()));
}

TEST(WsStart, HostIsBoundAtStart) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    tWSS s;
    s.setport(0);
    s.Host = host;
    ASSERT_NO_THROW(s.Start()) << host;
    // Host keeps the name as it was given; it is not replaced by the address it resolves to.
    EXPECT_EQ(s.Server->Host, host);
    Peer p;
    EXPECT_TRUE(p.Connect(s.Server->Port())) << host;
  }
}

TEST(WsStart, DefaultsOfCreate) {
  tWSS s;
  // The listener has a default port of its own, while the port property stays 0 until it is set.
  // Creating the server does not open the port.
  EXPECT_EQ(s.Server->Port(), 5420);
  EXPECT_EQ(s.Server->Host, "127.0.0.1");
  EXPECT_EQ(s.port(), 0);
  EXPECT_FALSE(s.useSSL);
  EXPECT_EQ(s.Host, "");
  EXPECT_FALSE(s.Server->Active());
  s.setport(6000);
  // setport passes the value on to the listener at once, before any Start, and Bindings is made
  // from the current host and port.
  EXPECT_EQ(s.Server->Port(), 6000);
  EXPECT_EQ(s.Server->Bindings(), "ws://127.0.0.1:6000");
}
