// Records and object dumps sent while a thread winds down: from the destructor of a
// thread-local object of an ending thread, and from a static destructor at program exit
// (in a child process, whose exit is checked). Each record must arrive at the fake log
// server as it was sent, and the process must end normally.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_wait.h"
#include "exefolder.h"
#include "reflection.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"

using namespace std::chrono_literals;

// A class whose dump is short enough to be kept inside a string object itself.
class tQ : public rtl::TObject {
  RTL_OBJECT(tQ)
};
RTL_CLASS(tQ, rtl::TObject)
RTL_END

class tEndProbe : public rtl::TObject {
  RTL_OBJECT(tEndProbe)
 public:
  std::string FTitle = "a title long enough to keep the dump text out of the string object";
  int FCount = 42;
};
RTL_CLASS(tEndProbe, rtl::TObject)
    .prop("Title", &tEndProbe::FTitle)
    .prop("Count", &tEndProbe::FCount)
RTL_END

namespace {

const tQ kSmall;
const tEndProbe kLarge;

std::string Dump(const rtl::TObject& o) {
  return CloudLog::ObjectToJson(&o, TxMemberVisibility::mvPublished, 5);
}

void SendDumps(const std::string& tag) {
  CloudLog::Send(tag + " small", &kSmall, TxMemberVisibility::mvPublished, 5, TxLogLevel::Error);
  CloudLog::Send(tag + " large", &kLarge, TxMemberVisibility::mvPublished, 5, TxLogLevel::Error);
}

// Sends a text, a text with a value and both dumps (the same as the thread sent
// before, if it did) from its destructor.
struct TLateSender {
  std::string tag;
  ~TLateSender() {
    if (tag.empty()) return;
    CloudLog::Send(tag + " text", TxLogLevel::Error);
    CloudLog::Send(tag + " value", std::string("v"), TxLogLevel::Error);
    SendDumps(tag);
  }
};

// The four records that TLateSender sends, checked at the server.
void ExpectLateRecords(FakeLogServer& srv, const std::string& tag) {
  auto text = srv.WaitFor([&](const FakeLogMessage& m) { return m.Text == tag + " text"; });
  ASSERT_TRUE(text.has_value()) << tag;
  EXPECT_EQ(text->DataFormat, LOG_FORMAT_NONE);
  EXPECT_FALSE(text->HasData);
  EXPECT_TRUE(srv.WaitFor([&](const FakeLogMessage& m) { return m.Text == tag + " value = v"; }))
      << tag;
  for (const auto& [suffix, obj] : {std::pair<std::string, const rtl::TObject*>{" small", &kSmall},
                                    {" large", &kLarge}}) {
    auto d = srv.WaitFor([&](const FakeLogMessage& m) { return m.Text == tag + suffix; });
    ASSERT_TRUE(d.has_value()) << tag << suffix;
    EXPECT_EQ(d->DataFormat, LOG_FORMAT_OBJECT);
    EXPECT_EQ(d->PayloadText, Dump(*obj)) << tag << suffix;
  }
}

}  // namespace

TEST(ThreadEnd, RecordsFromAThreadLocalDestructorArriveWhole) {
  ASSERT_EQ(Dump(kSmall).size(), 15u);  // the short-string case is the one that matters
  FakeLogServer srv;
  CloudLog::Initialize();
  CloudLog::Connect(srv.Endpoint(), "svc");
  struct Case {
    const char* tag;
    bool sendFirst;  // the thread sends (and keeps state) before it ends
  } cases[] = {{"after records", true}, {"only at the end", false}};
  for (const Case& c : cases) {
    std::thread([&c] {
      // Made before anything the records keep per thread, so destroyed after it.
      thread_local TLateSender late;
      late.tag = c.tag;
      if (c.sendFirst) {
        SendDumps(std::string(c.tag) + " early");
        CloudLog::Send(std::string(c.tag) + " early text", TxLogLevel::Error);
      }
    }).join();
    if (c.sendFirst) {
      auto early = srv.WaitFor(
          [&](const FakeLogMessage& m) { return m.Text == std::string(c.tag) + " early small"; });
      ASSERT_TRUE(early.has_value());
      EXPECT_EQ(early->PayloadText, Dump(kSmall));
    }
    ExpectLateRecords(srv, c.tag);
  }
  CloudLog::Finalize();
}

// The child: sends from the main thread, then makes a static object that sends again
// from its destructor while the program exits (after the main thread's thread-local
// objects are gone, before the facade closes).
TEST(ThreadEndChild, Run) {
  const char* endpoint = std::getenv("TS_THREADEND_ENDPOINT");
  if (!endpoint) GTEST_SKIP() << "run by ThreadEnd.RecordsFromAStaticDestructorAtExitArrive";
  CloudLog::Connect(endpoint, "exitsvc");
  SendDumps("main");
  CloudLog::Send("main text", TxLogLevel::Error);
  static TLateSender atExit;
  atExit.tag = "at exit";
}

TEST(ThreadEnd, RecordsFromAStaticDestructorAtExitArrive) {
  FakeLogServer srv;
  const std::string exe = rtl::ExePath();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TS_THREADEND_ENDPOINT", srv.Endpoint().c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=ThreadEndChild.Run", nullptr);
    ::_exit(127);
  }
  EXPECT_EQ(WaitChild(pid, 60s), 0) << "the child did not end normally";
  EXPECT_TRUE(srv.WaitFor([](const FakeLogMessage& m) { return m.Text == "main text"; }, 15s));
  ExpectLateRecords(srv, "at exit");
}
