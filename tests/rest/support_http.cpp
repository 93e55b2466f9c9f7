#include "support_http.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <thread>

#include "jsonmodel.h"

namespace resttest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

static bool IEq(const std::string& a, const std::string& b) {
  // The size test must come first: std::equal takes its length from a alone and would read past
  // the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char holds for bytes above
           // 0x7F, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Answer::Header(const std::string& name) const {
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
    // set replaces a field of the same name, so a caller can override Host, and of a name given
    // twice the last value is sent.
    req.set(k, v);
    if (IEq(k, "content-type")) ct = true;
  }
  if (!body.empty() && !ct) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // An empty POST still goes through prepare_payload, which gives it "Content-Length: 0"; an empty
  // GET or OPTIONS carries no length.
  if (!body.empty() || method == "POST") req.prepare_payload();
  return req;
}

Answer FromResponse(http::response<http::string_body>& res) {
  Answer a;
  a.status = static_cast<int>(res.result_int());
  // The names and values are views into res, so they are copied into strings. Repeated fields stay
  // separate entries in arrival order, and Header returns the first of them.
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
  // Beast stops at 8 MiB for a response by default; this raises the cap to 2 GiB. The ull suffix
  // matters, as 2 << 30 does not fit an int.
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
    // The answer is already read, so an error while closing goes into ec instead of being thrown
    // and losing it.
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

// Keeps the Boost types out of the header. ioc stands before s because s is built on it and must
// be destroyed first.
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
  // A parser takes a single message, so each call makes a new one. F->buf stays, since it may
  // already hold bytes that follow the message just read.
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
  // The server may answer and close before it has taken all the bytes, as with an oversized body.
  // The write error is therefore not thrown, and reading goes on for whatever answer arrived.
  net::write(s, net::buffer(bytes), ec);
  if (halfClose) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  if (closed) *closed = false;
  // Fixed once before the loop: wait bounds the whole reading time and does not start again when
  // data arrives.
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Switched on only after the blocking write. From then on read_some returns would_block when
  // there is no data, which lets the loop look at the deadline.
  s.non_blocking(true);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t n = s.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) {
      // Whatever error is not would_block counts as closed, a reset as well as an orderly end of
      // stream.
      if (closed) *closed = true;
      break;
    }
    out.append(buf, n);
  }
  return out;
}

// Text that does not parse, or is not an object, also gives "", so a failed expectation shows up
// as a plain string difference.
std::string Member(const std::string& json, const std::string& name) {
  auto v = rtl::TryParseJSONValue(json);
  if (!v || !v->AsObject()) return std::string();
  const rtl::TJSONValue* m = v->AsObject()->Get(name);
  return m ? m->Value() : std::string();
}

}  // namespace resttest
