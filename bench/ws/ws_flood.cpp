// A flood of WebSocket clients against a running server, measured from outside: N clients
// each write a one-word text of B bytes every P ms for S seconds while a new client
// connects every 250 ms; printed are how many were greeted, the new clients' greeting
// times, and (given the server's process id) the share of a core its main thread used.
// With --term the server is then sent SIGTERM while the flood goes on, and the time until
// the process has ended is printed.
//
//   ws_flood --port 5420 [--clients 200] [--bytes 2000] [--period 500] [--seconds 20]
//            [--pid PID] [--term]
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ws_crowd.h"
#include "x.WSS.h"

namespace {

// Time the thread has run on a CPU, in seconds (-1 when it cannot be read).
double ThreadCpu(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  double ns = -1;
  if (!(in >> ns)) return -1;
  return ns / 1e9;
}

// True once the process has ended (gone, or a zombie waiting for its parent).
bool Ended(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

void Pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, clients = 200, bytes = 2000, period = 500, seconds = 20;
  long pid = 0;
  bool term = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atol(argv[++i]) : 0L; };
    if (a == "--port") port = static_cast<int>(next());
    else if (a == "--clients") clients = static_cast<int>(next());
    else if (a == "--bytes") bytes = static_cast<int>(next());
    else if (a == "--period") period = static_cast<int>(next());
    else if (a == "--seconds") seconds = static_cast<int>(next());
    else if (a == "--pid") pid = next();
    else if (a == "--term") term = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (port <= 0 || bytes < 16) {
    std::fprintf(stderr, "usage: ws_flood --port PORT [--clients N] [--bytes B] [--period MS] [--seconds S] "
                         "[--pid PID] [--term]\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  const QUrl url("ws://127.0.0.1:" + QString::number(port));
  const std::string head = twsMessage::New("mktext", "", nullptr, "")->GetJson();
  const std::size_t at = head.find("\"DataString\":\"") + 14;
  const std::string before = head.substr(0, at), after = head.substr(at);

  wscrowd::TCrowd crowd(url, clients, 4);
  crowd.Start();
  QElapsedTimer t;
  t.start();
  while (crowd.Greeted() < clients && t.elapsed() < 60000) Pump(10);
  std::printf("greeted %d of %d clients in %lld ms\n", crowd.Greeted(), clients, static_cast<long long>(t.elapsed()));

  wscrowd::TProbe probe(url, 250);
  const double cpu0 = pid ? ThreadCpu(pid) : -1;
  t.restart();
  crowd.SendEvery(period, [&](long seq) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08ld", seq % 100000000);
    return before + std::string(static_cast<std::size_t>(bytes) - 8, 'x') + digits + after;
  });
  probe.Start();
  Pump(seconds * 1000);
  const double cpu1 = pid ? ThreadCpu(pid) : -1;
  const double wall = static_cast<double>(t.elapsed()) / 1000.0;
  probe.Hold();
  QElapsedTimer w;
  w.start();
  while (probe.pending > 0 && w.elapsed() < 20000) Pump(10);
  probe.Stop();
  std::printf("flood %d s: %ld texts written (%.0f/s) by %d clients\n", seconds, crowd.Sent(),
              static_cast<double>(crowd.Sent()) / wall, clients);
  std::printf("new clients: %zu greeted after p50 %.1f ms, p99 %.1f ms, worst %.1f ms; %d not greeted\n",
              probe.Times().size(), wscrowd::Percentile(probe.Times(), 50), wscrowd::Percentile(probe.Times(), 99),
              wscrowd::Percentile(probe.Times(), 100), probe.Failed());
  if (pid && cpu0 >= 0 && cpu1 >= 0)
    std::printf("server main thread: %.1f %% of a core\n", 100.0 * (cpu1 - cpu0) / wall);
  std::fflush(stdout);

  int rc = 0;
  if (pid && term) {
    // SIGTERM while the clients still write.
    QElapsedTimer e;
    e.start();
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    while (!Ended(pid) && e.elapsed() < 10000) Pump(1);
    std::printf("SIGTERM during the flood: the process ended after %lld ms\n", static_cast<long long>(e.elapsed()));
    rc = Ended(pid) ? 0 : 1;
  }
  crowd.Stop();
  return rc;
}
