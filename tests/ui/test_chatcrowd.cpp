// The window under a crowd: the real window on a real host object, real WebSocket clients
// over loopback, everything on the one main thread as in the program. What is measured
// is what a client sees: how long a round of clients takes as the chat fills, how soon a
// new client is greeted after a very large text, and what a repaint of the Websockets
// tab costs while that text is in the chat.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWebSocket>

#include <algorithm>
#include <map>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support_ui.h"
#include "x.Chat.h"
#include "x.ServerForm.h"
#include "x.TrayItem.h"
#include "x.server.h"

static const auto* kUi = ::testing::AddGlobalTestEnvironment(new uitest::UiEnvironment);

namespace {


std::string Frame(const std::string& kind, const std::string& text) {
  return twsMessage::New(kind, "", nullptr, text)->GetJson();
}

// One connection of a client: greeted when the first frame (kind "mkGuid") came.
struct TPeer {
  std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
  bool greeted = false;
  bool gone = false;
  std::function<void()> onGreeting;
  TPeer() {
    QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [this](const QString& t) {
      if (greeted) return;
      if (QJsonDocument::fromJson(t.toUtf8()).object()["Kind"].toString() != "mkGuid") return;
      greeted = true;
      if (onGreeting) onGreeting();
    });
    QObject::connect(socket.get(), &QWebSocket::disconnected, [this] { gone = true; });
  }
  void Open(int port) { socket->open(QUrl("ws://127.0.0.1:" + QString::number(port))); }
  void Send(const std::string& frame) { socket->sendTextMessage(QString::fromStdString(frame)); }
};

class ChatCrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xServerStartup();
    TFMXTrayItem::SetSystemTrayAvailableForTesting(1);
    servers_ = uitest::StartWebSocketOnly();
    // Handlers around the window's: what the window's handler takes of each event.
    servers_->wss()->EventWatch(twsEvent(this, "before", [this](twsEventType, tWSClient*, std::int32_t, twsMessage*) {
      eventClock_.start();
    }));
    form_ = std::make_unique<TxServerForm>();
    form_->SetServers(servers_.get());
    form_->show();
    // The chat in view: every item added is painted, as the operator would see it.
    form_->tabs->setCurrentWidget(form_->tabWS);
    ASSERT_TRUE(uitest::WaitFor([&] { return form_->isVisible(); }));
    servers_->wss()->EventWatch(twsEvent(this, "count", [this](twsEventType e, tWSClient*, std::int32_t, twsMessage* m) {
      if (timing_) Timed(e, m).push_back(static_cast<double>(eventClock_.nsecsElapsed()) / 1e6);
      if (e == twsEventType::seMsg) ++messages_;
    }));
  }
  void TearDown() override {
    servers_->wss()->EventRemove(twsEvent(this, "count", {}));
    servers_->wss()->EventRemove(twsEvent(this, "before", {}));
    form_.reset();
    servers_.reset();
    TFMXTrayItem::SetSystemTrayAvailableForTesting(-1);
    xServerForm = nullptr;
  }
  int WsPort() const { return servers_->wss()->Server->Port(); }

  // A connection opened now; answers the milliseconds until its greeting came.
  qint64 GreetingTime(TPeer& p) {
    QElapsedTimer t;
    t.start();
    p.Open(WsPort());
    EXPECT_TRUE(uitest::WaitFor([&] { return p.greeted; }));
    return t.elapsed();
  }

  void Rounds(int rounds, int textBytes);

  // The milliseconds the window's handler took, per kind of event (texts by their length).
  std::vector<double>& Timed(twsEventType e, const twsMessage* m) {
    if (e != twsEventType::seMsg || !m) return handlerMs_[static_cast<std::string>(e == twsEventType::seNew    ? "connect"
                                                                                  : e == twsEventType::seInit ? "introduction"
                                                                                  : e == twsEventType::seGone ? "departure"
                                                                                                              : "message")];
    const std::size_t n = m->DataString.size();
    return handlerMs_[n < 100 ? "text of 20 B" : n < 10000 ? "text of 2 KB" : "text of 1 MiB"];
  }

  std::unique_ptr<txServer> servers_;
  std::unique_ptr<TxServerForm> form_;
  long messages_ = 0;
  QElapsedTimer eventClock_;
  bool timing_ = false;
  std::map<std::string, std::vector<double>> handlerMs_;
};

}  // namespace

