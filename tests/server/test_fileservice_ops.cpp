// The file operations called directly: confinement to the file root, descriptions,
// listings, writes that replace only when complete, renames that never replace.
#include "x.FileService.h"

#include "../xjson/xj_fixtures.h"
#include "settings.h"
#include "x.json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace xjtest;

namespace {

// Each test starts from a newly built tree under root whose contents the expectations count on:
// A.TXT holds 3 bytes, noext 5, sub/b.txt 5 and sub/deep/c.log 2. secret.txt lies outside the
// root, as the thing no operation may read, move or change. The recorder catches the log lines by
// which failed operations report their cause.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xjsonStartup();
    FileServiceStartup();
    // These two are globals that outlive a test. They are cleared here and again in TearDown, so a
    // value set in AutoNamedUploads cannot steer the uploads of a later test.
    FileServiceDataDir = "";
    FileServiceURL = "";
    // The root is a folder of its own beside what the process puts into its folder.
    fs::create_directories(exe / "files");
    rtl::settings::Set("file-root", exe / "files");
    // Asked for after the setting is in place, and taken as the service reports it, with links
    // resolved. The tests compare plain strings against this value, so a path spelled another way
    // would not match.
    root = FileServiceRoot();
    out = exe.outside();
    fs::create_directories(root + "/sub/deep");
    WriteBytes(root + "/A.TXT", "abc");
    WriteBytes(root + "/noext", "12345");
    WriteBytes(root + "/sub/b.txt", "hello");
    WriteBytes(root + "/sub/deep/c.log", "xy");
    WriteBytes(out + "/secret.txt", "secret");
    static_cast<void>(tFileServiceOps::Log());  // the logger's own files are made now
    // Taken last, after secret.txt and the logger's files exist; taken earlier, those would later
    // look like stray writes.
    outsideBefore = OutsideFiles();
  }
  void TearDown() override {
    rtl::settings::Reset("file-root");
    FileServiceDataDir = "";
    FileServiceURL = "";
  }
  std::vector<std::string> Lines() const { return log.Lines(); }
  // Every entry outside the root (links not followed), to show nothing was written there.
  std::vector<std::string> OutsideFiles() const {
    std::vector<std::string> all;
    // With its default options the iterator lists a symlink to a folder as an entry but does not
    // enter it.
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == fs::path(root)) {
        // Stops the walk from descending into the root, and the continue leaves out the root's own
        // entry as well. Files that tests create inside it therefore never change the result.
        it.disable_recursion_pending();
        continue;
      }
      all.push_back(it->path().string().substr(out.size()));
    }
    // Directory order is unspecified, so two snapshots are comparable with == only once sorted.
    std::sort(all.begin(), all.end());
    return all;
  }

  // Declared before the recorder, so it is destroyed after it: members go in reverse order of
  // declaration.
  TempExeFolder exe{"fsops"};
  LogRecorder log;
  std::string root, out;
  std::vector<std::string> outsideBefore;
};

// Builds an upload source that hands out s piece by piece and returns 0 once it is used up. For
// "hello" and a buffer of 2 the calls return 2, 2, 1 and then 0.
tFileServiceOps::tReader ReaderOf(const std::string& s) {
  // The position is on the heap because the lambda's captures are const inside it and because the
  // reader may be copied: all copies then share one position.
  auto at = std::make_shared<std::size_t>(0);
  return [s, at](char* buf, std::size_t n) {
    const std::size_t k = std::min(n, s.size() - *at);
    std::memcpy(buf, s.data() + *at, k);
    *at += k;
    return k;
  };
}

// Shows that the root follows the setting on every call. Without the setting it is the
// executable's folder, and a trailing slash in the setting is dropped.
TEST_F(FileOpsTest, RootIsTheServerFolderOrTheSetting) {
  EXPECT_EQ(root, fs::canonical(exe / "files").string());
  rtl::settings::Reset("file-root");
  EXPECT_EQ(FileServiceRoot(), fs::canonical(exe.str()).string());
  rtl::settings::Set("file-root", root + "/sub/");
  EXPECT_EQ(FileServiceRoot(), root + "/sub");
  EXPECT_EQ(ConfinePath("b.txt"), root + "/sub/b.txt");
  // This absolute path was inside the old root but lies above the narrowed one, so it is now
  // refused.
  EXPECT_THROW(ConfinePath(root + "/A.TXT"), EPathRefused);
}

