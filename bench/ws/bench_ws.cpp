// WebSocket benchmark: N clients each send M "mktext" messages to three servers in the
// same run, round after round (interleaved):
//   - tWSS: every text loaded into a twsMessage, announced on the bus (a handler counts);
//   - the peer: a QWebSocketServer that parses each text with QJsonDocument and reads
//     its "Kind" (the same job without our JSON library);
//   - the bare counter: a QWebSocketServer that only counts texts (the ceiling).
// Prints connections/s and messages/s of each side (medians of the rounds) and the
// ratios: messages tWSS / peer, connections tWSS / bare, and both against the ceiling.
// Then the memory of tWSS over many connections that come and go: the resident set
// after the first wave and after the last.
//
//   bench_ws [clients=300] [messages per client=200] [client threads=4] [rounds=5]
//            [connections that come and go=10000]
//
// The clients run on their own threads, the servers on the main thread's event loop;
// everything talks over loopback on ports the servers pick.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libb1.h"
#include "x.WSS.h"
#include "../bench_stats.h"

namespace {

using benchstats::Median;
using benchstats::LoadAverage;

// Clients of one thread.
class ClientPool : public QObject {
 public:
  // Raised by the socket slots on the pool's own thread while RunRound sums it on the main thread,
  // hence an atomic.
  std::atomic<int> open{0};
  std::atomic<int> closed{0};

  void Connect(const QUrl& url, int n) {
    for (int i = 0; i < n; ++i) {
      auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
      QObject::connect(ws, &QWebSocket::connected, this, [this] { ++open; });
      QObject::connect(ws, &QWebSocket::disconnected, this, [this] { ++closed; });
      sockets_.push_back(ws);
      ws->open(url);
    }
  }
  void Send(const QString& text, int m) {
    for (int k = 0; k < m; ++k)
      for (QWebSocket* ws : sockets_) ws->sendTextMessage(text);
  }
  void Close() {
    for (QWebSocket* ws : sockets_) ws->close();
  }
  // Frees the sockets at once (called on the pool's thread, outside their handlers), so
  // nothing of this round is left to do in the next one.
  void Clear() {
    for (QWebSocket* ws : sockets_) delete ws;
    sockets_.clear();
    open = 0;
    closed = 0;
  }

 private:
  std::vector<QWebSocket*> sockets_;
};

// Runs the servers' event loop until pred holds. The loop sleeps while nothing arrives
// (a 1 ms tick looks at the clients' counters), so the servers' thread spends CPU on
// work only and leaves the rest of the machine to the clients.
bool WaitFor(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  QTimer tick;
  tick.start(1);
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Resident set of this process in KiB.
long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of the calling thread (the servers' thread) in seconds.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  double connPerSec = 0;
  double msgPerSec = 0;
  double cpuPerConn = 0;  // microseconds of the servers' thread per connection
  double cpuPerMsg = 0;   // and per message
  double cpuPerClose = 0; // and per connection closed and freed
};

// What RunRound needs from a server. Messages() is a running total over all rounds, so callers
// compare it with a value taken earlier.
struct Side {
  virtual ~Side() = default;
  virtual int Port() = 0;
  virtual int Connections() = 0;
  virtual long Messages() = 0;
};

// A QWebSocketServer whose texts go to a handler; the listen queue as tWSS's, so a burst
// of connections meets the same kernel queue.
struct QtSide : Side {
  QWebSocketServer server;
  int connections = 0;
  long messages = 0;
  explicit QtSide(const QString& name) : server(name, QWebSocketServer::NonSecureMode) {
    server.setMaxPendingConnections(1 << 16);
    server.listen(QHostAddress::LocalHost, 0);
    ::listen(static_cast<int>(server.socketDescriptor()), SOMAXCONN);
    QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
      while (QWebSocket* ws = server.nextPendingConnection()) {
        ++connections;
        QObject::connect(ws, &QWebSocket::textMessageReceived, [this](const QString& t) { Text(t); });
        QObject::connect(ws, &QWebSocket::disconnected, [this, ws] {
          --connections;
          ws->deleteLater();
        });
      }
    });
  }
  virtual void Text(const QString& text) = 0;
  int Port() override { return server.serverPort(); }
  int Connections() override { return connections; }
  long Messages() override { return messages; }
};

// Counts the texts: the ceiling.
struct Bare : QtSide {
  Bare() : QtSide(QStringLiteral("bare")) {}
  void Text(const QString&) override { ++messages; }
};

// Parses each text and reads its kind: the same job as tWSS's without our JSON library.
struct Peer : QtSide {
  Peer() : QtSide(QStringLiteral("peer")) {}
  void Text(const QString& text) override {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    const QString kind = doc.object().value(QLatin1String("Kind")).toString();
    if (!kind.isEmpty()) ++messages;
  }
};

