// Start-up of the logging client and the main logger's connection, seen from a real
// peer: the fake log server (scripts/fakelogserver.py, a ZeroMQ ROUTER socket started
// by the test) decodes every frame and record independently of the C++ code.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exefolder.h"
#include "jsonmodel.h"
#include "libb1.h"
#include "libloginfo.h"
#include "liblogtest.h"
#include "x.CloudLogging.h"

extern char** environ;

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using namespace std::chrono_literals;

// One record as the fake server decoded it.
struct tRecord {
  std::string text;
  int level = -99;
  int format = -99;
  std::string logClass;
  std::string service;
  std::string payload;  // Data decoded by its format (info reply, dumps)
};

// The fake log server as a child process: requests on its stdin, events on its stdout.
class tFakeLogServer {
 public:
  tFakeLogServer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(TS_SCRIPTS_DIR) + "/fakelogserver.py";
    const char* argv[] = {TS_PYTHON, script.c_str(), "--bind", "tcp://127.0.0.1:0", nullptr};
    const int rc = posix_spawn(&FPid, TS_PYTHON, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    FIn = in[1];
    FOut = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the fake log server");
    auto ev = NextEvent(15s);
    if (!ev || ev->Get("event")->Value() != "listening")
      throw std::runtime_error("the fake log server did not start");
    FPort = static_cast<int>(*ev->Get("port")->AsNumber()->AsInt64());
  }

  ~tFakeLogServer() {
    Request(R"({"op":"quit"})");
    close(FIn);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
        FPid = 0;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (FPid) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FOut);
  }

  int Port() const { return FPort; }

  void Request(const std::string& line) {
    const std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = write(FIn, l.data(), l.size());
  }

  // Records received until `done` holds for one of them (that one included); throws
  // when it does not come in time.
  std::vector<tRecord> RecordsUntil(const std::function<bool(const tRecord&)>& done,
                                    std::chrono::milliseconds timeout = 15s) {
    std::vector<tRecord> got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = NextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!ev) break;
      if (ev->Get("event")->Value() != "message" || !ev->Get("record")) continue;
      const rtl::TJSONObject* r = ev->Get("record")->AsObject();
      tRecord rec;
      rec.text = r->Get("MessageText") ? r->Get("MessageText")->Value() : "";
      rec.level = static_cast<int>(r->Get("Level")->AsNumber()->AsInt64().value_or(-99));
      rec.format = static_cast<int>(r->Get("DataFormat")->AsNumber()->AsInt64().value_or(-99));
      rec.logClass = r->Get("LogClass") ? r->Get("LogClass")->Value() : "";
      rec.service = ev->Get("service") ? ev->Get("service")->Value() : "";
      if (const rtl::TJSONValue* p = ev->Get("payload"); p && p->AsObject() && p->AsObject()->Get("text"))
        rec.payload = p->AsObject()->Get("text")->Value();
      got.push_back(rec);
      if (done(rec)) return got;
    }
    std::string seen;
    for (const auto& r : got) seen += "\n  [" + std::to_string(r.format) + "] " + r.text.substr(0, 60);
    throw std::runtime_error("expected record did not arrive; seen:" + seen);
  }

 private:
  std::unique_ptr<rtl::TJSONObject> NextEvent(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto nl = FBuffer.find('\n');
      if (nl != std::string::npos) {
        const std::string line = FBuffer.substr(0, nl);
        FBuffer.erase(0, nl + 1);
        return rtl::ParseJSONObject(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char buf[65536];
      const ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) return nullptr;
      FBuffer.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t FPid = 0;
  int FIn = -1, FOut = -1;
  int FPort = 0;
  std::string FBuffer;
};

bool IsInfoText(const tRecord& r) { return r.format == 0 && r.text.rfind("!n=", 0) == 0; }

// Only the records of the main logger (empty LogClass); the device information's own
// logger may report a missing address meanwhile.
std::vector<tRecord> MainLogger(const std::vector<tRecord>& all) {
  std::vector<tRecord> out;
  for (const auto& r : all)
    if (r.logClass.empty()) out.push_back(r);
  return out;
}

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
  tFakeLogServer srv;
  const std::string broker = "tcp://127.0.0.1:" + std::to_string(srv.Port());
  // The logger before Init: CloudLog's start level (Warning), records towards its
  // broker; this peer stands in for the default broker.
  CloudLog::SetLogLevel(TxLogLevel::Warning);
  CloudLog::Connect(broker, "before");
  brel().SetEnabled(true);
  brel().Send(rtl::Variant("normal before"), xNormal);
  brel().info(rtl::Variant("info before"));
  brel().warn(rtl::Variant("warn before"), xWarn);
  brel().error(rtl::Variant("error before"), xError);

  brel().Init("127.0.0.1", "test", srv.Port());
  brel().Send(rtl::Variant("hello"), xNormal);

  const auto all = srv.RecordsUntil([](const tRecord& r) { return r.text == "hello"; });
  const auto recs = MainLogger(all);
  ASSERT_EQ(recs.size(), 8u);
  EXPECT_EQ(recs[0].text, "connected");
  EXPECT_EQ(recs[0].service, "before");
  EXPECT_EQ(recs[1].text, "warn before");
  EXPECT_EQ(recs[1].level, 2);
  EXPECT_EQ(recs[2].text, "error before");
  EXPECT_EQ(recs[2].level, 3);

  EXPECT_EQ(recs[3].text, "connected");
  EXPECT_EQ(recs[3].format, -1);
  EXPECT_EQ(recs[3].level, 3);
  EXPECT_EQ(recs[3].service, "test");
  EXPECT_EQ(recs[4].text, "Timer Started [GetInfoIf]");
  EXPECT_THAT(recs[5].text, StartsWith("TIMER ENDED [GetInfoIf] ms: "));
  EXPECT_TRUE(IsInfoText(recs[6])) << recs[6].text;
  EXPECT_EQ(recs[6].level, 1);
  EXPECT_EQ(recs[6].service, "test");
  EXPECT_EQ(recs[7].text, "hello");

  EXPECT_EQ(brel().LogURI, broker);
  EXPECT_EQ(brel().server, "127.0.0.1");
  EXPECT_EQ(brel().service, "test");
  EXPECT_EQ(CloudLog::GetLogLevel(), TxLogLevel::Info);
}

