// WebSocket benchmark: N clients each send M "mktext" messages, once to tWSS (a bus
// handler counts them) and once to a bare QWebSocketServer that only counts text
// messages, in the same run. Prints connections/s and messages/s of both sides and the
// ratio tWSS / bare.
//
//   bench_ws [clients=300] [messages per client=200] [client threads=4] [rounds=3]
//
// The clients run on their own threads, the servers on the main thread's event loop;
// everything talks over loopback on ports the servers pick. The best round counts.
#include <sys/socket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libb1.h"
#include "x.WSS.h"

namespace {

// Clients of one thread.
class ClientPool : public QObject {
 public:
  // Raised by the socket slots on the pool's own thread while RunRound sums it on the main thread,
  // hence an atomic.
  std::atomic<int> open{0};
  std::atomic<int> closed{0};

  // Must run on the pool's thread, which is why RunRound posts it there: the sockets are children
  // of the pool, and a QObject child has to be created in its parent's thread.
  void Connect(const QUrl& url, int n) {
    for (int i = 0; i < n; ++i) {
      auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
      QObject::connect(ws, &QWebSocket::connected, this, [this] { ++open; });
      QObject::connect(ws, &QWebSocket::disconnected, this, [this] { ++closed; });
      sockets_.push_back(ws);
      ws->open(url);
    }
  }
  // Goes round all sockets once per message, so the load is interleaved: two sockets and m = 3
  // give A B A B A B, not one socket's whole share first.
  void Send(const QString& text, int m) {
    for (int k = 0; k < m; ++k)
      for (QWebSocket* ws : sockets_) ws->sendTextMessage(text);
  }
  void Close() {
    for (QWebSocket* ws : sockets_) ws->close();
  }
  // The counters must return to zero here, because RunRound waits for the sum of open to equal n
  // exactly. With n = 300 an uncleared second round would end at 600 and never match.
  void Clear() {
    for (QWebSocket* ws : sockets_) ws->deleteLater();
    sockets_.clear();
    open = 0;
    closed = 0;
  }

 private:
  std::vector<QWebSocket*> sockets_;
};

// Runs the main thread's event loop between two tests of pred. The servers live on that loop, so
// they accept and receive while the main thread is in here. pred is tested before the clock, so a
// condition that already holds succeeds whatever ms is.
bool WaitFor(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

struct Figures {
  double connPerSec = 0;
  double msgPerSec = 0;
};

// What RunRound needs from a server. Messages() is a running total over all rounds, so callers
// compare it with a value taken earlier.
struct Side {
  virtual ~Side() = default;
  virtual int Port() = 0;
  virtual int Connections() = 0;
  virtual long Messages() = 0;
};

struct Bare : Side {
  QWebSocketServer server{QStringLiteral("bare"), QWebSocketServer::NonSecureMode};
  // Plain integers are enough: the slots that change them run on the main thread, where RunRound
  // also reads them.
  int connections = 0;
  long messages = 0;
  Bare() {
    // Qt holds back connections beyond this limit until they are fetched; 65536 keeps its small
    // default from slowing the burst.
    server.setMaxPendingConnections(1 << 16);
    server.listen(QHostAddress::LocalHost, 0);
    // The same listen queue as tWSS, so a burst of connections meets the same kernel queue.
    ::listen(static_cast<int>(server.socketDescriptor()), SOMAXCONN);
    QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
      // Takes all waiting connections, since several can be pending when the slot runs; a null
      // pointer ends the loop.
      while (QWebSocket* ws = server.nextPendingConnection()) {
        ++connections;
        QObject::connect(ws, &QWebSocket::textMessageReceived, [this](const QString&) { ++messages; });
        QObject::connect(ws, &QWebSocket::disconnected, [this, ws] {
          --connections;
          // The slot runs inside a signal of ws itself, so the deletion is left to the event loop.
          ws->deleteLater();
        });
      }
    });
  }
  int Port() override { return server.serverPort(); }
  int Connections() override { return connections; }
  long Messages() override { return messages; }
};

struct Wss : Side {
  tWSS wss;
  long messages = 0;
  Wss() {
    wss.setport(0);
    // Registered before Start(), so the counter is in place before the first client can send.
    wss.EventWatch(twsEvent(this, "count", [this](twsEventType e, tWSClient*, std::int32_t, twsMessage*) {
      if (e == twsEventType::seMsg) ++messages;
    }));
    wss.Start();
  }
  int Port() override { return wss.Server->Port(); }
  int Connections() override { return static_cast<int>(wss.clients.size()); }
  long Messages() override { return messages; }
};

