// The file service from outside: real HTTP requests to a server on an ephemeral loopback
// port, log lines as a fake log server receives them, files as they lie on disk.
#include "x.FileService.h"

#include "../b1/support_fakelogserver.h"
#include "../rest/answers_check.h"
#include "../xjson/xj_fixtures.h"
#include "fs_http.h"
#include "jsonmodel.h"
#include "rest.h"
#include "settings.h"
#include "x.CloudLogging.h"
#include "x.json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using namespace xjtest;
using fshttp::Obj;
using fshttp::Quote;

namespace {


// The base names go in front of the type's own because the tests compare whole vectors. That makes
// the order of the JSON members part of the check, so a member that is moved fails as surely as
// one that is missing.
std::vector<std::string> WithBase(const std::vector<std::string>& own) {
  std::vector<std::string> all = {"fAOName", "AOIcon", "fn", "AOG", "AOGS", "LastJson", "info"};
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// Expected for a single described file and for each element of a listing's files array alike, so a
// member added to the answer has to be added here at the same position.
const std::vector<std::string> kFileMembers =
    WithBase({"FullFN", "fExists", "fChecktime", "WriteTime", "fcreatetime", "faccesstime", "Size", "attr", "IsDir",
              "fonclient", "fDownloaded", "Error", "dlskipped", "WriteTimeS", "AccessTimeS", "CreateTimeS",
              "CheckTimeS", "svWriteTime", "svAccessTime", "svCreateTime", "svCheckTime", "url", "ext"});
const std::vector<std::string> kListMembers = WithBase({"files", "root", "fExists", "fChecktime", "url"});
const std::vector<std::string> kPathMembers = WithBase({"FullFN", "URL", "Error"});

// Names come in the order the object holds them, with duplicates kept, so a member written twice
// also shows up as a difference.
std::vector<std::string> MemberNames(const rtl::TJSONObject& o) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < o.Count(); ++i) out.push_back(o.Pair(i).Name());
  return out;
}

// Reads a member as text: strings as they are, other values as their JSON text.
std::string M(const rtl::TJSONObject& o, const std::string& name) {
  // An absent member reads as "<missing>" and not as "", so a test that expects an empty text
  // cannot pass because the member is gone. A number 3 reads as "3", a false as "false", and a
  // string comes without its quotes.
  const rtl::TJSONValue* v = o.Get(name);
  if (!v) return "<missing>";
  if (v->AsString()) return v->Value();
  return v->ToJSON();
}

// Peak resident memory of this process, in KiB.
long PeakRssKiB() {
  // VmHWM is the high-water mark of resident memory. It does not fall when memory is freed, so two
  // readings show by how much the work between them raised the peak. The six characters of
  // "VmHWM:" are cut off; stol skips the blanks and stops before the unit.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The log server, dispatcher and REST server are shared by the whole suite, while the folder tree
// is built anew for each test. Path map, settings and received log records are shared state too,
// so SetUp and TearDown have to put them back.
class FileServiceHttp : public ::testing::Test {
 protected:
  // The order matters: logging needs the endpoint of a running log server, and the port can be
  // read only after Start, since port 0 in the base URL leaves the choice to the system. Waiting
  // for "connected" keeps that first record from arriving in the middle of a test.
  static void SetUpTestSuite() {
    xjsonStartup();
    FileServiceStartup();
    logsrv = new FakeLogServer();
    CloudLog::Connect(logsrv->Endpoint(), "fstest");
    logsrv->WaitFor([](const FakeLogMessage& m) { return m.Text == "connected"; });
    CloudLog::SetLogLevel(TxLogLevel::Info);
    disp = new rest::THttpDispatcher();
    server = new rest::TRestServer(disp);
    server->SetBaseURL("http://127.0.0.1:0/demo");
    disp->Start();
    port = disp->Port();
  }
  // Taken down in reverse: requests stop before the REST server goes, the REST server goes before
  // the dispatcher whose pointer it was given, and logging disconnects before the log server it
  // writes to is deleted.
  static void TearDownTestSuite() {
    disp->Stop();
    delete server;
    delete disp;
    CloudLog::Disconnect();
    delete logsrv;
  }

  void SetUp() override {
    fs::create_directories(exe / "files");
    rtl::settings::Set("file-root", exe / "files");
    // The root is asked back from the service after the setting is made, so expected paths are
    // built from the same spelling the service uses.
    root = FileServiceRoot();
    out = exe.outside();
    fs::create_directories(root + "/sub/deep");
    WriteBytes(root + "/A.TXT", "abc");
    WriteBytes(root + "/noext", "12345");
    WriteBytes(root + "/empty.bin", "");
    WriteBytes(root + "/sub/b.txt", "hello");
    WriteBytes(root + "/sub/deep/c.log", "xy");
    // Lies next to the root, not in it: the file that the hostile paths aim at.
    WriteBytes(exe.str() + "/beside.txt", "beside");
    // One mapping, so the URL files/sub/b.txt stands for <root>/sub/b.txt. Tests write the prefix
    // as FILES as well, because it has to match without regard to case.
    PathMap().SetText("files=" + root);
    // With no data folder set, automatically named uploads land in the file root, which
    // AutoNamedUploads relies on.
    FileServiceDataDir = "";
    FileServiceURL = "";
    static_cast<void>(tFileServiceOps::Log());
    // Taken after beside.txt is written, or that file would later look like something the service
    // created outside its root.
    outsideBefore = Outside();
    // Comes last, so that records caused by the setup are not counted by LogLines or NoLogLine.
    logsrv->Clear();
  }
  void TearDown() override {
    // The map and the setting belong to the process and not to the fixture; left alone they would
    // point into the folder of a finished test.
    PathMap().SetText("");
    rtl::settings::Reset("file-root");
  }

  // The default body is an empty JSON object, for operations without parameters.
  static fshttp::Answer Call(const std::string& op, const std::string& body = "{}") {
    fshttp::Request rq;
    rq.target = "/demo/FileService/" + op;
    rq.body = body;
    return fshttp::Send(port, rq);
  }
  // The request body is the file itself, so the arguments travel in the query string and the
  // caller has to percent-encode them, as in afile=sub%2Fup.bin.
  static fshttp::Answer Stream(const std::string& opAndQuery, const std::string& bytes) {
    fshttp::Request rq;
    rq.target = "/demo/FileService/" + opAndQuery;
    rq.body = bytes;
    rq.headers = {{"Content-Type", "application/octet-stream"}};
    return fshttp::Send(port, rq);
  }
  static std::unique_ptr<rtl::TJSONObject> Json(const fshttp::Answer& a) {
    return rtl::ParseJSONObject(a.body);
  }
  // Meant for answers of the form {"value":...}. An answer that is an object of another shape
  // gives "<missing>"; the body has to be a JSON object, because the parsed pointer is
  // dereferenced directly.
  static std::string Value(const fshttp::Answer& a) {
    auto o = Json(a);
    return M(*o, "value");
  }
  // Every entry outside the root (links not followed).
  std::vector<std::string> Outside() const {
    std::vector<std::string> all;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
      // The root itself is neither listed nor entered, since tests create and delete freely below
      // it.
      if (it->path() == fs::path(root)) {
        it.disable_recursion_pending();
        continue;
      }
      all.push_back(it->path().string().substr(out.size()));
    }
    // Directory iteration has no fixed order, so the list is sorted to make two snapshots
    // comparable. Only names are compared; whether beside.txt kept its content has to be checked
    // separately.
    std::sort(all.begin(), all.end());
    return all;
  }
  // The texts of the file service's log records that arrived, after waiting for `count`.
  std::vector<FakeLogMessage> LogLines(std::size_t count) {
    // Tests call this several times in a row and expect just the records that are new since the
    // last call, so they depend on matched records being taken out of the server's store.
    return logsrv->WaitForCount([](const FakeLogMessage& m) { return m.LogClass == "TFileService"; }, count,
                                std::chrono::milliseconds(5000));
  }
  // No record of the file service arrives within a short wait.
  bool NoLogLine() {
    // Success costs the full 300 ms, as absence can only be shown by waiting. A record that does
    // arrive ends the wait early and fails the caller.
    return !logsrv->WaitFor([](const FakeLogMessage& m) { return m.LogClass == "TFileService"; },
                            std::chrono::milliseconds(300));
  }

  static inline FakeLogServer* logsrv = nullptr;
  static inline rest::THttpDispatcher* disp = nullptr;
  static inline rest::TRestServer* server = nullptr;
  static inline int port = 0;
  TempExeFolder exe{"fshttp"};
  std::string root, out;
  std::vector<std::string> outsideBefore;
};

