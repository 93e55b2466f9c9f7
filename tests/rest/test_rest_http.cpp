// The REST framework seen from outside: a real HTTP client against a server on an
// ephemeral loopback port, serving the demo contract.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "settings.h"
#include "support_demo.h"
#include "support_http.h"

using resttest::Answer;
using resttest::Member;
using resttest::Request;
using ::testing::HasSubstr;

namespace {

// One server serves the whole suite: it is made before the first test and deleted after the last.
// Its counters therefore carry over from test to test, so a test must compare against a value
// taken at its own start or wait for a count to fall to zero.
class RestHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TDemoServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static TDemoServer* server;
  int port() const { return server->Port(); }
};
TDemoServer* RestHttp::server = nullptr;

// The managed objects go right after the answer is written, which the client may see
// a moment before: wait a little for the count.
bool Settles(const std::atomic<int>& n) {
  // Bounded generously: a sanitizer build on a loaded machine is slow.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (n.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Reads the count once more instead of reporting a time-out, so a count that reaches zero just
  // at the deadline still passes.
  return n.load() == 0;
}

// One request and what its answer must look like. The first two text fields after the name go into
// the request line as they are, so targets are written already percent-encoded.
struct BindCase {
  const char* name;
  const char* method;
  const char* target;
  // Null stands for the deeply nested text that RoutingAndBinding builds, while "" sends no body.
  const char* body;
  int status;
  const char* expect;  // substring of the answer body
};

