// tXDServer: URL building, start and stop through `active`, the events, the CORS layer
// and WSGuid, against a real server on an ephemeral loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "../xjson/xj_fixtures.h"
#include "x.XDServer.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using ::testing::HasSubstr;

class IXDProbe : public rest::IService {
  REST_INTERFACE(IXDProbe)
 public:
  virtual std::string Guid() = 0;
  virtual std::string Refuse(std::string text) = 0;
};

// RegisterService is given types and no object, so the service finds the server under test through
// this pointer. It owns nothing and must be cleared before that server goes out of scope.
tXDServer* gProbeServer = nullptr;

class TXDProbe : public IXDProbe {
 public:
  std::string Guid() override { return gProbeServer ? gProbeServer->WSGuid() : "no server"; }
  std::string Refuse(std::string text) override { throw std::runtime_error("refused: " + text); }
};

}  // namespace

REST_CONTRACT(IXDProbe)
  .get("Guid", &IXDProbe::Guid)
  .get("Refuse", &IXDProbe::Refuse, {"text"})
REST_END

namespace {

struct Reply {
  int status = 0;
  std::string body, origin;
};

// A GET on 127.0.0.1; status 0 when the connection is refused.
Reply Get(int port, const std::string& target, const std::string& wsg = "") {
  Reply r;
  try {
    net::io_context ioc;
    beast::tcp_stream s(ioc);
    s.expires_after(std::chrono::seconds(10));
    s.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "localhost");
    // An empty wsg leaves the header out altogether, which is how the tests make a request without
    // a GUID.
    if (!wsg.empty()) req.set("wsg", wsg);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    r.origin = std::string(res["Access-Control-Allow-Origin"]);
  } catch (const std::exception&) {
    // Any exception counts as no answer, so a refused connection gives status 0 and the caller
    // needs no try block.
    r.status = 0;
  }
  return r;
}

TEST(XDServer, UrlsFromPortAndName) {
  tXDServer xd;
  EXPECT_EQ(xd.port(), 2001);
  xd.setport(2002);
  xd.setName("demo");
  EXPECT_EQ(xd.ServerURL(), "http://+:2002/demo");
  EXPECT_EQ(xd.SwaggerURL(), "http://+:2002/demo/SwaggerUI");
  EXPECT_EQ(xd.LiveURL(), "") << "no base URL before the first start";
  EXPECT_EQ(xd.LiveSwaggerURL(), "/SwaggerUI");
  xd.setport(443);
  EXPECT_EQ(xd.ServerURL(), "https://+:443/demo");
  xd.setServerURL("http://example:1/x");
  EXPECT_EQ(xd.ServerURL(), "http://example:1/x");
  EXPECT_EQ(xd.SwaggerURL(), "http://example:1/x/SwaggerUI");
  EXPECT_FALSE(xd.active());
  EXPECT_EQ(xd.WSGuid(), "");
  EXPECT_THAT(xd.ServerEXE(), HasSubstr("test_xdserver"));
  EXPECT_EQ(xd.ServerDir().back(), '/');
}

TEST(XDServer, LiveUrlReplacesTheFirstWildcardIgnoringCase) {
  struct Case {
    int port;
    std::string hostname, base, live;
  } cases[] = {
      {2002, "", "http://+:2002/demo", "http://localhost:2002/demo"},
      {2002, "my.host", "HTTP://+:2002/demo", "http://my.host:2002/demo"},
      {2002, "", "http://+:2002/http://+", "http://localhost:2002/http://+"},
      {443, "", "https://+:443/demo", "https://localhost:443/demo"},
      {2002, "", "http://127.0.0.1:2002/demo", "http://127.0.0.1:2002/demo"},
  };
  for (const Case& c : cases) {
    tXDServer xd;
    xd.setport(c.port);
    xd.sethostname(c.hostname);
    // Sets the base URL directly on the REST server, so LiveURL can be tested without listening on
    // a port.
    xd.RestServer->SetBaseURL(c.base);
    EXPECT_EQ(xd.LiveURL(), c.live) << c.base;
    EXPECT_EQ(xd.LiveSwaggerURL(), c.live + "/SwaggerUI");
  }
}

