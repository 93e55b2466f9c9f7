// The file service on a loopback port for the benchmark: serves "<base>/FileService/..."
// with the file root given, prints "port <n>" and runs until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "rest.h"
#include "settings.h"
#include "x.FileService.h"
#include "x.json.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_fileserver <file root>\n");
    return 2;
  }
  xjsonStartup();
  FileServiceStartup();
  rtl::settings::Set("file-root", argv[1]);
  rest::THttpDispatcher dispatcher;
  rest::TRestServer server(&dispatcher);
  server.SetBaseURL("http://127.0.0.1:0/bench");
  dispatcher.Start();
  std::printf("port %d\n", dispatcher.Port());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  dispatcher.Stop();
  return 0;
}