// Covers how a request finds its operation and how its parameters are converted. Numbers are
// judged by value and not by spelling: 2.0 and 1e2 pass as integers, 1.5 does not, 3000000000 is
// refused because a 32-bit integer ends at 2147483647, and 1e999 is refused because it overflows a
// double. In the Tagged target, %26 must become part of the value and not split the query.
TEST_F(RestHttp, RoutingAndBinding) {
  const BindCase cases[] = {
      {"body member", "POST", "/demo/Demo/Echo", R"({"text":"hi there"})", 200, R"({"value":"hi there"})"},
      {"members in any order, extras ignored", "POST", "/demo/Demo/Mix",
       R"({"d":1.5,"l":10000000000,"i":-3,"b":true,"s":"abcd","x":[1,2]})", 200, R"({"value":10000001016})"},
      {"member name case ignored", "POST", "/demo/Demo/Echo", R"({"TEXT":"x"})", 200, R"({"value":"x"})"},
      {"integral double for an integer", "POST", "/demo/Demo/Mix", R"({"s":"","b":false,"i":2.0,"l":1e2,"d":0})", 200,
       R"({"value":102})"},
      {"GET query", "GET", "/demo/Demo/Sum?A=1.25&B=2", "", 200, R"({"value":3.25})"},
      {"query percent-decoded", "POST", "/demo/Demo/Tagged?tag=a%20b%26c", R"({"text":"t"})", 200,
       R"({"value":"a b&c:t"})"},
      {"service and operation name case ignored", "GET", "/demo/demo/sum?A=1&B=1", "", 200, R"({"value":2})"},
      {"query Boolean", "POST", "/demo/Demo/Flag", R"({"b":false})", 200, R"({"value":true})"},
      {"variant member", "POST", "/demo/Demo/Var", R"({"v":"s\u00e9"})", 200, R"({"value":"s\u00E9"})"},
      {"variant null", "POST", "/demo/Demo/Var", R"({"v":null})", 200, R"({"value":null})"},
      {"missing member", "POST", "/demo/Demo/Echo", R"({"other":1})", 400, R"(Missing parameter \"text\")"},
      {"missing body", "POST", "/demo/Demo/Echo", "", 400, R"(Missing parameter \"text\")"},
      {"missing query", "GET", "/demo/Demo/Sum?A=1", "", 400, R"(Missing parameter \"B\")"},
      {"missing query beside body", "POST", "/demo/Demo/Tagged", R"({"text":"t"})", 400, R"(Missing parameter \"tag\")"},
      {"string for a Boolean", "POST", "/demo/Demo/Flag", R"({"b":"yes"})", 400, R"(Parameter \"b\": expected a Boolean)"},
      {"number for a string", "POST", "/demo/Demo/Echo", R"({"text":5})", 400, R"(Parameter \"text\": expected a string)"},
      {"fraction for an integer", "POST", "/demo/Demo/Mix", R"({"s":"","b":true,"i":1.5,"l":1,"d":1})", 400,
       R"(Parameter \"i\": expected a 32-bit integer)"},
      {"32-bit overflow", "POST", "/demo/Demo/Mix", R"({"s":"","b":true,"i":3000000000,"l":1,"d":1})", 400,
       R"(Parameter \"i\": out of the 32-bit integer range)"},
      {"bad query number", "GET", "/demo/Demo/Sum?A=1&B=2x", "", 400, R"(Parameter \"B\": expected a number)"},
      {"infinite query number", "GET", "/demo/Demo/Sum?A=1&B=1e999", "", 400, R"(Parameter \"B\": expected a number)"},
      {"object for a variant", "POST", "/demo/Demo/Var", R"({"v":{}})", 400, R"(Parameter \"v\")"},
      {"malformed JSON", "POST", "/demo/Demo/Echo", R"({"text":)", 400, "Malformed JSON body"},
      {"JSON not an object", "POST", "/demo/Demo/Echo", R"(["text"])", 400, "must be an object"},
      {"too deep JSON", "POST", "/demo/Demo/Echo", nullptr, 400, "Malformed JSON body"},
      {"unknown service", "POST", "/demo/Nope/Echo", "{}", 404, R"(Unknown service \"Nope\")"},
      {"unknown operation", "POST", "/demo/Demo/Nope", "{}", 404, R"(Unknown operation \"Nope\" of service \"Demo\")"},
      {"outside the base path", "GET", "/other/Demo/Sum?A=1&B=1", "", 404, "No resource"},
      {"too many segments", "GET", "/demo/Demo/Sum/x", "", 404, "No resource"},
      {"service only", "GET", "/demo/Demo", "", 404, "No resource"},
      {"GET on a POST operation", "GET", "/demo/Demo/Echo?text=x", "", 405, "use POST"},
      {"POST on a GET operation", "POST", "/demo/Demo/Sum", "{}", 405, "use GET"},
      {"PUT", "PUT", "/demo/Demo/Echo", "{}", 405, "Method PUT"},
      {"no implementation", "GET", "/demo/NotThere/Ping?text=x", "", 501,
       R"(Service \"NotThere\" has no implementation on this server)"},
  };
  // 200 arrays inside each other, correctly closed. The text is valid JSON but not an object, so
  // the expected "Malformed JSON body", and not "must be an object", shows that the depth is
  // refused while parsing.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Request(port(), c.method, c.target, c.body ? c.body : deep);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Compared with the raw JSON text, which is why the expected messages contain \" where the
    // decoded message has a plain quote.
    EXPECT_THAT(a.body, HasSubstr(c.expect));
    // Holds for successes and errors alike: each case in the table, 404 and 405 included, must
    // answer JSON that a page from another origin may read.
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
    if (c.status >= 400) {
      // Member returns the value as text, so the numeric status is compared with its decimal form.
      EXPECT_EQ(Member(a.body, "status"), std::to_string(c.status));
      EXPECT_EQ(Member(a.body, "error"), rest::StatusText(c.status));
    }
  }
}

TEST_F(RestHttp, ObjectAnswersAreTheirFieldsBaseFirst) {
  Answer a = Request(port(), "GET", "/demo/Demo/Find?id=7");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"Name":"item \"7\"","Count":7,"fFlag":true,"Ratio":0.5,"When":"2024-02-29T13:45:30.250",)"
            R"("Big":1099511627776,"Colour":"Blue","Extra":"\u00E9t\u00E9"})");
  EXPECT_TRUE(Settles(tDemoItem::Alive)) << "managed objects are freed once the answer is out";
  EXPECT_TRUE(Settles(TDemo::Instances)) << "the service object goes with the request";
}

