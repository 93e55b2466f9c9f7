// The window and the WebSocket server under a flood of clients: the real window on a real
// host object, real WebSocket clients over loopback on threads of their own, so that the
// main thread measured is the program's alone. What is seen: every client greeted, how
// soon a new client is greeted while the others write, what share of a core the main
// thread needs, and that every text written reaches the bus, in order for each client.
//
// TS_WSFLOOD_SECONDS sets how long the steady flood lasts (default 6 s; 20 s is the
// figure the flood is stated for).
#include <gtest/gtest.h>

#include <QTabWidget>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support_ui.h"
#include "ws_crowd.h"
#include "x.ServerForm.h"
#include "x.TrayItem.h"
#include "x.server.h"

static const auto* kUi = ::testing::AddGlobalTestEnvironment(new uitest::UiEnvironment);

namespace {

constexpr int kClients = 200;
constexpr int kClientThreads = 4;

// CPU time of the calling thread in seconds.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The frame of an "mktext" message around a text, rendered once: clients put their own
// text between the two halves.
struct TFrameParts {
  std::string head, tail;
  TFrameParts() {
    const std::string mark = "TextMarkQz";
    const std::string f = twsMessage::New("mktext", "", nullptr, mark)->GetJson();
    const std::size_t at = f.find(mark);
    head = f.substr(0, at);
    tail = f.substr(at + mark.size());
  }
  std::string Frame(const std::string& text) const { return head + text + tail; }
};

// A one-word text of `bytes` bytes ending in the 8-digit sequence number.
std::string Word(std::size_t bytes, long seq) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08ld", seq % 100000000);
  return std::string(bytes - 8, 'x') + digits;
}

class WsFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xServerStartup();
    TFMXTrayItem::SetSystemTrayAvailableForTesting(1);
    servers_ = uitest::StartWebSocketOnly();
    form_ = std::make_unique<TxServerForm>();
    form_->SetServers(servers_.get());
    form_->show();  // on its first tab, "Home", as the program starts
    ASSERT_TRUE(uitest::WaitFor([&] { return form_->isVisible(); }));
    servers_->wss()->EventWatch(twsEvent(this, "count", [this](twsEventType e, tWSClient* c, std::int32_t, twsMessage* m) {
      if (e != twsEventType::seMsg || !c || !m) return;
      ++messages_;
      // Each client's texts carry its running number at their end: they must come in
      // that order, none left out.
      const std::string& t = m->DataString;
      const long seq = t.size() >= 8 ? std::strtol(t.c_str() + t.size() - 8, nullptr, 10) : -1;
      long& next = next_[c->guid()];
      if (seq != next) ++outOfOrder_;
      next = seq + 1;
    }));
  }
  void TearDown() override {
    servers_->wss()->EventRemove(twsEvent(this, "count", {}));
    form_.reset();
    servers_.reset();
    TFMXTrayItem::SetSystemTrayAvailableForTesting(-1);
    xServerForm = nullptr;
  }
  QUrl Url() const { return QUrl("ws://127.0.0.1:" + QString::number(servers_->wss()->Server->Port())); }

  // Every client wrote what reached the bus for it, and nothing reached it twice.
  void ExpectEveryTextOnTheBus(const wscrowd::TCrowd& crowd) {
    long written = 0;
    for (const wscrowd::TClients::Client* c : crowd.Clients()) {
      written += c->sent;
      const auto it = next_.find(c->guid);
      EXPECT_EQ(it == next_.end() ? 0 : it->second, c->sent) << c->guid;
    }
    EXPECT_EQ(messages_, written);
    EXPECT_EQ(outOfOrder_, 0);
  }

  std::unique_ptr<txServer> servers_;
  std::unique_ptr<TxServerForm> form_;
  long messages_ = 0;
  long outOfOrder_ = 0;
  std::unordered_map<std::string, long> next_;
};

}  // namespace

// 200 clients each write a 2,000-byte one-word text every half second (400 texts a
// second) while a new client connects every quarter of a second.
TEST_F(WsFloodTest, AFloodOfTextsLeavesTheMainThreadFreeAndGreetsNewClientsAtOnce) {
  const char* env = std::getenv("TS_WSFLOOD_SECONDS");
  const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : (kMsScale > 1 ? 4 : 6);
  const TFrameParts parts;

  wscrowd::TCrowd crowd(Url(), kClients, kClientThreads);
  crowd.Start();
  ASSERT_TRUE(uitest::WaitFor([&] { return crowd.Greeted() == kClients; }, 60000)) << crowd.Greeted();

  wscrowd::TProbe probe(Url(), 250);
  const double cpu0 = ThreadCpu();
  QElapsedTimer wall;
  wall.start();
  crowd.SendEvery(500, [&parts](long seq) { return parts.Frame(Word(2000, seq)); });
  probe.Start();
  uitest::Pump(seconds * 1000);
  crowd.Hold();
  const double cpu = ThreadCpu() - cpu0;
  const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
  probe.Hold();
  EXPECT_TRUE(uitest::WaitFor([&] { return probe.pending == 0; }, 20000));
  probe.Stop();

  // Whatever was written arrives.
  const long written = crowd.SentWhenSettled(uitest::Pump);
  ASSERT_TRUE(uitest::WaitFor([&] { return messages_ == written; }, 30000)) << messages_ << " of " << written;
  crowd.Stop();
  ExpectEveryTextOnTheBus(crowd);

  const double share = 100.0 * cpu / elapsed;
  const double p50 = wscrowd::Percentile(probe.Times(), 50), p99 = wscrowd::Percentile(probe.Times(), 99);
  std::printf("flood %d s: %ld texts (%.0f/s), main thread %.1f %% of a core; %zu new clients greeted after "
              "p50 %.1f ms, p99 %.1f ms, worst %.1f ms, %d not greeted\n",
              seconds, written, static_cast<double>(written) / elapsed, share, probe.Times().size(), p50, p99,
              wscrowd::Percentile(probe.Times(), 100), probe.Failed());
  std::fflush(stdout);
  EXPECT_GE(written, static_cast<long>(kClients) * 2 * seconds * 8 / 10) << "the clients wrote too little";
  EXPECT_EQ(probe.Failed(), 0);
  EXPECT_GE(probe.Times().size(), static_cast<std::size_t>(seconds * 3));
  EXPECT_LE(p99, 100.0 * kMsScale);
  if (kMsScale == 1) {
    EXPECT_LE(share, 30.0);
  }
}

