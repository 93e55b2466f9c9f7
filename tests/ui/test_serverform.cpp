// The main window against a real host object: a REST server and a WebSocket server on free
// loopback ports, a real WebSocket client and real HTTP requests.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWebSocket>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "exefolder.h"
#include "libloginfo.h"
#include "support_ui.h"
#include "x.Chat.h"
#include "x.PropertyView.h"
#include "x.ServerForm.h"
#include "x.TrayItem.h"
#include "x.WindowStyle.h"
#include "x.server.h"

// Runs the main window on live servers and checks both ends: what the widgets show, and what a
// client or an HTTP request gets back. The fixture starts the servers on ports the system picks
// and attaches a new window to them for each test. The tests then act through sockets, buttons and
// menu actions. Network events and many window updates arrive through the Qt event loop, so a test
// waits with WaitFor for a condition before it reads the widgets that depend on it.
static const auto* kUi = ::testing::AddGlobalTestEnvironment(new uitest::UiEnvironment);

namespace {

// A WebSocket client that keeps every text frame it receives.
struct TWsPeer {
  QWebSocket socket;
  // In order of arrival, so the greeting is at index 0. A text that is not a JSON object is kept
  // as an empty object and still counts.
  std::vector<QJsonObject> frames;
  bool open = false;
  TWsPeer() {
    QObject::connect(&socket, &QWebSocket::connected, [this] { open = true; });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] { open = false; });
    // The handlers capture this, so a peer has to stay at its address while its socket lives.
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& t) {
      frames.push_back(QJsonDocument::fromJson(t.toUtf8()).object());
    });
  }
  // Builds the frame with the server's own message class, so the client speaks the same JSON
  // format as the server.
  void Send(const std::string& kind, const std::string& text) {
    socket.sendTextMessage(QString::fromStdString(twsMessage::New(kind, "", nullptr, text)->GetJson()));
  }
};

class ServerFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xServerStartup();
    // Pretends there is a tray whatever the platform offers, since closing the window behaves
    // differently without one.
    TFMXTrayItem::SetSystemTrayAvailableForTesting(1);
    servers_ = std::make_unique<txServer>(false, false);
    servers_->Title = "Test Server";
    servers_->Desc = "Server testbed";
    servers_->setEnableWSS(true);
    servers_->setEnableXD(true);
    servers_->XD()->setName("demo");
    servers_->XD()->setServerURL("http://localhost:0/demo");  // loopback, a free port
    // Port 0 lets the system choose, so tests can run side by side; the real port is known only
    // after Start and is read through WsPort.
    servers_->wss()->setport(0);
    servers_->Start();
    form_ = std::make_unique<TxServerForm>();
    // The window gets a plain pointer, and servers_ keeps the ownership.
    form_->SetServers(servers_.get());
    form_->show();
    ASSERT_TRUE(uitest::WaitFor([&] { return form_->isVisible(); }));
  }
  void TearDown() override {
    // The window goes first because it refers to the servers object.
    form_.reset();
    servers_.reset();
    TFMXTrayItem::SetSystemTrayAvailableForTesting(-1);
    // The global must not keep pointing at the window just destroyed.
    xServerForm = nullptr;
  }

  std::string RestBase() const {
    return "http://127.0.0.1:" + std::to_string(servers_->XD()->BoundPort()) + "/demo";
  }
  int WsPort() const { return servers_->wss()->Server->Port(); }

  // GET of a URL; the HTTP status, or -1 when no answer came (connection refused).
  int Get(const std::string& url) {
    // The request is asynchronous; WaitFor keeps the event loop turning until the reply has
    // finished, which makes this a blocking call for the tests.
    QNetworkReply* r = nam_.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
    EXPECT_TRUE(uitest::WaitFor([&] { return r->isFinished(); }));
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The caller owns the reply. Its deletion is left to the event loop, and the status has been
    // copied out before.
    r->deleteLater();
    return status.isValid() ? status.toInt() : -1;
  }

  // A client connected and greeted; answers its GUID.
  std::string Connect(TWsPeer& peer) {
    peer.socket.open(QUrl("ws://127.0.0.1:" + QString::number(WsPort())));
    // An ASSERT cannot be used in a function that returns a value, so a failed wait goes on to the
    // next line, which keeps frames[0] from being read on an empty vector.
    EXPECT_TRUE(uitest::WaitFor([&] { return !peer.frames.empty(); }));
    if (peer.frames.empty()) return {};
    EXPECT_EQ(peer.frames[0]["Kind"].toString(), "mkGuid");
    return peer.frames[0]["DataString"].toString().toStdString();
  }

  // Looks the page up by its widget, so the tests do not depend on the order of the tabs.
  QString WsTabText() const { return form_->tabs->tabText(form_->PageIndex(form_->tabWS)); }

  QNetworkAccessManager nam_;
  std::unique_ptr<txServer> servers_;
  std::unique_ptr<TxServerForm> form_;
};

}  // namespace