// Rounds of 200 connections from a pool of 500 clients (each client comes back every two
// and a half rounds). Each connection is greeted, introduces itself, sends one text of
// `textBytes` bytes and leaves; the chat fills up to its 1000 items and then holds its
// newest ones. The last rounds must cost what the first did.
void ChatCrowdTest::Rounds(int rounds, int textBytes) {
  constexpr int kClients = 500, kRound = 200;
  std::vector<qint64> times;
  int client = 0;
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE(r);
    std::vector<std::unique_ptr<TPeer>> peers;
    QElapsedTimer t;
    t.start();
    for (int k = 0; k < kRound; ++k, client = (client + 1) % kClients) {
      auto p = std::make_unique<TPeer>();
      TPeer* raw = p.get();
      QString text = QString("r%1 c%2 hello there").arg(r, 2, 10, QChar('0')).arg(client, 3, 10, QChar('0'));
      while (text.size() < textBytes) text += " lorem ipsum dolor sit amet";
      p->onGreeting = [raw, client, frame = Frame("mktext", text.left(textBytes).toStdString())] {
        raw->Send(Frame("mkinit", "appname=crowd-" + std::to_string(client)));
        raw->Send(frame);
      };
      p->Open(WsPort());
      peers.push_back(std::move(p));
    }
    // A round that cannot finish in a minute fails at once (it takes a few seconds even in
    // the sanitizer builds).
    const long expected = static_cast<long>(r + 1) * kRound;
    ASSERT_TRUE(uitest::WaitFor([&] { return messages_ == expected; }, 60000)) << messages_;
    for (auto& p : peers) p->socket->close();
    ASSERT_TRUE(uitest::WaitFor([&] {
      return servers_->wss()->clients.empty() &&
             std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->gone; });
    }, 60000));
    times.push_back(t.elapsed());
    std::printf("round %2d: %5lld ms, chat holds %d\n", r + 1, static_cast<long long>(times.back()),
                form_->chat->Count());
    std::fflush(stdout);
    // A chat that grows with its history never comes back: stop here rather than wait.
    const qint64 best = *std::min_element(times.begin(), times.end());
    if (times.back() > 5 * best + 2000) {
      ADD_FAILURE() << "round " << r + 1 << " took " << times.back() << " ms, the best so far " << best;
      return;
    }
  }

  // The chat shows the newest items of the conversation: the last text is its last item.
  EXPECT_EQ(form_->chat->Count(), std::min(1000, rounds * kRound));
  EXPECT_TRUE(form_->chat->ItemText(form_->chat->Count() - 1).startsWith(QString("r%1 ").arg(rounds - 1)));

  // The last rounds against the first ones. On a machine shared with other work a round
  // takes two or three times as long from the load alone, for seconds at a time; a chat
  // that costs more as it fills makes every later round dear. So each side is its best
  // round: of the first five (the chat filling) and of the last ten (the chat full, its
  // history long).
  constexpr int kFirst = 5, kLast = 10;
  ASSERT_GE(rounds, kFirst + kLast);
  const qint64 first = *std::min_element(times.begin(), times.begin() + kFirst);
  const qint64 last = *std::min_element(times.end() - kLast, times.end());
  std::printf("%d-byte texts: round 1 %lld ms, round %d %lld ms; best of the first five %lld ms, of the last "
              "ten %lld ms, ratio %.2f\n",
              textBytes, static_cast<long long>(times.front()), rounds, static_cast<long long>(times.back()),
              static_cast<long long>(first), static_cast<long long>(last),
              static_cast<double>(last) / static_cast<double>(first));
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer a round flips between two speeds (about 560 and 1,000 ms here)
  // for ten rounds at a time, full chat or not, so the ratio says nothing there; the
  // build runs this test for its threads, and the guard above still stops a chat whose
  // rounds grow without end.
  (void)first;
  (void)last;
#else
  EXPECT_LE(static_cast<double>(last), 1.5 * static_cast<double>(first));
#endif
}

// 25 rounds: 5,000 messages of 20 bytes from 500 clients.
TEST_F(ChatCrowdTest, ARoundCostsTheSameHoweverFullTheChatIs) { Rounds(25, 20); }

// Texts of 2,000 bytes wrap over many lines: 15 rounds, the chat full from the fifth.
TEST_F(ChatCrowdTest, ARoundOfLongTextsCostsTheSameToo) { Rounds(15, 2000); }

// One text of almost 1 MiB (the message cap is 1 MiB) from one client: another client
// is greeted at once, while the text comes in and once it is in the chat, and a repaint
// of the Websockets tab stays cheap for as long as the item is there.
TEST_F(ChatCrowdTest, OneVeryLargeTextStallsNobody) {
  TPeer big;
  GreetingTime(big);
  std::string text;
  for (int i = 0; text.size() < (1u << 20) - 4096; ++i) text += "word" + std::to_string(i % 977) + (i % 13 ? " " : "\n");
  std::string frame = Frame("mktext", text);
  while (frame.size() > (1u << 20) - 256) {  // the frame under the cap, the text as long as it can be
    text.resize(text.size() - (frame.size() - ((1u << 20) - 256)));
    frame = Frame("mktext", text);
  }
  ASSERT_GT(text.size(), 900u * 1024);

  const long before = messages_;
  big.Send(frame);
  TPeer during;
  const qint64 whileComing = GreetingTime(during);
  ASSERT_TRUE(uitest::WaitFor([&] { return messages_ == before + 1; }));
  uitest::Pump(50);
  TPeer after;
  const qint64 afterIn = GreetingTime(after);

  const int last = form_->chat->Count() - 1;
  EXPECT_EQ(form_->chat->ItemText(last).size(), QString::fromStdString(text).size())
      << "the item keeps the whole text to offer";
  QElapsedTimer t;
  t.start();
  form_->tabWS->repaint();
  const qint64 repaint = t.elapsed();
  uitest::SaveScreenshot(*form_, "ui_chat_large_text");

  std::printf("greeting while the 1 MiB text comes in %lld ms, after it is in the chat %lld ms; "
              "repaint of the tab %lld ms\n",
              static_cast<long long>(whileComing), static_cast<long long>(afterIn), static_cast<long long>(repaint));
  EXPECT_LE(whileComing, 200 * kMsScale);
  EXPECT_LE(afterIn, 200 * kMsScale);
  EXPECT_LT(repaint, 50 * kMsScale);
}

