// Test Server: program entry. The host object and the main window join as they are
// built; for now the entry brings up the logging client and the JSON library, connects
// the main logger to the log server and says hello.
#include <cstdio>

#include "libb1.h"
#include "liblogtest.h"

int main(int, char**) {
  b1_startup();  // the logging client, which starts the JSON library first

  brel().Init("localhost", "test", 7337);
  brel().Send("hello", xNormal);

  std::printf("Test Server (Server testbed): logging to %s; the server host is not built yet.\n",
              brel().LogURI.c_str());
  return 0;
}