TEST_F(ServerFormTest, ShowsTheHostTheSystemAndBothAddressesAtStart) {
  TxServerForm& f = *form_;
  EXPECT_EQ(f.lbTitle->text(), "Test Server");
  EXPECT_EQ(f.lbDesc->text(), "Server testbed");
  EXPECT_EQ(f.lbEXEPath->Path().toStdString(), rtl::ExePath());
  EXPECT_EQ(f.miShow->text(), "Test Server");
  EXPECT_EQ(f.windowTitle().toStdString(), "Test Server") << "what the taskbar and the task switcher show";
  EXPECT_EQ(f.gbSystem->title().toStdString(), f.brel().cpu());
  EXPECT_EQ(f.LBOS->text().toStdString(), logInfo->DeviceOS() + " (" + logInfo->DeviceOSVersion() + ")");
  EXPECT_EQ(f.ixSys->Object(), logInfo);
  EXPECT_TRUE(f.ixSys->isHeaderHidden());
  EXPECT_EQ(f.tabs->currentWidget(), f.tabome);

  // The address box: the loopback address first and chosen, then the machine's own.
  ASSERT_GE(f.cbIPs->count(), 1);
  EXPECT_EQ(f.cbIPs->itemText(0), "127.0.0.1");
  EXPECT_EQ(f.cbIPs->currentIndex(), 0);
  EXPECT_EQ(f.selIP(), "127.0.0.1");
  // The extra one is the loopback entry: with two machine addresses the box holds three.
  if (auto ips = logInfo->IPsAsList()) {
    EXPECT_EQ(f.cbIPs->count(), 1 + ips->Count());
  }

  // The REST address with the loopback name replaced by the chosen address.
  const std::string live = servers_->XD()->LiveURL();
  // Must hold before the replacement below, as replacing at npos would throw.
  ASSERT_NE(live.find("localhost"), std::string::npos) << live;
  std::string expected = live;
  expected.replace(expected.find("localhost"), 9, "127.0.0.1");
  EXPECT_EQ(f.lburi->text().toStdString(), expected);
  EXPECT_EQ(f.lbSwagger->text().toStdString(), expected + "/SwaggerUI");
  EXPECT_EQ(f.lbWSIP->text().toStdString(), "ws://127.0.0.1:" + std::to_string(WsPort()));
  EXPECT_EQ(f.lbStatus->text(), "Live");
  EXPECT_EQ(f.btnSS->text(), "Stop Server");
  EXPECT_EQ(f.lbWSStatus->text(), "Live");

  EXPECT_EQ(WsTabText(), "Clients (0)");
  EXPECT_EQ(f.tvwsClients->topLevelItemCount(), 0);
  // With no client selected the label reads "Nil" and the chat is disabled; the same state must
  // come back when the selected client leaves.
  EXPECT_EQ(f.lbselws->text(), "Nil");
  EXPECT_FALSE(f.chat->ChatEnabled());
  EXPECT_EQ(f.tvwsClients->headerItem()->text(0), "Status");
  EXPECT_TRUE(f.tvwsClients->isColumnHidden(0));
  uitest::SaveScreenshot(f, "ui_window_home");
  f.tabs->setCurrentWidget(f.tabRest);
  uitest::Pump();
  uitest::SaveScreenshot(f, "ui_window_rest");
}