// What the window does with each event of the bus costs a small time, whatever the chat
// holds and whether its tab is shown or not, and for a text whatever its length, but for
// the one copy of a very long text that the chat keeps to offer.
TEST_F(ChatCrowdTest, TheWindowsShareOfAnEventIsSmallAndConstant) {
  // The chat full, of texts it shows whole and of cut ones, some beyond what it keeps.
  for (int i = 0; i < 1000; ++i)
    form_->chat->AddItem("AB12", QString("lorem ipsum dolor ").repeated(i % 2 ? 110 : 4000));
  std::string huge;
  while (huge.size() < (1u << 20) - 4096) huge += "lorem ipsum dolor ";
  for (QWidget* page : {static_cast<QWidget*>(form_->tabome), static_cast<QWidget*>(form_->tabWS)}) {
    SCOPED_TRACE(page->objectName().toStdString());
    form_->tabs->setCurrentWidget(page);
    uitest::Pump();
    handlerMs_.clear();
    timing_ = true;
    constexpr int kPeers = 60, kHuge = 4;
    std::vector<std::unique_ptr<TPeer>> peers;
    const long expected = messages_ + 2 * kPeers + kHuge;
    for (int k = 0; k < kPeers; ++k) {
      auto p = std::make_unique<TPeer>();
      TPeer* raw = p.get();
      p->onGreeting = [raw, k, &huge] {
        raw->Send(Frame("mkinit", "appname=crowd-" + std::to_string(k)));
        raw->Send(Frame("mktext", "hello there operator"));
        raw->Send(Frame("mktext", std::string(2000, 'x')));
        if (k < kHuge) raw->Send(Frame("mktext", huge));
      };
      p->Open(WsPort());
      peers.push_back(std::move(p));
    }
    ASSERT_TRUE(uitest::WaitFor([&] { return messages_ == expected; }, 60000)) << messages_;
    for (auto& p : peers) p->socket->close();
    ASSERT_TRUE(uitest::WaitFor([&] { return servers_->wss()->clients.empty(); }, 60000));
    timing_ = false;
    for (auto& [kind, ms] : handlerMs_) {
      std::sort(ms.begin(), ms.end());
      const double median = ms[ms.size() / 2];
      std::printf("%-8s %-14s %3zu events, median %.3f ms, most %.3f ms\n", page->objectName().toUtf8().constData(),
                  kind.c_str(), ms.size(), median, ms.back());
      const double most = kind == "text of 1 MiB" ? 10 : kind.rfind("text", 0) == 0 ? 0.1 : 0.5;
      EXPECT_LT(median, most * kMsScale) << kind;
    }
  }
}

// The selected client introducing itself again and again, a new line each time: its
// lines are shown as they come, and an introduction costs the window no more for the
// lines it showed before.
TEST_F(ChatCrowdTest, TheSelectedClientsIntroductionsCostTheSameAsItsLinesGrow) {
  TPeer peer;
  GreetingTime(peer);
  ASSERT_TRUE(uitest::WaitFor([&] { return form_->tvwsClients->topLevelItemCount() == 1; }));
  form_->tvwsClients->topLevelItem(0)->setSelected(true);
  ASSERT_NE(form_->SelWSClient(), nullptr);
  timing_ = true;
  constexpr int kIntros = 600;
  std::vector<std::string> lines;
  for (int i = 0; i < kIntros; ++i) {
    // Lines that sort before, among and after those shown.
    char line[64];
    std::snprintf(line, sizeof line, "k%03d=%s", (i * 389) % 1000, std::string(40, 'v').c_str());
    lines.push_back(line);
    peer.Send(Frame("mkinit", line));
  }
  ASSERT_TRUE(uitest::WaitFor([&] { return handlerMs_["introduction"].size() == kIntros; }, 60000));
  timing_ = false;
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(form_->tvwsClient->topLevelItemCount(), kIntros);
  for (int i = 0; i < kIntros; ++i)
    ASSERT_EQ(form_->tvwsClient->topLevelItem(i)->text(0).toStdString(), lines[static_cast<std::size_t>(i)]) << i;

  const std::vector<double>& ms = handlerMs_["introduction"];
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double first = median({ms.begin(), ms.begin() + 100});
  const double last = median({ms.end() - 100, ms.end()});
  std::printf("introductions of the selected client: median of the first 100 %.3f ms, of the last 100 %.3f ms\n",
              first, last);
  EXPECT_LT(last, 4 * first + 0.1 * kMsScale);
}
