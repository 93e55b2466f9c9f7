// File service answer types and the path map.
#include "x.FileServiceTypes.h"

#include "../xjson/xj_fixtures.h"
#include "x.json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace xjtest;

namespace {

// Keeps the order of the members, so comparing the result checks their order as well as their
// names.
std::vector<std::string> NamesOf(const std::vector<const rtl::MemberInfo*>& members) {
  std::vector<std::string> out;
  for (const rtl::MemberInfo* m : members) out.push_back(m->Name);
  return out;
}

// SetUp runs before each test, so both startup calls are repeated within one process and have to
// bear that.
class FileServiceTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xjsonStartup();
    FileServiceTypesStartup();
  }
  TempExeFolder exe{"fstypes"};
};

// The fields (the REST members, base class first) and the published properties in order.
TEST_F(FileServiceTypesTest, MembersInDeclarationOrder) {
  // Fields() lists inherited fields first. These names open the field list of each of the three
  // classes, and with() appends a class's own names to them.
  const std::vector<std::string> base = {"fAOName", "FAOIcon", "Ffn", "FAOG", "FAOGS", "LastJson", "Finfo"};
  auto with = [&](std::vector<std::string> own) {
    std::vector<std::string> all = base;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  EXPECT_EQ(NamesOf(TbsFile::StaticClass().Fields()),
            with({"FFullFN", "fExists", "fChecktime", "FWriteTime", "fcreatetime", "faccesstime", "FSize", "Fattr",
                  "FIsDir", "fonclient", "fDownloaded", "FError", "Fdlskipped", "FWriteTimeS", "FAccessTimeS",
                  "FCreateTimeS", "FCheckTimeS", "FsvWriteTime", "FsvAccessTime", "FsvCreateTime", "FsvCheckTime",
                  "Furl", "Fext"}));
  EXPECT_EQ(NamesOf(TbsFile::StaticClass().PublishedProperties()),
            (std::vector<std::string>{"AOG", "svWriteTime", "svAccessTime", "svCreateTime", "svCheckTime", "FullFN",
                                      "WriteTimeS", "AccessTimeS", "CreateTimeS", "Size", "attr", "Exists",
                                      "CheckTimeS", "IsDir", "onClient", "downloaded", "dlskipped", "Error", "url",
                                      "ext"}));
  EXPECT_EQ(NamesOf(tbsFileList::StaticClass().Fields()), with({"Ffiles", "Froot", "fExists", "fChecktime", "Furl"}));
  EXPECT_EQ(NamesOf(tbsFileList::StaticClass().PublishedProperties()),
            (std::vector<std::string>{"AOG", "files", "root", "Exists", "Checktime", "url"}));
  EXPECT_EQ(NamesOf(TBsFilePath::StaticClass().Fields()), with({"FFullFN", "FURL", "FError"}));
  EXPECT_EQ(NamesOf(TBsFilePath::StaticClass().PublishedProperties()),
            (std::vector<std::string>{"AOG", "FullFN", "URL", "Error"}));
  // The name lists above say nothing about types, so the kinds of three fields are checked
  // separately.
  EXPECT_EQ(TbsFile::StaticClass().FindField("FsvCheckTime")->Type.Kind, rtl::TypeKind::DateTime);
  EXPECT_EQ(TbsFile::StaticClass().FindField("FSize")->Type.Kind, rtl::TypeKind::Int64);
  EXPECT_EQ(TbsFile::StaticClass().FindField("Fattr")->Type.Kind, rtl::TypeKind::Int32);
  EXPECT_EQ(taObjectList<TbsFile>::StaticClass().Name(), "taObjectList<x.FileServiceTypes.TbsFile>");
  // Cuts the entry type out of the list's name and drops the leading "x." with it:
  // "taObjectList<x.FileServiceTypes.TbsFile>" gives "FileServiceTypes.TbsFile".
  EXPECT_EQ(GetGenericListType(taObjectList<TbsFile>::StaticClass().Name()), "FileServiceTypes.TbsFile");
}

// Objects made through TAO::New must have an identifier and be known to the registry, and a new
// file list must already own an empty entry list.
TEST_F(FileServiceTypesTest, NewObjectsAreApplicationObjects) {
  auto f = TAO::New<TbsFile>();
  EXPECT_FALSE(f->AOG().empty());
  EXPECT_EQ(f->AOGS(), f->AOG());
  EXPECT_TRUE(ao().Contains(f.get()));
  auto list = TAO::New<tbsFileList>();
  ASSERT_NE(list->Ffiles, nullptr);
  EXPECT_EQ(list->Ffiles->Count(), 0);
  // xj renders the published state of a list with its entries.
  list->Froot = "/r";
  auto entry = TAO::New<TbsFile>();
  entry->FFullFN = "/r/a";
  // The entry is handed over to the list here, so the local variable must not be used afterwards.
  list->Ffiles->Add(std::move(entry));
  const std::string j = xj(list.get());
  // The rendered names are those of the published properties, "root" and "FullFN", not those of
  // the fields Froot and FFullFN.
  EXPECT_NE(j.find(R"("root":"/r")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("FullFN":"/r/a")"), std::string::npos) << j;
}

// The time getters parse the text fields on each call and store no number of their own. They work
// only while DateTimeToStr and the parser agree on the format.
TEST_F(FileServiceTypesTest, TimeTextsReadBack) {
  auto f = TAO::New<TbsFile>();
  const rtl::TDateTime t = rtl::EncodeDateTime(2024, 3, 7, 15, 4, 5, 0);
  f->FWriteTimeS = rtl::DateTimeToStr(t);
  // Exactly midnight and, in the next line, half past midnight are the times most easily lost or
  // shifted in a text form.
  f->FAccessTimeS = rtl::DateTimeToStr(rtl::EncodeDateTime(2024, 12, 31, 0, 0, 0, 0));
  f->FCreateTimeS = rtl::DateTimeToStr(rtl::EncodeDateTime(2001, 1, 2, 0, 30, 0, 0));
  EXPECT_DOUBLE_EQ(f->WriteTime(), t);
  EXPECT_DOUBLE_EQ(f->AccessTime(), rtl::EncodeDateTime(2024, 12, 31, 0, 0, 0, 0));
  EXPECT_DOUBLE_EQ(f->CreateTime(), rtl::EncodeDateTime(2001, 1, 2, 0, 30, 0, 0));
  EXPECT_THROW(f->Checktime(), rtl::EConvertError);  // empty
  // Text that is not a date raises just as empty text does; no default value is returned.
  f->FCheckTimeS = "yesterday";
  EXPECT_THROW(f->Checktime(), rtl::EConvertError);
  // Another locale: day first, dots, 24 hours.
  rtl::TFormatSettings de;
  // In this format 7 March is written with the day first, as 07.03.2024. Read with the month first
  // it would become 3 July, so the check fails if the settings are ignored on one side.
  de.ShortDateFormat = "dd.MM.yyyy";
  de.DateSeparator = '.';
  de.LongTimeFormat = "hh:nn:ss";
  EXPECT_DOUBLE_EQ(StrToDateTime(rtl::DateTimeToStr(t, de), de), t);
  // Through reflection the public property raises to its reader too.
  EXPECT_THROW(TbsFile::StaticClass().FindProperty("Checktime")->GetValue(f.get()), std::exception);
}

// Everything after the first "=" belongs to the path, so "a=b=c" gives "b=c". Without any "=" both
// parts stay empty, while "=/p" has an empty URL but keeps its path.
TEST(PathMapItem, SplitsAtTheFirstEquals) {
  struct Case {
    std::string line, url, path;
  } cases[] = {
      {"files=/data", "files", "/data"},
      {"a=b=c", "a", "b=c"},
      {"noequals", "", ""},
      {"=/p", "", "/p"},
  };
  for (const Case& c : cases) {
    tbsPathMapItem item(c.line);
    EXPECT_EQ(item.Furl, c.url) << c.line;
    EXPECT_EQ(item.FPath, c.path) << c.line;
  }
}

// toPath replaces the URL part of a line by its path, and toURL does the reverse and also turns
// backslashes into slashes.
TEST(PathMapTranslate, Table) {
  struct Case {
    std::string lines, in, toPath, toURL;
  } cases[] = {
      // empty map: toPath changes nothing, toURL only turns "\" into "/"
      {"", "/dir/f.txt", "/dir/f.txt", "/dir/f.txt"},
      {"", "C:\\dir\\f.txt", "C:\\dir\\f.txt", "C:/dir/f.txt"},
      // prefix matched without regard to case
      {"files=/data", "FILES/x/y.txt", "/data/x/y.txt", "FILES/x/y.txt"},
      {"files=/data", "/DATA/x/y.txt", "/DATA/x/y.txt", "files/x/y.txt"},
      // only the first occurrence per line
      {"files=/data", "files/files/a", "/data/files/a", "files/files/a"},
      // lines applied in order, each on the result of the one before
      {"a=/x\r\nb=/y", "a/b", "/x//y", "a/b"},
  };
  // In the last row "a/b" becomes "/x/b" by the first line, and the second line then turns the "b"
  // into "/y", giving "/x//y". The match may thus lie in the middle of the text. toURL finds
  // neither "/x" nor "/y" and changes nothing.
  for (const Case& c : cases) {
    tbsPathMap map;
    map.SetText(c.lines);
    EXPECT_EQ(map.toPath(c.in), c.toPath) << c.lines << " | " << c.in;
    EXPECT_EQ(map.toURL(c.in), c.toURL) << c.lines << " | " << c.in;
  }
}

// Load and save work on the file set by Setfn, whatever name they are passed. Both are called here
// with other or empty arguments to show this.
TEST_F(FileServiceTypesTest, LoadAndSaveUseFn) {
  WriteBytes(exe / "map.txt", "files=/data\nw=/www\n");
  tbsPathMap map;
  map.Load(exe / "ignored.txt");  // fn empty: nothing read
  EXPECT_EQ(map.Count(), 0);
  map.Setfn(exe / "map.txt");
  map.Load("");
  ASSERT_EQ(map.Count(), 2);
  ASSERT_NE(map.pm(1), nullptr);
  EXPECT_EQ(map.pm(1)->Furl, "w");
  EXPECT_EQ(map.pm(1)->FPath, "/www");
  // An index equal to the count gives null instead of raising.
  EXPECT_EQ(map.pm(2), nullptr);
  // The file had bare line feeds; the map's text, and so the saved file, ends each line with CR
  // LF.
  EXPECT_EQ(map.Text(), "files=/data\r\nw=/www\r\n");
  EXPECT_EQ(map.toURL("/www/index.html"), "w/index.html");

  map.Setfn(exe / "saved.txt");
  map.save("");
  EXPECT_EQ(ReadBytes(exe / "saved.txt"), "files=/data\r\nw=/www\r\n");
  // A failing load or save is swallowed and changes nothing.
  map.Setfn(exe / "missing/none.txt");
  map.Load();
  map.save();
  // The two entries from the last good load are still there after the failed one.
  EXPECT_EQ(map.Count(), 2);
  EXPECT_FALSE(fs::exists(exe / "missing"));

  // UpdatePathMap attaches items only to lines that have none.
  tbsPathMapItem* first = map.pm(0);
  // Added straight to the line list, so this line has no parsed item until UpdatePathMap runs.
  map.fPathmap->Add("n=/new");
  map.UpdatePathMap();
  // The same pointer as before the update: existing items are neither rebuilt nor moved, so
  // pointers to them survive this call.
  EXPECT_EQ(map.pm(0), first);
  ASSERT_NE(map.pm(2), nullptr);
  EXPECT_EQ(map.pm(2)->FPath, "/new");
}

// Workers translate while the map is loaded again: every answer is one of the two maps'.
TEST_F(FileServiceTypesTest, ReadersWhileLoading) {
  WriteBytes(exe / "a.txt", "u=/one\n");
  WriteBytes(exe / "b.txt", "u=/two\n");
  tbsPathMap map;
  map.Setfn(exe / "a.txt");
  // Loaded before any reader starts, since an empty map would return "u/f" unchanged and be
  // counted as wrong.
  map.Load();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string p = map.toPath("u/f");
        // A reader that met the map half loaded would get "u/f" back, which is neither of the two
        // answers.
        if (p != "/one/f" && p != "/two/f") ++bad;
      }
    });
  // Loads b.txt on even rounds and a.txt on odd ones, so each of the 60 loads changes the answer
  // under the readers.
  for (int i = 0; i < 60; ++i) {
    map.Setfn(exe / (i % 2 ? "a.txt" : "b.txt"));
    map.Load();
  }
  stop = true;
  // The readers hold the map by reference, so they must have ended before it is destroyed.
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

// The log has one head line with the count and the root, then one line for each entry in list
// order.
TEST_F(FileServiceTypesTest, FileListLog) {
  LogRecorder log;
  auto list = TAO::New<tbsFileList>();
  list->Froot = "/r";
  for (const char* n : {"/r/a", "/r/b"}) {
    auto f = TAO::New<TbsFile>();
    f->FFullFN = n;
    list->Ffiles->Add(std::move(f));
  }
  list->log();
  const auto lines = log.Lines();
  // Ends the test on a wrong count, because the lines below index up to 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "FileList (2) /r");
  EXPECT_EQ(lines[1], "/r/a");
  EXPECT_EQ(lines[2], "/r/b");
}

// Uses the process-wide map, which must still be empty here: the other tests in this file fill
// only maps of their own. As there is no fixture, the startup is called directly.
TEST(PathMapGlobal, StartsEmpty) {
  FileServiceTypesStartup();
  EXPECT_EQ(PathMap().Count(), 0);
  EXPECT_EQ(PathMap().Text(), "");
  EXPECT_EQ(PathMap().toURL("a\\b"), "a/b");
}

}  // namespace
