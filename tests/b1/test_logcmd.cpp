// The logger's operator commands ("quit" in a child process that must end alone,
// "init", any other), the send notification, the application-wide events, the
// coloured log call, named watch values, the device texts and the search for the log
// client program, seen through the fake log server where records are involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "exefolder.h"
#include "libb1.h"
#include "libloginfo.h"
#include "liblogtest.h"
#include "mainthread.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"

using namespace std::chrono_literals;
using ::testing::StartsWith;

class TCmdProbe : public rtl::TObject {
  RTL_OBJECT(TCmdProbe)

 public:
  TBCH_BREL()
};
RTL_CLASS(TCmdProbe, rtl::TObject)
RTL_END

class TLaterProbe : public rtl::TObject {
  RTL_OBJECT(TLaterProbe)

 public:
  TBCH_BREL()
};
RTL_CLASS(TLaterProbe, rtl::TObject)
RTL_END

namespace {

// ---------------------------------------------------------------- "quit" in a child

// The child: connects to the parent's fake log server, says it is ready and waits for
// the operator's "quit", either running a message loop that the quit hook leaves or
// with no loop at all (then the process exits). It fails when quit never comes.
TEST(LogCmdQuitChild, Run) {
  const char* endpoint = std::getenv("TS_QUIT_PORT");
  const char* mode = std::getenv("TS_QUIT_MODE");
  if (!endpoint || !mode) GTEST_SKIP() << "run by LogCmdQuit";
  b1_startup();
  brel().Init("127.0.0.1", "quitsvc", std::atoi(endpoint));
  if (std::string(mode) == "loop") {
    rtl::TMainThreadQueue q;
    q.Install();
    std::atomic<bool> left{false};
    SetQuitHook([&] { left = true; });
    brel().Send("ready", xNormal);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!left && std::chrono::steady_clock::now() < end) q.WaitAndProcess(20ms);
    ASSERT_TRUE(left.load()) << "quit did not come";
    q.Remove();
    // Left the loop: the program ends normally.
  } else if (std::string(mode) == "repeat") {
    // Counts the hook's runs and where they ran; after the loop is left the process
    // stays a while, as a program does while it shuts down, and then writes what it saw.
    static std::atomic<int> runs{0}, offMain{0};
    const std::thread::id mainId = std::this_thread::get_id();
    rtl::TMainThreadQueue q;
    q.Install();
    SetQuitHook([mainId] {
      runs.fetch_add(1);
      if (std::this_thread::get_id() != mainId) offMain.fetch_add(1);
    });
    brel().Send("ready", xNormal);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (runs.load() == 0 && std::chrono::steady_clock::now() < end) q.WaitAndProcess(20ms);
    ASSERT_EQ(runs.load(), 1) << "quit did not come";
    q.Remove();
    std::this_thread::sleep_for(1500ms);
    const char* result = std::getenv("TS_QUIT_RESULT");
    ASSERT_NE(result, nullptr);
    std::ofstream(result) << runs.load() << " " << offMain.load() << "\n";
  } else {
    // "gone": a hook is set but no loop runs (any more); running the hook here would
    // be off the main thread, so the process exits instead.
    if (std::string(mode) == "gone") SetQuitHook([] { ::_exit(3); });
    brel().Send("ready", xNormal);
    std::this_thread::sleep_for(20s);
    FAIL() << "quit did not end the process";
  }
}


