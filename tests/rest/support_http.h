// A small real HTTP client for the tests (Boost.Beast, blocking, loopback), and a raw
// TCP exchange for malformed requests.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace resttest {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // case ignored, "" when absent
  bool Has(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection. tls: https without certificate checks (test certs).
Answer Request(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const Headers& headers = {}, bool tls = false);

// Keeps one connection for several requests (keep-alive).
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Answer Send(const std::string& method, const std::string& target, const std::string& body = "",
              const Headers& headers = {});
  bool Open() const;

 private:
  struct Impl;
  Impl* F;
};

// Sends the bytes as they are and returns everything received until the server closes
// the connection or `wait` passes without data. closed: whether the server closed it.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds wait, bool* closed = nullptr,
                        bool halfClose = false);

// The JSON member's value text of a flat JSON text (tests only): "" when absent.
std::string Member(const std::string& json, const std::string& name);

}  // namespace resttest
