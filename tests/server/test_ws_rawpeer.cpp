// The WebSocket server against a raw peer (ws_rawpeer.py) that sends what client libraries
// never send: fragmented messages, text that is not UTF-8, garbage in
// place of the handshake. Each ends as the protocol says, and only for its own
// connection.
#include "x.WSS.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <string>
#include <vector>

#include "settings.h"
#include "ws_fixture.h"

using namespace wstest;

static const auto* kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

namespace {

// Runs the peer for one case while the event loop serves; its RESULT text.
std::string RunPeer(int port, const std::string& name) {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start(QStringLiteral(TS_PYTHON),
          {QStringLiteral(TS_TEST_DIR "/ws_rawpeer.py"), QString::number(port), QString::fromStdString(name)});
  if (!WaitFor([&] { return p.state() == QProcess::NotRunning; }, 15000)) {
    p.kill();
    p.waitForFinished(1000);
    return "peer did not finish";
  }
  const std::string out = p.readAllStandardOutput().toStdString();
  const auto at = out.find("RESULT ");
  if (p.exitCode() != 0 || at == std::string::npos)
    return "peer failed: " + out + p.readAllStandardError().toStdString();
  std::string r = out.substr(at + 7);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  return r;
}

}  // namespace

TEST(WsRawPeer, MalformedInputEndsOnlyItsOwnConnection) {
  rtl::settings::Set("ws-max-message", "2000");
  tWSS wss;
  wss.setport(0);
  std::vector<std::string> messages;
  int news = 0, gones = 0;
  wss.EventWatch(twsEvent(&messages, "record", [&](twsEventType e, tWSClient*, std::int32_t, twsMessage* m) {
    if (e == twsEventType::seNew) ++news;
    if (e == twsEventType::seGone) ++gones;
    if (e == twsEventType::seMsg) messages.push_back(m->Kind + ":" + m->DataString);
  }));
  wss.Start();
  const int port = wss.Server->Port();

  Peer bystander;
  ASSERT_TRUE(bystander.Connect(port));

  const struct {
    const char* name;
    const char* result;
    std::vector<std::string> messages;  // what the bus saw from this peer
  } cases[] = {
      {"fragmented", "mkGuid open", {"mktext:in three pieces"}},
      {"badutf8", "1007", {}},
      {"fragmentedbig", "1009", {}},
      {"bighandshake", "closed", {}},
  };
  for (const auto& c : cases) {
    messages.clear();
    const int gonesBefore = gones;
    const int newsBefore = news;
    EXPECT_EQ(RunPeer(port, c.name), c.result) << c.name;
    // Every registered peer has left again.
    EXPECT_TRUE(WaitFor([&] { return wss.clients.size() == 1; })) << c.name;
    EXPECT_EQ(news - newsBefore, gones - gonesBefore) << c.name;
    EXPECT_EQ(messages, c.messages) << c.name;
  }

  // The bystander saw nothing of it and is still served.
  EXPECT_TRUE(bystander.IsOpen());
  wss.clients.begin()->second->sendText("still here");
  ASSERT_TRUE(bystander.WaitMessages(2));
  EXPECT_EQ(bystander.FrameCount(), 2);
  rtl::settings::Reset("ws-max-message");
}