TEST_F(ServerFormTest, HostEntryComesFirstAndAnotherChoiceRewritesOnlyTheRestAddresses) {
  servers_->sethost("192.0.2.7");  // forwarded to the WebSocket server object, not bound again
  // Attaching the servers again makes the window read the host that was just set.
  form_->SetServers(servers_.get());
  TxServerForm& f = *form_;
  ASSERT_GE(f.cbIPs->count(), 2);
  EXPECT_EQ(f.cbIPs->itemText(0), "192.0.2.7");
  EXPECT_EQ(f.cbIPs->itemText(1), "127.0.0.1");
  EXPECT_EQ(f.selIP(), "192.0.2.7");
  EXPECT_NE(f.lburi->text().indexOf("http://192.0.2.7:"), -1) << f.lburi->text().toStdString();
  // Kept to show that the choice below leaves this address alone.
  const QString ws = f.lbWSIP->text();

  f.cbIPs->setCurrentIndex(1);
  EXPECT_EQ(f.selIP(), "127.0.0.1");
  EXPECT_NE(f.lburi->text().indexOf("http://127.0.0.1:"), -1);
  EXPECT_TRUE(f.lbSwagger->text().endsWith("/demo/SwaggerUI"));
  EXPECT_EQ(f.lbWSIP->text(), ws) << "the WebSocket address is the component's own";
}

TEST_F(ServerFormTest, AClientIntroducesItselfChatsAndLeaves) {
  TxServerForm& f = *form_;
  TWsPeer peer;
  const std::string guid = Connect(peer);
  // 32 upper-case hexadecimal digits without dashes. The tests use the first four as the client's
  // short name.
  ASSERT_TRUE(std::regex_match(guid, std::regex("[0-9A-F]{32}"))) << guid;
  ASSERT_TRUE(uitest::WaitFor([&] { return f.tvwsClients->topLevelItemCount() == 1; }));
  EXPECT_EQ(WsTabText(), "Clients (1)");

  // Two lines separated by CR LF. The value of appname becomes the name in the client's row, and
  // each whole line becomes a row of tvwsClient once the client is selected.
  peer.Send("mkinit", "appname=Viewer\r\nver=2");
  ASSERT_TRUE(uitest::WaitFor([&] { return f.tvwsClients->topLevelItem(0)->text(1) == "Viewer"; }));
  ASSERT_EQ(f.tvwsClients->topLevelItemCount(), 1) << "the introduction refreshes the same row";
  QTreeWidgetItem* row = f.tvwsClients->topLevelItem(0);
  EXPECT_EQ(row->text(0), "Live");
  EXPECT_EQ(row->text(2).toStdString(), guid);
  EXPECT_FALSE(row->text(3).isEmpty());

  // Selecting the row selects the client.
  row->setSelected(true);
  // Checked with ASSERT because the next line dereferences it.
  ASSERT_NE(f.SelWSClient(), nullptr);
  EXPECT_EQ(f.SelWSClient()->guid(), guid);
  EXPECT_EQ(f.lbselws->text().toStdString(), guid.substr(0, 4));
  EXPECT_EQ(f.lbselws->textFormat(), Qt::PlainText);
  EXPECT_TRUE(f.chat->ChatEnabled());
  ASSERT_EQ(f.tvwsClient->topLevelItemCount(), 2);
  EXPECT_EQ(f.tvwsClient->topLevelItem(0)->text(0), "appname=Viewer");
  EXPECT_EQ(f.tvwsClient->topLevelItem(1)->text(0), "ver=2");

  // A message from the client joins the chat as plain text.
  peer.Send("mktext", "hello <b>operator</b>");
  ASSERT_TRUE(uitest::WaitFor([&] { return f.chat->Count() == 1; }));
  EXPECT_EQ(f.chat->ItemTitle(0).toStdString(), guid.substr(0, 4));
  // The tags come through as typed, neither interpreted nor escaped.
  EXPECT_EQ(f.chat->ItemText(0), "hello <b>operator</b>");

  // The operator's reply reaches the client as one "mktext" frame.
  const std::size_t before = peer.frames.size();
  f.chat->Input()->setText("hello Viewer");
  f.chat->SendInput();
  ASSERT_TRUE(uitest::WaitFor([&] { return peer.frames.size() == before + 1; }));
  // Gives a second copy of the reply time to arrive; without this pause the count below could not
  // catch a message sent twice.
  uitest::Pump(50);
  ASSERT_EQ(peer.frames.size(), before + 1);
  const QJsonObject reply = peer.frames.back();
  EXPECT_EQ(reply["Kind"].toString(), "mktext");
  EXPECT_EQ(reply["DataString"].toString(), "hello Viewer");
  EXPECT_EQ(reply["guid"].toString().toStdString(), guid);
  // An outgoing item has the receiver's short GUID as its title, just like an incoming one from
  // that client; only ItemOutgoing tells them apart.
  EXPECT_EQ(f.chat->ItemTitle(1).toStdString(), guid.substr(0, 4));
  EXPECT_TRUE(f.chat->ItemOutgoing(1));

  f.tabs->setCurrentWidget(f.tabWS);
  f.chat->Input()->setText("");
  uitest::Pump();
  uitest::SaveScreenshot(f, "ui_window_clients");

  // The selected client leaves: the selection is cleared and nothing can be sent to it.
  peer.socket.close();
  ASSERT_TRUE(uitest::WaitFor([&] { return f.tvwsClients->topLevelItemCount() == 0; }));
  EXPECT_EQ(f.SelWSClient(), nullptr);
  EXPECT_EQ(f.lbselws->text(), "Nil");
  EXPECT_FALSE(f.chat->ChatEnabled());
  EXPECT_EQ(f.tvwsClient->topLevelItemCount(), 0);
  EXPECT_TRUE(uitest::WaitFor([&] { return WsTabText() == "Clients (0)"; }));
  f.chat->Input()->setText("anyone?");
  f.chat->SendInput();
  // Still the one message and the one reply: with no client selected, SendInput adds no item.
  EXPECT_EQ(f.chat->Count(), 2);
}