TEST_F(RestHttp, ListsNullsScalarsStreams) {
  Answer list = Request(port(), "GET", "/demo/Demo/List?n=2");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            R"([{"Name":"n0","Count":0,"fFlag":false,"Ratio":0,"When":"1899-12-30T00:00:00.000","Big":0,"Colour":"Red"},)"
            R"({"Name":"n1","Count":1,"fFlag":false,"Ratio":0,"When":"1899-12-30T00:00:00.000","Big":0,"Colour":"Red"}])");
  // An empty list is still a 200 with a JSON array, unlike the empty streams below, which answer
  // 204.
  EXPECT_EQ(Request(port(), "GET", "/demo/Demo/List?n=0").body, "[]");

  Answer holder = Request(port(), "GET", "/demo/Demo/Holder");
  EXPECT_EQ(holder.status, 200);
  EXPECT_THAT(holder.body, HasSubstr(R"({"files":[{"Name":"n0")"));
  EXPECT_THAT(holder.body, HasSubstr(R"(],"root":"/srv"})"));

  // An operation that finds no object answers 404 with a message, not 200 with null.
  Answer none = Request(port(), "GET", "/demo/Demo/Find?id=0");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Member(none.body, "message"), "Requested entity does not exist");

  Answer stream = Request(port(), "POST", "/demo/Demo/Download", R"({"size":100000})");
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(stream.Header("Content-Length"), "100000");
  // Has to be an ASSERT: the checks below index up to 99999 and would read outside a shorter body.
  ASSERT_EQ(stream.body.size(), 100000u);
  EXPECT_EQ(stream.body.substr(0, 3), "abc");
  // The content repeats the alphabet. 99999 % 26 is 3, so the last byte must be 'd'; a lost or
  // doubled block that is no multiple of 26 would shift it.
  EXPECT_EQ(stream.body[99999], static_cast<char>('a' + 99999 % 26));

  for (const char* body : {R"({"size":0})", R"({"size":-1})"}) {
    Answer empty = Request(port(), "POST", "/demo/Demo/Download", body);
    EXPECT_EQ(empty.status, 204) << body;
    EXPECT_EQ(empty.body, "");
  }
  // Goes out as a POST with "Content-Length: 0", so an operation without parameters needs no body.
  Answer nothing = Request(port(), "POST", "/demo/Demo/Nothing");
  EXPECT_EQ(nothing.status, 204);
  // By now list and holder answers have been written as well, so this also covers the items inside
  // containers.
  EXPECT_TRUE(Settles(tDemoItem::Alive));
}

