// The OpenAPI document and the Swagger UI page, fetched over HTTP from a running server;
// the document is checked by a real OpenAPI validator from npm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "answers_check.h"
#include "jsonmodel.h"
#include "support_demo.h"
#include "support_http.h"

using resttest::Answer;
using resttest::Request;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks the served OpenAPI document and Swagger UI over real HTTP, with a new TDemoServer in each
// test and its port passed to Request. The document is compared with the contracts registered in
// this process and with literal JSON texts, then handed to Node scripts, which also judge real
// answers against it. RunCommand serves the first of these script runs: it reads the command's
// standard output to the end before pclose, and rc becomes the wait status, or -1 when popen
// fails. The last test uses a raw connection instead, because the exact order of bytes after a
// HEAD matters there.
std::string RunCommand(const std::string& cmd, int& rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    rc = -1;
    return out;
  }
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // This is a wait status, not the plain exit code: on Linux an exit code of 1 arrives as 256.
  // Callers should compare it with 0 only.
  rc = pclose(p);
  return out;
}

TEST(RestOpenAPI, DocumentDescribesEveryOperationAndIsValid) {
  TDemoServer s;
  Answer a = Request(s.Port(), "GET", "/demo/openapi.json");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  // The pointers taken from here on lead into this tree, so doc has to stay alive until the last
  // of them is used.
  auto doc = rtl::ParseJSONObject(a.body);
  EXPECT_EQ(doc->Get("openapi")->Value(), "3.0.3");
  EXPECT_EQ(doc->Get("servers")->AsArray()->Item(0).AsObject()->Get("url")->Value(), "/demo");
  const rtl::TJSONObject* paths = doc->Get("paths")->AsObject();
  ASSERT_TRUE(paths);
  // The count complements the lookups in the loop: these prove that no operation is missing, and
  // the equal count proves that the document has no path beyond the registered operations.
  std::size_t expected = 0;
  for (const rest::TContract* c : rest::Contracts())
    for (const auto& op : c->Operations()) {
      ++expected;
      // The key leaves out the base path, which the servers entry supplies: "/demo" plus
      // "/Demo/Sum" is the address /demo/Demo/Sum.
      const rtl::TJSONValue* item = paths->Get("/" + c->Name() + "/" + op->Name);
      ASSERT_TRUE(item) << c->Name() << "/" << op->Name;
      EXPECT_TRUE(item->AsObject()->Get(op->Method == "GET" ? "get" : "post")) << op->Name;
    }
  EXPECT_EQ(paths->Count(), expected);

  // Sources and types of the parameters, result schemas.
  const auto* tagged = paths->Get("/Demo/Tagged")->AsObject()->Get("post")->AsObject();
  // ToJSON texts are compared literally, so the order of members counts, and a slash inside a
  // string is expected in its escaped form, as in application\/json. Tagged splits its parameters:
  // tag travels in the query and text in the JSON body.
  EXPECT_EQ(tagged->Get("parameters")->ToJSON(),
            R"([{"name":"tag","in":"query","required":true,"schema":{"type":"string"}}])");
  EXPECT_THAT(tagged->Get("requestBody")->ToJSON(),
              HasSubstr(R"("application\/json":{"schema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}})"));
  const auto* upload = paths->Get("/Demo/Upload")->AsObject()->Get("post")->AsObject();
  EXPECT_THAT(upload->Get("requestBody")->ToJSON(), HasSubstr("application\\/octet-stream"));
  const auto* find = paths->Get("/Demo/Find")->AsObject()->Get("get")->AsObject();
  EXPECT_THAT(find->Get("responses")->ToJSON(), HasSubstr(R"("$ref":"#\/components\/schemas\/tDemoItem")"));
  EXPECT_TRUE(find->Get("responses")->AsObject()->Get("404"));
  const auto* list = paths->Get("/Demo/List")->AsObject()->Get("get")->AsObject();
  EXPECT_THAT(list->Get("responses")->ToJSON(), HasSubstr(R"("type":"array","items":{"$ref":"#\/components\/schemas\/tDemoItem"})"));
  const auto* ping = paths->Get("/NotThere/Ping")->AsObject()->Get("get")->AsObject();
  EXPECT_TRUE(ping->Get("responses")->AsObject()->Get("501")) << "a contract without implementation is listed";
  // An error the contract declares for one operation is listed for that operation only.
  EXPECT_EQ(paths->Get("/Demo/Fail")->AsObject()->Get("post")->AsObject()->Get("responses")->AsObject()->Get("409")->ToJSON(),
            R"({"description":"Conflict of the demo","content":{"application\/json":{"schema":{"$ref":"#\/components\/schemas\/Error"}}}})");
  EXPECT_FALSE(paths->Get("/Demo/Echo")->AsObject()->Get("post")->AsObject()->Get("responses")->AsObject()->Get("409"));
  const auto* schemas = doc->Get("components")->AsObject()->Get("schemas")->AsObject();
  // The double backslash in the pattern of When is JSON escaping inside a raw string; the regular
  // expression itself has a single one before the dot. Adding, renaming or reordering a field of
  // the record changes this text.
  EXPECT_EQ(schemas->Get("tDemoItem")->ToJSON(),
            R"({"type":"object","properties":{"Name":{"type":"string"},"Count":{"type":"integer","format":"int32"},)"
            R"("fFlag":{"type":"boolean"},"Ratio":{"type":"number","format":"double"},)"
            R"("When":{"type":"string","pattern":"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}$",)"
            R"("description":"local date and time of the server, without offset: yyyy-mm-ddThh:nn:ss.zzz"},)"
            R"("Big":{"type":"integer","format":"int64"},)"
            R"("Colour":{"type":"string","enum":["Red","Green","Blue"]}}})");
  EXPECT_THAT(schemas->Get("tDemoHolder")->ToJSON(), HasSubstr(R"("files":{"type":"array")"));

  // A real validator.
  char path[] = "/tmp/rest-openapi-XXXXXX";
  // mkstemp writes the unique name over the X characters, hence the writable array instead of a
  // string constant.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(path) << a.body;
  const std::string modules = TS_NODE_MODULES;
  // Checked before the run so that a missing npm package is not mistaken for an invalid document.
  ASSERT_TRUE(std::ifstream(modules + "/@apidevtools/swagger-parser/package.json").good())
      << "scripts/setup installs the validator into " << modules;
  int rc = 0;
  // popen captures standard output only; 2>&1 adds node's error text, so that a failure below can
  // show it.
  std::string out = RunCommand("NODE_PATH=" + modules + " node " + TS_TEST_DIR "/validate_openapi.js " + path + " 2>&1", rc);
  std::remove(path);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("valid"));
}

TEST(RestOpenAPI, SwaggerUIPageAndAssetsComeFromThisServer) {
  TDemoServer s;
  Answer page = Request(s.Port(), "GET", "/demo/SwaggerUI");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.Header("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(page.body, HasSubstr(R"(src="/demo/SwaggerUI/swagger-ui-bundle.js")"));
  // This bars absolute and protocol-relative addresses alike, but also a // comment in an inline
  // script of the page.
  EXPECT_THAT(page.body, Not(HasSubstr("//"))) << "nothing from another host";
  EXPECT_THAT(page.Header("Content-Security-Policy"), HasSubstr("default-src 'self'"));

  Answer init = Request(s.Port(), "GET", "/demo/SwaggerUI/swagger-initializer.js");
  ASSERT_EQ(init.status, 200);
  EXPECT_THAT(init.body, HasSubstr(R"(url: "/demo/openapi.json")"));
  EXPECT_THAT(init.body, HasSubstr("tryItOutEnabled: true"));
  // Null turns off the validator badge, for which Swagger UI would otherwise contact an online
  // service.
  EXPECT_THAT(init.body, HasSubstr("validatorUrl: null"));

  struct Asset {
    const char* name;
    const char* type;
  } assets[] = {{"swagger-ui-bundle.js", "application/javascript"},
                {"swagger-ui-standalone-preset.js", "application/javascript"},
                {"swagger-ui.css", "text/css"},
                {"favicon-32x32.png", "image/png"}};
  for (const Asset& as : assets) {
    Answer a = Request(s.Port(), "GET", std::string("/demo/SwaggerUI/") + as.name);
    EXPECT_EQ(a.status, 200) << as.name << " (folder " << rest::SwaggerUIFolder() << ")";
    EXPECT_THAT(a.Header("Content-Type"), HasSubstr(as.type));
    EXPECT_GT(a.body.size(), 100u);
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  }
  // In order: an unknown name, an encoded ../../ path, a dot file and a name with a subfolder.
  for (const char* bad : {"/demo/SwaggerUI/nope.js", "/demo/SwaggerUI/..%2F..%2Fpackage.json",
                          "/demo/SwaggerUI/.hidden", "/demo/SwaggerUI/a/b.js"})
    EXPECT_EQ(Request(s.Port(), "GET", bad).status, 404) << bad;
  // The path exists, so a wrong method has to give 405 and not 404.
  EXPECT_EQ(Request(s.Port(), "POST", "/demo/SwaggerUI", "{}").status, 405);
}

// Real answers of several operations, successes and errors, meet the schemas the served
// document declares for them, checked by a JSON schema validator with format checks on.
TEST(RestOpenAPI, RealAnswersMeetTheDocumentsSchemas) {
  TDemoServer s;
  Answer doc = Request(s.Port(), "GET", "/demo/openapi.json");
  ASSERT_EQ(doc.status, 200);
  struct Call {
    const char* method;
    const char* op;      // below /demo
    // Kept apart from op, because op alone is also the path looked up in the document:
    // "/Demo/Find" is recorded, while "/demo/Demo/Find?id=7" is requested.
    const char* query;
    const char* body;
    int status;
  } calls[] = {
      {"GET", "/Demo/Find", "?id=7", "", 200},  // an object with a date-time, an enumeration, int64
      {"GET", "/Demo/Find", "?id=0", "", 404},
      {"GET", "/Demo/List", "?n=3", "", 200},
      {"GET", "/Demo/Holder", "", "", 200},
      {"GET", "/Demo/Sum", "?A=1.5&B=2", "", 200},
      {"GET", "/Demo/Sum", "?A=x&B=2", "", 400},
      {"POST", "/Demo/Echo", "", R"({"text":"h\u00e9"})", 200},
      {"POST", "/Demo/Mix", "", R"({"s":"a","b":true,"i":2,"l":3,"d":0.5})", 200},
      {"POST", "/Demo/Var", "", R"({"v":null})", 200},
      {"POST", "/Demo/Var", "", R"({"v":"text"})", 200},
      {"POST", "/Demo/Flag", "", R"({"b":false})", 200},
      {"POST", "/Demo/Fail", "", R"({"status":409})", 409},
      {"POST", "/Demo/Fail", "", R"({"status":0})", 500},
      {"GET", "/Demo/Guid", "", "", 200},
      {"POST", "/Demo/Nothing", "", "", 204},
      {"GET", "/NotThere/Ping", "?text=a", "", 501},
  };
  std::vector<answerscheck::Seen> seen;
  for (const Call& c : calls) {
    Answer a = Request(s.Port(), c.method, std::string("/demo") + c.op + c.query, c.body,
                       {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, c.status) << c.op << c.query << ": " << a.body;
    // The answer is recorded with the status it really had, even after a mismatch above. The
    // std::string makes this a comparison of text instead of addresses, and the method is in lower
    // case like the document's keys.
    seen.push_back({c.op, c.method == std::string("GET") ? "get" : "post", a.status, a.body});
  }
  int rc = 0;
  const std::string out = answerscheck::Validate(TS_NODE_MODULES, TS_TEST_DIR "/validate_answers.js", doc.body, seen, rc);
  EXPECT_EQ(rc, 0) << out;
  // The script has to report as many answers as were sent: for the 16 calls above, "valid 16".
  EXPECT_THAT(out, HasSubstr("valid " + std::to_string(seen.size())));
}

// HEAD answers carry the headers of the GET, its Content-Length included, and no body: a
// keep-alive client that sends HEAD and then GET on one connection reads the GET's
// answer next, not the HEAD's body.
TEST(RestOpenAPI, HeadAnswersHaveTheHeadersOfGetAndNoBody) {
  TDemoServer s;
  struct Case {
    const char* target;
    int status;
  } cases[] = {{"/demo/SwaggerUI/swagger-initializer.js", 200},  // a text answer
               {"/demo/SwaggerUI/swagger-ui.css", 200},         // a file stream
               {"/demo/openapi.json", 200},
               {"/demo/nowhere/at/all", 404},                   // an error answer
               {"/demo/Demo/Sum?A=1.5&B=2", 200},                // a GET operation
               {"/demo/Demo/Find?id=0", 404}};                   // a GET operation's not-found
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer get = Request(s.Port(), "GET", c.target);
    ASSERT_EQ(get.status, c.status);
    // With an empty body, a HEAD that wrongly sends the body would look the same as a correct one.
    ASSERT_FALSE(get.body.empty());
    bool closed = false;
    // Both requests go out together on one connection. Only the GET asks for closing, so the
    // connection must survive the HEAD and end after the second answer.
    const std::string raw = resttest::RawExchange(
        s.Port(),
        std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + "GET " + c.target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed);
    const std::size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw.substr(0, 300);
    // The four extra characters keep the blank line, so even the last header still ends in \r\n
    // for the searches below. That ending also stops a length of 123 from matching 1234.
    const std::string head = raw.substr(0, end + 4);
    // rfind with position 0 tests only the start of the text, which makes it a "starts with"
    // check.
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << head;
    EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(get.body.size()) + "\r\n"));
    EXPECT_THAT(head, HasSubstr("Content-Type: " + get.Header("Content-Type") + "\r\n"));
    // Right after the HEAD's headers: the GET's answer, with the whole body.
    const std::string rest = raw.substr(end + 4);
    EXPECT_EQ(rest.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << rest.substr(0, 200);
    const std::size_t bodyAt = rest.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    // Everything up to the close counts as body, so surplus bytes after the GET's answer fail here
    // too.
    EXPECT_EQ(rest.substr(bodyAt + 4), get.body);
  }
}

}  // namespace