// "QUIT" in capitals: "CommandIn QUIT", then "Killing " + the executable's name, then
// the command's default reply; the child ends with exit code 0 and this process, which
// runs the same executable, lives on.
TEST(LogCmdQuit, QuitEndsOnlyThisProcessAfterItsRecords) {
  for (const char* mode : {"loop", "exit", "gone"}) {
    SCOPED_TRACE(mode);
    FakeLogServer srv;
    const std::string exe = rtl::ExePath();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("TS_QUIT_PORT", std::to_string(srv.Port()).c_str(), 1);
      ::setenv("TS_QUIT_MODE", mode, 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 1);
      ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=LogCmdQuitChild.Run", nullptr);
      ::_exit(127);
    }
    auto ready = srv.WaitFor([](const FakeLogMessage& m) { return m.Text == "ready"; }, 15s);
    ASSERT_TRUE(ready) << "child did not start";
    srv.Clear();
    ASSERT_TRUE(srv.Ovi("QUIT", "quitsvc"));
    const int status = WaitChild(pid, 15s);
    EXPECT_EQ(status, 0);

    std::vector<FakeLogMessage> recs;
    while (recs.empty() || recs.back().DataFormat != LOG_FORMAT_OVI) {
      auto m = srv.WaitFor([](const FakeLogMessage&) { return true; }, 5s);
      if (!m) break;
      recs.push_back(*m);
    }
    std::vector<std::string> texts;
    int reply = -1;
    for (const auto& r : recs) {
      if (r.DataFormat == LOG_FORMAT_OVI) {
        reply = static_cast<int>(texts.size());
        EXPECT_EQ(r.PayloadText, "All Good");
        EXPECT_EQ(r.Service, "quitsvc");
      } else {
        texts.push_back(r.Text);
      }
    }
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "CommandIn QUIT");
    EXPECT_EQ(texts[1], "Killing b1_test_logcmd");
    EXPECT_EQ(reply, 2) << "the reply follows the two records";
  }
}

// Three quick "quit"s: the hook runs once, on the main thread; the later ones do not
// run it again (before, each ran it, the later ones inline on their own thread once the
// loop had gone). Every "quit" that is read is still answered.
TEST(LogCmdQuit, RepeatedQuitRunsTheHookOnceOnTheMainThread) {
  FakeLogServer srv;
  const std::string exe = rtl::ExePath();
  char dir[] = "/tmp/ts_quitXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string result = std::string(dir) + "/result";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TS_QUIT_PORT", std::to_string(srv.Port()).c_str(), 1);
    ::setenv("TS_QUIT_MODE", "repeat", 1);
    ::setenv("TS_QUIT_RESULT", result.c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=LogCmdQuitChild.Run", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(srv.WaitFor([](const FakeLogMessage& m) { return m.Text == "ready"; }, 15s))
      << "child did not start";
  srv.Clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(srv.Ovi("quit", "quitsvc"));
  EXPECT_EQ(WaitChild(pid, 20s), 0);

  std::ifstream in(result);
  int runs = -1, offMain = -1;
  in >> runs >> offMain;
  EXPECT_EQ(runs, 1) << "quit hook runs";
  EXPECT_EQ(offMain, 0) << "quit hook runs off the main thread";
  ::unlink(result.c_str());
  ::rmdir(dir);

  int commands = 0, killing = 0, replies = 0;
  for (const auto& m : srv.Pending()) {
    if (m.DataFormat == LOG_FORMAT_OVI) {
      ++replies;
      EXPECT_EQ(m.PayloadText, "All Good");
    } else if (m.Text == "CommandIn quit") {
      ++commands;
    } else if (m.Text.rfind("Killing ", 0) == 0) {
      ++killing;
    }
  }
  EXPECT_EQ(killing, 1);
  EXPECT_GE(commands, 1);
  EXPECT_EQ(replies, commands) << "every quit read is answered";
}

// ---------------------------------------------------------------- other commands