// Accepted input may be relative, absolute below the root, or name something that does not exist
// yet, as an upload needs. The result is absolute, with ".", ".." and doubled slashes folded away.
TEST_F(FileOpsTest, PathsInsideTheRoot) {
  // Links in the middle of a path are resolved, so "tosub/b.txt" comes back as the path under sub.
  // A link in the last place is kept, so "tosub" still names the link.
  fs::create_symlink(root + "/sub", root + "/tosub");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", root},
      {".", root},
      {"A.TXT", root + "/A.TXT"},
      {"./sub//b.txt", root + "/sub/b.txt"},
      {"sub/../A.TXT", root + "/A.TXT"},
      {root + "/sub/", root + "/sub"},
      {root + "/missing/new.txt", root + "/missing/new.txt"},
      {"tosub/b.txt", root + "/sub/b.txt"},
      {"tosub", root + "/tosub"},  // the link itself stays the last part
      {"%2e%2e/x", root + "/%2e%2e/x"},  // no decoding inside a path
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ConfinePath(in), want);
  }
}

// Runs each refused path through ConfinePath and then through the operations built on it, to show
// that none of them skips the confinement.
TEST_F(FileOpsTest, HostilePathsRefused) {
  // Both links sit inside the root but lead out of it, so comparing the text of a path alone would
  // let them pass.
  fs::create_symlink(out, root + "/outlink");
  fs::create_symlink(out + "/secret.txt", root + "/outfile");
  struct Case {
    std::string path;
    int status;
  };
  // 403 stands for a path that leads outside the root, 400 for one that is malformed or too long.
  // The explicit length 14 keeps the characters after the NUL; without it the string would end at
  // "A.TXT", a valid name. The name of 300 characters is above the 255 accepted in
  // WritesAndTheirFailures.
  const std::vector<Case> cases = {
      {"..", 403},
      {"../secret.txt", 403},
      {"sub/../../secret.txt", 403},
      {out + "/secret.txt", 403},
      {"/etc/passwd", 403},
      {"//" + out.substr(1) + "//secret.txt", 403},
      {"outlink/secret.txt", 403},
      {"outlink", 403},
      {"outfile", 403},
      {std::string("A.TXT\0/../../x", 14), 400},
      {std::string(300, 'n'), 400},
      {std::string(5000, 'a'), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      ConfinePath(c.path);
      // Reached only when ConfinePath returns, so a path that is accepted fails the test instead
      // of passing unnoticed.
      ADD_FAILURE() << "not refused";
    } catch (const EPathRefused& e) {
      EXPECT_EQ(e.Status(), c.status);
      EXPECT_NE(std::string(e.what()).find("Path"), std::string::npos);
    }
    // The catching operations give their failure results and write nothing outside.
    EXPECT_FALSE(tFileServiceOps::UploadFileText(c.path, "x"));
    EXPECT_FALSE(tFileServiceOps::Uploadfile(ReaderOf("x"), c.path));
    EXPECT_EQ(tFileServiceOps::CreateTextFile(c.path, "x"), nullptr);
    EXPECT_EQ(tFileServiceOps::DownloadFilePath(c.path), "");
    EXPECT_EQ(tFileServiceOps::DownloadFileText(c.path), "");
    EXPECT_FALSE(tFileServiceOps::DeleteFile(c.path));
    // A refused path is tried as the target here and as the source in the next line, since both
    // ends of a rename need the check.
    EXPECT_EQ(tFileServiceOps::renameFile("A.TXT", c.path), nullptr);
    EXPECT_EQ(tFileServiceOps::renameFile(c.path, "moved.txt"), nullptr);
    EXPECT_EQ(tFileServiceOps::CreateDir(c.path + "/d"), nullptr);
    // The two describing calls let the refusal through to their caller, unlike the operations
    // above, which turn it into false, null or an empty string.
    EXPECT_THROW(tFileServiceOps::GetFile(c.path), EPathRefused);
    EXPECT_THROW(tFileServiceOps::GetFiles(c.path, "", true), EPathRefused);
  }
  // OutsideFiles compares names only, so the content of the outside file needs a check of its own.
  EXPECT_EQ(ReadBytes(out + "/secret.txt"), "secret");
  EXPECT_EQ(OutsideFiles(), outsideBefore);
  EXPECT_EQ(ReadBytes(root + "/A.TXT"), "abc");
}

