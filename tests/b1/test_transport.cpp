// The transport seen from the log server: frames, records, command replies, the
// framing commands and the connection's life, against the fake log server.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "jsonmodel.h"
#include "mainthread.h"
#include "messagebus.h"
#include "reflection.h"
#include "stringlist.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"
#include "x.LogProtocol.h"

using namespace std::chrono_literals;

namespace {

// compressBound gives the worst-case size for the buffer. compress2 then overwrites n with the
// length it really used, so the resize cuts the vector down to the stream itself.
std::vector<std::uint8_t> Zlib(const std::string& s, int level = Z_DEFAULT_COMPRESSION) {
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::vector<std::uint8_t> out(n);
  compress2(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uLong>(s.size()), level);
  out.resize(n);
  return out;
}

// Output is capped at 1 MiB. A damaged stream, or one that inflates past the cap, comes back as
// the marker text, which matches no expected reply and so fails the comparison in the calling
// test.
std::string Inflate(const std::vector<std::uint8_t>& d) {
  std::string out(1 << 20, '\0');
  uLongf n = static_cast<uLongf>(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, d.data(), static_cast<uLong>(d.size())) !=
      Z_OK)
    return "<bad zlib>";
  out.resize(n);
  return out;
}

class Transport : public ::testing::Test {
 protected:
  // The create hook goes in before Connect, so the logger made for this test is counted and its
  // pointer kept. Waiting for the "connected" record means a test body starts with a working
  // connection; if the record never comes, the fatal assertion here keeps the body from running.
  void SetUp() override {
    CloudLog::Initialize();
    CloudLog::fonLoggerCreate = [this](rtl::TObject* sender, TxCloudLogger* lg) {
      EXPECT_EQ(sender, nullptr);
      created_.fetch_add(1);
      logger_.store(lg);
    };
    CloudLog::Connect(srv_.Endpoint(), "svc");
    connected_ = srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "connected"; });
    ASSERT_TRUE(connected_.has_value());
  }
  // The create hook captures this fixture, so it is cleared before the client is shut down.
  // Finalize runs while srv_ still exists, because members are destroyed after TearDown.
  void TearDown() override {
    CloudLog::fonLoggerCreate = nullptr;
    CloudLog::fonsend = nullptr;
    CloudLog::Finalize();
  }

  // Sends a ping and waits for its answer: everything the client answered before it
  // has arrived by then (the client answers in order).
  std::vector<FakeLogMessage> RepliesUntilPing(const std::string& service = "svc") {
    // The service name marks the ping: "svc" becomes "ping-svc", and the answer is recognised by
    // that name. A caller passes another name when it wants a separate marker for each case.
    EXPECT_TRUE(srv_.Command(LOG_FORMAT_ALIVE, {}, "ping-" + service));
    auto ping = srv_.WaitFor([&](const FakeLogMessage& m) { return m.Service == "ping-" + service; });
    EXPECT_TRUE(ping.has_value()) << "no answer to the ping";
    std::vector<FakeLogMessage> before;
    // What is still pending once the ping is answered must be from earlier commands. Entries whose
    // event is not "message" are left out, and Clear lets the next call start with an empty list.
    for (auto& m : srv_.Pending())
      if (m.Event == "message") before.push_back(m);
    srv_.Clear();
    return before;
  }

  FakeLogServer srv_;
  std::optional<FakeLogMessage> connected_;
  std::atomic<int> created_{0};
  // Holds the logger from the latest call of the create hook, so it changes when a test makes the
  // client build a new one.
  std::atomic<TxCloudLogger*> logger_{nullptr};
};

}  // namespace

