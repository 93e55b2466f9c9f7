// The database service contract and its client: the contract as the REST framework
// serves it, the client proxy's calls, and tXDDB.GetHotTable with the list loading road
// against a small implementation served by the framework on a loopback port.
#include "x.DBService.h"

#include "db_fixture.h"
#include "libb1.h"
#include "x.AJO.h"
#include "x.FileServiceTypes.h"
#include "x.json.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace dbtest;

namespace {

// What the test service was asked.
std::mutex gSeenLock;
std::vector<std::string> gSeen;
void Seen(const std::string& s) {
  std::lock_guard<std::mutex> g(gSeenLock);
  gSeen.push_back(s);
}

class TTestDBService : public IDBService {
 public:
  double Sum(double A, double B) override { return A + B; }
  std::string EchoString(std::string Value) override { return Value; }
  std::string GetHotTable(std::string atable) override {
    Seen(atable);
    if (atable == "FileServiceTypes.TbsFile")
      return R"([{"FullFN":"/srv/a.txt","Size":12},{"FullFN":"/srv/d","IsDir":true}])";
    if (atable == "ctl") return "[{\"FullFN\":\"tab\\there\\nline \xC3\xA9 \xE2\x82\xAC\",\"Error\":\"q\\\"uote\"}]";
    if (atable == "annotated") return R"([{"FullFN":"x","$FullFN-hl":"1","Size":3}])";
    if (atable == "boom") throw rest::EHttpError(500, "the table is on fire");
    if (atable == "notjson") return "{nope";
    return "";  // "empty" and every other table
  }
  std::string GetHotRow(std::string atable) override { return "row of " + atable; }
  std::int32_t GetHotTableCount(std::string atable) override { return static_cast<std::int32_t>(atable.size()); }
  rtl::Variant UpdateTable(std::string atable, std::string aKF, std::string aJO) override {
    return rtl::Variant(atable + "|" + aKF + "|" + aJO);
  }
};

// A REST server on a loopback port of its own.
class Served {
 public:
  Served() : rs(&disp) {
    rs.SetBaseURL("http://127.0.0.1:0/demo");
    disp.Start();
  }
  ~Served() { disp.Shutdown(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(disp.Port()) + "/demo"; }
  rest::THttpDispatcher disp;
  rest::TRestServer rs;
};

std::string HttpGet(const std::string& url, long* status) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(c);
  return body;
}

class DBServiceTest : public ::testing::Test {
 protected:
  struct Startup {
    Startup() {
      b1_startup();
      FileServiceTypesStartup();
      DBServiceStartup();
    }
  } startup;
  LogRecorder log;
};

// With an implementation of the test's own in place of the contract alone; the
// registration of the system comes back afterwards.
class DBServiceImplTest : public DBServiceTest {
 protected:
  void SetUp() override {
    rest::UnregisterContract(IDBService::Contract());
    rest::RegisterService<IDBService, TTestDBService>();
    server = std::make_unique<Served>();
    client = std::make_unique<tXDDB>(std::make_unique<rest::TRestClient>(server->Base()));
    {
      std::lock_guard<std::mutex> g(gSeenLock);
      gSeen.clear();
    }
  }
  void TearDown() override {
    xddb = nullptr;
    client.reset();
    server.reset();
    rest::UnregisterContract(IDBService::Contract());
    rest::RegisterContract<IDBService>();
  }
  std::unique_ptr<Served> server;
  std::unique_ptr<tXDDB> client;
};

}  // namespace

