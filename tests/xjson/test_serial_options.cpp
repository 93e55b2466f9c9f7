// Serializer options, the reflection lister and TXListString.
#include "serial_fixture.h"

#include "xj_fixtures.h"

namespace {

using serialtest::Lines;

// A class with a published class-typed property, and one that reaches itself.
class tSFont : public rtl::TObject {
  RTL_OBJECT(tSFont)
 public:
  std::int32_t Size = 9;
  std::string Name = "mono";
};
class tSLabel : public rtl::TObject {
  RTL_OBJECT(tSLabel)
 public:
  tSFont font;
  // The font lives inside the label, so the getter hands out the address of a member: it is never
  // null and the caller must not free it.
  tSFont* GetFont() { return &font; }
  // Ignores its argument, so assigning the Font property leaves the embedded font as it was.
  void SetFont(tSFont*) {}
  std::string Caption = "c";
  rtl::TEvent<rtl::TObject*> OnClick;
  // Points to the class itself, which gives the recursive lister a type it has already entered.
  tSLabel* Next = nullptr;
};

}  // namespace

RTL_CLASS(tSFont, rtl::TObject, rtl::creatable)
  .prop("Size", &tSFont::Size)
  .prop("Name", &tSFont::Name)
RTL_END

RTL_CLASS(tSLabel, rtl::TObject, rtl::creatable)
  .prop("Font", &tSLabel::GetFont, &tSLabel::SetFont)
  .prop("Caption", &tSLabel::Caption)
  .prop("OnClick", &tSLabel::OnClick)
  .prop("Next", &tSLabel::Next)
  .prop("Hidden", &tSLabel::Caption).visibility(rtl::Visibility::Public)
RTL_END

