// Serializer facade: files, result codes, whitespace removal and downloads against a
// small HTTP server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../platform/unprivileged.h"
#include "serial_fixture.h"
#include "settings.h"
#include "xj_fixtures.h"

namespace {

using xjtest::LogRecorder;
using xjtest::ReadBytes;
using xjtest::TempExeFolder;
using xjtest::WriteBytes;
namespace fs = std::filesystem;

class SerialFacade : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the startup has to bear being called many times in
  // one process.
  void SetUp() override { SerializerStartup(); }
  TempExeFolder dir_{"serial"};
};

TEST_F(SerialFacade, LoadJSFileRemovesWhitespaceOutsideStringsOnly) {
  // In the third case the key ends in an escaped backslash, so the quote after it closes the
  // string. A scan that took each quote after a backslash as escaped would think itself still
  // inside the string and keep the blank before the colon.
  struct Case {
    const char* text;
    const char* compact;
  } cases[] = {
      {"{\r\n    \"a\": \"x  y\",\r\n    \"b\": [ 1, 2 ]\r\n}\r\n", "{\"a\":\"x  y\",\"b\":[1,2]}"},
      {"{ \"q\" : \"say \\\"hi  there\\\"  \" ,\t\"n\" :\n null }", "{\"q\":\"say \\\"hi  there\\\"  \",\"n\":null}"},
      {"{\"back\\\\\" : \"slash \\\\\"  }", "{\"back\\\\\":\"slash \\\\\"}"},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    const std::string fn = dir_ / "w.json";
    WriteBytes(fn, c.text);
    EXPECT_EQ(GSZ().LoadJSFile(fn), c.compact) << c.text;
  }
  // A missing file gives the same empty string as the file of blanks above, so the result alone
  // does not tell the two apart.
  EXPECT_EQ(GSZ().LoadJSFile(dir_ / "none.json"), "");
}

TEST_F(SerialFacade, LoadobjectOfAMissingOrEmptyFileLogsAndLeavesTheObject) {
  LogRecorder rec;
  for (const std::string& fn : {dir_ / "missing.json", dir_ / "empty.json"}) {
    if (fn.find("empty") != std::string::npos) WriteBytes(fn, "");
    // Cleared for each file, so that the count of one below belongs to this load alone.
    rec.Clear();
    tSNode n("keep");
    EXPECT_EQ(GSZ().Loadobject(&n, fn), "");
    EXPECT_EQ(n.Name, "keep");
    const auto lines = rec.StartingWith("Could not load");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(fn), std::string::npos) << lines[0];
  }
}

TEST_F(SerialFacade, SaveAndLoadAnObjectThroughAFile) {
  // Neither new nor folder exists yet; saving has to make both.
  const std::string fn = dir_ / "new/folder/node.json";
  tSNode n("saved \xC3\xA9");
  n.Size = 4;
  ASSERT_TRUE(GSZ().SaveObject(&n, fn));
  const std::string bytes = ReadBytes(fn);
  EXPECT_EQ(bytes, "{\"Name\":\"saved \xC3\xA9\",\"Size\":4}") << "compact plain UTF-8, no byte-order mark";

  tSNode back;
  EXPECT_EQ(GSZ().Loadobject(&back, fn), bytes);
  EXPECT_EQ(back.Name, "saved \xC3\xA9") << "UTF-8 without a mark reads back unchanged";
  EXPECT_EQ(back.Size, 4);

  std::string js;
  ASSERT_TRUE(GSZ().SaveObjectGetJS(&n, fn, js));
  // This call writes the indented form with CRLF line ends over the compact one and hands the same
  // text back, so file and string must match byte for byte.
  EXPECT_EQ(js, "{\r\n    \"Name\": \"saved \xC3\xA9\",\r\n    \"Size\": 4\r\n}");
  EXPECT_EQ(ReadBytes(fn), js);
  EXPECT_EQ(xjtest::FilesBelow(dir_ / "new"), std::vector<std::string>{"folder/node.json"}) << "no temporary file left";

  // A null object throws before any file is made, while a path that cannot be written only gives
  // false, as the result code test shows.
  EXPECT_THROW(GSZ().SaveObject(nullptr, dir_ / "x.json"), EJsonSerializeError);
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
}