TEST(XDServer, StartStopRestartAndEvents) {
  rest::RegisterService<IXDProbe, TXDProbe>();
  tXDServer xd;
  gProbeServer = &xd;
  int changes = 0;
  bool seenActive = false;
  xd.setonActiveChange(tXDServer::TNotifyEvent([&](rtl::TObject* sender) {
    ++changes;
    EXPECT_EQ(sender, &xd);
    // Reads the flag inside the handler to show that it already has its new value when the event
    // fires.
    seenActive = xd.Factive;
  }));
  xd.setServerURL("http://127.0.0.1:0/demo");
  xd.start();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(seenActive);
  ASSERT_TRUE(xd.active());
  const int port = xd.BoundPort();
  ASSERT_GT(port, 0);
  // LiveURL repeats the base URL with its port 0; the port really in use comes from BoundPort.
  EXPECT_EQ(xd.LiveURL(), "http://127.0.0.1:0/demo");

  Reply r = Get(port, "/demo/XDProbe/Guid", "GUID-1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"value":"GUID-1"})");
  EXPECT_EQ(r.origin, "*") << "the module-created handler puts the CORS layer on";
  // Without the header the value is empty, so the GUID of the previous request must not linger.
  EXPECT_EQ(Get(port, "/demo/XDProbe/Guid").body, R"({"value":""})");

  xd.setactive(true);  // already listening: nothing
  EXPECT_EQ(changes, 1);
  xd.setactive(false);
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(xd.Factive);
  EXPECT_EQ(Get(port, "/demo/XDProbe/Guid").status, 0) << "not listening any more";
  xd.setactive(false);
  EXPECT_EQ(changes, 2);

  xd.setactive(true);  // the base URL of the first start
  EXPECT_EQ(changes, 3);
  ASSERT_TRUE(xd.active());
  // The base URL still asks for port 0, so the restart may get another port and BoundPort has to
  // be read again.
  EXPECT_EQ(Get(xd.BoundPort(), "/demo/XDProbe/Guid", "G2").body, R"({"value":"G2"})");
  // xd is destroyed at the end of this test, and the pointer must not outlive it.
  gProbeServer = nullptr;
}

TEST(XDServer, PortTakenRaisesWithAClearMessage) {
  net::io_context ioc;
  // Binds a free port and listens on it. The acceptor lives to the end of the test, so the port is
  // still taken when xd tries it.
  net::ip::tcp::acceptor blocker(ioc, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const int port = blocker.local_endpoint().port();
  tXDServer xd;
  xd.setServerURL("http://127.0.0.1:" + std::to_string(port) + "/demo");
  int changes = 0;
  xd.setonActiveChange(tXDServer::TNotifyEvent([&](rtl::TObject*) { ++changes; }));
  try {
    xd.start();
    FAIL() << "start must raise";
  } catch (const rest::EServerError& e) {
    EXPECT_THAT(e.what(), HasSubstr("already in use"));
    EXPECT_THAT(e.what(), HasSubstr(std::to_string(port)));
  }
  EXPECT_FALSE(xd.active());
  // A start that fails must not report a change, because the server was never active.
  EXPECT_EQ(changes, 0);
}

}  // namespace

// An operation's failure quoting a caller's text is logged with its control characters
// escaped: the caller cannot start a record line of its own.
TEST(XDServer, ModuleExceptionLogsCallerTextEscaped) {
  rest::RegisterService<IXDProbe, TXDProbe>();
  xjtest::LogRecorder log;
  tXDServer xd;
  xd.setServerURL("http://127.0.0.1:0/demo");
  xd.start();
  ASSERT_TRUE(xd.active());
  Reply r = Get(xd.BoundPort(), "/demo/XDProbe/Refuse?text=x%0AFAKE:%20admin%20logged%20in%01%1B");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr(R"(refused: x\nFAKE: admin logged in\u0001\u001B)"));
  const auto lines = log.StartingWith("ModuleException ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ModuleException refused: x\\nFAKE: admin logged in\\x01\\x1B");
  xd.setactive(false);
}
