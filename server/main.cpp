// Test Server: program entry. The host object and main window join as they are built.
#include <cstdio>

int main(int, char**) {
  std::printf("Test Server (Server testbed): libraries built; the server host is not built yet.\n");
  return 0;
}