// Checks the notice that SetUp already received, so nothing is sent here.
TEST_F(Transport, ConnectedNoticeOnTheWire) {
  const FakeLogMessage& m = *connected_;
  EXPECT_EQ(m.Frames, 5);
  EXPECT_EQ(m.FrameSizes[0], 0);  // delimiter
  EXPECT_EQ(m.Command, 5);        // ClientMessage
  EXPECT_EQ(m.Service, "svc");
  EXPECT_EQ(m.Level, 3);
  EXPECT_EQ(m.DataFormat, LOG_FORMAT_CONNECTED);
  EXPECT_EQ(m.ProcessId, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(m.AppName, "b1_test_transport");
  EXPECT_EQ(m.LogClass, "");
  // Tags in order, field 8 and 11 absent, wire types as declared.
  std::vector<std::pair<int, int>> expect = {{1, 2}, {2, 0}, {3, 5}, {4, 5}, {5, 2},
                                             {6, 1}, {7, 0}, {9, 2}, {10, 1}};
  EXPECT_EQ(m.Tags, expect);
  // 0x0a is field 1 with wire type 2 (1 * 8 + 2), and 0x09 is the length of "connected", nine
  // characters.
  EXPECT_EQ(m.RecordHex.substr(0, 4), "0a09");
  // The client id: the creation date-time plus the process id.
  double days = std::floor(m.TimeStamp);
  // Date-times count days, so 1.0 / 24 / 60 is one minute. Taking the process id away from the
  // client id leaves the creation time, which must lie that close to the record's own time stamp.
  EXPECT_NEAR(m.ClientID - getpid(), m.TimeStamp, 1.0 / 24 / 60);  // same minute
  // The "- 1" covers a midnight between creating the id and stamping the record: the id then
  // belongs to the day before, and its whole part is one lower.
  EXPECT_GE(std::floor(m.ClientID), days + getpid() - 1);
  // Exact equality is intended, since the double must reach the server without rounding.
  EXPECT_EQ(CloudLog::GetClientID(), m.ClientID);
  EXPECT_EQ(created_.load(), 1);
}

TEST_F(Transport, CommandReplies) {
  // This global text is what the information request returns. It is set before the command goes
  // out and emptied further down for the case without data.
  LoggerInfoStr = "!n=box (me)\r\ncpu=box\r\n";
  // hasData is kept apart from payload because an absent field and an empty one both read as "".
  // The live-watch case expects a reply without the field, not silence.
  struct Case {
    const char* name;
    int cmd;
    std::vector<std::uint8_t> args;
    bool hasData;
    std::string payload;  // decoded by the fake server
  } cases[] = {
      {"ping", LOG_FORMAT_ALIVE, {}, true, "AllGood"},
      {"ping ignores args", LOG_FORMAT_ALIVE, {1, 2, 3}, true, "AllGood"},
      {"info text", LOG_FORMAT_REQINIT, {}, true, "!n=box (me)\r\ncpu=box\r\n"},
      {"operator command without handler", LOG_FORMAT_OVI, Zlib("status"), true, "All Good"},
      {"operator command at another level", LOG_FORMAT_OVI, Zlib("status", 9), true, "All Good"},
      {"live watches without subscriber", LOG_FORMAT_LIVE_WATCHES, {}, false, ""},
  };
  // Each case uses its own service name, such as "s-ping", so a reply can be matched to its
  // command even if other records arrive in between.
  for (const auto& c : cases) {
    ASSERT_TRUE(srv_.Command(c.cmd, c.args, std::string("s-") + c.name)) << c.name;
    auto r = srv_.WaitFor([&](const FakeLogMessage& m) { return m.Service == std::string("s-") + c.name; });
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Frames, 5) << c.name;
    EXPECT_EQ(r->Text, "") << c.name;
    // Together with the empty Text above, this shows that field 1 is written even when it holds
    // nothing.
    EXPECT_TRUE(r->HasTag(1)) << c.name;
    EXPECT_EQ(r->Level, 3) << c.name;
    // The reply carries the command's number as its data format, which is how the server can tell
    // what is being answered.
    EXPECT_EQ(r->DataFormat, c.cmd) << c.name;
    EXPECT_EQ(r->HasData, c.hasData) << c.name;
    EXPECT_EQ(r->LogClass, "") << c.name;
    EXPECT_FALSE(r->HasMessageData) << c.name;
    EXPECT_EQ(r->PayloadText, c.payload) << c.name;
  }
  // The operator reply is a zlib stream at the default level (header 78 9C).
  ASSERT_TRUE(srv_.Ovi("x", "zl"));
  auto z = srv_.WaitFor([](const FakeLogMessage& m) { return m.Service == "zl"; });
  ASSERT_TRUE(z.has_value());
  ASSERT_GE(z->Data.size(), 2u);
  EXPECT_EQ(z->Data[0], 0x78);
  EXPECT_EQ(z->Data[1], 0x9C);

  // Empty info text: no Data field at all.
  LoggerInfoStr = "";
  ASSERT_TRUE(srv_.Command(LOG_FORMAT_REQINIT, {}, "empty-info"));
  auto e = srv_.WaitFor([](const FakeLogMessage& m) { return m.Service == "empty-info"; });
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->HasData);
}

