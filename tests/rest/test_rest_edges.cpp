// The REST server at its edges: malformed requests, caps, the idle time-out, stopping
// with requests in flight, TLS, a port already taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "settings.h"
#include "support_demo.h"
#include "support_http.h"
#include "../time_scale.h"

using resttest::Answer;
using resttest::Member;
using resttest::RawExchange;
using resttest::Request;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {


// Each test builds its own TDemoServer after choosing its settings. The server is a local of the
// test body, so it is gone before TearDown resets the settings, and no cap or time-out reaches the
// next test.
class RestEdges : public ::testing::Test {
 protected:
  void SetUp() override { rest::restStartup(); }
  void TearDown() override { rtl::settings::ResetAll(); }
  // Uses a new connection and a full echo round trip, so it shows that the server still accepts,
  // parses and answers after whatever the test did to it.
  void ExpectStillServing(int port) {
    Answer a = Request(port, "POST", "/demo/Demo/Echo", R"({"text":"alive"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Member(a.body, "value"), "alive");
  }
};

std::string Status(const std::string& raw) {
  // "HTTP/1.1 400 Bad Request" -> "400"
  return raw.size() >= 12 && raw.compare(0, 5, "HTTP/") == 0 ? raw.substr(9, 3) : std::string();
}

TEST_F(RestEdges, MalformedRequestsGetAClearAnswerAndTheServerGoesOn) {
  // The caps are set before the server is constructed. The bodies below are sized around them:
  // 2000 bytes of JSON (7d0 in hex for the chunked case) exceed 1k, 100000 stream bytes exceed
  // 64k, and an 8000-character header exceeds 4k. The two requests at the end, 911 and 60000
  // bytes, stay below.
  rtl::settings::Set("rest-json-limit", "1k");
  rtl::settings::Set("rest-stream-limit", "64k");
  rtl::settings::Set("rest-header-limit", "4k");
  TDemoServer s;
  const std::string echo = "POST /demo/Demo/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  // Where a length is declared, it decides what the server sees. With "Content-Length: 5" the body
  // is only {"tex, and the remaining t":"x"} stands where the next request should begin. With 100
  // declared and 8 bytes sent, the server is left waiting for 92 more.
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;  // "" : the connection is closed without an answer
    // Ends the sending side after the bytes. The truncated body needs it: the server then sees the
    // end of the input instead of an unfinished request on an open connection.
    bool halfClose;
  } cases[] = {
      {"garbage", "\x01\x02\x03 garbage \xff\xfe\r\n\r\n", "400", false},
      {"request line only a method", "GET\r\n\r\n", "400", false},
      {"bad version", "GET /demo/Demo/Sum?A=1&B=2 HTTP/9\r\n\r\n", "400", false},
      {"HTTP/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), "400", false},
      {"NUL in the target", std::string("GET /demo/\0x HTTP/1.1\r\nHost: x\r\n\r\n", 32), "400", false},
      {"bad header line", "GET /demo/Demo/Sum?A=1&B=2 HTTP/1.1\r\nno colon here\r\n\r\n", "400", false},
      {"content length not a number", echo + "Content-Length: abc\r\n\r\n{}", "400", false},
      {"two different content lengths", echo + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "400", false},
      {"truncated body", echo + "Content-Length: 100\r\n\r\n{\"text\":", "", true},
      {"content length shorter than the body", echo + "Content-Length: 5\r\n\r\n{\"text\":\"x\"}", "400", false},
      {"bad chunk size", echo + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "400", false},
      {"bad JSON", echo + "Content-Length: 9\r\n\r\n{\"text\":}", "400", false},
      {"oversized header block", "GET /demo/Demo/Sum?A=1&B=2 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "431", false},
      {"oversized JSON body (length)", echo + "Content-Length: 2000\r\n\r\n" + std::string(2000, ' '), "413", false},
      {"oversized JSON body (chunked)",
       echo + "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, ' ') + "\r\n0\r\n\r\n", "413", false},
      {"oversized stream body",
       "POST /demo/Demo/Upload?name=x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
       "413", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // Every case gets its own connection to the same server, so damage done by one would show in
    // ExpectStillServing or in the cases after it.
    std::string raw = RawExchange(s.Port(), c.bytes, 3s, &closed, c.halfClose);
    // Bad JSON is an error of the content, not of the framing: 9 bytes are declared and 9 arrive,
    // so the server knows where the next request starts. With the connection left open, this
    // exchange runs to its 3 s deadline.
    if (std::string(c.name) != "bad JSON") {  // a well-framed request: the connection stays
      EXPECT_TRUE(closed) << "the connection is closed after a malformed request";
    }
    EXPECT_EQ(Status(raw), c.status) << raw.substr(0, 200);
    // An error answer must carry the CORS header too, and a JSON body that repeats the status as a
    // number. The case without an answer has an empty status and skips this.
    if (*c.status) {
      EXPECT_THAT(raw, HasSubstr("Access-Control-Allow-Origin: *"));
      EXPECT_THAT(raw, HasSubstr("\"status\":" + std::string(c.status)));
    }
    ExpectStillServing(s.Port());
  }
  // Within the caps all is well.
  EXPECT_EQ(Request(s.Port(), "POST", "/demo/Demo/Echo", R"({"text":")" + std::string(900, 'y') + "\"}").status, 200);
  // The content type is given because MakeRequest would otherwise label a non-empty body as JSON.
  Answer up = Request(s.Port(), "POST", "/demo/Demo/Upload?name=ok", std::string(60000, 'u'),
                      {{"Content-Type", "application/octet-stream"}});
  EXPECT_THAT(Member(up.body, "value"), HasSubstr("ok:60000:")) << up.status << up.body;
}

TEST_F(RestEdges, ExpectContinueIsAnswered) {
  TDemoServer s;
  bool closed = false;
  // Sent raw because the interim 100 and the final 200 both have to be seen, while an HTTP client
  // read would stop at the first message. The 12 body bytes go out without waiting for the 100,
  // and "Connection: close" ends the exchange before the deadline.
  std::string raw = RawExchange(s.Port(),
                                "POST /demo/Demo/Echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                "Content-Length: 12\r\nConnection: close\r\n\r\n{\"text\":\"c\"}",
                                3s, &closed);
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 100 Continue"));
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(raw, HasSubstr(R"({"value":"c"})"));
}

TEST_F(RestEdges, IdleConnectionsAreClosed) {
  rtl::settings::Set("rest-idle-timeout", "1");
  TDemoServer s;
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  // Sends nothing at all. RawExchange returns as soon as the server closes, so the 5 s are only an
  // upper bound, and the check for less than 3 s ties the close to the 1 s idle setting.
  RawExchange(s.Port(), "", 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  closed = false;
  RawExchange(s.Port(), "GET /demo/Demo/Sum?A=1&B=2 HTTP/1.1\r\nHo", 5s, &closed);  // stalls inside the header
  EXPECT_TRUE(closed);
  ExpectStillServing(s.Port());
}

TEST_F(RestEdges, StopLetsRequestsInFlightFinishAndStartListensAgain) {
  TDemoServer s;
  // Copied before Stop, because Port() is 0 afterwards and the old number is still needed to show
  // that nobody listens on it.
  const int port = s.Port();
  Answer slow;
  std::thread t([&] { slow = Request(port, "GET", "/demo/Demo/Slow?ms=400"); });
  // Gives the 400 ms call time to reach the server, so that Stop meets it about 150 ms in, with
  // some 250 ms left to run.
  std::this_thread::sleep_for(150ms);
  s.Dispatcher.Stop();
  EXPECT_FALSE(s.Dispatcher.Active());
  EXPECT_EQ(s.Dispatcher.Port(), 0);
  EXPECT_THROW(Request(port, "GET", "/demo/Demo/Sum?A=1&B=2"), std::exception) << "no longer listening";
  // slow is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(Member(slow.body, "value"), "400");
  s.Dispatcher.Start();
  ASSERT_TRUE(s.Dispatcher.Active());
  // The port is asked for again instead of reusing the old number, since a restart need not get
  // the same one.
  ExpectStillServing(s.Dispatcher.Port());
}

// A hundred slow operations, more than the server runs at once, and quick requests
// behind them on the same busy threads. Stop returns at once and Start listens on the
// same port again; every request that had come in is answered, none is closed bare,
// and each answer ends its connection.
TEST_F(RestEdges, StopReturnsAtOnceAndAnswersEveryRequestThatCameIn) {
  TDemoServer s;
  const int port = s.Port();
  s.Server.SetBaseURL("http://127.0.0.1:" + std::to_string(port) + "/demo");  // Start again on this port
  const int slowMs = 2000 * std::min(kMsScale, 3);
  const int slow = 100, quick = 5;
  TDemo::SlowRunning = 0;
  resttest::RawCrowd crowd;
  const std::string slowRequest = "GET /demo/Demo/Slow?ms=" + std::to_string(slowMs) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < slow; ++i) crowd.Add(port, slowRequest);
  // As many run as the server will run at once; the others wait for a thread.
  int running = 0;
  for (auto same = std::chrono::steady_clock::now(), until = same + 5s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    if (const int n = TDemo::SlowRunning; n != running) {
      running = n;
      same = std::chrono::steady_clock::now();
    } else if (n == slow || std::chrono::steady_clock::now() - same > 300ms) {
      break;
    }
  }
  ASSERT_GT(running, 0);
  const std::string echo = R"({"text":"late"})";
  for (int i = 0; i < quick; ++i)
    crowd.Add(port, "POST /demo/Demo/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(echo.size()) + "\r\n\r\n" + echo);
  for (auto until = std::chrono::steady_clock::now() + 1s;
       s.Dispatcher.ConnectionCount() < slow + quick && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(s.Dispatcher.ConnectionCount(), slow + quick) << "connections not taken while operations run";

  const auto t0 = std::chrono::steady_clock::now();
  s.Dispatcher.Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 50ms * kMsScale) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, with "
                                   << running << " operations running";
  EXPECT_FALSE(s.Dispatcher.Active());
  EXPECT_GE(TDemo::SlowRunning.load(), running) << "operations had ended before Stop";
  s.Dispatcher.Start();
  ASSERT_TRUE(s.Dispatcher.Active());
  EXPECT_EQ(s.Dispatcher.Port(), port);

  crowd.Collect(std::chrono::milliseconds(10 * slowMs) + 20s, true);
  int bare = 0;
  for (std::size_t i = 0; i < crowd.Conns().size(); ++i) {
    const auto& c = crowd.Conns()[i];
    const bool isSlow = i < static_cast<std::size_t>(slow);
    SCOPED_TRACE((isSlow ? "slow request " : "quick request ") + std::to_string(i));
    if (c.in.empty()) {
      ++bare;
      continue;
    }
    ASSERT_TRUE(resttest::WholeAnswer(c.in)) << c.in.substr(0, 300);
    EXPECT_EQ(resttest::RawStatus(c.in), 200) << c.in.substr(0, 300);
    // A quick request may still have been run before Stop, by a helper thread the busy
    // loop got meanwhile (on a loaded machine the count of running operations can look
    // settled before the last helper starts): its answer keeps the connection, which
    // Stop then closes as idle. Every slow one was running or waiting at Stop.
    if (isSlow) {
      EXPECT_THAT(c.in, HasSubstr("\r\nConnection: close\r\n"));
    }
    EXPECT_TRUE(c.closed) << "the connection stays open after its answer";
    EXPECT_THAT(c.in, HasSubstr(isSlow ? R"({"value":)" + std::to_string(slowMs) + "}" : R"({"value":"late"})"));
  }
  EXPECT_EQ(bare, 0) << "requests closed without an answer";
  ExpectStillServing(port);
}

// Out of descriptors, the server cannot take the connections that wait; meanwhile the
// kept-alive connections of every loop answer without delay, and once descriptors are
// free again the waiting connections are taken and answered.
TEST_F(RestEdges, OutOfDescriptorsHoldsUpNoConnection) {
#if defined(__SANITIZE_ADDRESS__)
  // That build's undefined-behaviour checks open a pipe to probe memory, which fails
  // without a free descriptor and reports a fault that is not there.
  GTEST_SKIP() << "needs a build whose checks open no descriptors";
#endif
  TDemoServer s;
  const int port = s.Port();
  // New connections go round the loops: one kept-alive connection on each.
  const unsigned loops = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<resttest::Client>> kept;
  for (unsigned i = 0; i < loops; ++i) {
    kept.push_back(std::make_unique<resttest::Client>(port));
    ASSERT_EQ(kept.back()->Send("GET", "/demo/Demo/Sum?A=1&B=2").status, 200);
  }
  const std::string echo = R"({"text":"in"})";
  resttest::RawCrowd waiting;
  for (int i = 0; i < 8; ++i)
    waiting.Add(port,
                "POST /demo/Demo/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
                "Content-Length: " + std::to_string(echo.size()) + "\r\n\r\n" + echo,
                true);

  // The limit at the lowest free descriptor: no new one can be made in the process.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  waiting.Connect();  // sockets made before: connecting needs no descriptor
  std::this_thread::sleep_for(30ms);

  std::vector<double> medians;
  for (auto& k : kept) {
    std::vector<double> ms;
    for (int i = 0; i < 11; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const Answer a = k->Send("GET", "/demo/Demo/Sum?A=1&B=2");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_EQ(a.status, 200);
    }
    std::sort(ms.begin(), ms.end());
    medians.push_back(ms[ms.size() / 2]);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (const auto& c : waiting.Conns()) EXPECT_TRUE(c.in.empty()) << "answered while out of descriptors";

  // A fraction of a millisecond each on a quiet machine; a loop that waits whenever a
  // connection cannot be taken takes ten or more.
  for (std::size_t i = 0; i < medians.size(); ++i)
    EXPECT_LT(medians[i], 5.0) << "median ms of a request on the connection of loop " << i;
  waiting.Collect(10s * kMsScale);
  for (const auto& c : waiting.Conns()) {
    EXPECT_EQ(resttest::RawStatus(c.in), 200) << c.in.substr(0, 200);
    EXPECT_THAT(c.in, HasSubstr(R"({"value":"in"})"));
  }
}

TEST_F(RestEdges, SlowOperationsHoldUpNoOtherConnection) {
  TDemoServer s;
  const int port = s.Port();
  // More two-second operations than the machine has cores, each on a connection of its
  // own: the connections share the server's threads, so every one of them running at
  // once shows that one busy thread does not stop the others on its connections.
  const int slow = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
  TDemo::SlowRunning = 0;
  std::vector<std::thread> ts;
  std::atomic<int> slowOk{0};
  for (int i = 0; i < slow; ++i)
    ts.emplace_back([&] {
      if (Request(port, "GET", "/demo/Demo/Slow?ms=2000").status == 200) ++slowOk;
    });
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (TDemo::SlowRunning < slow && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(TDemo::SlowRunning.load(), slow) << "the slow calls did not all run at once";

  // Meanwhile quick calls, on new connections (which land on every thread) and on one
  // kept-alive connection, are answered at once.
  auto worst = std::chrono::steady_clock::duration::zero();
  auto timed = [&](auto&& call) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
  };
  resttest::Client kept(port);
  for (int i = 0; i < 2 * slow; ++i) {
    timed([&] { EXPECT_EQ(Member(Request(port, "POST", "/demo/Demo/Echo", R"({"text":"q"})").body, "value"), "q"); });
    timed([&] { EXPECT_EQ(Member(kept.Send("GET", "/demo/Demo/Sum?A=1&B=2").body, "value"), "3"); });
  }
  EXPECT_EQ(TDemo::SlowRunning.load(), slow) << "the quick calls were not all made while the slow ones ran";
  // Milliseconds on a quiet machine; the bound leaves room for a loaded one and sanitizers.
  EXPECT_LT(worst, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  for (auto& t : ts) t.join();
  EXPECT_EQ(slowOk, slow);
}

TEST_F(RestEdges, PortTakenAndBadURLsRaise) {
  TDemoServer first;
  // Built outside the try with false, and started by hand inside it, so that the exception under
  // test comes from Start.
  TDemoServer second("http://127.0.0.1:" + std::to_string(first.Port()) + "/demo", false);
  try {
    second.Dispatcher.Start();
    FAIL();
  } catch (const rest::EServerError& e) {
    EXPECT_THAT(e.what(), HasSubstr("port " + std::to_string(first.Port()) + " is already in use"));
  }
  EXPECT_FALSE(second.Dispatcher.Active());
  // In order: empty, no scheme, a scheme that is not served, no host, and a port above 65535. Each
  // must fail in Start with EServerError.
  for (const char* url : {"", "127.0.0.1:0/x", "ftp://127.0.0.1:0/x", "http://:0/x", "http://127.0.0.1:99999/x"}) {
    TDemoServer bad(url, false);
    EXPECT_THROW(bad.Dispatcher.Start(), rest::EServerError) << url;
  }
}

TEST_F(RestEdges, EveryInterfaceMeansIPv4AndIPv6) {
  TDemoServer s("http://+:0/demo");
  ExpectStillServing(s.Port());
  // IPv6 loopback too, when the machine has it: a socket of its own bound to [::1] says.
  namespace net = boost::asio;
  net::io_context ioc;
  boost::system::error_code ec;
  {
    net::ip::tcp::acceptor probe(ioc);
    probe.open(net::ip::tcp::v6(), ec);
    if (!ec) probe.bind({net::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "this machine has no IPv6 loopback: " << ec.message();
  }
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("::1"), static_cast<unsigned short>(s.Port())}, ec);
  ASSERT_FALSE(ec) << "the wildcard server is not reachable on [::1]: " << ec.message();
  const std::string req = "GET /demo/openapi.json HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  net::write(sock, net::buffer(req), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string answer;
  char buf[4096];
  for (;;) {
    const std::size_t n = sock.read_some(net::buffer(buf), ec);
    answer.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\"openapi\":\"3.0.3\""), std::string::npos);
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/rest-tls-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path, ec);
  }
};

TEST_F(RestEdges, HttpsWithACertificateTheTestMakes) {
  // Declared before the servers, so the folder with the certificate outlives all of them.
  TempDir dir;
  const std::string key = (dir.path / "key.pem").string(), cert = (dir.path / "cert.pem").string();
  // -nodes leaves the key without a passphrase, so loading it prompts for nothing. The certificate
  // is self-signed, which Request accepts because its TLS branch verifies nothing.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                          " -days 1 -subj /CN=localhost >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  {
    // The settings are completed step by step, with a new server for each state: no certificate, a
    // key file that does not exist, a file that holds no key, and at last the matching pair. The
    // order matters, as each step builds on the values set before it.
    TDemoServer noFiles("https://127.0.0.1:0/demo", false);
    try {
      noFiles.Dispatcher.Start();
      FAIL();
    } catch (const rest::EServerError& e) {
      EXPECT_THAT(e.what(), HasSubstr("rest-tls-cert"));
    }
  }
  rtl::settings::Set("rest-tls-cert", cert);
  rtl::settings::Set("rest-tls-key", (dir.path / "missing.pem").string());
  {
    TDemoServer missing("https://127.0.0.1:0/demo", false);
    EXPECT_THROW(missing.Dispatcher.Start(), rest::EServerError);
  }
  rtl::settings::Set("rest-tls-key", cert);  // not a key
  {
    TDemoServer notAKey("https://127.0.0.1:0/demo", false);
    EXPECT_THROW(notAKey.Dispatcher.Start(), rest::EServerError);
  }
  rtl::settings::Set("rest-tls-key", key);
  TDemoServer s("https://127.0.0.1:0/demo");
  Answer a = Request(s.Port(), "POST", "/demo/Demo/Echo", R"({"text":"secure"})", {}, true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Member(a.body, "value"), "secure");
  // A TLS record holds at most 16384 bytes, so 300000 bytes need at least 19 records; this checks
  // that a long answer arrives whole.
  Answer big = Request(s.Port(), "POST", "/demo/Demo/Download", R"({"size":300000})", {}, true);
  EXPECT_EQ(big.body.size(), 300000u);
  // Plain HTTP to the TLS port gets nothing useful and harms nothing.
  bool closed = false;
  std::string raw = RawExchange(s.Port(), "GET /demo/Demo/Sum?A=1&B=2 HTTP/1.1\r\nHost: x\r\n\r\n", 3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw.find("200 OK"), std::string::npos);
  // Another TLS request after the plain one shows that the failed handshake ended only its own
  // connection.
  EXPECT_EQ(Request(s.Port(), "GET", "/demo/Demo/Sum?A=1&B=2", "", {}, true).body, R"({"value":3})");
}

}  // namespace
