// The peer of the REST benchmark (run.sh builds it; it is not part of the project):
// cpp-httplib with nlohmann::json doing the same job as the REST server's ToURL
// operation: parse the JSON body, take "aPath", turn backslashes into slashes and
// answer {"value": ...} with the same CORS header. Prints the bound port, then serves
// until its standard input closes.
//   peer_httplib [threads]   one pool thread per connection of the load (default 64):
//                            cpp-httplib holds a thread for each keep-alive connection

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::stoul(argv[1]) : 64;
  httplib::Server server;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1000000);
  server.set_tcp_nodelay(true);
  server.Post("/bench/Bench/ToURL", [](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json in = nlohmann::json::parse(req.body, nullptr, false);
    if (in.is_discarded() || !in.is_object() || !in.contains("aPath") || !in["aPath"].is_string()) {
      res.status = 400;
      res.set_content(R"({"error":"bad request"})", "application/json");
      return;
    }
    std::string path = in["aPath"].get<std::string>();
    for (char& c : path)
      if (c == '\\') c = '/';
    nlohmann::json out = {{"value", path}};
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(out.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::thread t([&] { server.listen_after_bind(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  t.join();
  return 0;
}