TEST_F(Transport, MemoryUsageReply) {
  ASSERT_TRUE(srv_.Command(LOG_FORMAT_MEMORY_USAGE, {}, "mem"));
  auto r = srv_.WaitFor([](const FakeLogMessage& m) { return m.Service == "mem"; });
  ASSERT_TRUE(r.has_value());
  TxLogMemoryUsageProtocol p;
  p.Decode(r->Data);
  EXPECT_TRUE(p.Entries.empty());
  // Only field 2; the resident size of this process.
  EXPECT_EQ(r->Data[0], 0x10);
  // The exact size can't be known, so the test accepts a wide range: above 1 MiB and below 1 TiB.
  EXPECT_GT(p.AllocatedBytes, 1 << 20);
  EXPECT_LT(p.AllocatedBytes, std::int64_t(1) << 40);

  // A subscriber fills the entries; handles that name no known class are dropped.
  rtl::TMessageManager& bus = rtl::TMessageManager::DefaultManager();
  // A handle of a registered class names that class.
  rtl::TStringList probe;  // touched, so its class is registered
  const rtl::ClassInfo* some = &probe.ClassType();
  std::mutex seenLock;  // written on the protocol thread
  // Starts with three null entries so that the later check for size 1 can't pass unless the
  // subscriber has really run.
  std::vector<const rtl::ClassInfo*> classesSeen{nullptr, nullptr, nullptr};
  // The handler adds to the message's Protocol object, and what it adds comes back as the entries
  // of the reply.
  auto id = bus.SubscribeToMessage<TxGetInstancesMessage>(
      [&](rtl::TObject*, TxGetInstancesMessage& m) {
        {
          std::lock_guard<std::mutex> g(seenLock);
          classesSeen = m.Classes;
        }
        m.Protocol.Entries.push_back({"TThing", 42, 3, {{"a"}, {"b"}, {"c"}}});
      });
  TxHandleArray h;
  // Three handles go out, but the first and last name no class. The subscriber must therefore see
  // a list of one, holding the class of probe.
  h.Handles = {0xDEADBEEF, ClassHandleOf(*some), 1};
  ASSERT_TRUE(srv_.Command(LOG_FORMAT_MEMORY_USAGE, h.Encode(), "mem2"));
  auto r2 = srv_.WaitFor([](const FakeLogMessage& m) { return m.Service == "mem2"; });
  // Unsubscribing comes before the assertion, because a fatal failure returns at once and would
  // leave a subscriber that refers to dead locals.
  bus.Unsubscribe(id);
  ASSERT_TRUE(r2.has_value());
  {
    std::lock_guard<std::mutex> g(seenLock);
    ASSERT_EQ(classesSeen.size(), 1u);
    EXPECT_EQ(classesSeen[0], some);
  }
  // Reads the entry from the fake server's JSON view of the reply, a separate route from the
  // Decode used above.
  auto entries = r2->Json->Get("payload")->AsObject()->Get("entries")->AsArray();
  ASSERT_EQ(entries->Count(), 1u);
  EXPECT_EQ(entries->Item(0).AsObject()->Get("ClassName")->AsString()->Text(), "TThing");
  EXPECT_EQ(entries->Item(0).AsObject()->Get("InstanceCount")->AsNumber()->AsDouble(), 3);
}