TEST_F(FileOpsTest, DescribeFilesAndFolders) {
  ::chmod((root + "/noext").c_str(), 0444);
  // The leading dot is what earns this file its own attribute value in the table below.
  WriteBytes(root + "/.hidden", "h");
  struct Case {
    std::string path;
    bool exists, isDir;
    std::int64_t size;
    std::int32_t attr;
    std::string ext;
  };
  // The plain file has attribute 0x20; the one without write permission has 0x21 and the dot file
  // 0x22, so each trait adds a bit. Extensions come back in lower case without the dot, and for
  // ".hidden" the whole rest of the name counts as extension.
  const std::vector<Case> cases = {
      {"A.TXT", true, false, 3, 0x20, "txt"},
      {"noext", true, false, 5, 0x21, ""},
      {".hidden", true, false, 1, 0x22, "hidden"},
      {"sub", true, true, 5, 0x10, ""},  // own files only, not sub/deep
      {"sub/deep", true, true, 2, 0x10, ""},
      {"missing.txt", false, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = tFileServiceOps::GetFile(c.path);
    EXPECT_EQ(f->fExists, c.exists);
    EXPECT_EQ(f->FIsDir, c.isDir);
    EXPECT_EQ(f->FSize, c.size);
    EXPECT_EQ(f->Fattr, c.attr);
    EXPECT_EQ(f->Fext, c.ext);
    EXPECT_EQ(f->Furl, c.path);
    // The check time is set even for a path that does not exist, so it cannot be used to tell
    // whether the file was found.
    EXPECT_GT(f->FsvCheckTime, 0);
    // The name is reported relative to the root as it was asked for, and left empty when nothing
    // is there.
    EXPECT_EQ(f->FFullFN, c.exists ? c.path : "");
    // The check time as text is given only for existing files. Folders have the number but no
    // text.
    EXPECT_EQ(f->FCheckTimeS.empty(), !c.exists || c.isDir);
    EXPECT_EQ(f->FWriteTimeS.empty(), !c.exists);
    if (c.exists) {
      EXPECT_GT(f->FsvWriteTime, 0);
      EXPECT_EQ(f->FWriteTimeS, rtl::DateTimeToStr(f->FsvWriteTime));
      // Date values count days, so 1.0 / 24 allows a difference of one hour.
      EXPECT_NEAR(f->FsvWriteTime, rtl::Now(), 1.0 / 24);
      EXPECT_GT(f->FsvCreateTime, 0);
    } else {
      EXPECT_EQ(f->FsvWriteTime, 0);
      EXPECT_EQ(f->Fattr, 0);
    }
    // Never filled.
    EXPECT_EQ(f->fChecktime, 0);
    EXPECT_EQ(f->FWriteTime, 0);
    EXPECT_FALSE(f->fonclient || f->fDownloaded || f->Fdlskipped);
    EXPECT_EQ(f->FError, "");
  }
  ::chmod((root + "/noext").c_str(), 0644);
}

// Checks masks, recursion and the relative names in the result. Folders are never entries here,
// even when the listing recurses into them.
TEST_F(FileOpsTest, FileListings) {
  // The upper case name shows that masks ignore case. It also sorts before "b.txt", because
  // std::sort compares bytes, which explains the order in the table.
  WriteBytes(root + "/sub/B2.TXT", "");
  fs::create_symlink(root, root + "/sub/loop");  // a loop: never entered
  struct Case {
    std::string path, mask;
    bool recurse;
    std::vector<std::string> files;
  };
  // "b?.txt" finds B2.TXT but not b.txt, as "?" needs exactly one character. "*.*" acts like an
  // empty mask and takes every file.
  const std::vector<Case> cases = {
      {"sub", "", false, {"sub/B2.TXT", "sub/b.txt"}},
      {"sub", "*.*", false, {"sub/B2.TXT", "sub/b.txt"}},
      {"sub", "*.TXT", false, {"sub/B2.TXT", "sub/b.txt"}},
      {"sub", "b?.txt", false, {"sub/B2.TXT"}},
      {"sub", "*.log", false, {}},
      {"sub", "*.log", true, {"sub/deep/c.log"}},
      {"sub", "", true, {"sub/B2.TXT", "sub/b.txt", "sub/deep/c.log"}},
      {"", "noext", false, {"noext"}},
      {"", "*", true, {"A.TXT", "noext", "sub/B2.TXT", "sub/b.txt", "sub/deep/c.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mask + (c.recurse ? " recurse" : ""));
    auto list = tFileServiceOps::GetFiles(c.path, c.mask, c.recurse);
    EXPECT_TRUE(list->fExists);
    EXPECT_EQ(list->Froot, c.path);
    EXPECT_EQ(list->Furl, c.path);
    EXPECT_EQ(list->fChecktime, 0);
    std::vector<std::string> names;
    for (const auto& f : list->Ffiles->Items) {
      names.push_back(f->FFullFN);
      EXPECT_TRUE(f->fExists);
      EXPECT_FALSE(f->FIsDir);
    }
    // The service is not held to any order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.files);
  }
  // A missing folder still yields an object, never null: the request stays in Furl while Froot is
  // empty and the list has no entries.
  auto missing = tFileServiceOps::GetFiles("nothere", "", true);
  EXPECT_FALSE(missing->fExists);
  EXPECT_EQ(missing->Froot, "");
  EXPECT_EQ(missing->Furl, "nothere");
  EXPECT_EQ(missing->Ffiles->Count(), 0);
  // A file is not a folder to list.
  EXPECT_FALSE(tFileServiceOps::GetFiles("A.TXT", "", false)->fExists);
}

// Folder listings leave files out and, unlike GetFiles, set fChecktime when the folder exists.
TEST_F(FileOpsTest, FolderListings) {
  fs::create_symlink(root, root + "/sub/loop");
  auto flat = tFileServiceOps::GetFolders("", false);
  EXPECT_TRUE(flat->fExists);
  EXPECT_GT(flat->fChecktime, 0);
  EXPECT_EQ(flat->Furl, "");
  // Stops the test here if the count is wrong, since the next lines read Items[0].
  ASSERT_EQ(flat->Ffiles->Count(), 1);
  EXPECT_EQ(flat->Ffiles->Items[0]->FFullFN, "sub");
  EXPECT_TRUE(flat->Ffiles->Items[0]->FIsDir);
  EXPECT_EQ(flat->Ffiles->Items[0]->FCheckTimeS, "");
  auto deep = tFileServiceOps::GetFolders("sub", true);
  std::vector<std::string> names;
  for (const auto& f : deep->Ffiles->Items) names.push_back(f->FFullFN);
  std::sort(names.begin(), names.end());
  // The link back to the root is listed as a folder but not entered; otherwise names such as
  // "sub/loop/sub" would appear.
  EXPECT_EQ(names, (std::vector<std::string>{"sub/deep", "sub/loop"}));
  EXPECT_FALSE(tFileServiceOps::GetFolders("nothere", true)->fExists);
  EXPECT_EQ(tFileServiceOps::GetFolders("nothere", true)->fChecktime, 0);
}

// Covers the three ways to write a file, and what each returns and logs when the target's folder
// is missing.
TEST_F(FileOpsTest, WritesAndTheirFailures) {
  EXPECT_TRUE(tFileServiceOps::UploadFileText("new.txt", "gr\xC3\xBCn"));
  EXPECT_EQ(ReadBytes(root + "/new.txt"), "gr\xC3\xBCn");  // UTF-8, no mark
  EXPECT_TRUE(tFileServiceOps::UploadFileText("new.txt", "second"));
  EXPECT_EQ(ReadBytes(root + "/new.txt"), "second");

  // Empties the recorder so that the count of one line below belongs to the next call alone.
  log.Clear();
  EXPECT_FALSE(tFileServiceOps::UploadFileText("nofolder/x.txt", "x"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. The end of the message is left open and printed on
  // failure.
  EXPECT_EQ(lines[0].rfind("UploadFileText nofolder/x.txt = Cannot create file", 0), 0u) << lines[0];
  EXPECT_FALSE(fs::exists(root + "/nofolder"));

  // A folder in the file's place.
  EXPECT_FALSE(tFileServiceOps::UploadFileText("sub", "x"));
  EXPECT_TRUE(fs::is_directory(root + "/sub"));

  auto created = tFileServiceOps::CreateTextFile("sub/made.txt", "abcd");
  ASSERT_NE(created, nullptr);
  // The description is taken after the text is written, so it already shows the 4 bytes.
  EXPECT_EQ(created->FSize, 4);
  EXPECT_EQ(created->FFullFN, "sub/made.txt");
  log.Clear();
  EXPECT_EQ(tFileServiceOps::CreateTextFile("nofolder/made.txt", "x"), nullptr);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("CreateTextFile nofolder/made.txt = ", 0), 0u);

  EXPECT_TRUE(tFileServiceOps::Uploadfile(ReaderOf(std::string(1 << 20, 'z')), "big.bin"));
  const std::string longest(255, 'L');  // the longest name the file system takes
  // A temporary name made by adding to this one would exceed the limit, so the write has to form
  // its temporary name in another way.
  EXPECT_TRUE(tFileServiceOps::Uploadfile(ReaderOf("edge"), longest));
  EXPECT_EQ(ReadBytes(root + "/" + longest), "edge");
  EXPECT_EQ(fs::file_size(root + "/big.bin"), 1u << 20);

  // Replacing keeps the permissions of the file replaced.
  ::chmod((root + "/big.bin").c_str(), 0600);
  EXPECT_TRUE(tFileServiceOps::Uploadfile(ReaderOf("small"), "big.bin"));
  // Masking with perms::all drops the set-id and sticky bits and leaves the nine permission bits,
  // here 0600.
  EXPECT_EQ(fs::status(root + "/big.bin").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// An upload that breaks off must leave the old content and no temporary file behind.
TEST_F(FileOpsTest, FailedUploadLeavesTheOldFile) {
  int calls = 0;
  auto failing = [&](char* buf, std::size_t n) -> std::size_t {
    // Three calls fill the buffer and the fourth throws, so the upload fails after it has already
    // received data, not at its start.
    if (++calls > 3) throw std::runtime_error("connection lost");
    std::memset(buf, 'n', n);
    return n;
  };
  log.Clear();
  EXPECT_FALSE(tFileServiceOps::Uploadfile(failing, "A.TXT"));
  EXPECT_EQ(ReadBytes(root + "/A.TXT"), "abc");
  ASSERT_EQ(Lines().size(), 1u);
  // The text of the reader's exception ends up in the log line, after the operation and the path.
  EXPECT_EQ(Lines()[0], "Uploadfile A.TXT = connection lost");
  // No piece left beside it.
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
}

// Separates two kinds of failure: an ordinary "no", such as an existing target, a missing source
// or a folder given as a file, is answered silently, while an error from the file system is
// logged.
TEST_F(FileOpsTest, RenameDeleteCreateDir) {
  WriteBytes(root + "/target.txt", "keep");
  log.Clear();
  // Onto an existing target: none, both stay.
  EXPECT_EQ(tFileServiceOps::renameFile("A.TXT", "target.txt"), nullptr);
  EXPECT_EQ(ReadBytes(root + "/A.TXT"), "abc");
  EXPECT_EQ(ReadBytes(root + "/target.txt"), "keep");
  // A folder does not count as a file.
  EXPECT_EQ(tFileServiceOps::renameFile("sub", "sub2"), nullptr);
  EXPECT_TRUE(fs::is_directory(root + "/sub"));
  EXPECT_EQ(tFileServiceOps::renameFile("missing", "m2"), nullptr);
  // Covers the three refused renames above; none of them may have logged anything.
  EXPECT_TRUE(Lines().empty());
  // A rename may also move the file to another folder. The answer describes it under its new name.
  auto moved = tFileServiceOps::renameFile("A.TXT", "sub/a.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->FFullFN, "sub/a.txt");
  EXPECT_EQ(moved->Fext, "txt");
  EXPECT_FALSE(fs::exists(root + "/A.TXT"));

  EXPECT_FALSE(tFileServiceOps::DeleteFile("missing"));
  EXPECT_FALSE(tFileServiceOps::DeleteFile("sub"));
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(tFileServiceOps::DeleteFile("sub/a.txt"));
  EXPECT_FALSE(fs::exists(root + "/sub/a.txt"));

  // Creates the missing parents n1 and n1/n2 as well, in one call.
  auto dir = tFileServiceOps::CreateDir("n1/n2/n3");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->FIsDir);
  EXPECT_TRUE(fs::is_directory(root + "/n1/n2/n3"));
  ASSERT_NE(tFileServiceOps::CreateDir("n1"), nullptr);  // existing: described
  log.Clear();
  EXPECT_EQ(tFileServiceOps::CreateDir("noext/x"), nullptr);  // under a file
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("Create Directory noext/x = ", 0), 0u);
}

// The service picks the name: a GUID followed by the extension given. The answer carries the full
// path and the URL, or the word "Error" and two empty strings.
TEST_F(FileOpsTest, AutoNamedUploads) {
  struct Case {
    std::string ext, suffix;
  };
  // A dot is put in front only when the extension has none. "png" becomes ".png", an empty one
  // leaves a lone ".", and "tar.gz" already contains a dot, so it follows the GUID directly.
  const std::vector<Case> cases = {{"png", ".png"}, {".png", ".png"}, {"", "."}, {"tar.gz", "tar.gz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    auto a = tFileServiceOps::UploadfileAUtoName(ReaderOf("img"), c.ext);
    EXPECT_EQ(a->FError, "");
    const std::string name = fs::path(a->FFullFN).filename().string();
    // 36 is the length of the GUID text: 32 hex digits and 4 dashes.
    ASSERT_EQ(name.size(), 36 + c.suffix.size());
    EXPECT_EQ(name.substr(36), c.suffix);
    // The first character outside upper case hex and the dash must be the first of the suffix,
    // which proves that the GUID part is clean up to its end.
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF-"), 36u);
    EXPECT_EQ(a->FFullFN, root + "/" + name);  // no data folder: the file root
    EXPECT_EQ(a->FURL, "/" + name);
    EXPECT_EQ(ReadBytes(a->FFullFN), "img");
  }
  // Separators, control characters and ".." in the extension fail the upload, because the
  // extension becomes part of a file name.
  for (const std::string bad : {"../png", "a/b", "a\\b", "p\nng", ".."}) {
    SCOPED_TRACE(bad);
    auto a = tFileServiceOps::UploadfileAUtoName(ReaderOf("img"), bad);
    EXPECT_EQ(a->FError, "Error");
    EXPECT_EQ(a->FFullFN, "");
    EXPECT_EQ(a->FURL, "");
  }
  fs::create_directories(root + "/up");
  // With a data folder set, the file goes there and its URL is built from FileServiceURL instead
  // of a bare "/".
  FileServiceDataDir = root + "/up";
  FileServiceURL = "http://h/files";
  auto a = tFileServiceOps::UploadfileAUtoName(ReaderOf("x"), "bin");
  EXPECT_EQ(fs::path(a->FFullFN).parent_path().string(), root + "/up");
  EXPECT_EQ(a->FURL, "http://h/files/" + fs::path(a->FFullFN).filename().string());
  // A data folder outside the root: the upload fails.
  FileServiceDataDir = out;
  // The data folder is held to the root as well, although it comes from configuration and not from
  // a request.
  EXPECT_EQ(tFileServiceOps::UploadfileAUtoName(ReaderOf("x"), "bin")->FError, "Error");
  EXPECT_EQ(OutsideFiles(), outsideBefore);
  EXPECT_NE(NewGUIDText(), NewGUIDText());
}

// Text is returned as UTF-8 whatever the file's encoding, with any byte order mark removed.
TEST_F(FileOpsTest, ReadingText) {
  std::string utf16be = "\xFE\xFF";
  // Big-endian UTF-16 puts a zero byte before each ASCII character. The braces matter: they make a
  // string of these two characters, while parentheses would mean "zero copies of c".
  for (char c : std::string("hi")) utf16be += std::string{'\0', c};
  // The last row is not valid UTF-8, so its byte E9 is read as a single-byte character and comes
  // back as C3 A9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xEF\xBB\xBFmarked", "marked"},
      {utf16be, "hi"},
      {"caf\xE9", "caf\xC3\xA9"},
  };
  for (const auto& [bytes, text] : cases) {
    WriteBytes(root + "/t.txt", bytes);
    EXPECT_EQ(tFileServiceOps::DownloadFileText("t.txt"), text);
  }
  // A missing file and a folder both read as empty text, so the result alone does not tell them
  // from an empty file.
  EXPECT_EQ(tFileServiceOps::DownloadFileText("missing"), "");
  EXPECT_EQ(tFileServiceOps::DownloadFileText("sub"), "");
  EXPECT_EQ(tFileServiceOps::DownloadFilePath("A.TXT"), root + "/A.TXT");
  EXPECT_EQ(tFileServiceOps::DownloadFilePath("sub"), "");
  EXPECT_EQ(tFileServiceOps::DownloadFilePath("missing"), "");
}

// The mask must cover the whole name without regard to case. "*" may stand for nothing, as in "ac"
// against "a*c", while "?" needs exactly one character.
TEST(FileMask, Table) {
  struct Case {
    const char *name, *mask;
    bool match;
  } cases[] = {
      {"a.txt", "*.*", true},  {"noext", "*.*", true},   {"A.TXT", "*.txt", true}, {"a.txt", "A.TXT", true},
      {"a.txt", "?.txt", true}, {"ab.txt", "?.txt", false}, {"a.txt", "*.log", false}, {"a.tar.gz", "*.gz", true},
      {"abc", "a*c", true},     {"ac", "a*c", true},       {"ab", "a*c", false},     {"x", "*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

// Many writers and readers at once, each on its own file, and readers of a file that is
// replaced again and again: nothing lost, never a mix of two contents.
TEST_F(FileOpsTest, ConcurrentWritersAndReaders) {
  // The two contents differ in letter and in length, so a cut or mixed read equals neither of
  // them.
  const std::string a(200000, 'a'), b(300000, 'b');
  // The file must exist before the readers start, or their first empty answer would count as a
  // mix.
  ASSERT_TRUE(tFileServiceOps::UploadFileText("shared.txt", a));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string name = "own" + std::to_string(t) + ".txt";
        // Thread, round and length are all part of the text, so content left over from an earlier
        // round is noticed.
        const std::string body = std::to_string(t) + ":" + std::to_string(i) + std::string(1000 + i, 'x');
        if (!tFileServiceOps::UploadFileText(name, body) || tFileServiceOps::DownloadFileText(name) != body) ++lost;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) tFileServiceOps::UploadFileText("shared.txt", i % 2 ? a : b);
    // Set only after the last replacement, so the readers keep reading for as long as the file is
    // being replaced.
    stop = true;
  });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (!stop) {
        const std::string s = tFileServiceOps::DownloadFileText("shared.txt");
        if (s != a && s != b) ++mixed;
      }
    });
  // The threads use locals of this test by reference, so they must end before the counters are
  // judged and the locals go.
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