// Clients saying just "ok": each bubble shows the client's whole short GUID as its title.
TEST_F(ServerFormTest, AShortTextShowsTheWholeShortGuid) {
  TxServerForm& f = *form_;
  f.tabs->setCurrentWidget(f.tabWS);
  TWsPeer peers[4];
  std::vector<std::string> guids;
  for (TWsPeer& p : peers) {
    guids.push_back(Connect(p));
    p.Send("mktext", "ok");
  }
  ASSERT_TRUE(uitest::WaitFor([&] { return f.chat->Count() == 4; }));
  // New items are painted a frame later (the list repaints at most every 40 ms).
  ASSERT_TRUE(uitest::WaitFor([&] { return f.chat->List()->DrawnTitles().size() == 4u; }));
  // The titles as they were painted, each with its row, font and rectangle, so the check is on
  // what the operator sees and not on the stored text.
  const auto& drawn = f.chat->List()->DrawnTitles();
  ASSERT_EQ(drawn.size(), 4u);
  std::vector<std::string> titles;
  for (const TChatList::TDrawnTitle& d : drawn) {
    titles.push_back(d.text.toStdString());
    EXPECT_EQ(f.chat->ItemText(d.row), "ok");
    // The space given to the title must be at least as wide as the whole text in the font used, or
    // it would be cut.
    EXPECT_GE(d.rect.width(), QFontMetricsF(d.font).horizontalAdvance(d.text)) << d.text.toStdString();
  }
  std::vector<std::string> shorts;
  for (const std::string& g : guids) shorts.push_back(g.substr(0, 4));
  // Both lists are sorted because the four messages may reach the chat in another order than the
  // clients connected.
  std::sort(titles.begin(), titles.end());
  std::sort(shorts.begin(), shorts.end());
  EXPECT_EQ(titles, shorts);
  uitest::SaveScreenshot(f, "ui_window_ok_titles");
}

TEST_F(ServerFormTest, AnotherClientLeavingKeepsTheSelection) {
  TxServerForm& f = *form_;
  TWsPeer a, b;
  const std::string ga = Connect(a);
  Connect(b);
  ASSERT_TRUE(uitest::WaitFor([&] { return f.tvwsClients->topLevelItemCount() == 2; }));
  // The first row is the client that connected first, which the GUID check below confirms.
  f.tvwsClients->topLevelItem(0)->setSelected(true);
  ASSERT_NE(f.SelWSClient(), nullptr);
  EXPECT_EQ(f.SelWSClient()->guid(), ga);
  b.socket.close();
  ASSERT_TRUE(uitest::WaitFor([&] { return f.tvwsClients->topLevelItemCount() == 1; }));
  // Asked for again after the list changed, instead of reusing an earlier pointer.
  ASSERT_NE(f.SelWSClient(), nullptr);
  EXPECT_EQ(f.SelWSClient()->guid(), ga);
  EXPECT_TRUE(f.chat->ChatEnabled());
}

