// The main logger's connection to the log server and the info text with which the
// client describes itself (tLogTest::Init, init, disConnect, InfoStr).
#include <mutex>
#include <string>

#include "libloginfo.h"
#include "liblogtest.h"
#include "libxWatch.h"
#include "x.CloudLogging.h"

// Host of the log server that init() without arguments connects to.
const char* const cDefaultLogServerHost = "localhost";

namespace {

// One info text is computed at a time, so the two timer records of one computation
// stay together even when the protocol thread asks for the text meanwhile.
std::mutex gInfoStrLock;

}  // namespace

void tLogTest::Init(const std::string& aserver, const std::string& aservice,
                    std::int32_t aport) {
  const std::string broker = "tcp://" + aserver + ":" + std::to_string(aport);
  CloudLog::Connect(broker, aservice);
  LogURI = broker;
  server = aserver;
  service = aservice;
  CloudLog::SetLogLevel(TxLogLevel::Info);
  FEnabled.store(true);
  Send(rtl::Variant(InfoStr()), xNormal);
  if (TWatch* w = wm.load())
    if (TMsgWatch* m = w->msgwatch()) m->Setconnected(rtl::Now());
}

void tLogTest::init() { Init(cDefaultLogServerHost, "test", 7337); }

void tLogTest::init(const std::string& aserver) { Init(aserver, "test", 7337); }

void tLogTest::disConnect() {
  CloudLog::Disconnect();
  SetInfoStr(std::string());
  FEnabled.store(false);
}

void tLogTest::SetInfoStr(const std::string& Value) {
  std::lock_guard<std::mutex> g(FLock);
  FInfoStr = Value;
}

std::string tLogTest::InfoStr() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(FLock);
    text = FInfoStr;
  }
  if (text.empty()) {
    std::lock_guard<std::mutex> g(gInfoStrLock);
    tLogInfo& li = createLogInfo();
    StartTimer("GetInfoIf");
    li.GetInfoIf();
    EndTimer("GetInfoIf");
    tLogInfoSource& src = li.Source();
    const std::string device = src.ComputerName();
    const std::string user = src.UserName();
    text = "!n=" + device + " (" + user + ")\r\n" + "cpu=" + device + "\r\n" + "user=" + user +
           "\r\n" + "exe=" + src.ExePath() + "\r\n" + li.SLText();
  }
  LoggerInfoStr = text;
  return text;
}