TEST_F(StartupFixture, InfoTextLinesAndTheLogServersInfoRequest) {
  tFakeLogServer srv;
  brel().Init("127.0.0.1", "test", srv.Port());
  const auto recs = srv.RecordsUntil(IsInfoText);
  const std::string info = recs.back().text;

  tLogInfoSource& src = logInfo->Source();
  const std::string device = src.ComputerName();
  const std::string user = src.UserName();
  const std::string head = "!n=" + device + " (" + user + ")\r\ncpu=" + device + "\r\nuser=" +
                           user + "\r\nexe=" + rtl::ExePath() + "\r\n";
  EXPECT_EQ(info.substr(0, head.size()), head);
  const std::string lines = info.substr(head.size());
  EXPECT_THAT(lines, StartsWith("$type=tLogInfo\r\nAppEXE=b1_test_startup\r\n"));
  EXPECT_THAT(lines, HasSubstr("\r\nDeviceOS=Linux\r\n"));
  EXPECT_THAT(lines, ::testing::EndsWith("\r\nDevPlatform=VCL\r\n"));
  EXPECT_EQ(lines.find('"'), std::string::npos);

  // The log server's info request (-5) is answered, on the transport's thread, with
  // the same text under the service it came with.
  srv.Request(R"({"op":"command","cmd":-5,"service":"asks"})");
  const auto reply = srv.RecordsUntil([](const tRecord& r) { return r.format == -5; });
  EXPECT_EQ(reply.back().payload, info);
  EXPECT_EQ(reply.back().service, "asks");
  EXPECT_EQ(reply.back().text, "");
}

TEST_F(StartupFixture, StoredInfoTextIsSentUntilDisconnect) {
  tFakeLogServer srv;
  brel().SetInfoStr("fixed text");
  EXPECT_EQ(brel().InfoStr(), "fixed text");
  brel().Init("127.0.0.1", "test", srv.Port());
  brel().Send(rtl::Variant("after"), xNormal);
  const auto recs = MainLogger(srv.RecordsUntil([](const tRecord& r) { return r.text == "after"; }));
  ASSERT_EQ(recs.size(), 3u);  // no timer records: nothing was computed
  EXPECT_EQ(recs[0].text, "connected");
  EXPECT_EQ(recs[1].text, "fixed text");
  EXPECT_EQ(static_cast<std::string>(LoggerInfoStr), "fixed text");

  brel().disConnect();
  EXPECT_FALSE(brel().Enabled());
  EXPECT_FALSE(CloudLog::HasLogger());
  EXPECT_THAT(brel().InfoStr(), StartsWith("!n="));  // computed again
}