TEST_F(DBServiceTest, ContractOperationsAndSources) {
  const rest::TContract* c = rest::FindContract("DBService");
  ASSERT_EQ(c, &IDBService::Contract());
  struct Want {
    std::string name, method;
    std::vector<std::string> params;
    rest::ParamSource source;
  } want[] = {
      {"Sum", "GET", {"A", "B"}, rest::ParamSource::Query},
      {"EchoString", "POST", {"Value"}, rest::ParamSource::Member},
      {"GetHotTable", "GET", {"atable"}, rest::ParamSource::Query},
      {"GetHotRow", "GET", {"atable"}, rest::ParamSource::Query},
      {"GetHotTableCount", "GET", {"atable"}, rest::ParamSource::Query},
      {"UpdateTable", "POST", {"atable", "aKF", "aJO"}, rest::ParamSource::Member},
  };
  ASSERT_EQ(c->Operations().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const rest::TOperation& op = *c->Operations()[i];
    EXPECT_EQ(op.Name, want[i].name);
    EXPECT_EQ(op.Method, want[i].method);
    std::vector<std::string> names;
    for (const rest::TParam& p : op.Params) {
      names.push_back(p.Name);
      EXPECT_EQ(p.Source == rest::ParamSource::Default ? (op.Method == "GET" ? rest::ParamSource::Query
                                                                            : rest::ParamSource::Member)
                                                       : p.Source,
                want[i].source);
    }
    EXPECT_EQ(names, want[i].params);
  }
}

// Served without an implementation: 501 for every operation, and listed in the OpenAPI
// document.
TEST_F(DBServiceTest, NoImplementationAnswers501AndIsDocumented) {
  Served s;
  rest::TRestClient rc(s.Base());
  TDBServiceClient proxy(rc);
  try {
    proxy.GetHotTable("t");
    ADD_FAILURE() << "no error";
  } catch (const rest::ERestClientError& e) {
    EXPECT_EQ(e.Status(), 501);
    EXPECT_NE(std::string(e.what()).find("DBService"), std::string::npos) << e.what();
  }
  EXPECT_THROW(proxy.Sum(1, 2), rest::ERestClientError);
  long status = 0;
  const std::string doc = HttpGet(s.Base() + "/openapi.json", &status);
  EXPECT_EQ(status, 200);
  for (const char* path : {"/DBService/Sum", "/DBService/EchoString", "/DBService/GetHotTable",
                           "/DBService/GetHotRow", "/DBService/GetHotTableCount", "/DBService/UpdateTable"})
    EXPECT_NE(doc.find(path), std::string::npos) << path;

  // With no client set up, a list load is logged and changes nothing.
  taObjectList<TbsFile> files;
  xddb = nullptr;
  EXPECT_EQ(files.LoadFromServer(""), "");
  EXPECT_TRUE(log.Has("tXDDB.GetHotTable = No database service client is set up"));
  tXDDB bare;
  log.Clear();
  EXPECT_EQ(bare.GetHotTable("t", &files, false), "");
  EXPECT_TRUE(log.Has("tXDDB.GetHotTable = No database service client is set up"));
  EXPECT_EQ(files.Count(), 0);
}

// The proxy's calls reach the implementation with their arguments by the framework's
// binding rules (query strings and JSON members, texts that need escaping).
TEST_F(DBServiceImplTest, ProxyCalls) {
  TDBServiceClient proxy(*client->Client);
  EXPECT_DOUBLE_EQ(proxy.Sum(1.5, 2.25), 3.75);
  EXPECT_DOUBLE_EQ(proxy.Sum(-1e-7, 1e20), -1e-7 + 1e20);
  const std::string odd = "a&b=c d/\xC3\xA9\"\\?#";
  EXPECT_EQ(proxy.EchoString(odd), odd);
  EXPECT_EQ(proxy.GetHotRow(odd), "row of " + odd);
  EXPECT_EQ(proxy.GetHotTableCount(odd), static_cast<std::int32_t>(odd.size()));
  EXPECT_EQ(proxy.UpdateTable("t", "k", R"({"a":1})").ToString(), R"(t|k|{"a":1})");
  (void)proxy.GetHotTable(odd);
  std::lock_guard<std::mutex> g(gSeenLock);
  EXPECT_EQ(gSeen, std::vector<std::string>{odd});
}