// 200 clients write one text of almost 1 MiB each, all at once, while a new client
// connects every 10 ms.
TEST_F(WsFloodTest, LargeTextsAtOnceStillGreetNewClientsAtOnce) {
  const TFrameParts parts;
  const std::size_t bytes = (1u << 20) - 256 - parts.head.size() - parts.tail.size();  // under the cap
  ASSERT_GT(bytes, 900u * 1024);

  // The sanitizer builds take tens of seconds for 200 MiB of text: there a tenth of it.
  const int clients = kMsScale > 1 ? kClients / 10 : kClients;
  wscrowd::TCrowd crowd(Url(), clients, kClientThreads);
  crowd.Start();
  ASSERT_TRUE(uitest::WaitFor([&] { return crowd.Greeted() == clients; }, 60000)) << crowd.Greeted();

  wscrowd::TProbe probe(Url(), 10);
  probe.Start();
  uitest::Pump(100);
  QElapsedTimer wall;
  wall.start();
  crowd.SendOnce([&parts, bytes](long) { return parts.Frame(Word(bytes, 0)); });
  ASSERT_TRUE(uitest::WaitFor([&] { return messages_ == clients; }, 60000 * kMsScale)) << messages_;
  const qint64 took = wall.elapsed();
  uitest::Pump(100);
  probe.Hold();
  EXPECT_TRUE(uitest::WaitFor([&] { return probe.pending == 0; }, 20000));
  probe.Stop();
  crowd.Stop();
  ExpectEveryTextOnTheBus(crowd);

  const double p50 = wscrowd::Percentile(probe.Times(), 50), p99 = wscrowd::Percentile(probe.Times(), 99);
  std::printf("%d texts of %zu bytes in %lld ms; %zu new clients greeted after p50 %.1f ms, p99 %.1f ms, worst "
              "%.1f ms, %d not greeted\n",
              clients, bytes, static_cast<long long>(took), probe.Times().size(), p50, p99,
              wscrowd::Percentile(probe.Times(), 100), probe.Failed());
  std::fflush(stdout);
  EXPECT_EQ(probe.Failed(), 0);
  EXPECT_GE(probe.Times().size(), 5u);
  EXPECT_LE(p99, 200.0 * kMsScale);
}

// The main thread busy for a while (a handler that takes long) while a client writes as
// fast as it can: the server stops reading rather than gather the texts, so what the
// client wrote waits on the client's side; once the main thread is back every text
// arrives, in order.
TEST_F(WsFloodTest, AMainThreadThatFallsBehindHoldsTheClientsBackAndLosesNothing) {
  const TFrameParts parts;
  wscrowd::TCrowd crowd(Url(), 1, 1);
  crowd.Start();
  ASSERT_TRUE(uitest::WaitFor([&] { return crowd.Greeted() == 1; }));
  // 64 KiB texts, one a millisecond: far more than the queue and the sockets' buffers
  // take while the main thread does not deliver.
  crowd.SendEvery(1, [&parts](long seq) { return parts.Frame(Word(64u << 10, seq)); });
  const int busyMs = kMsScale > 1 ? 6000 : 2000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // What the client holds and what it wrote, at one moment.
  const auto [unsent, writtenWhileBusy] = crowd.Unsent();
  crowd.Hold();
  const long written = crowd.SentWhenSettled(uitest::Pump);
  ASSERT_TRUE(uitest::WaitFor([&] { return messages_ == written; }, 60000)) << messages_ << " of " << written;
  crowd.Stop();
  ExpectEveryTextOnTheBus(crowd);
  const double wroteMiB = static_cast<double>(writtenWhileBusy) * 64 / 1024;
  const double tookMiB = wroteMiB - static_cast<double>(unsent) / (1 << 20);
  std::printf("main thread busy %d ms: the client wrote %.0f MiB, the server took %.1f MiB of it\n", busyMs,
              wroteMiB, tookMiB);
  std::fflush(stdout);
  // The server takes no more than its bounds (16 MiB of texts waiting and being handed
  // over, a batch per thread) and the sockets' buffers: the rest stays with the client.
  // (The sanitizer builds leave more in the sockets' buffers.)
  const double bound = kMsScale > 1 ? 64.0 : 48.0;
  EXPECT_GT(wroteMiB, 1.5 * bound) << "the client wrote too little to tell";
  EXPECT_LT(tookMiB, bound);
}