TEST_F(SerialFacade, LoadobjectJSCompactsAndFillsOrPassesTheFailureOn) {
  tSNode n;
  // Empty text is no error here: it comes back empty without a throw, unlike text that is not
  // JSON.
  EXPECT_EQ(GSZ().LoadobjectJS(&n, ""), "");
  EXPECT_EQ(GSZ().LoadobjectJS(&n, "{ \"Name\" : \"a b\" }"), "{\"Name\":\"a b\"}");
  EXPECT_EQ(n.Name, "a b");
  EXPECT_THROW(GSZ().LoadobjectJS(&n, "{ \"Size\" : \"x\" }"), EJsonDeserializeError);
  EXPECT_THROW(GSZ().LoadobjectJS(&n, "not json"), EJsonDeserializeError);

  // The root may be a list as well as an object: an array fills it with one new item per element.
  rtl::TObjectList<tSNode> list;
  GSZ().LoadobjectJS(&list, "[ {\"Name\":\"one\"} , {\"Name\":\"two\"} ]");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items[1]->Name, "two");
}

TEST_F(SerialFacade, StringtoFileAndStringFromFileResultCodes) {
  LogRecorder rec;
  // A plain file stands where a folder is needed, so making the folder fails whatever rights the
  // user running the tests has.
  const std::string blocker = dir_ / "plainfile";
  WriteBytes(blocker, "x");
  EXPECT_EQ(StringtoFile("text", blocker + "/below/f.txt"), -2) << "a folder that cannot be made";
  EXPECT_TRUE(rec.Has("Stringtofile"));
  tSNode n;
  EXPECT_FALSE(GSZ().SaveObject(&n, blocker + "/below/f.json"));

  const std::string fn = dir_ / "t.txt";
  WriteBytes(fn, "old");
  EXPECT_EQ(StringtoFile("new \xE2\x82\xAC", fn), 0);
  EXPECT_EQ(ReadBytes(fn), "new \xE2\x82\xAC");

  // The UTF-16 texts are built with an explicit length of 6 because they hold zero bytes, at which
  // a plain literal would end. In the last case the choice falls byte by byte: C3 A9 is a whole
  // character and stays, while E9 80 is a cut sequence, so E9 becomes C3 A9 and 80 becomes C2 80.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},                   // UTF-8 without a mark
      {"\xEF\xBB\xBFmarked", "marked"},                        // UTF-8 mark dropped
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},                // UTF-16 LE
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},                // UTF-16 BE
      {"caf\xE9", "caf\xC3\xA9"},                              // not UTF-8: Latin-1
      {"\xC3\xA9 and \xE9\x80", "\xC3\xA9 and \xC3\xA9\xC2\x80"},        // each stray byte Latin-1
  };
  for (const auto& c : cases) {
    WriteBytes(fn, c.bytes);
    std::string s = "unchanged";
    EXPECT_EQ(StringFromFile(s, fn), 0);
    EXPECT_EQ(s, c.text);
  }
  std::string s = "unchanged";
  // Both failures, each with its own code, must leave the target string alone; the check after
  // them covers the two calls together.
  EXPECT_EQ(StringFromFile(s, dir_ / "missing.txt"), 255);
  EXPECT_EQ(StringFromFile(s, dir_.str()), 2) << "a folder cannot be read";
  EXPECT_EQ(s, "unchanged");
}