struct Wss : Side {
  tWSS wss;
  long messages = 0;
  Wss() {
    wss.setport(0);
    wss.EventWatch(twsEvent(this, "count", [this](twsEventType e, tWSClient*, std::int32_t, twsMessage* m) {
      if (e == twsEventType::seMsg && !m->Kind.empty()) ++messages;
    }));
    wss.Start();
  }
  int Port() override { return wss.Server->Port(); }
  int Connections() override { return static_cast<int>(wss.clients.size()); }
  long Messages() override { return messages; }
};

std::vector<std::unique_ptr<ClientPool>>* gPools = nullptr;

// n connections opened at once (their rate), then m texts sent on each (their rate) when
// m > 0, then all closed.
Figures RunRound(Side& side, int n, int m, const QString& text) {
  auto& pools = *gPools;
  Figures f;
  const QUrl url(QStringLiteral("ws://127.0.0.1:%1").arg(side.Port()));
  const int threads = static_cast<int>(pools.size());
  QElapsedTimer t;
  t.start();
  double cpu = ThreadCpu();
  for (int i = 0; i < threads; ++i) {
    const int share = n / threads + (i < n % threads ? 1 : 0);
    QMetaObject::invokeMethod(pools[i].get(), [p = pools[i].get(), url, share] { p->Connect(url, share); });
  }
  auto allOpen = [&] {
    int o = 0;
    for (auto& p : pools) o += p->open;
    return o == n && side.Connections() == n;
  };
  if (!WaitFor(allOpen, 60000)) {
    std::fprintf(stderr, "connections did not complete\n");
    std::exit(1);
  }
  f.connPerSec = n / (t.nsecsElapsed() / 1e9);
  f.cpuPerConn = (ThreadCpu() - cpu) / n * 1e6;

  if (m > 0) {
    const long base = side.Messages();
    const long want = base + static_cast<long>(n) * m;
    t.restart();
    cpu = ThreadCpu();
    for (auto& p : pools) QMetaObject::invokeMethod(p.get(), [p = p.get(), text, m] { p->Send(text, m); });
    if (!WaitFor([&] { return side.Messages() >= want; }, 120000)) {
      std::fprintf(stderr, "messages did not arrive (%ld of %ld)\n", side.Messages() - base, want - base);
      std::exit(1);
    }
    f.msgPerSec = (static_cast<double>(n) * m) / (t.nsecsElapsed() / 1e9);
    f.cpuPerMsg = (ThreadCpu() - cpu) / (static_cast<double>(n) * m) * 1e6;
  }

  t.restart();
  cpu = ThreadCpu();
  for (auto& p : pools) QMetaObject::invokeMethod(p.get(), [p = p.get()] { p->Close(); });
  WaitFor([&] { return side.Connections() == 0; }, 30000);
  for (auto& p : pools) QMetaObject::invokeMethod(p.get(), [p = p.get()] { p->Clear(); }, Qt::BlockingQueuedConnection);
  // The server's sockets are freed by deferred deletions: all of them now.
  for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  f.cpuPerClose = (ThreadCpu() - cpu) / n * 1e6;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 300;
  const int m = argc > 2 ? std::atoi(argv[2]) : 200;
  const int threads = std::max(1, argc > 3 ? std::atoi(argv[3]) : 4);
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
  const int churn = std::max(0, argc > 5 ? std::atoi(argv[5]) : 10000);
  QCoreApplication app(argc, argv);
  b1_startup();
  wssStartup();

  auto msg = twsMessage::newText("hello from a benchmark client, a chat line of ordinary length");
  const QString text = QString::fromStdString(msg->GetJson());
  msg.reset();

  std::vector<std::unique_ptr<QThread>> workers;
  std::vector<std::unique_ptr<ClientPool>> pools;
  for (int i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<QThread>());
    pools.push_back(std::make_unique<ClientPool>());
    pools.back()->moveToThread(workers.back().get());
    workers.back()->start();
  }
  gPools = &pools;

  std::printf("WebSocket benchmark: %d clients x %d messages of %lld bytes, %d client threads, %d rounds\n", n, m,
              static_cast<long long>(text.toUtf8().size()), threads, rounds);
  std::printf("machine: %u cores, load %s at the start\n", std::thread::hardware_concurrency(),
              LoadAverage().c_str());
  std::vector<double> bareConn, bareMsg, peerConn, peerMsg, oursConn, oursMsg;
  std::vector<double> bareCpuC, bareCpuM, peerCpuC, peerCpuM, oursCpuC, oursCpuM, bareCpuX, peerCpuX, oursCpuX;
  {
    Bare bare;
    Peer peer;
    Wss ours;
    for (int r = 0; r < rounds; ++r) {
      // The order turns every round, so no side always follows the same one.
      Side* order[3] = {&bare, &peer, &ours};
      std::rotate(order, order + r % 3, order + 3);
      Figures fb, fp, fw;
      for (Side* s : order) {
        const Figures f = RunRound(*s, n, m, text);
        (s == &bare ? fb : s == &peer ? fp : fw) = f;
      }
      std::printf("  round %d: bare %6.0f conn/s %7.0f msg/s   peer %6.0f conn/s %7.0f msg/s   tWSS %6.0f conn/s %7.0f msg/s\n",
                  r + 1, fb.connPerSec, fb.msgPerSec, fp.connPerSec, fp.msgPerSec, fw.connPerSec, fw.msgPerSec);
      bareConn.push_back(fb.connPerSec);
      bareMsg.push_back(fb.msgPerSec);
      peerConn.push_back(fp.connPerSec);
      peerMsg.push_back(fp.msgPerSec);
      oursConn.push_back(fw.connPerSec);
      oursMsg.push_back(fw.msgPerSec);
      bareCpuC.push_back(fb.cpuPerConn);
      bareCpuM.push_back(fb.cpuPerMsg);
      peerCpuC.push_back(fp.cpuPerConn);
      peerCpuM.push_back(fp.cpuPerMsg);
      oursCpuC.push_back(fw.cpuPerConn);
      oursCpuM.push_back(fw.cpuPerMsg);
      bareCpuX.push_back(fb.cpuPerClose);
      peerCpuX.push_back(fp.cpuPerClose);
      oursCpuX.push_back(fw.cpuPerClose);
    }
  }
  const double bc = Median(bareConn), bm = Median(bareMsg), pc = Median(peerConn), pm = Median(peerMsg),
               oc = Median(oursConn), om = Median(oursMsg);
  std::printf("medians of %d rounds                      connections/s     messages/s\n", rounds);
  std::printf("%-40s %14.0f %14.0f\n", "bare QWebSocketServer (counts)", bc, bm);
  std::printf("%-40s %14.0f %14.0f\n", "peer QWebSocketServer + QJsonDocument", pc, pm);
  std::printf("%-40s %14.0f %14.0f\n", "tWSS (twsMessage loaded, bus counts)", oc, om);
  std::printf("%-40s %14s %14.2f   (goal >= 1.0)\n", "ratio messages tWSS / peer", "", om / pm);
  std::printf("%-40s %14.2f %14s   (goal >= 0.9)\n", "ratio connections tWSS / bare", oc / bc, "");
  std::printf("%-40s %14.2f %14.2f\n", "ratio tWSS / bare (ceiling)", oc / bc, om / bm);
  std::printf("%-40s %14.2f %14.2f\n", "ratio peer / bare", pc / bc, pm / bm);
  // The ratio of each round's pair, then their median: the sides of one round ran close
  // together, when the machine's other work was alike.
  std::vector<double> pairedConn, pairedMsg;
  for (std::size_t r = 0; r < oursConn.size(); ++r) {
    pairedConn.push_back(oursConn[r] / bareConn[r]);
    pairedMsg.push_back(oursMsg[r] / peerMsg[r]);
  }
  std::printf("%-40s %14.2f %14.2f   (connections tWSS / bare, messages tWSS / peer)\n",
              "median of the rounds' own ratios", Median(pairedConn), Median(pairedMsg));
  // The servers' own thread: less affected by other work on the machine than the rates.
  std::printf("servers' thread CPU, medians (us)    per connection    per message      per close\n");
  std::printf("%-33s %14.1f %14.2f %14.1f\n", "bare", Median(bareCpuC), Median(bareCpuM), Median(bareCpuX));
  std::printf("%-33s %14.1f %14.2f %14.1f\n", "peer", Median(peerCpuC), Median(peerCpuM), Median(peerCpuX));
  std::printf("%-33s %14.1f %14.2f %14.1f\n", "tWSS", Median(oursCpuC), Median(oursCpuM), Median(oursCpuX));

  if (churn > 0) {
    // Connections that come and go, in waves of n, with one text each; the resident set
    // after the first wave (allocator and caches warm) and after the last.
    Wss ours;
    const int waves = std::max(2, (churn + n - 1) / std::max(1, n));
    long first = 0, peak = 0;
    for (int w = 0; w < waves; ++w) {
      RunRound(ours, n, 1, text);
      const long rss = RssKiB();
      if (w == 0) first = rss;
      peak = std::max(peak, rss);
    }
    const long last = RssKiB();
    std::printf("tWSS memory over %d connections that come and go (%d waves of %d): %ld KiB after the first "
                "wave, %ld KiB after the last (%+ld KiB), peak %ld KiB; clients left %zu\n",
                waves * n, waves, n, first, last, last - first, peak, ours.wss.clients.size());
  }
  std::printf("machine load at the end: %s\n", LoadAverage().c_str());

  for (auto& w : workers) {
    w->quit();
    w->wait();
  }
  pools.clear();  // their threads have ended
  return 0;
}
