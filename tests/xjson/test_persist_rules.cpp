// Which properties the writer writes and the reader applies in modes 0, 1 and 2, and
// the check log of both sides.
#include "jsonmodel.h"
#include "persist_fixture.h"

namespace {

// Whether the written text holds the value at the path ("root.files.Item0.Name").
bool Written(const std::string& text, const std::string& path) {
  // The parsed document owns the tree and v only points into it, so doc has to live until the
  // return.
  std::unique_ptr<rtl::TJSONValue> doc = rtl::ParseJSONValue(text);
  const rtl::TJSONValue* v = doc.get();
  std::stringstream ss(path);
  std::string seg;
  std::getline(ss, seg, '.');  // "root"
  while (v && std::getline(ss, seg, '.')) {
    if (const rtl::TJSONArray* a = v->AsArray()) {
      // An array is entered by a segment such as "Item0": four letters are skipped and the rest is
      // the index, here 0. stoul throws when no digits follow.
      const std::size_t n = std::stoul(seg.substr(4));
      // An index past the end gives null, which ends the loop and answers false.
      v = n < a->Count() ? &a->Item(n) : nullptr;
    } else if (const rtl::TJSONObject* o = v->AsObject()) {
      v = o->Get(seg);
    } else {
      v = nullptr;
    }
  }
  return v != nullptr;
}

// Whether the load set the marker value at the path.
bool Loaded(const tRules& r, const std::string& path) {
  // Each comparison uses the value that kMarkers gives the property, and a fresh tRules must hold
  // something else, or a refused property would look loaded. A new path in the case table needs
  // its own line here.
  if (path == "root.Caption") return r.Caption == "X";
  if (path == "root.FontColor") return r.FontColor == 9;
  if (path == "root.String1") return r.String1 == "X";
  if (path == "root.Font.Size") return r.Font->Size == 33;
  if (path == "root.files.Item0.Name") return r.files->Count() > 0 && r.files->Items[0]->Name == "X";
  if (path == "root.files.Item0.Size") return r.files->Count() > 0 && r.files->Items[0]->Size == 33;
  if (path == "root.OnPing") return static_cast<bool>(r.OnPing);
  ADD_FAILURE() << "no check for " << path;
  return false;
}

// Input for the reader, with a value for every path the cases use. The values have to stay equal
// to those that Loaded compares with: "X", 9, 33 and a bound OnPing.
const char* const kMarkers =
    R"({"$type":"tRules","Caption":"X","FontColor":9,"String1":"X","Font":{"$type":"TFont","Size":33,"Name":"X"},)"
    R"("files":[{"$type":"tItem","Name":"X","Size":33}],"OnPing":"DoPing","Name":"X"})";

class PersistRules : public PersistTest {
 protected:
  void SetUp() override {
    PersistTest::SetUp();
    // FRootObject is static, so it is pointed anew at the host of each test's own fixture; the
    // tests bind OnPing to the DoPing of that host.
    XPersistence::FRootObject = &host;
  }
  tHost host;
};

TEST_F(PersistRules, IncludedByModeAndPaths) {
  struct Case {
    int mode;
    XExcludePropertyListArray props;
    const char* path;
    bool included;
  };
  // Mode 1 takes the list as exclusions, mode 2 as inclusions. With mode 2 and "root.files" plus
  // "root.files.Name", the list itself is named and so entered; root.files.Item0.Name is compared
  // as root.files.Name and matches, while root.files.Item0.Size becomes root.files.Size, matches
  // neither entry and stays out.
  const Case cases[] = {
      {1, {"root.Caption"}, "root.Caption", false},
      {1, {"root.Caption"}, "root.Font.Size", true},
      {1, {"root.Name"}, "root.files.Item0.Name", true},  // a nested Name is another path
      {1, {"root.files.Name"}, "root.files.Item0.Name", false},
      {1, {"root.files.Name"}, "root.files.Item0.Size", true},
      {1, {"root.files.Item0.Name"}, "root.files.Item0.Name", true},  // element numbers never compare
      {1, {"root.Font*"}, "root.Font.Size", true},                    // no prefixes in mode 1
      {1, {"ROOT.FONT.SIZE"}, "root.Font.Size", false},
      {1, {}, "root.OnPing", false},
      {2, {"root.Font*"}, "root.Font.Size", true},
      {2, {"root.Font*"}, "root.FontColor", true},
      {2, {"root.Font*"}, "root.Caption", false},
      {2, {"ROOT.FONT*"}, "root.Font.Size", true},
      {2, {"ROOT.CAPTION"}, "root.Caption", true},
      {2, {"ROOT.STRING1"}, "root.String1", true},
      {2, {"root.files", "root.files.Name"}, "root.files.Item0.Name", true},
      {2, {"root.files", "root.files.Name"}, "root.files.Item0.Size", false},
      {2, {"root.files.Name"}, "root.files.Item0.Name", false},  // its list is not included
      {2, {"root.fi*"}, "root.files.Item0.Size", true},
      {2, {"root.OnPing", "root.Caption"}, "root.OnPing", false},  // events stay out
      {2, {"root.OnPing", "root.Caption"}, "root.Caption", true},
      {0, {}, "root.OnPing", true},
      {0, {"root.Caption"}, "root.Caption", true},  // mode 0 ignores the path list
  };
  for (const Case& c : cases) {
    std::string label = "mode " + std::to_string(c.mode) + " " + c.path + " with";
    for (const auto& p : c.props) label += " " + p;
    SCOPED_TRACE(label);

    // One element and a bound event make the list and event paths exist in the source, so their
    // absence from the text comes from the rules.
    tRules src;
    src.files->Add(std::make_unique<tItem>());
    ASSERT_TRUE(src.OnPing.Bind(&host, "DoPing"));
    XPersistence writer;
    std::ostringstream out;
    // Of the four flags the first turns the log on, the third adds the lines of excluded events
    // and the last excludes components. They are off here so that mode and list alone decide.
    writer.KXSaveSettingsToStream(&src, c.mode, c.props, false, false, false, false, out);
    EXPECT_EQ(Written(out.str(), c.path), c.included) << "writer: " << out.str();

    tRules dst;
    XPersistence reader;
    // The reader gets the full marker text and not the writer's output, otherwise a path dropped
    // by the writer would look refused by the reader too.
    std::istringstream in(kMarkers);
    reader.KXLoadSettingsFromStream(&dst, c.mode, c.props, false, false, false, false, in);
    EXPECT_EQ(Loaded(dst, c.path), c.included) << "reader";
  }
}

// A segment is cut only when it is "Item" followed by digits and nothing else: Item12 goes, while
// Items, ItemCount, Item3x and a bare Item stay.
TEST_F(PersistRules, ChopIndexCutsOnlyElementSegments) {
  struct Case {
    const char* path;
    const char* chopped;
  };
  const Case cases[] = {
      {"root.files.Item12.Font.Size", "root.files.Font.Size"},
      {"root.files.Item0", "root.files"},
      {"root.a.Item1.b.Item22.c", "root.a.b.c"},
      {"root.Items.Name", "root.Items.Name"},
      {"root.ItemCount", "root.ItemCount"},
      {"root.Item3x.Name", "root.Item3x.Name"},
      {"root.files.Item", "root.files.Item"},
      {"root.Font.Size", "root.Font.Size"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XWriter::ChopIndex(c.path), c.chopped) << c.path;
    EXPECT_EQ(XReader::ChopIndex(c.path), c.chopped) << c.path;
  }
  EXPECT_EQ(XReader::ChopIndex("root..Name"), "root.Name");
}

TEST_F(PersistRules, WriterAndReaderCheckLogs) {
  tTwo t;
  XPersistence save;
  std::ostringstream out;
  auto wlog = save.KXSaveSettingsToStream(&t, 1, {"root.Caption"}, true, false, false, false, out);
  // The log is compared as a whole, so the order and the blank lines count too. Caption is on the
  // mode 1 list and ends in a Skipped line, Count in a Writing line.
  const std::vector<std::string> writerLines = {
      "MODE 1 (KX Ex Mode)",
      "Exclude Components FALSE",
      "Exclude Events TRUE",
      "",
      "PFN TO CHECK: root.Caption",
      "Full Name: \"root.Caption\"",
      "   '{EXCLUDED}: ISin ExProps root.Caption',",
      "   Writer ffullname: root",
      "   pname: Caption",
      "   Skipped Caption",
      "",
      "PFN TO CHECK: root.Count",
      "Full Name: \"root.Count\"",
      "   Writer ffullname: root",
      "   pname: Count",
      "   Writing Count",
  };
  EXPECT_EQ(wlog->ToVector(), writerLines);
  EXPECT_EQ(out.str(), R"({"$type":"tTwo","Count":1})");
  // proplist keeps the path of what was written together with the object holding the property; the
  // excluded Caption leaves no entry.
  ASSERT_EQ(save.proplist->Count(), 1);
  EXPECT_EQ(save.proplist->Get(0), "root.Count");
  EXPECT_EQ(save.proplist->Objects(0), &t);

  XPersistence load;
  std::istringstream in(R"({"$type":"tTwo","Caption":"new","Count":5})");
  // The save left t at "c" and 1, so an unchanged Caption shows the refusal and a Count of 5 shows
  // the included property arriving. The last flag is what turns the components line to TRUE.
  auto rlog = load.KXLoadSettingsFromStream(&t, 2, {"root.Count"}, true, false, false, true, in);
  const std::vector<std::string> readerLines = {
      "MODE 2 (KX Inc Mode)",
      "Exclude Components TRUE",
      "Exclude Events TRUE",
      "PROPP: root.Caption",
      "",
      "Full Name: \"root.Caption\"",
      "   '{EXCLUDED}: NOTin IncProps root.Caption',",
      "   Reader ffullname: root",
      "   pname: Caption",
      "PROPP: root.Count",
      "",
      "Full Name: \"root.Count\"",
      "   Reader ffullname: root",
      "   pname: Count",
  };
  EXPECT_EQ(rlog->ToVector(), readerLines);
  EXPECT_EQ(t.Caption, "c");
  EXPECT_EQ(t.Count, 5);
}

TEST_F(PersistRules, ElementLinesShowNumberedAndChoppedPaths) {
  tRules r;
  r.files->Add(std::make_unique<tItem>());
  r.files->Add(std::make_unique<tItem>());
  XPersistence save;
  std::ostringstream out;
  auto wlog = save.KXSaveSettingsToStream(&r, 1, {}, true, false, false, false, out)->ToVector();
  // This line carries the element number and serves as the anchor; the lines around it are then
  // read by their distance from it.
  auto at = std::find(wlog.begin(), wlog.end(), "Full Name: \"root.files.Item1.Size\"");
  ASSERT_NE(at, wlog.end());
  ASSERT_GE(wlog.end() - at, 4);
  EXPECT_EQ(at[-1], "PFN TO CHECK: root.files.Size");
  EXPECT_EQ(at[1], "   Writer ffullname: root.files.Item1");
  EXPECT_EQ(at[3], "   **CHOPPEDLSIT: root.files.Size");

  XPersistence load;
  std::istringstream in(out.str());
  tRules back;
  auto rlog = load.KXLoadSettingsFromStream(&back, 1, {}, true, false, false, false, in)->ToVector();
  // the reader names the elements the way the writer does
  EXPECT_NE(std::find(rlog.begin(), rlog.end(), "PROPP: root.files.Item1.Size"), rlog.end());
  EXPECT_NE(std::find(rlog.begin(), rlog.end(), "   **CHOPPEDLSIT: root.files.Size"), rlog.end());
  // after the list the holder's own paths come back
  EXPECT_NE(std::find(rlog.begin(), rlog.end(), "PROPP: root.String1"), rlog.end());
}

TEST_F(PersistRules, LogSwitches) {
  tRules r;
  ASSERT_TRUE(r.OnPing.Bind(&host, "DoPing"));
  auto count = [](const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };

  {  // log off: no lines, also with log events on
    XPersistence p;
    std::ostringstream out;
    EXPECT_EQ(p.KXSaveSettingsToStream(&r, 1, {}, false, true, true, false, out)->Count(), 0);
  }
  {  // an excluded event logs its lines only with log events on
    // Two instances keep the two logs apart, since one instance goes on adding to the same log.
    XPersistence quiet, loud;
    std::ostringstream o1, o2;
    auto q = quiet.KXSaveSettingsToStream(&r, 1, {}, true, false, false, false, o1)->ToVector();
    auto l = loud.KXSaveSettingsToStream(&r, 1, {}, true, false, true, false, o2)->ToVector();
    EXPECT_EQ(count(q, "   '{EXCLUDED}: exEvents root.OnPing'"), 0);
    EXPECT_EQ(count(l, "   '{EXCLUDED}: exEvents root.OnPing',"), 1);
    EXPECT_EQ(count(q, "   Skipped OnPing"), 1);
  }
  {  // two calls through one instance: the second result holds the first call's lines
    XPersistence p;
    std::ostringstream o1, o2;
    const int first = p.KXSaveSettingsToStream(&r, 1, {}, true, false, false, false, o1)->Count();
    const int second = p.KXSaveSettingsToStream(&r, 1, {}, true, false, false, false, o2)->Count();
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, 2 * first);
  }
  {  // the load ignores log-only-excluded and log-events
    XPersistence p;
    std::istringstream in(kMarkers);
    tRules back;
    // Caption is included and FontColor is not, yet both get a Full Name line, so the second flag
    // filters nothing. OnPing gets its PROPP line but no exclusion line, although the third flag
    // is on.
    auto lines = p.KXLoadSettingsFromStream(&back, 2, {"root.Caption"}, true, true, true, false, in)->ToVector();
    EXPECT_EQ(count(lines, "Full Name: \"root.Caption\""), 1);
    EXPECT_EQ(count(lines, "Full Name: \"root.FontColor\""), 1);
    EXPECT_EQ(count(lines, "   '{EXCLUDED}: exEvents"), 0);
    EXPECT_EQ(count(lines, "PROPP: root.OnPing"), 1);
  }
}

