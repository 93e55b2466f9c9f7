// The file saver of JSON items, seen from the files it writes and reads.
#include "x.json.h"
#include "xj_fixtures.h"

#include "inifile.h"

#include <gtest/gtest.h>

using namespace xjtest;

namespace {

class SaverTest : public ::testing::Test {
 protected:
  void SetUp() override { xjsonStartup(); }

  // The list takes ownership, so the returned pointer is valid as long as the item stays in it.
  tXJItem* Item(const std::string& name, const std::string& json) {
    auto item = std::make_unique<tXJItem>();
    item->Fname = name;
    item->Fjson = json;
    return items.Add(std::move(item));
  }
  // The saver works on the fixture's list by pointer, so items that a test adds after this call
  // are seen too.
  std::unique_ptr<tXJSaverVCL> MakeSaver() {
    auto saver = std::make_unique<tXJSaverVCL>();
    saver->Setitems(&items);
    return saver;
  }

  TempExeFolder exe{"saver"};
  LogRecorder log;
  tXJItemList items;
};

TEST_F(SaverTest, FolderIsTheExecutableFolderAndSetFolderMakesIt) {
  tXJSaverVCL saver;
  EXPECT_EQ(saver.folder(), exe.str());
  // Backslashes turn into slashes, the separator at the end is dropped and the missing folders are
  // made.
  saver.SetFolder(exe / "a\\b/c/");
  EXPECT_EQ(saver.folder(), exe.str() + "/a/b/c");
  EXPECT_TRUE(fs::is_directory(saver.folder()));
}

// Where SaveItemToFile puts an item, for the names a caller may give.
TEST_F(SaverTest, PathTable) {
  struct Case {
    const char* what;
    std::string itemName;
    std::string fn;
    int result;
    std::string file;  // relative to the executable folder; empty: nothing written
  };
  const std::string in = exe.str();
  // The extension is judged at the end of the name, so my.jsonx is refused. A relative subfolder
  // has to exist already, while a rooted path inside the folder gets its folders made. Climbing is
  // judged by where the path ends up: sub/../../out.json leaves the folder and is refused. For an
  // INI file the item name is the section, so it may not be empty.
  const Case cases[] = {
      {"item name", "abc", "", 0, "abc.json"},
      {"item name holding the extension", "abc.json", "", 0, "abc.json"},
      {"extension in other case", "Data.JSON", "", 0, "Data.JSON"},
      {"file name without extension", "x", "plain", 0, "plain.json"},
      {"json file name", "x", "given.json", 0, "given.json"},
      {"ini file name", "sect", "store.ini", 0, "store.ini"},
      {"rooted inside, folders made", "x", in + "/new/deeper/n.json", 0, "new/deeper/n.json"},
      {"rooted with backslashes", "x", in + "\\bs\\m.json", 0, "bs/m.json"},
      {"other extension", "x", "note.txt", -1, ""},
      {"extension hidden in a longer one", "x", "my.jsonx", -1, ""},
      {"parent folder", "x", "../out.json", -1, ""},
      {"parent folder by backslashes", "x", "..\\out.json", -1, ""},
      {"relative subfolder", "x", "sub/x.json", 0, "sub/x.json"},
      {"relative subfolder by backslashes", "x", "sub\\y.json", 0, "sub/y.json"},
      {"subfolder that does not exist", "x", "nosuch/x.json", -1, ""},
      {"subfolder climbing out", "x", "sub/../../out.json", -1, ""},
      {"rooted outside", "x", exe.outside() + "/out.json", -1, ""},
      {"rooted, climbing out", "x", in + "/../out2.json", -1, ""},
      {"rooted, the folder itself", "x", in + "/", -1, ""},
      {"item name climbing out", "../evil", "", -1, ""},
      {"item name in a subfolder", "sub/b", "", 0, "sub/b.json"},
      {"item name starting with a separator", "/lead", "", 0, "lead.json"},
      {"item name climbing out of the subfolder", "sub/../../evil", "", -1, ""},
      {"empty item name", "", "", -1, ""},
      {"empty section for ini", "", "store2.ini", -1, ""},
  };
  auto saver = MakeSaver();
  // The relative cases need this folder, since a save does not make one for them.
  fs::create_directories(exe / "sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so a refused name is compared with the state just before its own
    // call.
    const auto before = FilesBelow(exe.outside());
    tXJItem* item = Item(c.itemName, R"({"k":")" + std::string(c.what) + R"("})");
    // Without this, a refusal logged by an earlier case could satisfy the check of this one.
    log.Clear();
    EXPECT_EQ(saver->SaveItemToFile(item, c.fn, "ignored"), c.result);
    auto after = FilesBelow(exe.outside());
    if (c.file.empty()) {
      EXPECT_EQ(after, before) << "nothing is written anywhere";
      EXPECT_TRUE(log.Has("tXJSaverVCL.") || log.Has("INI = ")) << "the refusal is logged";
      continue;
    }
    const std::string path = exe / c.file;
    ASSERT_TRUE(fs::exists(path)) << path;
    // An INI file keeps the text under the item's section in the key "json"; a JSON file is the
    // item's text byte for byte.
    if (c.file.find(".ini") != std::string::npos)
      EXPECT_EQ(rtl::TIniFile(path).ReadString(c.itemName, "json"), item->Fjson);
    else
      EXPECT_EQ(ReadBytes(path), item->Fjson);
    EXPECT_TRUE(log.Has("Saving to = " + path));
    // Several cases can lead to one file: "abc" and "abc.json" both give abc.json. Removing it
    // makes each case prove its own write.
    fs::remove(path);
  }
}

TEST_F(SaverTest, IniFileHoldsOneSectionPerItemAndLoadsBySection) {
  auto saver = MakeSaver();
  Item("first", R"({"$type":"tA","Caption":"one"})");
  // The text holds an equals sign, a semicolon and brackets, which have a meaning in INI files,
  // and must still come back unchanged.
  Item("second", R"({"$type":"tA","Caption":"two = 2; [x]"})");
  EXPECT_EQ(saver->SaveAllToSingleFile("both.ini"), 0);
  EXPECT_TRUE(log.Has("Saving to single file = both.ini"));

  rtl::TIniFile ini(exe / "both.ini");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(saver->LoadItemFromFile("both.ini", "second"), items[1]->Fjson);
  // Sections are found without regard to case; an unknown one gives empty text.
  EXPECT_EQ(saver->LoadItemFromFile("both.ini", "FIRST"), items[0]->Fjson);
  EXPECT_EQ(saver->LoadItemFromFile("both.ini", "third"), "");

  log.Clear();
  EXPECT_EQ(saver->LoadItemFromFile("both.ini", ""), "");
  EXPECT_TRUE(log.Has("Cannot load from an INI file without specified name for object"));
  EXPECT_FALSE(log.Has("Loaded Item ")) << "an INI load without a name stops early";

  // A second save replaces the sections' texts and keeps the file's other lines.
  items[0]->Fjson = "{}";
  // Only the first item is saved again, so the second section must survive the rewrite of the
  // shared file.
  EXPECT_EQ(saver->SaveItemToFile(items[0], "both.ini", ""), 0);
  EXPECT_EQ(saver->LoadItemFromFile("both.ini", "first"), "{}");
  EXPECT_EQ(saver->LoadItemFromFile("both.ini", "second"), items[1]->Fjson);
}

TEST_F(SaverTest, LoadItemFromFileOfJsonFiles) {
  auto saver = MakeSaver();
  log.Clear();
  // A name without extension gets .json, as the logged path shows. A missing file answers with
  // empty text and not with an exception.
  EXPECT_EQ(saver->LoadItemFromFile("missing", "m"), "");
  EXPECT_TRUE(log.Has("Loading from = " + (exe / "missing.json")));
  EXPECT_TRUE(log.Has("Loaded Item " + (exe / "missing.json") + "(m)")) << "sent also for a missing file";

  WriteBytes(exe / "bom.json", "\xEF\xBB\xBF{\"a\":\"\xC3\xA4\"}");
  EXPECT_EQ(saver->LoadItemFromFile("bom.json", ""), "{\"a\":\"\xC3\xA4\"}");
  // The length is given because the zero bytes would end a plain C string: two bytes of UTF-16 LE
  // mark, then two for each brace, six in all.
  WriteBytes(exe / "utf16.json", std::string("\xFF\xFE{\0}\0", 6));
  EXPECT_EQ(saver->LoadItemFromFile("utf16.json", ""), "{}");
  WriteBytes(exe / "other.txt", "{}");
  EXPECT_EQ(saver->LoadItemFromFile("other.txt", ""), "") << "other extensions are not read";
  EXPECT_EQ(saver->LoadItemFromFile("../saver.json", ""), "") << "nothing is read outside the folder";
}

TEST_F(SaverTest, WritesThatDidNotHappenAreNotSuccess) {
  auto saver = MakeSaver();
  Item("good", "{\"g\":1}");
  Item("../bad", "{\"b\":1}");
  Item("also", "{\"a\":1}");
  // One refused item turns the whole result into -1 but does not stop the loop: "also" comes after
  // "../bad" and is still written.
  EXPECT_EQ(saver->SaveAllToFiles(), -1);
  EXPECT_EQ(ReadBytes(exe / "good.json"), "{\"g\":1}") << "the other items are still written";
  EXPECT_EQ(ReadBytes(exe / "also.json"), "{\"a\":1}");

  // Several items never share one JSON file: nothing is written.
  EXPECT_EQ(saver->SaveAllToSingleFile("all.json"), -1);
  EXPECT_FALSE(fs::exists(exe / "all.json"));
  EXPECT_TRUE(log.Has("tXJSaverVCL.SaveAllToSingleFile"));

  tXJItemList one;
  auto item = std::make_unique<tXJItem>();
  item->Fname = "only";
  item->Fjson = "{\"o\":1}";
  one.Add(std::move(item));
  // With a list of one item a single JSON file is allowed, and SaveAllToFiles answers 0 because
  // "../bad" is no longer in the saver's list.
  saver->Setitems(&one);
  EXPECT_EQ(saver->SaveAllToSingleFile("single.json"), 0);
  EXPECT_EQ(ReadBytes(exe / "single.json"), "{\"o\":1}");
  EXPECT_EQ(saver->SaveAllToFiles(), 0);

  // A file that cannot be replaced (a folder in its place) answers -1.
  fs::create_directories(exe / "blocked.json");
  // This item goes into the fixture's list while the saver uses the other one; SaveItemToFile
  // works on the item it is given.
  tXJItem* blocked = Item("blocked", "{}");
  EXPECT_EQ(saver->SaveItemToFile(blocked, "", ""), -1);
  // also.json was written above as a plain file, so it cannot serve as the folder of inner.ini.
  EXPECT_EQ(saver->SaveItemToFile(blocked, "also.json/inner.ini", ""), -1) << "a file in the way";
}

TEST_F(SaverTest, LoadMetaMakesItemsFromDescriptors) {
  auto saver = MakeSaver();
  EXPECT_EQ(saver->LoadMeta("none.ini"), -1);
  EXPECT_TRUE(items.items.empty());

  // One descriptor made by an item itself, the others written by hand.
  tXJItem source;
  source.Fname = "made";
  source.Fclassname = "tDemo";
  source.FownerName = "Form1";
  const std::string made = source.MetaJson();
  // Three of the seven sections give items: made, Button1 and nested. The others fail in different
  // ways: no meta key, JSON that breaks off, a name that climbs out of the folder, and an array
  // instead of an object.
  const std::string ini =
             "[made]\nmeta=" + made + "\njson={\"x\":1}\n"
             "[Button1]\n"
             "meta={\"$type\":\"tXJItem\",\"classname\":\"TButton\",\"IsComp\":true,\"name\":\"Button1\","
             "\"ownerName\":\"Form1\",\"ParentName\":\"Panel1\"}\n"
             "[nometa]\njson={}\n"
             "[broken]\nmeta={\"name\":\n"
             "[escape]\nmeta={\"$type\":\"tXJItem\",\"name\":\"../../etc/x\"}\n"
             "[nested]\nmeta={\"$type\":\"tXJItem\",\"name\":\"forms/Main\"}\n"
             "[notobject]\nmeta=[1,2]\n";
  WriteBytes(exe / "meta.ini", ini);
  // The same text also lies outside, so the -1 of the next two calls comes from the place and not
  // from a missing file.
  WriteBytes(exe.outside() + "/meta.ini", ini);
  EXPECT_EQ(saver->LoadMeta("../meta.ini"), -1) << "nothing is read outside the folder";
  EXPECT_EQ(saver->LoadMeta(exe.outside() + "/meta.ini"), -1);
  EXPECT_TRUE(items.items.empty());
  log.Clear();
  EXPECT_EQ(saver->LoadMeta("meta.ini"), 3);
  // Items follow the order of the sections and skipped ones leave no gap, so "nested" lands at
  // index 2 although three bad sections precede it.
  ASSERT_EQ(items.Count(), 3u);
  EXPECT_EQ(items[2]->Fname, "forms/Main") << "a name inside a sub-folder stays";
  EXPECT_EQ(items[0]->Fname, "made");
  EXPECT_EQ(items[0]->Fclassname, "tDemo");
  EXPECT_EQ(items[0]->FownerName, "Form1");
  EXPECT_FALSE(items[0]->FIsComp);
  // The section "made" does have a json key, but LoadMeta takes over the descriptor alone.
  EXPECT_EQ(items[0]->Fjson, "") << "the descriptor carries no JSON text";
  EXPECT_EQ(items[1]->Fname, "Button1");
  EXPECT_EQ(items[1]->Fclassname, "TButton");
  EXPECT_TRUE(items[1]->FIsComp);
  EXPECT_EQ(items[1]->FParentName, "Panel1");
  EXPECT_TRUE(log.Has("Meta made"));
  EXPECT_TRUE(log.Has("Meta Button1"));
  // Each skipped section is logged by its name, so a dropped item can be traced.
  for (const char* skipped : {"nometa", "broken", "escape", "notobject"})
    EXPECT_TRUE(log.Has(std::string("LoadItems ") + skipped)) << skipped;
}

}  // namespace