struct LogCmdTest : ::testing::Test {
  static void SetUpTestSuite() {
    b1_startup();
    srv = new FakeLogServer();
    // A logger made now is the last before the transport: it answers the commands.
    answering = new tLogTest(true);
    answering->SetOwnerClass("TAnswering");
    CloudLog::Disconnect();
    CloudLog::Connect(srv->Endpoint(), "cmd");
    ASSERT_TRUE(srv->WaitFor([](const FakeLogMessage& m) { return m.Text == "connected"; }));
    CloudLog::SetLogLevel(TxLogLevel::Info);
  }
  static void TearDownTestSuite() {
    CloudLog::Disconnect();
    delete srv;
    srv = nullptr;
  }
  void SetUp() override {
    static int n = 0;
    CloudLog::SetLogLevel(TxLogLevel::Info);
    const std::string marker = "marker " + std::to_string(++n);
    brel().Send(marker, xNormal);
    ASSERT_TRUE(srv->WaitFor([&](const FakeLogMessage& m) { return m.Text == marker; }));
    srv->Clear();
  }
  void TearDown() override { CloudLog::SetLogLevel(TxLogLevel::Info); }

  // Records up to and including the first one for which `last` holds.
  static std::vector<FakeLogMessage> Until(const FakeLogServer::Pred& last) {
    std::vector<FakeLogMessage> got;
    for (;;) {
      auto m = srv->WaitFor([](const FakeLogMessage&) { return true; }, 10s);
      if (!m) throw std::runtime_error("record did not arrive");
      got.push_back(*m);
      if (last(*m)) return got;
    }
  }
  static FakeLogServer* srv;
  static tLogTest* answering;  // never freed, like every logger
};
FakeLogServer* LogCmdTest::srv = nullptr;
tLogTest* LogCmdTest::answering = nullptr;

TEST_F(LogCmdTest, InitAndOtherCommands) {
  struct Case {
    const char* cmd;
    std::vector<std::string> texts;  // records before the reply; "!n=" stands for the info text
  } cases[] = {
      {"Init", {"CommandIn Init", "Timer Started [GetInfoIf]", "TIMER ENDED", "!n="}},
      {"status", {"CommandIn status"}},
      {"quit now", {"CommandIn quit now"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ASSERT_TRUE(srv->Ovi(c.cmd, std::string("svc-") + c.cmd));
    const auto recs =
        Until([](const FakeLogMessage& m) { return m.DataFormat == LOG_FORMAT_OVI; });
    ASSERT_EQ(recs.size(), c.texts.size() + 1);
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_THAT(recs[i].Text, StartsWith(c.texts[i])) << i;
      EXPECT_EQ(recs[i].LogClass, "TAnswering") << i;
      EXPECT_EQ(recs[i].Level, 1) << i;
    }
    EXPECT_EQ(recs.back().PayloadText, "All Good");
    EXPECT_EQ(recs.back().Service, std::string("svc-") + c.cmd);
  }
}

TEST_F(LogCmdTest, NamedWatchValuesReplaceOrAppend) {
  tLogTest lg(true);
  lg.W("a", "1");
  lg.W("b", std::string("two"));
  lg.W("a", "3");
  lg.W("flag", true);
  lg.W("n", std::int32_t{-42});
  lg.W("x", 2.5);
  lg.W("flag", false);
  lg.W("empty", "");
  EXPECT_EQ(lg.WatchLines(), (std::vector<std::string>{"a=3", "b=two", "flag=False", "n=-42",
                                                      "x=" + rtl::FloatToStr(2.5), "empty="}));
}

// "red" at Error, "blue" at Warning, anything else (also "Red") at Info; each only
// when CloudLog's level lets it through. The debug line goes to standard error.
TEST_F(LogCmdTest, ColouredLogByColourAndLevel) {
  struct Case {
    const char* colour;
    TxLogLevel level;
    int wire;  // -1: not sent
  } cases[] = {
      {"red", TxLogLevel::Info, 3},     {"red", TxLogLevel::Error, 3},
      {"blue", TxLogLevel::Warning, 2}, {"blue", TxLogLevel::Error, -1},
      {"Red", TxLogLevel::Info, 0},     {"Red", TxLogLevel::Warning, -1},
      {"green", TxLogLevel::Info, 0},   {"", TxLogLevel::FYI, -1},
  };
  TCmdProbe probe;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.colour) + " at level " + std::to_string(static_cast<int>(c.level)));
    CloudLog::SetLogLevel(c.level);
    const std::string desc = "colour" + std::to_string(++i);
    const std::int64_t counted = probe.brel().msgcount();
    probe.brel().Log(desc, rtl::Variant(7), c.colour, &probe);
    EXPECT_EQ(probe.brel().msgcount(), counted);  // not counted
    CloudLog::SetLogLevel(TxLogLevel::Error);
    const std::string end = "end" + std::to_string(i);
    brel().error(end, xError);
    const auto recs = Until([&](const FakeLogMessage& m) { return m.Text == end; });
    if (c.wire < 0) {
      EXPECT_EQ(recs.size(), 1u);
    } else {
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_EQ(recs[0].Text, desc + " = 7");
      EXPECT_EQ(recs[0].Level, c.wire);
      EXPECT_EQ(recs[0].LogClass, "TCmdProbe");
      EXPECT_EQ(recs[0].DataFormat, 0);
    }
  }

  tLogTest lg(true);
  lg.logtoserver = false;
  lg.logtodebug = true;
  ::testing::internal::CaptureStderr();
  lg.Log("debug", rtl::Variant("text"), "red");
  lg.SetEnabled(false);
  lg.Log("disabled", rtl::Variant("no"), "red");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "debug text\n");
}

