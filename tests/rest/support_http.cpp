#include "support_http.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "jsonmodel.h"

namespace resttest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

static bool IEq(const std::string& a, const std::string& b) {
  // The size test must come first, because std::equal reads as many characters of b as a has. The
  // casts keep bytes above 127 from reaching tolower as negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Answer::Header(const std::string& name) const {
  // Headers stay in the order received, so the first match wins when a name is repeated.
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return v;
  return std::string();
}
bool Answer::Has(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return true;
  return false;
}

namespace {
http::request<http::string_body> MakeRequest(int port, const std::string& method, const std::string& target,
                                             const std::string& body, const Headers& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  bool ct = false;
  for (const auto& [k, v] : headers) {
    // set replaces an earlier field of the same name: a caller's Host overrides the default above,
    // and of two equal names the last one stays.
    req.set(k, v);
    if (IEq(k, "content-type")) ct = true;
  }
  if (!body.empty() && !ct) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Writes the Content-Length. A POST without a body still gets "Content-Length: 0", while a GET
  // without a body gets no length at all.
  if (!body.empty() || method == "POST") req.prepare_payload();
  return req;
}

Answer FromResponse(http::response<http::string_body>& res) {
  Answer a;
  a.status = static_cast<int>(res.result_int());
  for (const auto& f : res) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = std::move(res.body());
  return a;
}
}  // namespace

Answer Request(int port, const std::string& method, const std::string& target, const std::string& body,
               const Headers& headers, bool tls) {
  net::io_context ioc;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto req = MakeRequest(port, method, target, body, headers);
  req.keep_alive(false);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 2 * 2^30 = 2147483648 bytes, in place of the library's much smaller default. The ull matters,
  // since the result does not fit a 32-bit int.
  parser.body_limit(2ull << 30);
  if (tls) {
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_verify_mode(net::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(s).connect(ep);
    s.handshake(net::ssl::stream_base::client);
    http::write(s, req);
    http::read(s, buf, parser);
    beast::error_code ec;
    // The answer is already in the parser, so a peer that ends TLS abruptly must not make the call
    // throw; the error is dropped.
    s.shutdown(ec);
  } else {
    beast::tcp_stream s(ioc);
    s.expires_after(std::chrono::seconds(30));
    s.connect(ep);
    http::write(s, req);
    http::read(s, buf, parser);
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
  auto res = parser.release();
  return FromResponse(res);
}

// The stream is built on ioc, so ioc has to stay declared before it.
struct Client::Impl {
  net::io_context ioc;
  beast::tcp_stream s{ioc};
  beast::flat_buffer buf;
  int port;
};

Client::Client(int port) : F(new Impl) {
  F->port = port;
  F->s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
}
Client::~Client() { delete F; }

Answer Client::Send(const std::string& method, const std::string& target, const std::string& body,
                    const Headers& headers) {
  auto req = MakeRequest(F->port, method, target, body, headers);
  F->s.expires_after(std::chrono::seconds(30));
  http::write(F->s, req);
  // A parser takes a single message, hence a new one per call, while F->buf lives on and keeps
  // bytes read past the end of this answer for the next.
  http::response_parser<http::string_body> parser;
  parser.body_limit(2ull << 30);
  http::read(F->s, F->buf, parser);
  auto res = parser.release();
  return FromResponse(res);
}

bool Client::Open() const { return F->s.socket().is_open(); }

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds wait, bool* closed,
                        bool halfClose) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  beast::error_code ec;
  net::write(s, net::buffer(bytes), ec);
  // Ends only the sending side: the server sees the end of input, yet its answer can still be
  // read.
  if (halfClose) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  if (closed) *closed = false;
  // Set once after sending; arriving data does not extend it.
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Switched only now, so that the write above blocks until the bytes are handed over.
  s.non_blocking(true);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t n = s.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // End of stream and a reset both land here and count as closed.
    if (ec) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, n);
  }
  return out;
}

RawCrowd::~RawCrowd() {
  for (auto& c : F)
    if (c.fd >= 0) ::close(c.fd);
}

namespace {
void ConnectAndSend(RawCrowd::Conn& c, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  // Set before sending, so a later Connect does not connect this socket again if send throws.
  c.connected = true;
  for (std::size_t at = 0; at < c.out.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(c.fd, c.out.data() + at, c.out.size() - at, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    at += static_cast<std::size_t>(n);
  }
}
}  // namespace

void RawCrowd::Add(int port, const std::string& bytes, bool later) {
  fPort = port;
  Conn c;
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) throw std::runtime_error("socket failed");
  c.out = bytes;
  // Stored before connecting, so the destructor closes the descriptor even when ConnectAndSend
  // throws.
  F.push_back(c);
  if (!later) ConnectAndSend(F.back(), port);
}

void RawCrowd::Connect() {
  for (auto& c : F)
    if (!c.connected) ConnectAndSend(c, fPort);
}

void RawCrowd::Collect(std::chrono::milliseconds limit, bool untilClosed) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Conn*> who;
    // The poll set is rebuilt each round, leaving out finished connections. The pointers in who
    // stay valid because F does not grow during the round.
    for (auto& c : F)
      if (!c.closed && (untilClosed || !WholeAnswer(c.in))) {
        fds.push_back(pollfd{c.fd, POLLIN, 0});
        who.push_back(&c);
      }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 100))) < 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[4096];
      // One read per ready socket and round; whatever exceeds 4096 bytes is picked up by the next
      // poll.
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) who[i]->in.append(buf, static_cast<std::size_t>(n));
      else who[i]->closed = true;
    }
  }
}

int RawStatus(const std::string& raw) {
  // "HTTP/1.1 200" is 12 characters, with the status at positions 9 to 11.
  if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

bool WholeAnswer(const std::string& raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  // Starts at the CRLF ending the status line and stops at the blank line. For "HTTP/1.1 200 OK",
  // "Content-Length: 2" and body "hi", the first CRLF is at 15, end is 34, and the answer is whole
  // at 34 + 4 + 2 = 40 bytes. Without the header, length stays 0 and the blank line completes it.
  for (std::size_t at = raw.find("\r\n"); at < end; at = raw.find("\r\n", at + 2)) {
    const std::string line = raw.substr(at + 2, raw.find("\r\n", at + 2) - at - 2);
    if (line.size() > 15 && IEq(line.substr(0, 15), "content-length:"))
      length = static_cast<std::size_t>(std::strtoull(line.c_str() + 15, nullptr, 10));
  }
  return raw.size() >= end + 4 + length;
}

std::string Member(const std::string& json, const std::string& name) {
  auto v = rtl::TryParseJSONValue(json);
  // Text that does not parse, or whose root is not an object, gives the same "" as an absent
  // member.
  if (!v || !v->AsObject()) return std::string();
  const rtl::TJSONValue* m = v->AsObject()->Get(name);
  return m ? m->Value() : std::string();
}

}  // namespace resttest
