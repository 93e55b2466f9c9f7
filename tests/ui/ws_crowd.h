// WebSocket clients on threads of their own, for tests and benchmarks that load a server
// whose main thread is measured: the clients' work never runs on that thread.
//
//   TCrowd crowd(url, 200, 4);                 // 200 clients on 4 threads
//   crowd.Start();                             // connects; each is greeted ("mkGuid")
//   crowd.SendEvery(500, [](long seq) {...});  // each client a text every 500 ms
//   crowd.Stop();                              // ends the threads; the figures stay
//
//   TProbe probe(url, 250);                    // a new connection every 250 ms
//   probe.Start(); ...; probe.Stop();          // greeting times in probe.Times()
//
// Figures that change while the threads run are atomics; the rest is read after Stop,
// which waits for the threads.
#pragma once

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wscrowd {

// The greeting's GUID when the text is a greeting, else "".
inline std::string GreetingGuid(const QString& t) {
  // {"$type":"twsMessage",...,"DataString":"<guid>",...,"Kind":"mkGuid",...}
  if (!t.contains(QLatin1String("\"Kind\":\"mkGuid\""))) return {};
  const QLatin1String key("\"DataString\":\"");
  const qsizetype at = t.indexOf(key);
  if (at < 0) return {};
  const qsizetype from = at + key.size();
  return t.mid(from, t.indexOf(QLatin1Char('"'), from) - from).toStdString();
}

// A thread with an event loop that builds its objects on start and frees them on stop.
class TLoopThread : public QThread {
 public:
  ~TLoopThread() override { Stop(); }
  void Start() {
    FStarted = true;
    start();
    std::unique_lock<std::mutex> l(FLock);
    FCv.wait(l, [&] { return FReady; });
  }
  // Waits on our own lock first, so that the thread's last steps are seen to come before
  // the caller's reads (also by the thread sanitizer, which cannot see into QThread::wait).
  void Stop() {
    if (!FStarted) return;
    FStarted = false;
    FStop.store(true);
    {
      std::unique_lock<std::mutex> l(FLock);
      FCv.wait(l, [&] { return FDone; });
    }
    wait();
  }

 protected:
  virtual void Begin() = 0;
  virtual void End() = 0;
  bool Stopping() const { return FStop.load(); }

 private:
  void run() override {
    Begin();
    {
      std::lock_guard<std::mutex> g(FLock);
      FReady = true;
    }
    FCv.notify_all();
    // The loop ends itself when asked to (a tick looks at the flag): no call into this
    // thread's objects from outside.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [this] {
      if (FStop.load()) exit(0);
    });
    tick.start(5);
    exec();
    End();
    // Told under the lock: the waiter may free this object as soon as it sees FDone.
    std::lock_guard<std::mutex> g(FLock);
    FDone = true;
    FCv.notify_all();
  }
  bool FStarted = false;  // the owner's
  std::mutex FLock;
  std::condition_variable FCv;
  bool FReady = false;
  bool FDone = false;
  std::atomic<bool> FStop{false};
};

// Clients of one thread.
class TClients : public TLoopThread {
 public:
  struct Client {
    std::unique_ptr<QWebSocket> ws;
    std::string guid;  // from its greeting
    long sent = 0;     // texts written
    bool gone = false;
  };
  // text(client's running number, its sequence number) gives the frame to send.
  using TTextFn = std::function<std::string(long seq)>;

  TClients(QUrl url, int n) : FUrl(std::move(url)), FCount(n) {}
  ~TClients() override { Stop(); }

  // Each client writes text(seq) every period ms (spread over the period), from now on.
  void SendEvery(int periodMs, TTextFn text) {
    {
      std::lock_guard<std::mutex> g(FTextLock);
      FText = std::move(text);
      FPeriod = periodMs;
    }
    FMode.store(1);
  }
  // Each greeted client writes text(0) once, as soon as it may.
  void SendOnce(TTextFn text) {
    {
      std::lock_guard<std::mutex> g(FTextLock);
      FText = std::move(text);
    }
    FMode.store(2);
  }
  void Hold() { FMode.store(0); }