TEST_F(LogCmdTest, UnhandledExceptionWithAndWithoutSender) {
  std::vector<std::string> seen;
  flog().SetonEH(tEHEvent([&](rtl::TObject* s, const std::exception& e) {
    seen.push_back(std::string(e.what()) + "|" + (s ? s->ClassName() : "none"));
  }));
  TCmdProbe probe;
  const std::runtime_error boom("boom");
  probe.brel().EH(&probe, boom);
  brel().EH(nullptr, boom);
  const auto recs = Until([](const FakeLogMessage& m) { return m.Text == "UNHANDLED EXCEPTION boom"; });
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Text, "UNHANDLED EXCEPTION boom(TCmdProbe)");
  EXPECT_EQ(recs[0].LogClass, "TCmdProbe");
  EXPECT_EQ(recs[0].Level, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"boom|TCmdProbe", "boom|none"}));
  flog().SetonEH(tEHEvent());
}

// flog's onAppLog goes to the loggers that exist at that moment; AppLog always calls
// flog's handler, with the level text.
TEST_F(LogCmdTest, AppLogHandlerAndLevelTexts) {
  TCmdProbe probe;
  tLogTest& before = probe.brel();
  std::vector<std::string> seen;
  flog().SetonAppLog(tAppLogEvent([&](const rtl::Variant& v, const std::string& level) {
    seen.push_back(rtl::VarToStr(v) + "|" + level);
  }));
  EXPECT_TRUE(static_cast<bool>(before.onAppLog()));
  TLaterProbe later;
  EXPECT_FALSE(static_cast<bool>(later.brel().onAppLog()));
  // A logger other than flog keeps the handler to itself.
  tLogTest own(true);
  own.SetonAppLog(tAppLogEvent([](const rtl::Variant&, const std::string&) {}));
  EXPECT_FALSE(static_cast<bool>(later.brel().onAppLog()));

  later.brel().AppLog(rtl::Variant("n"), xNormal);
  later.brel().SetEnabled(false);
  later.brel().AppLog(rtl::Variant("w"), xWarn);  // Enabled is not looked at
  brel().AppLog(rtl::Variant("e"), xError);
  brel().AppLog(rtl::Variant("i"), xinfo);
  EXPECT_EQ(seen, (std::vector<std::string>{"n|", "w|Warning", "e|Error", "i|Info"}));
  flog().SetonAppLog(tAppLogEvent());
}

