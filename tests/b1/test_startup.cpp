// Start-up of the logging client and the main logger's connection, seen from a real
// peer: the fake log server (scripts/fakelogserver.py, a ZeroMQ ROUTER socket started
// by the test) decodes every frame and record independently of the C++ code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exefolder.h"
#include "libb1.h"
#include "libloginfo.h"
#include "liblogtest.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using namespace std::chrono_literals;

// Records the fake log server received until `done` holds for one of them (that one
// included), in arrival order; throws when it does not come in time.
std::vector<FakeLogMessage> RecordsUntil(FakeLogServer& srv, const FakeLogServer::Pred& done,
                                         std::chrono::milliseconds timeout = 15s) {
  // The loop takes records one at a time with a predicate that accepts everything, so a record
  // taken here is gone for later calls. Tests use that to drain Init's records before they count
  // their own.
  std::vector<FakeLogMessage> got;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole loop: if a record arrives 4 s into a 15 s timeout, the next
    // wait gets 11 s. A steady stream of unrelated records therefore cannot extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = srv.WaitFor([](const FakeLogMessage&) { return true; }, left);
    if (!m) break;
    got.push_back(*m);
    // Tested after the push, so the matching record is the last element and callers can read it
    // with back().
    if (done(got.back())) return got;
  }
  // The exception lists the format and the first 60 characters of each record taken, which shows
  // where the sequence stopped.
  std::string seen;
  for (const auto& r : got)
    seen += "\n  [" + std::to_string(r.DataFormat) + "] " + r.Text.substr(0, 60);
  throw std::runtime_error("expected record did not arrive; seen:" + seen);
}

// rfind with position 0 matches at the start of the text only. The format test keeps out the reply
// to an info request, which has format -5 and carries the same text as payload.
bool IsInfoText(const FakeLogMessage& r) { return r.DataFormat == 0 && r.Text.rfind("!n=", 0) == 0; }

// Only the records of the main logger (empty LogClass).
std::vector<FakeLogMessage> MainLogger(const std::vector<FakeLogMessage>& all) {
  // Arrival order is kept, so callers can check positions in the result.
  std::vector<FakeLogMessage> out;
  for (const auto& r : all)
    if (r.LogClass.empty()) out.push_back(r);
  return out;
}

// The logger, its stored info text and CloudLog's level are shared by the whole process. SetUp
// drops stored text so InfoStr computes it, and TearDown puts back the Warning level that Init
// lowers to Info.
struct StartupFixture : ::testing::Test {
  void SetUp() override {
    b1_startup();
    brel().SetInfoStr(std::string());
  }
  void TearDown() override {
    brel().disConnect();
    CloudLog::SetLogLevel(TxLogLevel::Warning);
  }
};

// Compares addresses, not contents: a second b1_startup must leave pointers and references
// obtained earlier valid.
TEST_F(StartupFixture, StartUpMakesTheGlobalsOnce) {
  ASSERT_NE(logInfo, nullptr);
  tLogInfo* first = logInfo;
  tLogTest* main = &brel();
  b1_startup();
  EXPECT_EQ(logInfo, first);
  EXPECT_EQ(&brel(), main);
  EXPECT_EQ(&flog(), main);
  EXPECT_EQ(&createLogInfo(), first);
  EXPECT_EQ(brel().OwnerClass(), "");
}

TEST_F(StartupFixture, InitSendsConnectionTimersAndInfoTextInOrderAndBeforeOnlyWarnings) {
  FakeLogServer srv;
  const std::string broker = "tcp://127.0.0.1:" + std::to_string(srv.Port());
  // The logger before Init: CloudLog's start level (Warning), records towards its
  // broker; this peer stands in for the default broker.
  CloudLog::SetLogLevel(TxLogLevel::Warning);
  // Both connections lead to the same fake server, so records from before and after Init share one
  // arrival order.
  CloudLog::Connect(broker, "before");
  brel().SetEnabled(true);
  brel().Send(rtl::Variant("normal before"), xNormal);
  brel().info(rtl::Variant("info before"));
  brel().warn(rtl::Variant("warn before"), xWarn);
  brel().error(rtl::Variant("error before"), xError);

  brel().Init("127.0.0.1", "test", srv.Port());
  brel().Send(rtl::Variant("hello"), xNormal);

  // Every record of the process, of any logger: nothing comes between these.
  const auto recs =
      RecordsUntil(srv, [](const FakeLogMessage& r) { return r.Text == "hello"; });
  // Three records precede Init (connected, warn, error), because Warning filters the normal and
  // info ones. Init adds four: connected, timer start, timer end and info text. "hello" is the
  // eighth.
  ASSERT_EQ(recs.size(), 8u);
  EXPECT_EQ(recs[0].Text, "connected");
  EXPECT_EQ(recs[0].Service, "before");
  EXPECT_EQ(recs[1].Text, "warn before");
  EXPECT_EQ(recs[1].Level, 2);
  EXPECT_EQ(recs[2].Text, "error before");
  EXPECT_EQ(recs[2].Level, 3);

  EXPECT_EQ(recs[3].Text, "connected");
  EXPECT_EQ(recs[3].DataFormat, -1);
  EXPECT_EQ(recs[3].Level, 3);
  EXPECT_EQ(recs[3].Service, "test");
  // The timer pair comes from computing the info text, so it has to arrive ahead of the text
  // itself.
  EXPECT_EQ(recs[4].Text, "Timer Started [GetInfoIf]");
  EXPECT_THAT(recs[5].Text, StartsWith("TIMER ENDED [GetInfoIf] ms: "));
  EXPECT_TRUE(IsInfoText(recs[6])) << recs[6].Text;
  EXPECT_EQ(recs[6].Level, 1);
  EXPECT_EQ(recs[6].Service, "test");
  EXPECT_EQ(recs[7].Text, "hello");

  EXPECT_EQ(brel().LogURI, broker);
  EXPECT_EQ(brel().server, "127.0.0.1");
  EXPECT_EQ(brel().service, "test");
  // Init has opened the level to Info; without that, "hello" at xNormal would have been filtered
  // like "normal before".
  EXPECT_EQ(CloudLog::GetLogLevel(), TxLogLevel::Info);
}