// As an unprivileged caller: a file it may not write is refused with -2 and stays as it
// was; a file it may write in a folder it may not write is saved in place.
TEST_F(SerialFacade, StringtoFileKeepsTheCallersPermissions) {
  LogRecorder rec;
  const std::string readOnly = dir_ / "ro/settings.json";
  const std::string inLocked = dir_ / "locked/settings.json";
  for (const std::string& fn : {readOnly, inLocked}) {
    fs::create_directories(fs::path(fn).parent_path());
    WriteBytes(fn, "old");
  }
  // The two cases are opposites. The first file is read-only in a folder its owner may write,
  // where replacing it by a rename would work, so the refusal must come from the file's own mode.
  // The second is writable in a folder that takes no new entries, so no temporary file can be made
  // beside it.
  testperm::OwnAs(readOnly, 0444);
  testperm::OwnAs(dir_ / "ro", 0755);
  testperm::OwnAs(inLocked, 0644);
  testperm::OwnAs(dir_ / "locked", 0555);
  // Each code starts at a value its check below refuses, so a call that never ran cannot pass.
  std::int32_t readOnlyCode = 0, inLockedCode = -1;
  {
    testperm::Unprivileged as;
    readOnlyCode = StringtoFile("new", readOnly);
    inLockedCode = StringtoFile("new", inLocked);
  }
  ::chmod((dir_ / "locked").c_str(), 0755);
  EXPECT_EQ(readOnlyCode, -2);
  EXPECT_EQ(ReadBytes(readOnly), "old");
  // One record for two calls: the refused write is logged, the one saved in place is not.
  EXPECT_EQ(rec.StartingWith("Stringtofile").size(), 1u);
  EXPECT_EQ(inLockedCode, 0);
  EXPECT_EQ(ReadBytes(inLocked), "new");
  EXPECT_EQ(xjtest::FilesBelow(dir_.str()), (std::vector<std::string>{"locked/settings.json", "ro/settings.json"}));
}

TEST_F(SerialFacade, CleanMakesoAndTheOptionsOfACall) {
  // All three quotes go, the one in the middle of the text too, not just an enclosing pair.
  EXPECT_EQ(TJSerial::Clean("\"a\" b\""), "a b");

  tSNode n("x");
  auto o = GSZ().makeso(&n);
  EXPECT_EQ(o->aObject, &n);
  o->ExAll();
  EXPECT_EQ(GSZ().GetJSRaw(&n, o.get()), "{}");

  TJSerial own;
  tSerializeroptions so;
  so.ExProps->Add("Size");
  own.so = &so;
  // Options given to a call replace the facade's own and are not merged with them: Size is
  // excluded here through own.so and is back below, where an empty set is passed.
  EXPECT_EQ(own.GetJSRaw(&n), "{\"Name\":\"x\"}") << "the facade's own options when a call passes none";
  tSerializeroptions passed;
  EXPECT_EQ(own.GetJSRaw(&n, &passed), "{\"Name\":\"x\",\"Size\":1}");

  TXListString xs;
  xs.Add("a");
  EXPECT_EQ(GSZ().GetJSRaw(&xs), "[\"a\"]");
  tSerializeroptions pub;
  pub.LevelPublic = true;
  EXPECT_EQ(GSZ().GetJS(&xs, &pub), "[\r\n    \"a\"\r\n]");
}

// ---- downloads

