// The REST server the benchmark script drives: tXDServer on 127.0.0.1 with a small
// contract (routing, JSON binding, a worker, the JSON answer). Prints the bound port,
// then serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "x.XDServer.h"

class IBench : public rest::IService {
  REST_INTERFACE(IBench)
 public:
  virtual std::string ToURL(std::string aPath) = 0;
  virtual std::string GetServerDir() = 0;
};

class TBench : public IBench {
 public:
  std::string ToURL(std::string aPath) override {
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
  rest::RegisterService<IBench, TBench>();
  tXDServer xd;
  xd.setServerURL("http://127.0.0.1:" + std::string(argc > 1 ? argv[1] : "0") + "/bench");
  xd.start();
  std::printf("%d\n", xd.BoundPort());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