TEST_F(Transport, OperatorCommandHandler) {
  ASSERT_NE(logger_.load(), nullptr);
  std::mutex lock;  // the handler runs on the protocol thread
  std::string seen;
  std::thread::id handlerThread;
  // The reply string arrives already holding the default text. A handler that leaves it alone, as
  // for "other", yields "All Good", while one that sets it to "" really sends an empty reply.
  logger_.load()->SetonOviCmd([&](TxCloudLogger* sender, const std::string& cmd, std::string& r) {
    EXPECT_EQ(sender, logger_.load());
    {
      std::lock_guard<std::mutex> g(lock);
      seen = cmd;
      handlerThread = std::this_thread::get_id();
    }
    if (cmd == "empty") r = "";
    if (cmd == "uml\xC3\xA4ut") r = "reply \xE2\x82\xAC";
    // An exception from the handler means no reply for that command. The ping that follows must
    // still be answered, which shows the protocol thread survived.
    if (cmd == "boom") throw std::runtime_error("handler failed");
  });
  // The umlaut and euro sign are spelled as UTF-8 bytes, so the case checks that non-ASCII text
  // survives both the command and the reply.
  struct Case {
    std::string cmd;
    bool answered;
    std::string reply;
  } cases[] = {
      {"empty", true, ""},  // the zlib stream of zero bytes
      {"uml\xC3\xA4ut", true, "reply \xE2\x82\xAC"},
      {"other", true, "All Good"},
      {"boom", false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(srv_.Ovi(c.cmd, "ovi-" + c.cmd));
    // Commands are answered in order, so once this returns the handler has finished. That is why
    // seen can be checked straight away and a missing reply counts as proof of silence.
    auto before = RepliesUntilPing(c.cmd);
    {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(seen, c.cmd);
      EXPECT_NE(handlerThread, std::this_thread::get_id());
    }
    std::vector<FakeLogMessage> mine;
    for (auto& m : before)
      if (m.Service == "ovi-" + c.cmd) mine.push_back(m);
    ASSERT_EQ(mine.size(), c.answered ? 1u : 0u) << c.cmd;
    if (c.answered) {
      EXPECT_TRUE(mine[0].HasData);
      EXPECT_EQ(Inflate(mine[0].Data), c.reply) << c.cmd;
    }
  }
}

// Messages that must get no answer at all; the protocol thread goes on.
TEST_F(Transport, MalformedInputIsDroppedWithoutReply) {
  using F = std::vector<std::vector<std::uint8_t>>;
  // A well-formed ping record. Put inside broken framing it would produce a visible "AllGood" if
  // the client accepted the message, so silence shows that the framing was refused.
  TxLogCommandProtocol ping;
  ping.Command = LOG_FORMAT_ALIVE;
  auto pingRec = ping.Encode();
  std::vector<std::uint8_t> svc = {'b', 'a', 'd'};
  // 6 MiB of one letter shrinks to a few kilobytes, so the message itself is small and the size
  // shows up only on inflating.
  std::string bomb(6u << 20, 'A');  // inflates above the operator-command limit
  TxLogCommandProtocol big;
  big.Command = LOG_FORMAT_OVI;
  big.Args = Zlib(bomb, 9);
  // The complete frames are an empty delimiter, a one-byte framing command, the service and the
  // record; checksum tells the fake server how to close the message. Among the broken records,
  // 0x08 is a varint tag without a value, 0x0B is field 1 as a group start (1 * 8 + 3), and 0x0A
  // 0x05 announces five bytes that never follow.
  struct Case {
    const char* name;
    F frames;
    const char* checksum;
  } cases[] = {
      {"bad checksum", {{}, {4}, svc, pingRec}, "bad"},
      {"no checksum frame", {{}, {4}, svc, pingRec}, "none"},
      {"only one frame before the checksum", {{}}, "good"},
      {"no frame at all", {}, "good"},
      {"framing command of two bytes", {{}, {4, 4}, svc, pingRec}, "good"},
      {"empty framing command", {{}, {}, svc, pingRec}, "good"},
      {"record frame missing", {{}, {4}, svc}, "good"},
      {"unknown command -7", {{}, {5}, svc, TxLogCommandProtocol{-7, {}}.Encode()}, "good"},
      {"unknown command -1", {{}, {5}, svc, TxLogCommandProtocol{-1, {}}.Encode()}, "good"},
      {"unknown command 0", {{}, {5}, svc, TxLogCommandProtocol{0, {}}.Encode()}, "good"},
      {"record that does not decode", {{}, {4}, svc, {0x08}}, "good"},
      {"group wire type", {{}, {4}, svc, {0x0B}}, "good"},
      {"operator command that is not zlib", {{}, {4}, svc, TxLogCommandProtocol{-4, {1, 2, 3}}.Encode()}, "good"},
      {"operator command with no args", {{}, {4}, svc, TxLogCommandProtocol{-4, {}}.Encode()}, "good"},
      {"operator command above the size limit", {{}, {4}, svc, big.Encode()}, "good"},
      {"handle list that does not decode", {{}, {4}, svc, TxLogCommandProtocol{-2, {0x0A, 0x05}}.Encode()}, "good"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(srv_.Raw(c.frames, c.checksum)) << c.name;
    // Pinging after each case shows two things: the bad message got no answer, and it did not stop
    // the thread from serving the next command.
    auto before = RepliesUntilPing();
    EXPECT_TRUE(before.empty()) << c.name << ": " << before.size() << " answer(s)";
  }
  // The two-byte framing command is sent again because later cases may have replaced the stored
  // error text. The valid ping after it leaves that text in place for the check.
  ASSERT_TRUE(srv_.Raw({{}, {4, 4}, svc, pingRec}, "good"));
  RepliesUntilPing();
  EXPECT_EQ(logger_.load()->LastReceiveError(), "Unexpected frame in ZMQ message.");
  // The Ready framing command stores the identity and answers nothing.
  ASSERT_TRUE(srv_.Ready("client-7"));
  EXPECT_TRUE(RepliesUntilPing().empty());
  EXPECT_EQ(logger_.load()->SelfId(), "client-7");
  ASSERT_TRUE(srv_.Heartbeat());
  EXPECT_TRUE(RepliesUntilPing().empty());
  // A default time_point stands for no heartbeat so far, so any other value shows that one was
  // recorded.
  EXPECT_NE(logger_.load()->LastHeartbeat(), std::chrono::steady_clock::time_point{});
  // Only a lower bound, so the test does not settle which of the dropped cases count as receive
  // errors.
  EXPECT_GE(logger_.load()->ReceiveErrors(), 5u);
  EXPECT_EQ(logger_.load()->State(), TZMQState::Connected);
}

// A very large message with a wrong checksum is dropped; the client goes on.
TEST_F(Transport, HugeMessageFromTheServer) {
  // 70 << 20 is 73,400,320 bytes, or 70 MiB.
  ASSERT_TRUE(srv_.Big(70u << 20));
  auto before = RepliesUntilPing();
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(logger_.load()->ReceiveErrors(), 1u);
}

TEST_F(Transport, LiveWatchesAreCollectedOnTheMainThread) {
  // The test thread plays the main thread here. The queue must be installed before the command is
  // sent, since the collection is handed to that queue.
  rtl::TMainThreadQueue mainQueue;
  rtl::SetMainThread();
  mainQueue.Install();
  std::atomic<std::thread::id> collectedOn{};
  auto id = rtl::TMessageManager::DefaultManager().SubscribeToMessage<TxLiveWatchesMessage>(
      [&](rtl::TObject*, TxLiveWatchesMessage& m) {
        collectedOn = std::this_thread::get_id();
        m.Add("name", "value", TxWatchAlign::Left);
        m.Add("count", 42, TxWatchAlign::Right);
        m.Add("on", true, TxWatchAlign::Center);
        m.Add("pi", 3.14159, 2, TxWatchAlign::Left);
      });
  ASSERT_TRUE(srv_.Command(LOG_FORMAT_LIVE_WATCHES, {}, "lw"));
  std::optional<FakeLogMessage> r;
  // Pumping and looking for the reply have to alternate: the reply can't be built until the
  // collection has run on this thread, so one long WaitFor would hold up what it waits for. 500
  // rounds of at most 10 ms plus 1 ms give about 5.5 seconds.
  for (int i = 0; i < 500 && !r; ++i) {
    mainQueue.WaitAndProcess(10ms);
    r = srv_.WaitFor([](const FakeLogMessage& m) { return m.Service == "lw"; }, 1ms);
  }
  rtl::TMessageManager::DefaultManager().Unsubscribe(id);
  mainQueue.Remove();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(collectedOn.load(), std::this_thread::get_id());
  TxLogLiveWatchesProtocol p;
  p.Decode(r->Data);
  // Values travel as text and in the order added: 42 becomes "42", true becomes "True", and
  // 3.14159 with two decimals becomes "3.14".
  std::vector<TxLiveWatch> expect = {{"name", "value", TxWatchAlign::Left},
                                     {"count", "42", TxWatchAlign::Right},
                                     {"on", "True", TxWatchAlign::Center},
                                     {"pi", "3.14", TxWatchAlign::Left}};
  EXPECT_EQ(p.Watches, expect);
}

// A main thread that does not answer must not keep the client from closing.
TEST_F(Transport, DisconnectWhileLiveWatchesWaitForTheMainThread) {
  rtl::TMainThreadQueue mainQueue;  // installed but never pumped
  rtl::SetMainThread();
  mainQueue.Install();
  ASSERT_TRUE(srv_.Command(LOG_FORMAT_LIVE_WATCHES, {}, "stuck"));
  // Gives the protocol thread time to take the command and start waiting for the queue, so that
  // Disconnect has a wait to break off.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  CloudLog::Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(CloudLog::HasLogger());
  mainQueue.Remove();
}

TEST_F(Transport, ServiceOfRecordsAndReplies) {
  CloudLog::Send("to default", TxLogLevel::Error, "", LOG_FORMAT_NONE, {});
  CloudLog::Send("to other", TxLogLevel::Error, "other", LOG_FORMAT_NONE, {});
  auto a = srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "to default"; });
  auto b = srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "to other"; });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Service, "svc");  // the facade's current service
  EXPECT_EQ(b->Service, "other");
}