TEST_F(StartupFixture, EveryReadWithoutStoredTextComputesAgain) {
  tFakeLogServer srv;
  brel().Init("127.0.0.1", "test", srv.Port());
  srv.RecordsUntil(IsInfoText);
  const std::string a = brel().InfoStr();
  const std::string b = brel().InfoStr();
  brel().Send(rtl::Variant("end"), xNormal);
  EXPECT_EQ(a, b);
  const auto recs = MainLogger(srv.RecordsUntil([](const tRecord& r) { return r.text == "end"; }));
  ASSERT_EQ(recs.size(), 5u);
  for (int i : {0, 2}) {
    EXPECT_EQ(recs[i].text, "Timer Started [GetInfoIf]");
    EXPECT_THAT(recs[i + 1].text, StartsWith("TIMER ENDED [GetInfoIf]"));
  }
}

TEST_F(StartupFixture, InfoTextsReadOnSeveralThreadsKeepTheirTimerPairsTogether) {
  tFakeLogServer srv;
  brel().Init("127.0.0.1", "test", srv.Port());
  srv.RecordsUntil(IsInfoText);
  std::vector<std::thread> readers;
  std::vector<std::string> texts(4);
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&texts, t] {
      for (int i = 0; i < 5; ++i) texts[t] = brel().InfoStr();
    });
  for (auto& r : readers) r.join();
  brel().Send(rtl::Variant("end"), xNormal);
  for (const auto& t : texts) EXPECT_EQ(t, texts[0]);
  const auto recs = MainLogger(srv.RecordsUntil([](const tRecord& r) { return r.text == "end"; }));
  ASSERT_EQ(recs.size(), 41u);
  for (size_t i = 0; i + 1 < recs.size(); i += 2) {
    EXPECT_EQ(recs[i].text, "Timer Started [GetInfoIf]") << i;
    EXPECT_THAT(recs[i + 1].text, StartsWith("TIMER ENDED [GetInfoIf]")) << i;
  }
}

TEST_F(StartupFixture, InitWithAHostNameUsesTheDefaultServiceAndPort) {
  // A host that never answers, so no log server of another test run gets the records.
  brel().init("log-server.invalid");
  EXPECT_EQ(brel().LogURI, "tcp://log-server.invalid:7337");
  EXPECT_EQ(CloudLog::GetBroker(), "tcp://log-server.invalid:7337");
  EXPECT_EQ(brel().server, "log-server.invalid");
  EXPECT_EQ(CloudLog::GetService(), "test");
  EXPECT_EQ(brel().service, "test");
  EXPECT_TRUE(brel().Enabled());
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
  std::string PackageVersion() override { throw std::runtime_error("no version"); }
  std::vector<tDisplay> Displays() override { return {}; }
};

class tNoNetworkSource : public tBrokenSource {
 public:
  tNetInfo Network() override { throw std::runtime_error("netlink refused"); }
  std::string PackageVersion() override { return "1.0"; }
};

TEST_F(StartupFixture, FailingAddressSourceIsLoggedByTheDeviceInformationsLogger) {
  tFakeLogServer srv;
  brel().Init("127.0.0.1", "test", srv.Port());
  srv.RecordsUntil(IsInfoText);
  tLogInfo info(std::make_unique<tNoNetworkSource>());
  EXPECT_EQ(info.DeviceIP(), "");
  const auto recs = srv.RecordsUntil([](const tRecord& r) { return r.logClass == "tLogInfo"; });
  EXPECT_EQ(recs.back().text, "tLogInfo.DeviceIP = netlink refused");
  EXPECT_EQ(recs.back().level, 3);
  EXPECT_EQ(info.ParseError(), "DeviceIP: netlink refused");
}

TEST_F(StartupFixture, InfoTextWithoutDeviceLines) {
  tLogInfo broken(std::make_unique<tBrokenSource>());
  tLogInfo* saved = logInfo;
  logInfo = &broken;
  std::string text;
  EXPECT_NO_THROW(text = brel().InfoStr());
  logInfo = saved;
  EXPECT_EQ(text, "!n=broken-pc (nobody)\r\ncpu=broken-pc\r\nuser=nobody\r\nexe=/x/app\r\n");
  EXPECT_FALSE(broken.gotinfo());
  EXPECT_THAT(broken.ParseError(), HasSubstr("no version"));
}

}  // namespace
