// A local log server for the REST benchmark: a ZeroMQ ROUTER on a free loopback port
// that takes every message and counts it. Prints the port, then, when its standard
// input closes, the number of messages received.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

int main() {
  zmq::context_t ctx{1};
  zmq::socket_t sock(ctx, zmq::socket_type::router);
  sock.set(zmq::sockopt::linger, 0);
  sock.set(zmq::sockopt::rcvhwm, 0);
  sock.bind("tcp://127.0.0.1:0");
  const std::string ep = sock.get(zmq::sockopt::last_endpoint);
  std::printf("%s\n", ep.substr(ep.rfind(':') + 1).c_str());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::uint64_t count = 0;
  std::thread t([&] {
    zmq::pollitem_t items[] = {{static_cast<void*>(sock), 0, ZMQ_POLLIN, 0}};
    std::vector<zmq::message_t> parts;
    while (!stop) {
      zmq::poll(items, 1, std::chrono::milliseconds(50));
      if (!(items[0].revents & ZMQ_POLLIN)) continue;
      for (;;) {
        parts.clear();
        if (!zmq::recv_multipart(sock, std::back_inserter(parts), zmq::recv_flags::dontwait)) break;
        ++count;
      }
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop = true;
  t.join();
  std::printf("%llu\n", static_cast<unsigned long long>(count));
  return 0;
}