TEST_F(PersistRules, ModeZeroNamesAndTheObjectsOwnAnswer) {
  // The two answers are opposite, so the same object writes Caption without Count and reads Count
  // without Caption.
  struct tPicky : public tTwo, public IXPersistence {
    bool CanWriteProperty(rtl::TObject*, const std::string& n, rtl::TypeKind) override { return n != "Count"; }
    bool CanReadProperty(rtl::TObject*, const std::string& n, rtl::TypeKind) override { return n == "Count"; }
  };
  tTwo t;
  // Entries here are bare property names, not paths, and "CAPTION" stops Caption in spite of the
  // different case, in the save and in the load.
  XPersistence::FExcludeProperties = {"CAPTION"};
  const std::string text = SaveText(&t);
  LoadText(&t, R"({"$type":"tTwo","Caption":"new","Count":3})");
  // The list is static, so it is emptied before tPicky is saved, whose text is expected to hold
  // Caption.
  XPersistence::FExcludeProperties.clear();
  EXPECT_EQ(text, R"({"$type":"tTwo","Count":1})");
  EXPECT_EQ(t.Caption, "c");
  EXPECT_EQ(t.Count, 3);

  tPicky p;
  EXPECT_EQ(SaveText(&p), R"({"$type":"tTwo","Caption":"c"})");
  LoadText(&p, R"({"$type":"tTwo","Caption":"new","Count":3})");
  EXPECT_EQ(p.Caption, "c");
  EXPECT_EQ(p.Count, 3);
}

}  // namespace