TEST_F(DBServiceImplTest, FilledListByTheElementTypeName) {
  taObjectList<TbsFile> files;
  xddb = client.get();
  const std::string loaded = files.LoadFromServer("");
  EXPECT_FALSE(loaded.empty());
  ASSERT_EQ(files.Count(), 2);
  EXPECT_EQ(files.Items[0]->FFullFN, "/srv/a.txt");
  EXPECT_EQ(files.Items[0]->FSize, 12);
  EXPECT_TRUE(files.Items[1]->FIsDir);
  {
    std::lock_guard<std::mutex> g(gSeenLock);
    EXPECT_EQ(gSeen, std::vector<std::string>{"FileServiceTypes.TbsFile"});
  }
  // The answer is logged as it came.
  EXPECT_TRUE(log.Has(R"([{"FullFN":"/srv/a.txt")"));
  // Without a list the text itself is the answer.
  EXPECT_EQ(client->GetHotTable("FileServiceTypes.TbsFile", nullptr, false),
            R"([{"FullFN":"/srv/a.txt","Size":12},{"FullFN":"/srv/d","IsDir":true}])");
}

TEST_F(DBServiceImplTest, FailuresAreLoggedAndLoadNothing) {
  taObjectList<TbsFile> files;
  xddb = client.get();
  ASSERT_FALSE(files.LoadFromServer("").empty());
  struct Case {
    std::string table, logged;
  } cases[] = {
      {"empty", "GetHotTable = empty"},
      {"boom", "tXDDB.GetHotTable = HTTP 500: the table is on fire"},
      {"notjson", "tXDDB.GetHotTable = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    log.Clear();
    EXPECT_EQ(files.LoadFromServer(c.table), "");
    EXPECT_TRUE(log.Has(c.logged)) << (log.Lines().empty() ? "" : log.Lines().back());
    ASSERT_EQ(files.Count(), 2);  // as the first load left it
    EXPECT_EQ(files.Items[0]->FFullFN, "/srv/a.txt");
  }
  // The server out of reach.
  tXDDB away(std::make_unique<rest::TRestClient>("http://127.0.0.1:1/demo"));
  log.Clear();
  EXPECT_EQ(away.GetHotTable("FileServiceTypes.TbsFile", &files, false), "");
  EXPECT_TRUE(log.Has("tXDDB.GetHotTable = Cannot reach http://127.0.0.1:1/demo/DBService/GetHotTable"));
}

// With useAJO the text goes through the annotated-JSON reader and reaches the loader with
// control and non-ASCII characters as \u escapes; what was parsed is released.
TEST_F(DBServiceImplTest, UseAJOEscapes) {
  taObjectList<TbsFile> files;
  xddb = client.get();
  const std::size_t holders = aJ().InfoCount();
  const std::string loaded = files.LoadFromServerAJO("ctl");
  EXPECT_EQ(aJ().InfoCount(), holders);
  for (const char* esc : {"\\u0009", "\\u000A", "\\u00E9", "\\u20AC", "\\\""}) EXPECT_NE(loaded.find(esc), std::string::npos) << esc;
  for (char c : loaded) EXPECT_TRUE(c >= 32 && static_cast<unsigned char>(c) < 128) << int(c);
  ASSERT_EQ(files.Count(), 1);
  EXPECT_EQ(files.Items[0]->FFullFN, "tab\there\nline \xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(files.Items[0]->FError, "q\"uote");
  EXPECT_TRUE(log.Has("Used AJO = [{\"FullFN\":\"tab\\u0009here"));

  // The reader parses but does not apply annotations: they reach the loader as members.
  const std::string annotated = client->GetHotTable("annotated", nullptr, true);
  EXPECT_EQ(annotated, R"([{"FullFN":"x","$FullFN-hl":"1","Size":3}])");
  EXPECT_TRUE(log.Has("AJINFO DESTROY!"));
}

// Calls at the same time, some answered with text that is not JSON and some with a table:
// each call parses and frees its own holder, and every call gets its own answer.
TEST_F(DBServiceImplTest, ConcurrentCallsWithMalformedAndValidAnswers) {
  const std::size_t holders = aJ().InfoCount();
  constexpr int kThreads = 8, kCalls = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const bool bad = (t + i) % 2 == 0;
        const std::string got = client->GetHotTable(bad ? "notjson" : "annotated", nullptr, true);
        if (got != (bad ? "" : R"([{"FullFN":"x","$FullFN-hl":"1","Size":3}])")) ++wrong;
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(aJ().InfoCount(), holders);
}