TEST_F(Transport, SameBrokerNeitherReconnectsNorWaits) {
  // The identity under which the server knows this connection. Comparing it at the end shows that
  // the last record came over the same one.
  std::string identity = connected_->Json->Get("identity")->AsString()->Text();
  auto t0 = std::chrono::steady_clock::now();
  // Fifty calls within 200 ms leave about 4 ms for each, so even a short reconnect pause per call
  // would break the limit.
  for (int i = 0; i < 50; ++i) logger_.load()->SetBroker(srv_.Endpoint());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  CloudLog::Send("again", TxLogLevel::Error, "", LOG_FORMAT_NONE, {});
  auto m = srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "again"; });
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Json->Get("identity")->AsString()->Text(), identity);
}

TEST_F(Transport, RecordsAfterADisconnectCommandArriveInOrder) {
  // One second is long enough to send all twenty records during the pause, and short enough for
  // them to arrive within the 10 seconds allowed below.
  logger_.load()->SetReconnectDelayMs(1000);
  ASSERT_TRUE(srv_.DisconnectClient());
  // Waits until the client has left the connected state. Without this, the records could go out
  // over the old connection and the test would say nothing about the pause.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       logger_.load()->State() == TZMQState::Connected && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(logger_.load()->State(), TZMQState::Connected);
  for (int i = 0; i < 20; ++i)
    CloudLog::Send("after " + std::to_string(i), TxLogLevel::Error, "", LOG_FORMAT_NONE, {});
  auto got = srv_.WaitForCount(
      [](const FakeLogMessage& m) { return m.Text.rfind("after ", 0) == 0; }, 20, 10s);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i].Text, "after " + std::to_string(i));
  EXPECT_EQ(logger_.load()->State(), TZMQState::Connected);
}