TEST_F(ServerFormTest, StartStopButtonSwitchesTheRestServerAndTheStatusFollows) {
  TxServerForm& f = *form_;
  const std::string probe = "/openapi.json";
  ASSERT_EQ(Get(RestBase() + probe), 200);
  // Saved while the server runs: the URL asks for port 0, so a restart may bind another port. The
  // old address is probed after the stop, a fresh RestBase after the start.
  const std::string stoppedBase = RestBase();

  f.btnSS->click();
  ASSERT_TRUE(uitest::WaitFor([&] { return !servers_->XD()->active(); }));
  EXPECT_EQ(f.lbStatus->text(), "Offline");
  EXPECT_EQ(f.btnSS->text(), "Start Server");
  // A new connection: the client's kept-alive one from the first probe is not the listener.
  nam_.clearConnectionCache();
  EXPECT_EQ(Get(stoppedBase + probe), -1) << "nobody listens any more";

  f.btnSS->click();
  ASSERT_TRUE(uitest::WaitFor([&] { return servers_->XD()->active(); }));
  EXPECT_EQ(f.lbStatus->text(), "Live");
  EXPECT_EQ(f.btnSS->text(), "Stop Server");
  EXPECT_EQ(Get(RestBase() + probe), 200);
}

TEST_F(ServerFormTest, CloseHidesToTheTrayOrMinimizesWithoutOne) {
  TxServerForm& f = *form_;
  f.close();
  EXPECT_FALSE(f.isVisible());
  EXPECT_FALSE(AppWindow().OnTaskBar());
  // Hiding is not a shutdown: the flag stays false and the same window can be shown again.
  EXPECT_FALSE(f.IsCLosing);
  f.miShow->trigger();
  EXPECT_TRUE(f.isVisible());
  EXPECT_TRUE(AppWindow().OnTaskBar());

  TFMXTrayItem::SetSystemTrayAvailableForTesting(0);
  f.close();
  EXPECT_TRUE(uitest::WaitFor([&] { return f.isMinimized(); }));
  // Qt counts a minimized window as visible, which tells this case from the hidden one above.
  EXPECT_TRUE(f.isVisible());
  EXPECT_TRUE(AppWindow().OnTaskBar()) << "reachable from the taskbar";
  f.miShow->trigger();
  EXPECT_TRUE(uitest::WaitFor([&] { return !f.isMinimized(); }));
}

TEST_F(ServerFormTest, EachShutdownCommandEndsTheLoopAfterTheCloseEvent) {
  // Counts over all three rounds, so that a close event raised twice or not at all shows up in the
  // round where it happens.
  int closes = 0;
  servers_->onCLose = txServer::TNotifyEvent([&](rtl::TObject* s) {
    EXPECT_EQ(s, servers_.get());
    ++closes;
  });
  const std::vector<std::function<void(TxServerForm&)>> commands = {
      [](TxServerForm& f) { f.SpeedButton1->click(); },
      [](TxServerForm& f) { f.ShutdownServer1->trigger(); },
      [](TxServerForm& f) { f.Shutdownserver2->trigger(); },
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      // The window of the round before has already shut down, so each later command gets a new one
      // on the same servers.
      form_ = std::make_unique<TxServerForm>();
      form_->SetServers(servers_.get());
      form_->show();
    }
    if (i == 1) form_->close();  // from the tray while hidden
    // The new window is built before the assignment above destroys the old one, so the global is
    // set explicitly to the current window.
    xServerForm = form_.get();
    // Queued to run once exec is turning the loop; a quit requested before exec starts would have
    // no effect.
    QTimer::singleShot(0, form_.get(), [&, i] { commands[i](*form_); });
    QTimer guard;
    guard.setSingleShot(true);
    // If a command fails to end the loop, exec returns 99 after five seconds and the test fails
    // instead of hanging.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(form_->IsCLosing);
    EXPECT_FALSE(form_->isVisible());
    // One close event per command: after the third round, with i at 2, the count must be 3.
    EXPECT_EQ(closes, static_cast<int>(i) + 1);
  }
}