// A small HTTP server on a loopback port of its own; one answer per connection.
class TinyHttpServer {
 public:
  // Port 0 lets the system choose a free port, which getsockname then reads back for Url. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns; its connection waits in the queue until Run takes it.
  TinyHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: Run must have ended before the descriptor is closed, or it would poll a
  // number that is closed or already used for something else.
  ~TinyHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to stop_ when no client comes; a blocking accept
      // would leave the destructor waiting in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on to the blank line that ends the
      // headers. If the client closes first, what has come is used; with no blank in it the path
      // is empty and the answer is 500.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t sp = req.find(' ');
      // For "GET /ok HTTP/1.1" the blanks are at 3 and 7, so 3 characters are taken from position
      // 4: "/ok".
      const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      Send(c, Answer(path));
      ::close(c);
    }
  }
  std::string Answer(const std::string& path) const {
    // The length is counted from the body, so these answers are complete; extra must bring its own
    // line end for each header.
    auto plain = [](const std::string& status, const std::string& body, const std::string& extra = {}) {
      return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
             "Connection: close\r\n\r\n" + body;
    };
    if (path == "/ok") return plain("200 OK", "downloaded body\n");
    if (path == "/missing") return plain("404 Not Found", "not here");
    if (path == "/redirect") return plain("302 Found", "", "Location: /ok\r\n");
    if (path == "/loop") return plain("302 Found", "", "Location: /loop\r\n");
    if (path == "/tofile") return plain("302 Found", "", "Location: file:///etc/hostname\r\n");
    // Announces 100000 bytes, sends 7 and closes: the status is 200, yet the transfer is cut
    // short.
    if (path == "/drop") return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\npartial";
    return plain("500 Internal Server Error", "");
  }
  static void Send(int c, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE would
      // end the whole test process. The loop covers sends that take only part of the text.
      const ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  // The one member both threads use while the server runs, hence atomic; the descriptor and the
  // port are set before the thread starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SerialFacade, DownloadfileWritesOnlyACompleteAnswerOf200) {
  TinyHttpServer server;
  LogRecorder rec;
  struct Case {
    std::string url;
    bool ok;
    // The prefix tells two kinds of failure apart: a finished answer with another status is
    // "Failed to download", while a broken transfer, endless redirects or a refused scheme is
    // "Error downloading".
    const char* log;  // prefix of the one record expected
  } cases[] = {
      {server.Url("/ok"), true, "Downloaded "},
      {server.Url("/redirect"), true, "Downloaded "},
      {server.Url("/missing"), false, "Failed to download "},
      {server.Url("/drop"), false, "Error downloading "},
      {server.Url("/loop"), false, "Error downloading "},
      {server.Url("/tofile"), false, "Error downloading "},
      {"file:///etc/hostname", false, "Error downloading "},
      {"FTP://127.0.0.1/x", false, "Error downloading "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string fn = dir_ / "dl/target.txt";
    fs::create_directories(dir_ / "dl");
    // Written anew for each case, since a successful download before it has replaced the content.
    WriteBytes(fn, "old");
    rec.Clear();
    EXPECT_EQ(GSZ().downloadfile(c.url, fn), c.ok);
    EXPECT_EQ(ReadBytes(fn), c.ok ? "downloaded body\n" : "old") << "a failed download leaves the file as it was";
    EXPECT_EQ(xjtest::FilesBelow(dir_ / "dl"), std::vector<std::string>{"target.txt"}) << "no temporary file left";
    const auto lines = rec.StartingWith(c.log);
    ASSERT_EQ(lines.size(), 1u);
    if (std::string(c.log) != "Error downloading ") {
      EXPECT_NE(lines[0].find(c.url), std::string::npos) << lines[0];
    }
  }
  // The recorder was last cleared for the final case, so this sees only the FTP record; a case
  // added after that one would break the check. The scheme appears in the message as the caller
  // spelled it, in capitals.
  EXPECT_TRUE(rec.StartingWith("Error downloading only http and https URLs are accepted: FTP://").size() == 1);

  // No file is made when the download fails and there was none.
  EXPECT_FALSE(GSZ().downloadfile(server.Url("/missing"), dir_ / "dl/fresh.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "dl/fresh.txt"));
}

TEST_F(SerialFacade, DownloadTimeOutsAreSettings) {
  // A listener that accepts and never answers: the stall time-out ends the transfer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept: the system completes the connection for the listen queue, so the client
  // connects, sends its request and then waits for an answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Set only after the assertions above, which return from the test on failure, and reset right
  // after the download, so the short limit does not reach other tests.
  rtl::settings::Set("download-stall-timeout", "1");
  LogRecorder rec;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GSZ().downloadfile("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", dir_ / "slow.txt"));
  const auto took = std::chrono::steady_clock::now() - start;
  rtl::settings::Reset("download-stall-timeout");
  ::close(fd);
  // Only an upper bound, wide enough for a slow machine; it shows that the download gave up by
  // itself.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(rec.Has("Error downloading "));
  EXPECT_FALSE(fs::exists(dir_ / "slow.txt"));
}

}  // namespace