// One timed pass over one server: connect, send, close, with the first two on the clock. It ends
// with the pools cleared, so that the same pools can serve the next call.
Figures RunRound(Side& side, std::vector<std::unique_ptr<ClientPool>>& pools, int n, int m, const QString& text) {
  Figures f;
  const QUrl url(QStringLiteral("ws://127.0.0.1:%1").arg(side.Port()));
  const int threads = static_cast<int>(pools.size());
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < threads; ++i) {
    // Spreads the remainder over the first pools: n = 10 on 4 threads gives 3, 3, 2, 2.
    const int share = n / threads + (i < n % threads ? 1 : 0);
    // Posted to the pool's thread and not waited for, so the pools connect in parallel. The lambda
    // takes copies because it runs after this iteration.
    QMetaObject::invokeMethod(pools[i].get(), [p = pools[i].get(), url, share] { p->Connect(url, share); });
  }
  auto allOpen = [&] {
    int o = 0;
    for (auto& p : pools) o += p->open;
    // Both ends must agree, as a client can see its connection open before the server side has
    // counted it.
    return o == n && side.Connections() == n;
  };
  if (!WaitFor(allOpen, 60000)) {
    std::fprintf(stderr, "connections did not complete\n");
    std::exit(1);
  }
  f.connPerSec = n / (t.nsecsElapsed() / 1e9);

  // The total includes earlier rounds: in round 2 with n = 300 and m = 200, base is 60000 and want
  // is 120000.
  const long base = side.Messages();
  const long want = base + static_cast<long>(n) * m;
  t.restart();
  for (auto& p : pools) QMetaObject::invokeMethod(p.get(), [p = p.get(), text, m] { p->Send(text, m); });
  if (!WaitFor([&] { return side.Messages() >= want; }, 120000)) {
    std::fprintf(stderr, "messages did not arrive (%ld of %ld)\n", side.Messages() - base, want - base);
    std::exit(1);
  }
  f.msgPerSec = (static_cast<double>(n) * m) / (t.nsecsElapsed() / 1e9);

  for (auto& p : pools) QMetaObject::invokeMethod(p.get(), [p = p.get()] { p->Close(); });
  // The next round on this side needs the server to count exactly n again, so its old connections
  // have to go first.
  WaitFor([&] { return side.Connections() == 0; }, 30000);
  // Blocks until each pool has run Clear, so the counters are zero before the next round starts.
  // This needs pools on other threads; on the caller's own thread it would deadlock.
  for (auto& p : pools) QMetaObject::invokeMethod(p.get(), [p = p.get()] { p->Clear(); }, Qt::BlockingQueuedConnection);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 300;
  const int m = argc > 2 ? std::atoi(argv[2]) : 200;
  // At least one, because RunRound divides by the number of pools.
  const int threads = std::max(1, argc > 3 ? std::atoi(argv[3]) : 4);
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  QCoreApplication app(argc, argv);
  b1_startup();
  wssStartup();

  auto msg = twsMessage::newText("hello from a benchmark client, a chat line of ordinary length");
  const QString text = QString::fromStdString(msg->GetJson());

  std::vector<std::unique_ptr<QThread>> workers;
  std::vector<std::unique_ptr<ClientPool>> pools;
  for (int i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<QThread>());
    pools.push_back(std::make_unique<ClientPool>());
    pools.back()->moveToThread(workers.back().get());
    workers.back()->start();
  }

  std::printf("WebSocket benchmark: %d clients x %d messages of %lld bytes, %d client threads, best of %d\n", n, m,
              static_cast<long long>(text.toUtf8().size()), threads, rounds);
  Figures bare, ours;
  {
    Bare b;
    Wss w;
    for (int r = 0; r < rounds; ++r) {
      const Figures fb = RunRound(b, pools, n, m, text);
      const Figures fw = RunRound(w, pools, n, m, text);
      std::printf("  round %d: bare %.0f conn/s %.0f msg/s   tWSS %.0f conn/s %.0f msg/s\n", r + 1, fb.connPerSec,
                  fb.msgPerSec, fw.connPerSec, fw.msgPerSec);
      // The two maxima are taken separately, so the best connection rate and the best message rate
      // may come from different rounds.
      bare.connPerSec = std::max(bare.connPerSec, fb.connPerSec);
      bare.msgPerSec = std::max(bare.msgPerSec, fb.msgPerSec);
      ours.connPerSec = std::max(ours.connPerSec, fw.connPerSec);
      ours.msgPerSec = std::max(ours.msgPerSec, fw.msgPerSec);
    }
  }
  std::printf("%-28s %14s %14s\n", "", "connections/s", "messages/s");
  std::printf("%-28s %14.0f %14.0f\n", "bare QWebSocketServer", bare.connPerSec, bare.msgPerSec);
  std::printf("%-28s %14.0f %14.0f\n", "tWSS (bus handler counts)", ours.connPerSec, ours.msgPerSec);
  std::printf("%-28s %14.2f %14.2f\n", "ratio tWSS / bare", ours.connPerSec / bare.connPerSec,
              ours.msgPerSec / bare.msgPerSec);

  // The loops must have ended before the pools are deleted from this thread, and a QThread must
  // not be destroyed while it runs.
  for (auto& w : workers) {
    w->quit();
    w->wait();
  }
  pools.clear();  // their threads have ended
  return 0;
}