TEST_F(StartupFixture, InfoTextLinesAndTheLogServersInfoRequest) {
  FakeLogServer srv;
  brel().Init("127.0.0.1", "test", srv.Port());
  const auto recs = RecordsUntil(srv, IsInfoText);
  const std::string info = recs.back().Text;

  // The expected head is built from the same source the logger reads, so the test does not depend
  // on the machine's name or user.
  tLogInfoSource& src = logInfo->Source();
  const std::string device = src.ComputerName();
  const std::string user = src.UserName();
  const std::string head = "!n=" + device + " (" + user + ")\r\ncpu=" + device + "\r\nuser=" +
                           user + "\r\nexe=" + rtl::ExePath() + "\r\n";
  EXPECT_EQ(info.substr(0, head.size()), head);
  // substr throws when the text is shorter than the head, so a truncated info text ends the test
  // here.
  const std::string lines = info.substr(head.size());
  EXPECT_THAT(lines, StartsWith("$type=tLogInfo\r\nAppEXE=b1_test_startup\r\n"));
  EXPECT_THAT(lines, HasSubstr("\r\nDeviceOS=Linux\r\n"));
  EXPECT_THAT(lines, ::testing::EndsWith("\r\nDevPlatform=VCL\r\n"));
  EXPECT_EQ(lines.find('"'), std::string::npos);

  // The log server's info request (-5) is answered, on the transport's thread, with
  // the same text under the service it came with.
  ASSERT_TRUE(srv.Command(LOG_FORMAT_REQINIT, {}, "asks"));
  // Records arriving ahead of the reply are skipped; only the last one taken is checked.
  const auto reply = RecordsUntil(srv, [](const FakeLogMessage& r) { return r.DataFormat == -5; });
  EXPECT_EQ(reply.back().PayloadText, info);
  EXPECT_EQ(reply.back().Service, "asks");
  EXPECT_EQ(reply.back().Text, "");
}

TEST_F(StartupFixture, StoredInfoTextIsSentUntilDisconnect) {
  FakeLogServer srv;
  brel().SetInfoStr("fixed text");
  EXPECT_EQ(brel().InfoStr(), "fixed text");
  brel().Init("127.0.0.1", "test", srv.Port());
  brel().Send(rtl::Variant("after"), xNormal);
  // A marker record ends the wait because "fixed text" lacks the "!n=" prefix that IsInfoText
  // looks for.
  const auto recs = MainLogger(RecordsUntil(srv, [](const FakeLogMessage& r) { return r.Text == "after"; }));
  ASSERT_EQ(recs.size(), 3u);  // no timer records: nothing was computed
  EXPECT_EQ(recs[0].Text, "connected");
  EXPECT_EQ(recs[1].Text, "fixed text");
  EXPECT_EQ(static_cast<std::string>(LoggerInfoStr), "fixed text");

  // Disconnecting also discards the stored text, which is why the next InfoStr computes a fresh
  // one. TearDown disconnects again, so a repeated call must be harmless.
  brel().disConnect();
  EXPECT_FALSE(brel().Enabled());
  EXPECT_FALSE(CloudLog::HasLogger());
  EXPECT_THAT(brel().InfoStr(), StartsWith("!n="));  // computed again
}

TEST_F(StartupFixture, EveryReadWithoutStoredTextComputesAgain) {
  FakeLogServer srv;
  brel().Init("127.0.0.1", "test", srv.Port());
  // Takes Init's own timer pair and info text off the server, so the count below starts with the
  // two reads.
  RecordsUntil(srv, IsInfoText);
  const std::string a = brel().InfoStr();
  const std::string b = brel().InfoStr();
  brel().Send(rtl::Variant("end"), xNormal);
  EXPECT_EQ(a, b);
  const auto recs = MainLogger(RecordsUntil(srv, [](const FakeLogMessage& r) { return r.Text == "end"; }));
  // Two reads give a timer pair each, at 0-1 and 2-3, and "end" is the fifth record.
  ASSERT_EQ(recs.size(), 5u);
  for (int i : {0, 2}) {
    EXPECT_EQ(recs[i].Text, "Timer Started [GetInfoIf]");
    EXPECT_THAT(recs[i + 1].Text, StartsWith("TIMER ENDED [GetInfoIf]"));
  }
}