// ---- describing

TEST_F(FileServiceHttp, GetFileAndGetURL) {
  // Expected values are kept as text, "true" and "3" alike, so they compare directly with what M
  // returns.
  struct Case {
    std::string op, body;
    std::string fullFN, exists, isDir, size, ext, url, checkTimeEmpty;
  };
  // The folder sub has Size 5: that is the five bytes of sub/b.txt, without the two bytes of
  // sub/deep/c.log. GetFile on a missing path still answers 200 with a full description, but with
  // an empty FullFN and the asked path as url. GetURL answers the prefix as the map spells it,
  // files and not FILES.
  const std::vector<Case> cases = {
      {"GetFile", Obj({{"aPath", Quote("A.TXT")}}), "A.TXT", "true", "false", "3", "txt", "A.TXT", "false"},
      {"GetFile", Obj({{"aPath", Quote("noext")}}), "noext", "true", "false", "5", "", "noext", "false"},
      {"GetFile", Obj({{"aPath", Quote("sub")}}), "sub", "true", "true", "5", "", "sub", "true"},
      {"GetFile", Obj({{"aPath", Quote("missing.txt")}}), "", "false", "false", "0", "", "missing.txt", "true"},
      {"GetURL", Obj({{"aurl", Quote("FILES/sub/b.txt")}}), "", "true", "false", "5", "txt", "files/sub/b.txt", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    const auto a = Call(c.op, c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    auto o = Json(a);
    EXPECT_EQ(MemberNames(*o), kFileMembers);
    // GetFile answers a path relative to the root, GetURL an absolute one. The absolute path
    // contains the temporary folder, so it is built here and the table's fullFN stays unused for
    // that case.
    EXPECT_EQ(M(*o, "FullFN"), c.op == "GetFile" ? c.fullFN : root + "/sub/b.txt");
    EXPECT_EQ(M(*o, "fExists"), c.exists);
    EXPECT_EQ(M(*o, "IsDir"), c.isDir);
    EXPECT_EQ(M(*o, "Size"), c.size);
    EXPECT_EQ(M(*o, "ext"), c.ext);
    EXPECT_EQ(M(*o, "url"), c.url);
    EXPECT_EQ(M(*o, "CheckTimeS").empty(), c.checkTimeEmpty == "true");
    EXPECT_FALSE(M(*o, "AOG").empty());
    EXPECT_EQ(M(*o, "AOGS"), M(*o, "AOG"));
    // The never-filled members keep their zero values; svCheckTime is always set.
    EXPECT_EQ(M(*o, "fChecktime"), M(*o, "WriteTime"));
    EXPECT_NE(M(*o, "svCheckTime"), M(*o, "fChecktime"));
    EXPECT_EQ(M(*o, "fonclient"), "false");
    EXPECT_EQ(M(*o, "Error"), "");
    if (c.exists == "false") {
      EXPECT_EQ(M(*o, "attr"), "0");
      EXPECT_EQ(M(*o, "WriteTimeS"), "");
      // For a missing file the write time is compared with fChecktime, a member that is not
      // filled, which avoids writing the zero date's text into the test.
      EXPECT_EQ(M(*o, "svWriteTime"), M(*o, "fChecktime"));
    } else {
      EXPECT_EQ(M(*o, "attr"), c.isDir == "true" ? "16" : "32");
      EXPECT_FALSE(M(*o, "WriteTimeS").empty());
    }
  }
}

// ---- listing

TEST_F(FileServiceHttp, Listings) {
  fs::create_symlink(root, root + "/sub/loop");  // a loop must not hang a recursive listing
  struct Case {
    std::string op, body;
    std::string exists, rootText, url;
    bool checktime;
    std::vector<std::string> names;
  };
  // The expected names hold several rules: an empty mask matches everything, masks ignore case
  // (a.txt finds A.TXT, *.LOG finds c.log), and file listings leave folders out. The link sub/loop
  // is named as a folder by GetFolders but not entered, or names such as sub/loop/A.TXT would turn
  // up in the recursive listings.
  const std::vector<Case> cases = {
      {"GetFiles", Obj({{"apath", Quote("sub")}, {"amask", Quote("")}, {"recurse", "false"}}), "true", "sub", "sub",
       false, {"sub/b.txt"}},
      {"GetFiles", Obj({{"apath", Quote("sub")}, {"amask", Quote("*.*")}, {"recurse", "true"}}), "true", "sub",
       "sub", false, {"sub/b.txt", "sub/deep/c.log"}},
      {"getFileDir", Obj({{"aPath", Quote("")}, {"amask", Quote("a.txt")}, {"recurse", "false"}}), "true", "", "",
       false, {"A.TXT"}},
      {"getFileDir", Obj({{"aPath", Quote("")}, {"amask", Quote("*.LOG")}, {"recurse", "true"}}), "true", "", "",
       false, {"sub/deep/c.log"}},
      {"getURLDir", Obj({{"aurl", Quote("files/sub")}, {"amask", Quote("*.txt")}, {"recurse", "false"}}), "true",
       "", "files/sub", false, {""}},
      {"GetFiles", Obj({{"apath", Quote("nothere")}, {"amask", Quote("")}, {"recurse", "true"}}), "false", "",
       "nothere", false, {}},
      {"GetFolders", Obj({{"apath", Quote("")}, {"recurse", "false"}}), "true", "", "", true, {"sub"}},
      {"GetFolders", Obj({{"apath", Quote("sub")}, {"recurse", "true"}}), "true", "sub", "", true,
       {"sub/deep", "sub/loop"}},
      {"GetFolders", Obj({{"apath", Quote("nothere")}, {"recurse", "true"}}), "false", "", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    const auto a = Call(c.op, c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    auto o = Json(a);
    EXPECT_EQ(MemberNames(*o), kListMembers);
    EXPECT_EQ(M(*o, "fExists"), c.exists);
    EXPECT_EQ(M(*o, "url"), c.url);
    // The text of an unset time is fetched from the description of a missing file, so the test
    // does not depend on how a zero date is written.
    const std::string zero = M(*Json(Call("GetFile", Obj({{"aPath", Quote("missing")}}))), "fChecktime");
    EXPECT_EQ(M(*o, "fChecktime") != zero, c.checktime);
    const rtl::TJSONArray* files = o->Get("files") ? o->Get("files")->AsArray() : nullptr;
    ASSERT_NE(files, nullptr);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < files->Count(); ++i) {
      const rtl::TJSONObject* f = files->Item(i).AsObject();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(MemberNames(*f), kFileMembers);
      names.push_back(M(*f, "FullFN"));
    }
    // Listing order is not part of the contract tested here; the table holds its names sorted.
    std::sort(names.begin(), names.end());
    // getURLDir answers absolute paths, which depend on the temporary folder and cannot stand in
    // the table. Its rootText and names entries are placeholders that are not compared.
    if (c.op == "getURLDir") {
      EXPECT_EQ(M(*o, "root"), root + "/sub");
      EXPECT_EQ(names, std::vector<std::string>{root + "/sub/b.txt"});
    } else {
      EXPECT_EQ(M(*o, "root"), c.rootText);
      EXPECT_EQ(names, c.names);
    }
  }
}

// ---- writing, reading, renaming, deleting

TEST_F(FileServiceHttp, TextWritesAndReads) {
  auto a = Call("UploadFileText", Obj({{"aPath", Quote("new.txt")}, {"acontent", Quote("gr\xC3\xBCn")}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Value(a), "true");
  EXPECT_EQ(ReadBytes(root + "/new.txt"), "gr\xC3\xBCn");
  EXPECT_EQ(Value(Call("UploadURLText", Obj({{"aURL", Quote("FILES/url.txt")}, {"acontent", Quote("u")}}))), "true");
  EXPECT_EQ(ReadBytes(root + "/url.txt"), "u");
  EXPECT_EQ(Value(Call("DownloadFileText", Obj({{"aPath", Quote("new.txt")}}))), "gr\xC3\xBCn");
  EXPECT_EQ(Value(Call("DownloadURLText", Obj({{"aURL", Quote("files/url.txt")}}))), "u");
  EXPECT_EQ(Value(Call("DownloadFileText", Obj({{"aPath", Quote("missing")}}))), "");
  // The single byte E9 at the end is not valid UTF-8, as it would need continuation bytes. The
  // read falls back to a one-byte encoding and answers the same letter as the UTF-8 pair C3 A9.
  WriteBytes(root + "/latin.txt", "caf\xE9");
  EXPECT_EQ(Value(Call("DownloadFileText", Obj({{"aPath", Quote("latin.txt")}}))), "caf\xC3\xA9");
  // Covers all steps so far, including the read of a missing file: it answers an empty text and is
  // not logged as a failure. The check has to stand before the first upload that fails.
  EXPECT_TRUE(NoLogLine());

  auto created = Call("CreateTextFile", Obj({{"afile", Quote("sub/made.txt")}, {"acontent", Quote("abcd")}}));
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(MemberNames(*Json(created)), kFileMembers);
  EXPECT_EQ(M(*Json(created), "Size"), "4");

  // Into a folder that does not exist: false, and the log line with the path.
  a = Call("UploadFileText", Obj({{"aPath", Quote("nofolder/x.txt")}, {"acontent", Quote("x")}}));
  EXPECT_EQ(Value(a), "false");
  auto lines = LogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the record is compared, because what follows is the reason given for the
  // failure. A result of 0 from rfind with position 0 means "begins with".
  EXPECT_EQ(lines[0].Text.rfind("UploadFileText nofolder/x.txt = Cannot create file", 0), 0u) << lines[0].Text;
  EXPECT_EQ(lines[0].Level, static_cast<int>(TxLogLevel::Error));

  // The same cause is reported differently here: UploadFileText turns it into false with status
  // 200, CreateTextFile into a 404. Both leave one log record.
  a = Call("CreateTextFile", Obj({{"afile", Quote("nofolder/x.txt")}, {"acontent", Quote("x")}}));
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("Requested entity does not exist"), std::string::npos);
  lines = LogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text.rfind("CreateTextFile nofolder/x.txt = ", 0), 0u);
}

TEST_F(FileServiceHttp, StreamUploadsAndDownloads) {
  // The length is given because the text starts with a NUL, where a plain C string would end:
  // three escaped bytes plus the seven letters of "payload" make 10.
  const std::string bytes("\x00\x01\xFFpayload", 10);
  auto a = Stream("Uploadfile?afile=sub%2Fup.bin", bytes);
  EXPECT_EQ(Value(a), "true");
  EXPECT_EQ(ReadBytes(root + "/sub/up.bin"), bytes);
  EXPECT_EQ(Value(Stream("UploadURL?aURL=FILES%2Fup2.bin", "two")), "true");
  EXPECT_EQ(ReadBytes(root + "/up2.bin"), "two");
  EXPECT_EQ(Value(Stream("Uploadfile?afile=nofolder%2Fup.bin", "x")), "false");
  auto lines = LogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text.rfind("Uploadfile nofolder/up.bin = ", 0), 0u);

  struct Case {
    std::string op, body;
    int status;
    std::string content;
  };
  // A missing file, an empty file and a folder all answer 204 without a body, so a client cannot
  // tell them apart by the status.
  const std::vector<Case> cases = {
      {"DownloadFile", Obj({{"aPath", Quote("sub/up.bin")}}), 200, bytes},
      {"DownloadURL", Obj({{"aURL", Quote("files/A.TXT")}}), 200, "abc"},
      {"DownloadFile", Obj({{"aPath", Quote("missing")}}), 204, ""},
      {"DownloadFile", Obj({{"aPath", Quote("empty.bin")}}), 204, ""},
      {"DownloadFile", Obj({{"aPath", Quote("sub")}}), 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    a = Call(c.op, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.content);
    EXPECT_TRUE(a.complete);
    if (c.status == 200) {
      EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
    }
  }
}

// The service picks the file name, so the test checks its shape: a generated part of fixed length
// followed by the extension.
TEST_F(FileServiceHttp, AutoNamedUploads) {
  struct Case {
    std::string query, suffix;
  };
  // A dot is put in front only when the extension holds none: png becomes .png, and the empty
  // extension becomes a lone dot. Since tar.gz already contains a dot, it is appended directly to
  // the generated part.
  const std::vector<Case> cases = {{"aExt=png", ".png"}, {"aExt=.png", ".png"}, {"aExt=", "."}, {"aExt=tar.gz", "tar.gz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto a = Stream("UploadfileAUtoName?" + c.query, "image");
    ASSERT_EQ(a.status, 200) << a.body;
    auto o = Json(a);
    EXPECT_EQ(MemberNames(*o), kPathMembers);
    const std::string full = M(*o, "FullFN");
    const std::string name = fs::path(full).filename().string();
    // The generated part has 36 characters, so a png upload gives a name of 40 and substr(36)
    // leaves ".png". The size is asserted first because substr throws when the position lies past
    // the end.
    ASSERT_EQ(name.size(), 36 + c.suffix.size()) << full;
    EXPECT_EQ(name.substr(36), c.suffix);
    EXPECT_EQ(fs::path(full).parent_path().string(), root);  // no data folder: the file root
    EXPECT_EQ(M(*o, "URL"), "/" + name);
    EXPECT_EQ(M(*o, "Error"), "");
    EXPECT_EQ(ReadBytes(full), "image");
  }
  // The server sees these decoded, as ../png, a/b and p, line break, ng. A refusal is not an HTTP
  // error here: the status stays 200 and the Error member carries it, with FullFN left empty.
  for (const std::string bad : {"..%2Fpng", "a%2Fb", "p%0Ang", ".."}) {
    SCOPED_TRACE(bad);
    const auto a = Stream("UploadfileAUtoName?aExt=" + bad, "image");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(M(*Json(a), "Error"), "Error");
    EXPECT_EQ(M(*Json(a), "FullFN"), "");
  }
  EXPECT_EQ(Outside(), outsideBefore);
  // One record per refused extension, its control characters escaped (and all of them
  // in before the next test starts counting).
  std::vector<std::string> texts;
  for (const FakeLogMessage& m : LogLines(4)) texts.push_back(m.Text);
  const std::string why = " = Extension refused: it holds a path separator, \"..\" or a control character";
  // The requests went out one after another, so the records are expected in the same order and
  // compared whole.
  EXPECT_EQ(texts, (std::vector<std::string>{"UploadfileAUtoName ../png" + why, "UploadfileAUtoName a/b" + why,
                                             "UploadfileAUtoName p\\nng" + why, "UploadfileAUtoName .." + why}));
}

// The cases form one sequence and cannot be reordered: A.TXT is moved to sub/a.txt and deleted
// there later, and noext is moved by URL and then deleted through FILES/sub/noext.
TEST_F(FileServiceHttp, RenameDeleteCreate) {
  WriteBytes(root + "/target.txt", "keep");
  struct Case {
    std::string op, body;
    int status;
    std::string value;  // {"value":...} or the FullFN of the answer
  };
  // Renaming is refused with 404 onto an existing file, for a folder and for a missing source.
  // Deleting a folder or a missing file is answered with false and not with an error. Creating a
  // folder also creates its missing parents, as n1/n2 shows.
  const std::vector<Case> cases = {
      {"renameFile", Obj({{"aPath", Quote("A.TXT")}, {"aNewURL", Quote("target.txt")}}), 404, ""},
      {"renameFile", Obj({{"aPath", Quote("sub")}, {"aNewURL", Quote("sub2")}}), 404, ""},
      {"renameFile", Obj({{"aPath", Quote("missing")}, {"aNewURL", Quote("m2")}}), 404, ""},
      {"renameFile", Obj({{"aPath", Quote("A.TXT")}, {"aNewURL", Quote("sub/a.txt")}}), 200, "sub/a.txt"},
      {"renameURL", Obj({{"aurl", Quote("files/noext")}, {"aNewURL", Quote("files/sub/noext")}}), 200,
       "<root>/sub/noext"},
      {"DeleteFile", Obj({{"aPath", Quote("missing")}}), 200, "false"},
      {"DeleteFile", Obj({{"aPath", Quote("sub")}}), 200, "false"},
      {"DeleteFile", Obj({{"aPath", Quote("sub/a.txt")}}), 200, "true"},
      {"DeleteURL", Obj({{"aUrl", Quote("FILES/sub/noext")}}), 200, "true"},
      {"CreateDir", Obj({{"apath", Quote("n1/n2")}}), 200, "n1/n2"},
      {"Createurl", Obj({{"aurl", Quote("files/u1/u2")}}), 200, "<root>/u1/u2"},
      {"CreateDir", Obj({{"apath", Quote("target.txt/x")}}), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    const auto a = Call(c.op, c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 404) {
      EXPECT_NE(a.body.find("Requested entity does not exist"), std::string::npos);
      continue;
    }
    auto o = Json(a);
    std::string want = c.value;
    // The URL forms answer absolute paths. The marker "<root>" is six characters long, so
    // "<root>/u1/u2" becomes the real root followed by "/u1/u2".
    if (want.rfind("<root>", 0) == 0) want = root + want.substr(6);
    EXPECT_EQ(o->Get("value") ? M(*o, "value") : M(*o, "FullFN"), want);
  }
  // The refused rename onto target.txt must not have replaced its content.
  EXPECT_EQ(ReadBytes(root + "/target.txt"), "keep");
  EXPECT_FALSE(fs::exists(root + "/A.TXT"));
  EXPECT_TRUE(fs::is_directory(root + "/n1/n2"));
  EXPECT_TRUE(fs::is_directory(root + "/u1/u2"));
  // Only the folder made under a file was a failure worth a log line.
  auto lines = LogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text.rfind("Create Directory target.txt/x = ", 0), 0u);
  // LogLines(1) is satisfied by one record, so this shows that the refused renames and deletes did
  // not add another.
  EXPECT_TRUE(NoLogLine());
}

// ---- the map and the server folder

TEST_F(FileServiceHttp, MapOperationsAndServerDir) {
  fshttp::Request rq;
  rq.method = "GET";
  rq.target = "/demo/FileService/GetServerDir";
  // The header's value is expected back in the log record and does not change the answer. Without
  // the header, further down, the record is still written with nothing after the equals sign.
  rq.headers = {{"wsg", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}};
  auto a = fshttp::Send(port, rq);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Value(a), exe.str());
  auto lines = LogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, "GUID from xd server = 6F9619FF-8B86-D011-B42D-00C04FC964FF");
  rq.headers.clear();
  EXPECT_EQ(Value(fshttp::Send(port, rq)), exe.str());
  lines = LogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, "GUID from xd server = ");
  // POST is not the method of GetServerDir.
  EXPECT_EQ(Call("GetServerDir").status, 405);

  // The map's text ends each line with CR LF, the last one included; an empty map gives an empty
  // text without a line end.
  EXPECT_EQ(Value(Call("GetPathMap")), "files=" + root + "\r\n");
  EXPECT_EQ(Value(Call("ToURL", Obj({{"aPath", Quote(root + "/x\\y.txt")}}))), "files/x/y.txt");
  EXPECT_EQ(Value(Call("ToPath", Obj({{"aURL", Quote("FILES/x/y.txt")}}))), root + "/x/y.txt");
  PathMap().SetText("");
  EXPECT_EQ(Value(Call("GetPathMap")), "");
  // Without a matching entry the path comes back as it is, except that backslashes still become
  // slashes.
  EXPECT_EQ(Value(Call("ToURL", Obj({{"aPath", Quote("C:\\dir\\f.txt")}}))), "C:/dir/f.txt");
}

// ---- hostile paths

TEST_F(FileServiceHttp, HostilePathsRefused) {
  // The link lies inside the root but leads to its parent, so outlink/beside.txt contains no ".."
  // and is caught only when links are resolved.
  fs::create_symlink(exe.str(), root + "/outlink");
  struct Case {
    std::string name;
    std::string json;   // the path as a JSON string
    std::string query;  // the same, percent-encoded, for the stream forms
    int status;         // of the operations that catch nothing
  };
  // Longer than the 255 bytes that common Linux file systems allow for one name. It is refused as
  // a malformed path with 400, not as one outside the root.
  const std::string longName(300, 'n');
  // The twice encoded path is the counter-example: %252F is decoded once to %2F, which stays part
  // of a plain file name, and its status 0 selects the success branch in the checks below. The NUL
  // case would look like the existing A.TXT if the text were cut at the NUL.
  const std::vector<Case> cases = {
      {"dotdot", Quote("../beside.txt"), "..%2Fbeside.txt", 403},
      {"deep dotdot", Quote("sub/../../beside.txt"), "sub%2F..%2F..%2Fbeside.txt", 403},
      {"absolute", Quote(exe.str() + "/beside.txt"), fshttp::UrlEncode(exe.str() + "/beside.txt"), 403},
      {"etc", Quote("/etc/passwd"), "%2Fetc%2Fpasswd", 403},
      {"doubled", Quote("//" + exe.str().substr(1) + "//beside.txt"),
       fshttp::UrlEncode("//" + exe.str().substr(1) + "//beside.txt"), 403},
      {"link out", Quote("outlink/beside.txt"), "outlink%2Fbeside.txt", 403},
      {"encoded twice", Quote("..%2Fbeside.txt"), "..%252Fbeside.txt", 0},  // a plain name inside
      {"nul", "\"A.TXT\\u0000/../../beside.txt\"", "A.TXT%00%2F..%2F..%2Fbeside.txt", 400},
      {"long", Quote(longName), longName, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps depend on each other for the accepted path: the file is written, read and deleted,
    // so that its name is free again for the rename that follows.
    const std::string p = c.json;
    // Operations that catch: their failure results.
    EXPECT_EQ(Value(Call("UploadFileText", "{\"aPath\":" + p + ",\"acontent\":\"evil\"}")), c.status ? "false" : "true");
    EXPECT_EQ(Value(Stream("Uploadfile?afile=" + c.query, "evil")), c.status ? "false" : "true");
    EXPECT_EQ(Call("DownloadFile", "{\"aPath\":" + p + "}").status, c.status ? 204 : 200);
    EXPECT_EQ(Value(Call("DownloadFileText", "{\"aPath\":" + p + "}")), c.status ? "" : "evil");
    EXPECT_EQ(Value(Call("DeleteFile", "{\"aPath\":" + p + "}")), c.status ? "false" : "true");
    // Moves noext to the accepted name, and the next call moves it back. That is why noext must
    // hold its five bytes at the end of each round, whichever branch was taken.
    EXPECT_EQ(Call("renameFile", "{\"aPath\":\"noext\",\"aNewURL\":" + p + "}").status, c.status ? 404 : 200);
    EXPECT_EQ(Call("renameFile", "{\"aPath\":" + p + ",\"aNewURL\":\"noext\"}").status, c.status ? 404 : 200);
    // For the accepted path the name is free again after the rename back, so it becomes a folder.
    // The description and listing calls below then have something to find.
    EXPECT_EQ(Call("CreateDir", "{\"apath\":" + p + "}").status, c.status ? 404 : 200);
    // Operations that catch nothing: the refusal's status with its reason.
    for (const char* op : {"GetFile", "GetURL"}) {
      const std::string member = std::string(op) == "GetFile" ? "aPath" : "aurl";
      const auto a = Call(op, "{\"" + member + "\":" + p + "}");
      if (c.status) {
        EXPECT_EQ(a.status, c.status) << op << " " << a.body;
        EXPECT_NE(a.body.find("Path"), std::string::npos) << a.body;
      } else {
        EXPECT_EQ(a.status, 200);
      }
    }
    const auto list = Call("GetFiles", "{\"apath\":" + p + ",\"amask\":\"\",\"recurse\":true}");
    EXPECT_EQ(list.status, c.status ? c.status : 200);
    EXPECT_EQ(ReadBytes(root + "/noext"), "12345");
  }
  // Outside compares names only, so an overwritten beside.txt is caught here.
  EXPECT_EQ(ReadBytes(exe.str() + "/beside.txt"), "beside");
  EXPECT_EQ(Outside(), outsideBefore);
}

// ---- many clients

TEST_F(FileServiceHttp, ManyClientsLoseNothing) {
  // The two bodies differ in length and in each byte, so any answer mixed from both, or cut short,
  // equals neither.
  const std::string a(300000, 'a'), b(500000, 'b');
  // Uploaded before the threads start, because a reader that found no file would get an empty body
  // and count it as mixed.
  ASSERT_EQ(Value(Stream("Uploadfile?afile=shared.bin", a)), "true");
  std::atomic<int> lost{0}, mixed{0}, reads{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread rotates through three names of its own, so each name is overwritten and read
      // back several times. The body differs per round: thread 2 in round 4 sends "2/4" and 20388
      // x, so an answer left over from an earlier round does not match.
      for (int i = 0; i < 15; ++i) {
        const std::string name = "own" + std::to_string(t) + "_" + std::to_string(i % 3) + ".bin";
        const std::string body = std::to_string(t) + "/" + std::to_string(i) + std::string(20000 + 97 * i, 'x');
        const auto up = Stream("Uploadfile?afile=" + name, body);
        const auto down = Call("DownloadFile", Obj({{"aPath", Quote(name)}}));
        if (Value(up) != "true" || down.body != body) ++lost;
      }
    });
  threads.emplace_back([&] {
    // Starts with b, since a is already there, and then alternates, so the file's size changes
    // with each upload while the readers are at work.
    for (int i = 0; i < 30; ++i) Stream("Uploadfile?afile=shared.bin", i % 2 ? a : b);
    stop = true;
  });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      while (!stop) {
        const auto d = Call("DownloadFile", Obj({{"aPath", Quote("shared.bin")}}));
        ++reads;
        if (d.body != a && d.body != b) ++mixed;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(mixed, 0);
  // Without at least one read the check for mixed answers would pass without having tested
  // anything.
  EXPECT_GT(reads, 0);
}

// A file cut short while it is sent: the answer must not pass for a complete one.
TEST_F(FileServiceHttp, DownloadCutShortEndsTheConnection) {
  // 64 MiB, far more than is under way when the first piece reaches the client, so the server
  // still has most of the file to send when it shrinks.
  const std::int64_t size = 64 << 20;
  {
    std::ofstream f(root + "/cut.bin", std::ios::binary);
    const std::string block(1 << 20, 'c');
    for (int i = 0; i < 64; ++i) f << block;
  }
  fshttp::Request down;
  down.target = "/demo/FileService/DownloadFile";
  down.body = Obj({{"aPath", Quote("cut.bin")}});
  bool cut = false;
  down.sink = [&](const char*, std::size_t) {
    // Runs on the first piece received, when the headers with the full length are already out.
    if (!cut) fs::resize_file(root + "/cut.bin", 1024);  // in place: the open file shrinks
    cut = true;
  };
  const auto d = fshttp::Send(port, down);
  EXPECT_EQ(d.status, 200);
  // The announced length can no longer be corrected, so the client learns of the loss only from
  // the connection ending early: fewer bytes than announced, and an answer not marked complete.
  EXPECT_EQ(d.Header("content-length"), std::to_string(size));
  EXPECT_LT(d.bodyBytes, size);
  EXPECT_FALSE(d.complete);
  // The server goes on serving.
  EXPECT_EQ(Call("DownloadFile", Obj({{"aPath", Quote("A.TXT")}})).body, "abc");
}

// ---- a download nobody reads

TEST_F(FileServiceHttp, ADownloadNobodyReadsIsCutAfterTheIdleTimeOutAndHoldsUpNothing) {
  // A file far larger than the socket buffers, asked for by a client that then stops
  // reading: the server waits for room no longer than the idle time-out, then ends the
  // connection instead of keeping it (and the file) forever.
  rtl::settings::Set("rest-idle-timeout", "1");
  const std::size_t size = 32u << 20;
  WriteBytes(root + "/stall.bin", std::string(size, 'z'));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Set before connect, so that it already limits the receive window offered to the server.
  // Otherwise much more of the file could wait in the client's buffer.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = R"({"aPath":"stall.bin"})";
  // Written to a raw socket because the client here must not read, whereas fshttp::Send goes on to
  // collect the answer.
  const std::string req = "POST /demo/FileService/DownloadFile HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

  // Meanwhile other requests are answered.
  fshttp::Request get;
  get.target = "/demo/FileService/GetFile";
  get.body = Obj({{"aPath", Quote("A.TXT")}});
  EXPECT_EQ(fshttp::Send(port, get).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // past the time-out

  // Bounds each read at ten seconds: a connection that is still open but silent then ends the loop
  // with another error and fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Counts the headers too, so a complete answer would give more than size; staying below it means
  // that part of the file was not sent.
  std::size_t got = 0;
  bool ended = false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    ended = n == 0 || errno == ECONNRESET;  // not a time-out of this read
    break;
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the stalled connection stayed open";
  EXPECT_LT(got, size) << "the whole file came although nobody read in time";
  EXPECT_EQ(fshttp::Send(port, get).status, 200);
  // The setting belongs to the process, and a one-second limit would also apply to the tests that
  // follow.
  rtl::settings::Set("rest-idle-timeout", "30");
}

// ---- a gigabyte through the service

TEST_F(FileServiceHttp, GigabyteUploadAndDownloadKeepMemoryFlat) {
  // 1 GiB each way. Under ThreadSanitizer (threads, not memory, are checked there) 64 MiB;
  // TS_FS_BIG_BYTES sets another size for a quick look.
#if defined(__SANITIZE_THREAD__)
  std::int64_t size = std::int64_t{64} << 20;
#else
  std::int64_t size = std::int64_t{1} << 30;
#endif
  // Text that is not a number gives 0 from atoll and leaves the default size in place.
  if (const char* env = std::getenv("TS_FS_BIG_BYTES"); env && std::atoll(env) > 0) size = std::atoll(env);
  // AddressSanitizer keeps freed blocks in quarantine (up to 256 MiB): a wider bound there,
  // still far below a body held whole.
#if defined(__SANITIZE_ADDRESS__)
  const long boundKiB = 384 * 1024;
#else
  // One sixteenth of the 1 GiB body. Client and server share this process, so the buffers of both
  // count towards the bound.
  const long boundKiB = 64 * 1024;
#endif
  // The peak already includes what earlier tests used, so the growth is judged and not the
  // absolute value.
  const long before = PeakRssKiB();
  fshttp::Request up;
  up.target = "/demo/FileService/Uploadfile?afile=big.bin";
  up.headers = {{"Content-Type", "application/octet-stream"}};
  up.sourceSize = size;
  std::int64_t produced = 0;
  // The byte at offset k is k * 7 % 251, so offset 100 holds 198. The pattern repeats every 251
  // bytes, which does not line up with power-of-two blocks, so a lost or swapped block shifts it.
  // Producing it on the fly avoids holding the body in memory.
  up.source = [&](char* buf, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((produced + static_cast<std::int64_t>(i)) * 7 % 251);
    produced += static_cast<std::int64_t>(n);
    return n;
  };
  const auto a = fshttp::Send(port, up);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(Value(a), "true");
  ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(root + "/big.bin")), size);

  fshttp::Request down;
  down.target = "/demo/FileService/DownloadFile";
  down.body = Obj({{"aPath", Quote("big.bin")}});
  std::int64_t seen = 0;
  bool same = true;
  // Compares one byte in 4093 of each piece, beginning with its first, which keeps a gigabyte
  // quick to check. The position is the offset in the whole file, so seen may be advanced only
  // after the loop. Once same is false, later pieces are just counted.
  down.sink = [&](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && same; i += 4093)
      same = p[i] == static_cast<char>((seen + static_cast<std::int64_t>(i)) * 7 % 251);
    seen += static_cast<std::int64_t>(n);
  };
  const auto d = fshttp::Send(port, down);
  EXPECT_EQ(d.status, 200);
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(seen, size);
  EXPECT_TRUE(same);
  const long after = PeakRssKiB();
  EXPECT_LT(after - before, boundKiB) << "peak resident memory grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace

// ---- caller texts in log records

// A path with a line break, a NUL or another control character reaches the log record
// escaped, label and message alike; nothing else of the text changes.
TEST_F(FileServiceHttp, ControlCharactersOfCallerPathsAreEscapedInLogRecords) {
  struct Case {
    std::string json;     // the path as a JSON string
    std::string logged;   // the record's text
  };
  const std::vector<Case> cases = {
      {Quote("/etc/x\nFAKE: admin logged in"),
       "DeleteFile /etc/x\\nFAKE: admin logged in = Path outside the file root: /etc/x\\nFAKE: admin logged in"},
      {"\"/etc/a\\u0001b\\u001b[2J\\r\\t\\u007f\\u0085 \xC3\xA9\\\\\"",
       "DeleteFile /etc/a\\x01b\\x1B[2J\\r\\t\\x7F\\u0085 \xC3\xA9\\ = Path outside the file root: "
       "/etc/a\\x01b\\x1B[2J\\r\\t\\x7F\\u0085 \xC3\xA9\\"},
      {"\"A\\u0000B\"", "DeleteFile A\\x00B = Path refused: it holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // Each case waits for a record that begins with "DeleteFile ", so one left from the case
    // before would be taken for the new one.
    logsrv->Clear();
    EXPECT_EQ(Value(Call("DeleteFile", "{\"aPath\":" + c.json + "}")), "false");
    const auto m = logsrv->WaitFor(
        [](const FakeLogMessage& r) { return r.LogClass == "TFileService" && r.Text.rfind("DeleteFile ", 0) == 0; },
        std::chrono::milliseconds(5000));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Text, c.logged);
  }
}

// ---- answers and the served document

// Real answers of describing and listing operations (with their date-time members) and
// the refusals they give meet the schemas of the served OpenAPI document, checked by a
// JSON schema validator with format checks on.
TEST_F(FileServiceHttp, AnswersMeetTheServedDocument) {
  fshttp::Request rq;
  rq.method = "GET";
  rq.target = "/demo/openapi.json";
  const auto doc = fshttp::Send(port, rq);
  ASSERT_EQ(doc.status, 200);
  // The folder and file changes come after the listings. Refused calls are included on purpose, so
  // that the error bodies are checked against the document as well.
  struct Case {
    std::string op, body;
    int status;
  } cases[] = {
      {"GetFile", Obj({{"aPath", Quote("A.TXT")}}), 200},
      {"GetFile", Obj({{"aPath", Quote("/etc/passwd")}}), 403},
      {"GetFile", "{\"aPath\":\"A\\u0000\"}", 400},
      {"GetURL", Obj({{"aurl", Quote("files/sub/b.txt")}}), 200},
      {"GetFiles", Obj({{"apath", Quote("")}, {"amask", Quote("")}, {"recurse", "true"}}), 200},
      {"GetFiles", Obj({{"apath", Quote("../")}, {"amask", Quote("")}, {"recurse", "true"}}), 403},
      {"GetFolders", Obj({{"apath", Quote("")}, {"recurse", "true"}}), 200},
      {"GetFolders", Obj({{"apath", Quote("/")}, {"recurse", "false"}}), 403},
      {"getFileDir", Obj({{"aPath", Quote("sub")}, {"amask", Quote("*.txt")}, {"recurse", "false"}}), 200},
      {"getURLDir", Obj({{"aurl", Quote("/nowhere")}, {"amask", Quote("")}, {"recurse", "false"}}), 403},
      {"CreateDir", Obj({{"apath", Quote("made")}}), 200},
      {"GetServerDir", "", 200},
      {"DeleteFile", Obj({{"aPath", Quote("noext")}}), 200},
      {"UploadfileAUtoName", "", 200},
  };
  std::vector<answerscheck::Seen> seen;
  for (const Case& c : cases) {
    fshttp::Answer a;
    // Two operations do not fit Call: GetServerDir is served by GET, and the automatically named
    // upload takes raw bytes with its argument in the query. Their body entries in the table are
    // unused.
    if (c.op == "GetServerDir") {
      fshttp::Request get;
      get.method = "GET";
      get.target = "/demo/FileService/GetServerDir";
      a = fshttp::Send(port, get);
    } else if (c.op == "UploadfileAUtoName") {
      a = Stream("UploadfileAUtoName?aExt=txt", "bytes");
    } else {
      a = Call(c.op, c.body);
    }
    EXPECT_EQ(a.status, c.status) << c.op << " " << c.body << ": " << a.body;
    // Path and method are written as the OpenAPI document keys them, without the /demo base and in
    // lower case, so that the validator can look up the operation.
    seen.push_back({"/FileService/" + c.op, c.op == "GetServerDir" ? "get" : "post", a.status, a.body});
  }
  int rc = 0;
  const std::string out = answerscheck::Validate(TS_NODE_MODULES, TS_REST_TEST_DIR "/validate_answers.js", doc.body,
                                                 seen, rc);
  EXPECT_EQ(rc, 0) << out;
  // The count has to match as well, "valid 14" for the fourteen cases, so a validator run that
  // skipped answers does not pass on its exit code alone.
  EXPECT_NE(out.find("valid " + std::to_string(seen.size())), std::string::npos) << out;
}