namespace {

TEST(SerialOptions, DefaultsOfANewOptionsObject) {
  tSerializeroptions o;
  EXPECT_TRUE(o.Unique);
  EXPECT_FALSE(o.LogErrors || o.LogInfo || o.IncEx || o.IncErrors || o.LevelPublic);
  EXPECT_EQ(Lines(*o.ExProps), (std::vector<std::string>{"beginscenescount", "canvas"}));
  EXPECT_EQ(Lines(*o.ExClasses), (std::vector<std::string>{"tapplication", "tcanvas", "tcanvasd2d", "tobservers"}));
  EXPECT_EQ(Lines(*o.ExFields), (std::vector<std::string>{"m", "v"}));
  EXPECT_EQ(o.ExRecs->Count(), 0);
  EXPECT_EQ(o.Log->Count(), 0);
  EXPECT_EQ(o.JS, "");
  EXPECT_EQ(o.aObject, nullptr);

  o.ExClasses->Add("TApplication");
  EXPECT_EQ(o.ExClasses->Count(), 4) << "a duplicate in another letter case is ignored";
  EXPECT_GE(o.ExClasses->IndexOf("TCANVAS"), 0);
  o.d("one");
  o.d("one");
  EXPECT_EQ(Lines(*o.Log), (std::vector<std::string>{"one", "one"})) << "the log keeps duplicates in order";
}

TEST(SerialOptions, IsAlllowedAndIncP) {
  xjtest::LogRecorder rec;
  tSerializeroptions o;
  // The lookup in ExProps ignores letter case, so CANVAS meets the default entry canvas. A refusal
  // writes no record, while a permitted name writes exactly one, which contains the name.
  EXPECT_FALSE(o.isAlllowed("CANVAS"));
  EXPECT_FALSE(rec.Has(" allowed"));
  EXPECT_TRUE(o.isAlllowed("port"));
  const auto lines = rec.StartingWith(" allowed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("port"), std::string::npos) << lines[0];

  // IncP takes a name out of the exclusion list, again in any letter case; an unknown name leaves
  // the list alone.
  o.IncP("CanVas");
  EXPECT_EQ(Lines(*o.ExProps), std::vector<std::string>{"beginscenescount"});
  EXPECT_TRUE(o.isAlllowed("canvas"));
  o.IncP("nosuch");
  EXPECT_EQ(o.ExProps->Count(), 1);
}

TEST(SerialOptions, ExAllAndExAllRWithAndWithoutAnObject) {
  tSerializeroptions o;
  o.ExAll();
  o.ExAllR();
  EXPECT_EQ(o.ExProps->Count(), 2) << "no object: nothing changes";

  tSLabel label;
  o.aObject = &label;
  // With an object set, ExAll adds its property names to the defaults, the event and the public
  // Hidden included. The list sorts without regard to case, hence canvas before Caption: n comes
  // before p.
  o.ExAll();
  EXPECT_EQ(Lines(*o.ExProps), (std::vector<std::string>{"beginscenescount", "canvas", "Caption", "Font", "Hidden",
                                                         "Next", "OnClick"}));
  EXPECT_EQ(serialtest::Write(&label, &o), "{}");
}

TEST(SerialOptions, GetPropsAndGetPropsR) {
  // Null handling differs: GetProps answers null both without an object and for the lister itself,
  // so its result needs a check, whereas GetPropsR answers an empty list.
  EXPECT_EQ(aRTTI().GetProps(nullptr), nullptr);
  EXPECT_EQ(aRTTI().GetProps(&aRTTI()), nullptr);
  EXPECT_EQ(aRTTI().GetPropsR(nullptr)->Count(), 0);

  tSKinds k;
  auto props = aRTTI().GetProps(&k);
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->Get(0), "port") << "the class's own first";
  EXPECT_EQ(props->Get(props->Count() - 1), "baseVal") << "then the ancestors'";

  xjtest::LogRecorder rec;
  tSLabel label;
  // Unlike ExAll, this listing leaves out the event OnClick and the public Hidden.
  auto paths = aRTTI().GetPropsR(&label);
  // Font's paths follow it; Next (a tSLabel, the class being listed) is not listed again.
  std::vector<std::string> got;
  for (int i = 0; i < paths->Count(); ++i) got.push_back(paths->Get(i));
  EXPECT_EQ(got, (std::vector<std::string>{"Font", "Font.Size", "Font.Name", "Caption", "Next"}));
  EXPECT_EQ(rec.StartingWith("DoType Font").size(), 1u);

  EXPECT_EQ(aRTTI().GetPropVal(&k, "colour"), "Blue");
  EXPECT_EQ(aRTTI().GetPropVal(&k, "port"), "7337");
  EXPECT_EQ(aRTTI().GetPropVal(&k, "set"), "[Red,Blue]");
  EXPECT_EQ(aRTTI().GetPropVal(&k, "nosuch"), "");
  EXPECT_EQ(aRTTI().GetPropVal(nullptr, "port"), "");
}

TEST(SerialOptions, PublicLevelWritesPublicPropertiesToo) {
  tSLabel label;
  tSerializeroptions o;
  // Hidden is bound to the same field as Caption, so it shows the same c once the public level is
  // on. The event and the null Next are absent at either level.
  o.LevelPublic = true;
  EXPECT_EQ(GSZ().GetJSRaw(&label, &o), "{\"Font\":{\"Size\":9,\"Name\":\"mono\"},\"Caption\":\"c\",\"Hidden\":\"c\"}");
  o.LevelPublic = false;
  EXPECT_EQ(GSZ().GetJSRaw(&label, &o), "{\"Font\":{\"Size\":9,\"Name\":\"mono\"},\"Caption\":\"c\"}");
}

TEST(SerialOptions, TXListStringAdd) {
  struct Step {
    const char* value;
    int result;
  };
  // ignoreCase goes into fcasesensitive: a true there makes cs fold text to lower case, so Abc and
  // aBC count as duplicates. Add returns the index of the new entry, or -1 when it is refused, for
  // dupError as well as dupIgnore. In the sorted case b goes in at 0, then a also at 0, pushing b
  // back.
  struct Case {
    bool sorted, ignoreCase;
    rtl::TDuplicates dup;
    std::vector<Step> steps;
    std::vector<std::string> items;
  } cases[] = {
      {false, true, rtl::TDuplicates::dupIgnore, {{"Abc", 0}, {"aBC", -1}}, {"Abc"}},
      {false, false, rtl::TDuplicates::dupIgnore, {{"Abc", 0}, {"aBC", 1}, {"Abc", -1}}, {"Abc", "aBC"}},
      {true, false, rtl::TDuplicates::dupIgnore, {{"b", 0}, {"a", 0}}, {"a", "b"}},
      {false, false, rtl::TDuplicates::dupAccept, {{"x", 0}, {"x", 0}}, {"x", "x"}},
      {false, false, rtl::TDuplicates::dupError, {{"x", 0}, {"x", -1}}, {"x"}},
  };
  for (const auto& c : cases) {
    TXListString l;
    l.fsorted = c.sorted;
    l.fcasesensitive = c.ignoreCase;
    l.fduplicates = c.dup;
    for (const auto& s : c.steps) EXPECT_EQ(l.Add(s.value), s.result) << s.value;
    EXPECT_EQ(l.List, c.items);
  }
  TXListString l;
  l.fcasesensitive = true;
  EXPECT_EQ(l.cs("AbC"), "abc");
  l.fcasesensitive = false;
  EXPECT_EQ(l.cs("AbC"), "AbC");
  EXPECT_EQ(l.Indexof("x"), -1);
}

}  // namespace