  std::atomic<int> greeted{0};
  std::atomic<long> sent{0};
  std::atomic<int> gone{0};
  // At the end of the latest tick, together: bytes the clients' sockets hold, not yet
  // written, and the texts written.
  std::atomic<long long> unsent{0};
  std::atomic<long> sentThen{0};
  const std::vector<Client>& Clients() const { return FClients; }  // after Stop

 protected:
  void Begin() override {
    FClients.resize(static_cast<std::size_t>(FCount));
    for (Client& c : FClients) {
      c.ws = std::make_unique<QWebSocket>();
      QWebSocket* ws = c.ws.get();
      Client* cp = &c;
      QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [this, cp](const QString& t) {
        if (!cp->guid.empty()) return;
        cp->guid = GreetingGuid(t);
        if (!cp->guid.empty()) ++greeted;
      });
      QObject::connect(ws, &QWebSocket::disconnected, ws, [this, cp] {
        if (!cp->gone) ++gone;
        cp->gone = true;
      });
      ws->open(FUrl);
    }
    FTimer = std::make_unique<QTimer>();
    QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(), [this] { Tick(); });
    FTimer->start(1);
  }
  void End() override {
    FTimer.reset();
    for (Client& c : FClients) {
      QObject::disconnect(c.ws.get(), nullptr, nullptr, nullptr);
      c.ws->abort();
      c.ws.reset();
    }
  }

 private:
  void Tick() {
    Write();
    long long held = 0;
    for (const Client& c : FClients) held += c.ws->bytesToWrite();
    sentThen.store(sent.load());
    unsent.store(held);
  }
  void Write() {
    const int mode = FMode.load();
    if (mode == 0) return;
    TTextFn text;
    int period;
    {
      std::lock_guard<std::mutex> g(FTextLock);
      text = FText;
      period = FPeriod;
    }
    if (mode == 2) {
      for (Client& c : FClients)
        if (!c.guid.empty() && c.sent == 0 && !c.gone) Write(c, text(0));
      return;
    }
    // Steady: the clients take turns so that each writes once per period.
    if (!FClock.isValid()) FClock.start();
    const double due = static_cast<double>(FClock.elapsed()) * FCount / period;
    while (FTurns < static_cast<long>(due) && FMode.load() == 1) {
      Client& c = FClients[static_cast<std::size_t>(FTurns % FCount)];
      ++FTurns;
      if (!c.guid.empty() && !c.gone) Write(c, text(c.sent));
    }
  }
  void Write(Client& c, const std::string& frame) {
    c.ws->sendTextMessage(QString::fromStdString(frame));
    c.ws->flush();  // to the system now, not when this thread's loop next runs
    ++c.sent;
    ++sent;
  }

  QUrl FUrl;
  int FCount;
  std::vector<Client> FClients;
  std::unique_ptr<QTimer> FTimer;
  std::atomic<int> FMode{0};
  std::mutex FTextLock;
  TTextFn FText;
  int FPeriod = 500;
  QElapsedTimer FClock;
  long FTurns = 0;
};

// n clients over `threads` threads.
class TCrowd {
 public:
  TCrowd(const QUrl& url, int n, int threads) {
    for (int i = 0; i < threads; ++i) FPools.push_back(std::make_unique<TClients>(url, n / threads + (i < n % threads)));
  }
  void Start() {
    for (auto& p : FPools) p->Start();
  }
  void Stop() {
    for (auto& p : FPools) p->Stop();
  }
  void SendEvery(int periodMs, const TClients::TTextFn& text) {
    for (auto& p : FPools) p->SendEvery(periodMs, text);
  }
  void SendOnce(const TClients::TTextFn& text) {
    for (auto& p : FPools) p->SendOnce(text);
  }
  void Hold() {
    for (auto& p : FPools) p->Hold();
  }
  int Greeted() const {
    int n = 0;
    for (auto& p : FPools) n += p->greeted.load();
    return n;
  }
  long Sent() const {
    long n = 0;
    for (auto& p : FPools) n += p->sent.load();
    return n;
  }
  // After Hold: what was written, once no write is under way (pump(ms) runs the caller's
  // event loop meanwhile).
  long SentWhenSettled(const std::function<void(int)>& pump) const {
    long last = Sent();
    for (int i = 0; i < 100; ++i) {
      pump(50);
      const long now = Sent();
      if (now == last) return now;
      last = now;
    }
    return last;
  }
  int Gone() const {
    int n = 0;
    for (auto& p : FPools) n += p->gone.load();
    return n;
  }
  // Bytes held by the clients' sockets and the texts written, at the end of the pools'
  // latest ticks.
  std::pair<long long, long> Unsent() const {
    long long n = 0;
    long w = 0;
    for (auto& p : FPools) {
      w += p->sentThen.load();
      n += p->unsent.load();
    }
    return {n, w};
  }
  // After Stop.
  std::vector<const TClients::Client*> Clients() const {
    std::vector<const TClients::Client*> out;
    for (auto& p : FPools)
      for (const auto& c : p->Clients()) out.push_back(&c);
    return out;
  }