// The service answers name, size, checksum and where the body was kept. 1000 bytes must stay in
// memory and 5 MiB must go to a file, so the switch lies somewhere between; both paths have to
// deliver the same bytes.
TEST_F(RestHttp, RawBodyStreamsInMemoryAndOnDisk) {
  std::string small(1000, 'x'), big;
  // Multiplying by 7, an odd number, runs through all 256 byte values, so NUL, CR and LF occur in
  // the body and must survive. The largest product is under 37 million and fits an int.
  for (int i = 0; i < 5 * 1024 * 1024; ++i) big.push_back(static_cast<char>(i * 7));
  auto checksum = [](const std::string& s) {
    std::uint64_t sum = 0;
    // Depends on the order of the bytes, not just on their sum. The unsigned 64-bit value wraps by
    // definition, and the service has to compute the same formula for the texts to match. An empty
    // body gives 0.
    for (unsigned char c : s) sum = sum * 31 + c;
    return std::to_string(sum);
  };
  Answer a = Request(port(), "POST", "/demo/Demo/Upload?name=s", small, {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(Member(a.body, "value"), "s:1000:" + checksum(small) + ":memory");
  Answer b = Request(port(), "POST", "/demo/Demo/Upload?name=b", big, {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(Member(b.body, "value"), "b:" + std::to_string(big.size()) + ":" + checksum(big) + ":file");
  Answer empty = Request(port(), "POST", "/demo/Demo/Upload?name=e", "", {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(Member(empty.body, "value"), "e:0:0:memory");
}

TEST_F(RestHttp, ExceptionsBecomeErrorAnswers) {
  // The server is shared with the other tests, so only the difference is checked.
  const int before = server->Exceptions;
  Answer plain = Request(port(), "POST", "/demo/Demo/Fail", R"({"status":0})");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(Member(plain.body, "message"), "plain failure \"quoted\"");
  Answer forbidden = Request(port(), "POST", "/demo/Demo/Fail", R"({"status":403})");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(Member(forbidden.body, "message"), "failure with status 403");
  EXPECT_EQ(forbidden.Header("Access-Control-Allow-Origin"), "*");
  Answer odd = Request(port(), "POST", "/demo/Demo/Fail", R"({"status":99})");
  EXPECT_EQ(odd.status, 500) << "a status that is no error status answers 500";
  // All three failures count, whichever status they ended in. The baseline must be taken before
  // the first of them.
  EXPECT_EQ(server->Exceptions - before, 3);
  // The original message is kept for the server side even though the status 99 was replaced by 500
  // in the answer.
  EXPECT_EQ(server->LastException(), "failure with status 99");
  EXPECT_EQ(Request(port(), "POST", "/demo/Demo/Echo", R"({"text":"still"})").status, 200);
}

TEST_F(RestHttp, WSGuidHeaderIsCutAndCleaned) {
  EXPECT_EQ(Member(Request(port(), "GET", "/demo/Demo/Guid", "", {{"wsg", "ABC-123"}}).body, "value"), "ABC-123");
  EXPECT_EQ(Member(Request(port(), "GET", "/demo/Demo/Guid").body, "value"), "");
  std::string longer(300, 'g');
  // 300 characters go in and the first 256 come back: a value that is too long is cut, not
  // refused.
  EXPECT_EQ(Member(Request(port(), "GET", "/demo/Demo/Guid", "", {{"wsg", longer}}).body, "value"), std::string(256, 'g'));
  // Tabs are allowed inside a header value, so they reach the server, which drops them and keeps
  // the letters around them.
  EXPECT_EQ(Member(Request(port(), "GET", "/demo/Demo/Guid", "", {{"wsg", "a\tb\tc"}}).body, "value"), "abc");
}

TEST_F(RestHttp, CorsPreflight) {
  Answer a = Request(port(), "OPTIONS", "/demo/Demo/Echo", "",
                     {{"Origin", "http://elsewhere.example"},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "wsg, content-type"}});
  // A preflight is answered without running Echo: there is no body, and a missing parameter would
  // have given 400.
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_THAT(a.Header("Access-Control-Allow-Methods"), HasSubstr("POST"));
  EXPECT_THAT(a.Header("Access-Control-Allow-Methods"), HasSubstr("GET"));
  // The requested header names come back as they were sent, which is what lets a browser send wsg
  // from another origin.
  EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "wsg, content-type");
  // The real request needs the header as well; without it the browser would withhold the answer
  // from the page even after a good preflight.
  Answer b = Request(port(), "POST", "/demo/Demo/Echo", R"({"text":"x"})", {{"Origin", "http://elsewhere.example"}});
  EXPECT_EQ(b.Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(RestHttp, KeepAliveAndSeveralAtOnce) {
  // Twenty exchanges on a single connection. Each sends its own number, so an answer that is late
  // or belongs to another request is noticed at once.
  resttest::Client c(port());
  for (int i = 0; i < 20; ++i) {
    Answer a = c.Send("POST", "/demo/Demo/Echo", R"({"text":")" + std::to_string(i) + R"("})");
    ASSERT_EQ(Member(a.body, "value"), std::to_string(i));
  }
  // Operations run on workers, several at a time: of eight 300 ms calls sent at once,
  // some overlap (seen by the calls themselves, not by the clock of a loaded machine).
  TDemo::SlowPeak = 0;
  std::vector<std::thread> ts;
  // Raised from several threads, hence atomic. Each Request has its own io_context and socket, so
  // the calls share nothing else on the client side.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (Request(port(), "GET", "/demo/Demo/Slow?ms=300").status == 200) ++ok;
    });
  // All threads must be joined before ok and the peak are read, and before the vector goes, as
  // destroying a running thread ends the program.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  // Two is enough to prove overlap; asking for eight would make the test depend on the number of
  // workers and the load of the machine.
  EXPECT_GE(TDemo::SlowPeak.load(), 2);
}

}  // namespace