// The reconnect pause after a Disconnect command keeps its original length.
TEST_F(Transport, DefaultReconnectPauseAfterDisconnectCommand) {
  ASSERT_TRUE(srv_.DisconnectClient());
  // The clock covers both loops: up to 2 seconds for the connection to drop, then the time until
  // it is back. If it never dropped, the second loop would end at once and the lower bound of 5400
  // ms would fail.
  auto t0 = std::chrono::steady_clock::now();
  while (logger_.load()->State() == TZMQState::Connected && std::chrono::steady_clock::now() - t0 < 2s)
    std::this_thread::sleep_for(1ms);
  while (logger_.load()->State() != TZMQState::Connected && std::chrono::steady_clock::now() - t0 < 10s)
    std::this_thread::sleep_for(5ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 5400ms);
  EXPECT_LT(took, 7000ms);
}

TEST_F(Transport, QueuedRecordsLeaveBeforeTheSocketCloses) {
  for (int i = 0; i < 300; ++i)
    CloudLog::Send("q" + std::to_string(i), TxLogLevel::Error, "", LOG_FORMAT_NONE, {});
  // No pause before this call, so many of the 300 records may still be queued. Disconnect has to
  // send them before it closes the socket.
  CloudLog::Disconnect();  // right away
  auto got = srv_.WaitForCount([](const FakeLogMessage& m) { return m.Text[0] == 'q'; }, 300, 5s);
  EXPECT_EQ(got.size(), 300u);

  // Moving to another broker: what was queued goes to the old one first.
  FakeLogServer other;
  for (int i = 0; i < 300; ++i)
    CloudLog::Send("m" + std::to_string(i), TxLogLevel::Error, "", LOG_FORMAT_NONE, {});
  // Connecting elsewhere must first empty the queue towards the old server, so the "m" records are
  // expected at srv_ while other gets its own connected notice.
  CloudLog::Connect(other.Endpoint(), "svc2");
  auto old = srv_.WaitForCount([](const FakeLogMessage& m) { return m.Text[0] == 'm'; }, 300, 5s);
  EXPECT_EQ(old.size(), 300u);
  EXPECT_TRUE(other.WaitFor([](const FakeLogMessage& m) { return m.Text == "connected"; }).has_value());
}

