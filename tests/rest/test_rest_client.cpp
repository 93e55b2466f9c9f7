// The REST client against a real server, behind a small loopback peer that answers with
// redirections: they are followed (a few at most), and a 3xx answer that cannot be
// followed is a clear failure, never the call's result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <thread>

#include "rest.client.h"
#include "support_demo.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;

// Answers every request with a redirection chosen by the first path segment:
//   /307/<rest>, /308/<rest>, /301/<rest>, /302/<rest>, /303/<rest>: to <target>/<rest>
//   /loop/<rest>: to itself;   /nowhere/<rest>: 302 without Location;
//   /ftp/<rest>: to an ftp:// URL
// Each answer carries a JSON body of its own, which a client must not take as a result.
class TRedirector {
 public:
  explicit TRedirector(std::string target) : FTarget(std::move(target)), FAcceptor(FIo, {net::ip::make_address("127.0.0.1"), 0}) {
    FThread = std::thread([this] { Run(); });
  }
  ~TRedirector() {
    FStop = true;
    beast::error_code ec;
    tcp::socket wake(FIo);
    wake.connect(FAcceptor.local_endpoint(), ec);  // ends the blocking accept
    FThread.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(FAcceptor.local_endpoint().port()); }
  int Requests() const { return FRequests; }

 private:
  void Run() {
    while (!FStop) {
      tcp::socket s(FIo);
      beast::error_code ec;
      FAcceptor.accept(s, ec);
      if (ec || FStop) continue;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      ++FRequests;
      const std::string target(req.target());
      const std::size_t slash = target.find('/', 1);
      const std::string kind = target.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      const std::string rest = slash == std::string::npos ? std::string() : target.substr(slash);
      http::response<http::string_body> res;
      res.version(11);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"value":"the redirection's own body"})";
      if (kind == "loop") {
        res.result(http::status::found);
        res.set(http::field::location, Base() + target);
      } else if (kind == "nowhere") {
        res.result(http::status::found);
      } else if (kind == "ftp") {
        res.result(http::status::found);
        res.set(http::field::location, "ftp://127.0.0.1:1" + rest);
      } else {
        res.result(static_cast<unsigned>(std::atoi(kind.c_str())));
        res.set(http::field::location, FTarget + rest);
      }
      res.keep_alive(false);
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  std::string FTarget;
  net::io_context FIo;
  tcp::acceptor FAcceptor;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  std::thread FThread;
};

TEST(RestClient, RedirectionsAreFollowedOrFailClearly) {
  TDemoServer s;
  TRedirector r("http://127.0.0.1:" + std::to_string(s.Port()));
  const rest::TContract& demo = IDemo::Contract();

  // Followed: a POST keeps its method and body, a GET its query.
  for (const char* code : {"301", "302", "307", "308"}) {
    SCOPED_TRACE(code);
    rest::TRestClient client(r.Base() + "/" + code + "/demo");
    EXPECT_EQ(client.Call<std::string>(demo, "Echo", std::string("h\xC3\xA9llo")), "h\xC3\xA9llo");
    EXPECT_DOUBLE_EQ(client.Call<double>(demo, "Sum", 1.5, 2.0), 3.5);
  }
  // 303: the next request is a GET, as HTTP says.
  rest::TRestClient seeOther(r.Base() + "/303/demo");
  EXPECT_DOUBLE_EQ(seeOther.Call<double>(demo, "Sum", 2.0, 2.0), 4.0);

  struct Failing {
    const char* base;
    int status;
    const char* message;
  } failing[] = {
      {"/loop/demo", 0, "Maximum (5) redirects followed"},
      {"/nowhere/demo", 302, "is a redirection (HTTP 302) without a place to go"},
      {"/ftp/demo", 0, "Cannot reach"},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.base);
    rest::TRestClient client(r.Base() + f.base);
    const int before = r.Requests();
    try {
      (void)client.Call<std::string>(demo, "Echo", std::string("x"));
      ADD_FAILURE() << "a redirection's body taken as the result";
    } catch (const rest::ERestClientError& e) {
      EXPECT_EQ(e.Status(), f.status);
      EXPECT_THAT(e.what(), HasSubstr(f.message));
    }
    EXPECT_LE(r.Requests() - before, 6) << "bounded";
  }
}

}  // namespace