TEST_F(StartupFixture, InfoTextsReadOnSeveralThreadsKeepTheirTimerPairsTogether) {
  FakeLogServer srv;
  brel().Init("127.0.0.1", "test", srv.Port());
  RecordsUntil(srv, IsInfoText);
  std::vector<std::thread> readers;
  // Sized before the threads use it and never resized; each thread writes its own element, so no
  // lock is needed. The index t is captured by value because the loop goes on changing it.
  std::vector<std::string> texts(4);
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&texts, t] {
      for (int i = 0; i < 5; ++i) texts[t] = brel().InfoStr();
    });
  // Joining before "end" is sent makes that record the last one and lets the main thread read the
  // texts.
  for (auto& r : readers) r.join();
  brel().Send(rtl::Variant("end"), xNormal);
  for (const auto& t : texts) EXPECT_EQ(t, texts[0]);
  const auto recs = MainLogger(RecordsUntil(srv, [](const FakeLogMessage& r) { return r.Text == "end"; }));
  // 4 threads times 5 reads times 2 timer records is 40, plus "end".
  ASSERT_EQ(recs.size(), 41u);
  // Pairs start at even indexes, 0 to 38; the bound leaves out "end" at 40. Two computations
  // overlapping would put a start record at an odd index and fail.
  for (size_t i = 0; i + 1 < recs.size(); i += 2) {
    EXPECT_EQ(recs[i].Text, "Timer Started [GetInfoIf]") << i;
    EXPECT_THAT(recs[i + 1].Text, StartsWith("TIMER ENDED [GetInfoIf]")) << i;
  }
}

// A device information object whose first gathering fails before it has any lines.
class tBrokenSource : public tLogInfoSource {
 public:
  std::string HostName() override { return "h"; }
  std::string ComputerName() override { return "broken-pc"; }
  int OSPlatform() override { return 5; }
  tOSInfo OS() override { return {}; }
  tBiosInfo Bios() override { return {}; }
  tNetInfo Network() override { return {}; }
  std::vector<std::string> LocalAddresses() override { return {}; }
  std::string UserName() override { return "nobody"; }
  std::string ExePath() override { return "/x/app"; }
  std::string PackageBuild() override { return "1"; }
  // The one override that throws; the other values are fixed, so the resulting text can be
  // compared exactly.
  std::string PackageVersion() override { throw std::runtime_error("no version"); }
  std::vector<tDisplay> Displays() override { return {}; }
};

// Replaces the throwing PackageVersion with a plain value, so the network query is the only thing
// that fails.
class tNoNetworkSource : public tBrokenSource {
 public:
  tNetInfo Network() override { throw std::runtime_error("netlink refused"); }
  std::string PackageVersion() override { return "1.0"; }
};

TEST_F(StartupFixture, FailingAddressSourceAnswersItsMessageAndLogsNothing) {
  FakeLogServer srv;
  brel().Init("127.0.0.1", "test", srv.Port());
  RecordsUntil(srv, IsInfoText);
  tLogInfo info(std::make_unique<tNoNetworkSource>());
  // The address getters hand back the exception's message as their result instead of throwing.
  // DeviceIPs does so too, although LocalAddresses here merely returns an empty list.
  EXPECT_EQ(info.DeviceIP(), "netlink refused");
  EXPECT_EQ(info.DeviceIPs(), "netlink refused");
  // GetInfo also keeps the exception inside: the message goes to ParseError and gotinfo stays
  // false.
  info.GetInfo();
  EXPECT_EQ(info.ParseError(), "netlink refused");
  EXPECT_FALSE(info.gotinfo());
  brel().Send(rtl::Variant("marker"), xNormal);
  const auto recs = RecordsUntil(srv, [](const FakeLogMessage& r) { return r.Text == "marker"; });
  // Not filtered through MainLogger, so a record from any logger would break the count.
  ASSERT_EQ(recs.size(), 1u) << recs.front().Text;
}

TEST_F(StartupFixture, InfoTextWithoutDeviceLines) {
  tLogInfo broken(std::make_unique<tBrokenSource>());
  // The global is pointed at a local object, so it must be restored before this test returns.
  // EXPECT_NO_THROW catches an exception and continues, so the restoring line is still reached.
  tLogInfo* saved = logInfo;
  logInfo = &broken;
  std::string text;
  EXPECT_NO_THROW(text = brel().InfoStr());
  logInfo = saved;
  // The four head lines come straight from the source and survive the failed gathering; the
  // "$type" line and those after it are left out.
  EXPECT_EQ(text, "!n=broken-pc (nobody)\r\ncpu=broken-pc\r\nuser=nobody\r\nexe=/x/app\r\n");
  EXPECT_FALSE(broken.gotinfo());
  EXPECT_THAT(broken.ParseError(), HasSubstr("no version"));
}

}  // namespace