TEST_F(Transport, AbsentServerBoundsTheQueueAndNeverBlocks) {
  int port;
  {
    // A server is started and destroyed just to obtain a port number on which nothing listens any
    // more.
    FakeLogServer gone;
    port = gone.Port();
  }
  std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  CloudLog::Connect(ep, "svc");
  logger_.load()->SetQueueLimit(100);
  // 10,000 records in the socket and 100 in the queue make 10,100 places, so at least 1,900 of the
  // 12,000 must be dropped.
  const int n = 12000;  // above the socket's 10000 and the queue's 100
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    CloudLog::Send("lost " + std::to_string(i), TxLogLevel::Error, "", LOG_FORMAT_NONE, {});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(CloudLog::QueuedCount(), 100u);
  EXPECT_GT(CloudLog::DroppedCount(), 0u);

  // The server comes up on that port: the newest records arrive, oldest dropped first.
  FakeLogServer late(ep);
  // Looks for "lost 11999", the last one sent. It arrives only if dropping favours the newest
  // records; the long wait leaves room for the socket to reconnect.
  auto got = late.WaitFor([&](const FakeLogMessage& m) { return m.Text == "lost " + std::to_string(n - 1); }, 30s);
  EXPECT_TRUE(got.has_value());
}

TEST_F(Transport, InvalidEndpointKeepsRecordsQueuedUntilALaterConnection) {
  CloudLog::Connect("tcp://no port here", "svc");
  // An endpoint that can't be used leaves the client idle instead of failing, and the record sent
  // next waits in the queue until a valid Connect.
  EXPECT_EQ(CloudLog::GetState(), TZMQState::Idle);
  CloudLog::Send("kept", TxLogLevel::Error, "", LOG_FORMAT_NONE, {});
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(CloudLog::QueuedCount(), 1u);
  CloudLog::Connect(srv_.Endpoint(), "svc");
  auto kept = srv_.WaitFor([](const FakeLogMessage& m) { return m.Text == "kept"; });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(CloudLog::GetState(), TZMQState::Connected);
}

TEST_F(Transport, StartAndStopManyTimes) {
  double lastId = CloudLog::GetClientID();
  for (int i = 0; i < 15; ++i) {
    CloudLog::Disconnect();
    EXPECT_EQ(CloudLog::GetClientID(), 0.0);
    EXPECT_FALSE(CloudLog::HasLogger());
    // The client id is built from the creation time, so a short gap keeps two loggers in a row
    // from getting the same one.
    std::this_thread::sleep_for(2ms);
    // There is no Connect in this loop: Send alone has to create a new logger and reach the same
    // server again.
    CloudLog::Send("round " + std::to_string(i), TxLogLevel::Error, "", LOG_FORMAT_NONE, {});
    double id = CloudLog::GetClientID();
    EXPECT_NE(id, lastId);
    lastId = id;
  }
  // One logger from SetUp plus fifteen from the rounds.
  EXPECT_EQ(created_.load(), 16);
  auto got = srv_.WaitForCount([](const FakeLogMessage& m) { return m.Text.rfind("round ", 0) == 0; }, 15);
  EXPECT_EQ(got.size(), 15u);
}
