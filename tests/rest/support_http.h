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

// Raw connections watched together, each with the bytes it sent and what came back.
// Plain sockets: the descriptor is made when a connection is added, and connecting can
// wait (Connect) so that a test can make descriptors first and connect later.
class RawCrowd {
 public:
  struct Conn {
    int fd = -1;
    std::string out;  // sent
    std::string in;   // received
    bool connected = false;
    bool closed = false;
  };
  RawCrowd() = default;
  RawCrowd(const RawCrowd&) = delete;
  RawCrowd& operator=(const RawCrowd&) = delete;
  ~RawCrowd();
  // A new socket; connects and sends `bytes` at once unless `later`.
  void Add(int port, const std::string& bytes, bool later = false);
  // Connects and sends for every connection made with `later`.
  void Connect();
  // Reads until every connection has a whole answer (or, with `untilClosed`, until the
  // server closed it) or was closed, or `limit` passes.
  void Collect(std::chrono::milliseconds limit, bool untilClosed = false);
  std::vector<Conn>& Conns() { return F; }

 private:
  int fPort = 0;
  std::vector<Conn> F;
};

// The status of a raw answer ("HTTP/1.1 200 OK" -> 200), 0 when there is none.
int RawStatus(const std::string& raw);
// Whether the raw text holds a whole answer (header and its Content-Length of body).
bool WholeAnswer(const std::string& raw);

// The JSON member's value text of a flat JSON text (tests only): "" when absent.
std::string Member(const std::string& json, const std::string& name);

}  // namespace resttest
