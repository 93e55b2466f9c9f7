// The REST server the benchmark script drives: tXDServer on 127.0.0.1 with a small
// contract (routing, JSON binding, the operation, the JSON answer). Prints the bound
// port, then serves until its standard input closes.
//   rest_bench_server PORT [LOGPORT]
// With LOGPORT the main logger is connected to the log server on 127.0.0.1:LOGPORT, as
// in the program: each request then sends tXDServer's "ManagerCreate" object dump and
// the operation's "GUID from xd server" record. Without it the same calls are made
// with no log connection. When its standard input closes, a connected server waits
// for its queued records to go out and prints to standard error how many the queue
// limit dropped and how many operations ran ("dropped N requests M").
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "libb1.h"
#include "liblogtest.h"
#include "x.CloudLogging.h"
#include "x.ReadMostly.h"
#include "x.XDServer.h"


class IBench : public rest::IService {
  REST_INTERFACE(IBench)
 public:
  virtual std::string ToURL(std::string aPath) = 0;
  virtual std::string GetServerDir() = 0;
};

xcl::TSpreadCount<std::int64_t> gRequests;

class TBench : public IBench {
 public:
  std::string ToURL(std::string aPath) override {
    gRequests.CountUp();
    const rest::TRequestContext* request = rest::CurrentRequest();
    brelCFG("TFileService").Send("GUID from xd server", rtl::Variant(request ? request->WSGuid() : std::string()),
                                 xNormal);
    for (char& c : aPath)
      if (c == '\\') c = '/';
    return aPath;
  }
  std::string GetServerDir() override { return "/srv/testserver"; }
};

REST_CONTRACT(IBench)
  .op("ToURL", &IBench::ToURL, {"aPath"})
  .get("GetServerDir", &IBench::GetServerDir)
REST_END

int main(int argc, char** argv) {
  b1_startup();
  if (argc > 2) brel().Init("127.0.0.1", "test", std::stoi(argv[2]));
  rest::RegisterService<IBench, TBench>();
  tXDServer xd;
  xd.setServerURL("http://127.0.0.1:" + std::string(argc > 1 ? argv[1] : "0") + "/bench");
  xd.start();
  std::printf("%d\n", xd.BoundPort());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  if (argc > 2) {
    for (int i = 0; i < 1000 && CloudLog::QueuedCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::fprintf(stderr, "dropped %llu requests %lld\n", static_cast<unsigned long long>(CloudLog::DroppedCount()),
                 static_cast<long long>(gRequests.load()));
  }
  return 0;
}