 private:
  std::vector<std::unique_ptr<TClients>> FPools;
};

// A new connection every period ms, closed once greeted; the time from opening to the
// greeting of each (a probe not greeted within timeoutMs counts as that long).
class TProbe : public TLoopThread {
 public:
  TProbe(QUrl url, int periodMs, int timeoutMs = 15000) : FUrl(std::move(url)), FPeriod(periodMs), FTimeout(timeoutMs) {}
  ~TProbe() override { Stop(); }
  std::atomic<int> done{0};
  std::atomic<int> pending{0};  // opened, neither greeted nor given up
  // No more new connections; those open still count.
  void Hold() { FHold.store(true); }
  const std::vector<double>& Times() const { return FTimes; }  // ms, after Stop
  int Failed() const { return FFailed; }                       // after Stop

 protected:
  void Begin() override {
    FTimer = std::make_unique<QTimer>();
    QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(), [this] { Open(); });
    FTimer->start(FPeriod);
    Open();
  }
  void End() override {
    FTimer.reset();
    for (auto& [ws, clock] : FOpen) {
      QObject::disconnect(ws.get(), nullptr, nullptr, nullptr);
      FTimes.push_back(static_cast<double>(clock.elapsed()));
      ++FFailed;
      ws->abort();
    }
    FOpen.clear();
  }

 private:
  void Open() {
    if (Stopping()) return;
    // Probes still waiting past the time limit count as failed at the limit.
    for (auto it = FOpen.begin(); it != FOpen.end();) {
      if (it->second.elapsed() > FTimeout) {
        QObject::disconnect(it->first.get(), nullptr, nullptr, nullptr);
        it->first->abort();
        FTimes.push_back(FTimeout);
        ++FFailed;
        --pending;
        it = FOpen.erase(it);
      } else {
        ++it;
      }
    }
    // Counted before the hold is read: a caller that saw the hold and then pending == 0
    // never meets a probe opened after that.
    ++pending;
    if (FHold.load()) {
      --pending;
      return;
    }
    auto ws = std::make_unique<QWebSocket>();
    QWebSocket* raw = ws.get();
    QElapsedTimer clock;
    clock.start();
    FOpen.emplace_back(std::move(ws), clock);
    QObject::connect(raw, &QWebSocket::textMessageReceived, raw, [this, raw](const QString& t) {
      if (GreetingGuid(t).empty()) return;
      auto it = std::find_if(FOpen.begin(), FOpen.end(), [&](const auto& e) { return e.first.get() == raw; });
      if (it == FOpen.end()) return;
      FTimes.push_back(static_cast<double>(it->second.nsecsElapsed()) / 1e6);
      ++done;
      --pending;
      QObject::disconnect(raw, nullptr, nullptr, nullptr);
      raw->close();
      it->first.release()->deleteLater();
      FOpen.erase(it);
    });
    raw->open(FUrl);
  }

  QUrl FUrl;
  int FPeriod;
  int FTimeout;
  std::unique_ptr<QTimer> FTimer;
  std::vector<std::pair<std::unique_ptr<QWebSocket>, QElapsedTimer>> FOpen;
  std::vector<double> FTimes;
  int FFailed = 0;
  std::atomic<bool> FHold{false};
};

// The p-th percentile (0..100) of the values, nearest rank.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

}  // namespace wscrowd