// Every record sent reaches the last logger that set a notification, with the level
// text; a failing handler is logged once as "gsent" and not called again for that.
TEST_F(LogCmdTest, SendNotificationLevelTextsAndAFailingHandler) {
  tLogTest lg(true);
  std::vector<std::string> simple, full;
  lg.SetonLogSentSimples(tLogTestSendSimples([&](const std::string& m, const std::string& l) {
    if (m.rfind("n-", 0) == 0) simple.push_back(m + "|" + l);
  }));
  lg.SetonLogSent(tLogTestSend([&](const std::string& m, const std::string& l,
                                   const std::string& svc, std::int32_t fmt, const TxByteArray& d) {
    if (m.rfind("n-", 0) == 0)
      full.push_back(m + "|" + l + "|" + svc + "|" + std::to_string(fmt) + "|" +
                     std::to_string(d.size()));
  }));
  brel().Send("n-fyi", xNormal);
  brel().info(rtl::Variant("n-info"));
  brel().warn("n-warn", xWarn);
  brel().error("n-error", xError);
  rtl::TStringList list;
  list.Add("x");
  brel().Send("n-list", &list);
  EXPECT_EQ(simple, (std::vector<std::string>{"n-fyi|", "n-info|Info", "n-warn|Warning",
                                              "n-error|Error", "n-list (1)|Info"}));
  EXPECT_EQ(full, (std::vector<std::string>{"n-fyi|||0|0", "n-info|Info||0|0",
                                            "n-warn|Warning||0|0", "n-error|Error||0|0",
                                            "n-list (1)|Info||1|1"}));

  std::atomic<int> calls{0};
  lg.SetonLogSent(tLogTestSend());
  lg.SetonLogSentSimples(tLogTestSendSimples([&](const std::string&, const std::string&) {
    calls.fetch_add(1);
    throw std::runtime_error("handler broke");
  }));
  brel().Send("one record", xNormal);
  EXPECT_EQ(calls.load(), 1);
  const auto recs = Until([](const FakeLogMessage& m) { return m.Text.rfind("gsent", 0) == 0; });
  EXPECT_EQ(recs.back().Text, "gsent = handler broke");
  EXPECT_EQ(recs.back().Level, 3);
  EXPECT_EQ(recs.back().LogClass, "tLogTest");
  lg.SetonLogSentSimples(tLogTestSendSimples());
  CloudLog::fonsend = TxSendEvent();
}

TEST_F(LogCmdTest, DeviceTexts) {
  tLogInfo& li = createLogInfo();
  const std::string text = brel().GetDeviceInfo();
  EXPECT_THAT(text, StartsWith("Ver:  " + li.DeviceUser() + " "));
  EXPECT_NE(text.find(li.DeviceOS()), std::string::npos);
  brel().SendDeviceInfo();
  auto rec = srv->WaitFor([&](const FakeLogMessage& m) { return m.Text == text; });
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Level, 1);

  EXPECT_EQ(brel().NewInfo(), "");
  rec = srv->WaitFor([](const FakeLogMessage& m) { return m.Text.rfind("{", 0) == 0; });
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->Text.find("\"$type\":\"tLogInfo\""), std::string::npos);
}

TEST_F(LogCmdTest, RunClientReportsAMissingClient) {
  struct stat st {};
  if (::stat(cBrelClientPath, &st) == 0) GTEST_SKIP() << "a client is installed at " << cBrelClientPath;
  char tmpl[] = "/tmp/ts_runclient_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  rtl::SetExeFolderForTesting(dir);
  std::vector<std::string> shown;
  SetRunClientMessageHook([&](const std::string& t) { shown.push_back(t); });
  brel().RunClient();
  EXPECT_EQ(shown, std::vector<std::string>{"Cannot find client"});

  SetRunClientMessageHook(nullptr);
  ::testing::internal::CaptureStderr();
  brel().RunClient();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot find client\n");

  std::ofstream(dir + "/brel") << "client";
  SetRunClientMessageHook([&](const std::string& t) { shown.push_back(t); });
  brel().RunClient();
  EXPECT_EQ(shown.size(), 1u);  // found: nothing shown
  SetRunClientMessageHook(nullptr);
  rtl::SetExeFolderForTesting("");
  std::remove((dir + "/brel").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
