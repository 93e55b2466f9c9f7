// The persistence format: every property kind to golden text and back, member order,
// the class-name member, colours, the font size member, events, and how a failing
// member is consumed so the load goes on.
#include <fstream>
#include <string>
#include <vector>

#include "persist_fixture.h"

namespace {

// Binary mode keeps line ends as they are in the file, and only CR and LF at the very end are
// dropped, so a final newline in the fixture does not count as a difference. A file that cannot be
// opened gives an empty string, so the comparison with the golden text fails rather than the read.
std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(TS_TEST_DIR) + "/" + name, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class PersistFormat : public PersistTest {};

TEST_F(PersistFormat, EveryKindMatchesTheGoldenText) {
  tHost host;
  tKinds k;
  k.Fill();
  ASSERT_TRUE(k.OnPing.Bind(&host, "DoPing"));
  // The event's name is looked up on the root object while saving, so this has to be set before
  // SaveText; with no root, OnPing would be written as null.
  XPersistence::FRootObject = &host;
  EXPECT_EQ(SaveText(&k), ReadFixture("persist_kinds.json"));
}

TEST_F(PersistFormat, EveryKindSurvivesARoundTrip) {
  tHost host;
  tKinds src;
  src.Fill();
  ASSERT_TRUE(src.OnPing.Bind(&host, "DoPing"));
  XPersistence::FRootObject = &host;
  const std::string text = SaveText(&src);

  tKinds dst;
  // Differs from the source's value, so the check for 99 below fails if the load ever sets RO.
  dst.RO = 99;  // read-only: keeps its own value
  LoadText(&dst, text);
  // RO and Font are left out here: RO must differ at this point, and Font is a nested object whose
  // fields are checked one by one below.
  for (const char* name : {"I8", "U8", "I16", "U16", "I32", "U32", "I64", "U64", "Sgl", "Dbl", "Cur", "When", "Str",
                           "Ansi", "Wide", "Ch", "WCh", "Flag", "Shade", "Shades", "Colour", "NoColour", "OnPing"}) {
    const rtl::PropInfo* p = tKinds::StaticClass().FindProperty(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->GetText(&dst), p->GetText(&src)) << name;
  }
  EXPECT_EQ(dst.Font->Size, 16);
  EXPECT_EQ(dst.Font->Name, "Mono");
  EXPECT_EQ(dst.RO, 99);
  // Calling the event shows that it was bound to the live host's method and not merely given the
  // right name.
  dst.OnPing(nullptr);
  EXPECT_EQ(host.pings, 1);
  // With the one intended difference removed, the whole text must match, which also covers members
  // the name list above does not mention.
  dst.RO = src.RO;
  EXPECT_EQ(SaveText(&dst), text);
}

// An empty text for a character and null for the other kinds count as "no value": the load neither
// fails nor resets the property. Var, Arr and WO only have to be accepted, as nothing is checked
// on them afterwards.
TEST_F(PersistFormat, OlderEmptyCharactersAndNullWideStringsLeaveValuesAlone) {
  tKinds k;
  k.Ch = 'x';
  k.WCh = u'y';
  k.Wide = u"keep";
  k.I32 = 5;
  LoadText(&k, R"({"$type":"tKinds","Ch":"","WCh":"","Wide":null,"I32":null,"Var":null,"Arr":null,"WO":null})");
  EXPECT_EQ(k.Ch, 'x');
  EXPECT_EQ(k.WCh, u'y');
  EXPECT_EQ(k.Wide, u"keep");
  EXPECT_EQ(k.I32, 5);
}

TEST_F(PersistFormat, MembersAreSortedWithLettersFoldedToUpperCase) {
  tOrder o;
  // The underscore shows which way letters are folded: '_' sorts after 'L' but before 'l', so a_b
  // follows alpha here, whereas folding to lower case would put it first. Sorting by plain byte
  // values would place Beta ahead of abc.
  EXPECT_EQ(SaveText(&o), R"({"$type":"tOrder","AB":5,"abc":6,"alpha":3,"a_b":4,"Beta":2,"gamma":1})");
}

// A class that declares again, in other case, a name its parent has.
class tTwoRenamed : public tTwo {
  RTL_OBJECT(tTwoRenamed)
 public:
  std::string Shadow;
};

// The published name is what the load matches, so the field Shadow is reached as CAPTION, which
// differs from the parent's Caption only in case.
RTL_CLASS(tTwoRenamed, tTwo, rtl::creatable)
  .prop("CAPTION", &tTwoRenamed::Shadow)
RTL_END

TEST_F(PersistFormat, MembersAreFoundByNameInAnyCaseTheLastDeclarationFirst) {
  struct Case {
    const char* what;
    const char* text;
    // Listed in the order of the declared defaults 1 to 6, not in the order of the saved text; the
    // second case expects exactly these defaults because none of its names match.
    std::vector<int> values;  // gamma, Beta, alpha, a_b, AB, abc afterwards
  };
  const Case cases[] = {
      {"every name in other case", R"({"$type":"tOrder","GAMMA":10,"beta":20,"Alpha":30,"A_B":40,"ab":50,"ABC":60})",
       {10, 20, 30, 40, 50, 60}},
      {"names that only start or end alike", R"({"$type":"tOrder","gamm":9,"gammas":9,"alpha ":9,"_ab":9,"a":9,"":9})",
       {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tOrder o;
    LoadText(&o, c.text);
    EXPECT_EQ((std::vector<int>{o.gamma, o.Beta, o.alpha, o.a_b, o.AB, o.abc}), c.values);
  }
  // The derived class's declaration wins over the parent's of the same name in other case.
  for (const char* name : {"caption", "Caption", "CAPTION"}) {
    SCOPED_TRACE(name);
    tTwoRenamed t;
    LoadText(&t, std::string(R"({"$type":"tTwoRenamed",")") + name + R"(":"x","count":7})");
    EXPECT_EQ(t.Shadow, "x");
    // The parent's property keeps its default, so one member in the text sets one property and not
    // both.
    EXPECT_EQ(t.Caption, "c");
    EXPECT_EQ(t.Count, 7);
  }
}

TEST_F(PersistFormat, EmptyClassKeyWritesNoClassMember) {
  tTwo t;
  XPersistence::ClassTypeVariable.clear();
  const std::string text = SaveText(&t);
  // The key is a static that every load and save reads, so it is put back before anything else
  // uses it.
  XPersistence::ClassTypeVariable = "$type";
  EXPECT_EQ(text, R"({"Caption":"c","Count":1})");
}

TEST_F(PersistFormat, ClassNameMemberCheck) {
  struct Case {
    const char* key;
    const char* text;
    const char* error;  // nullptr: loads
  };
  // With a key set, the class member must come first and match in exact case, unlike ordinary
  // property names. With an empty key nothing is required, and "$type" is passed over like any
  // unknown member.
  const Case cases[] = {
      {"$type", R"({"$type":"tTwo","Caption":"new"})", nullptr},
      {"$type", R"({"$type":"tOrder","Caption":"new"})", nullptr},  // not compared with the object's class
      {"$type", R"({"Caption":"new","$type":"tTwo"})", "\"$type\" property not found in Object descriptor."},
      {"$type", R"({})", "\"$type\" property not found in Object descriptor."},
      {"$type", R"({"$TYPE":"tTwo"})", "\"$type\" property not found in Object descriptor."},
      {"", R"({"Caption":"new","$type":"tTwo"})", nullptr},
      {"", R"({"Caption":"new"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XPersistence::ClassTypeVariable = c.key;
    tTwo t;
    if (c.error) {
      // Caught by hand because the message is compared too, which EXPECT_THROW alone cannot do.
      try {
        LoadText(&t, c.text);
        ADD_FAILURE() << "loaded";
      } catch (const EXReaderException& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_NO_THROW(LoadText(&t, c.text));
      EXPECT_EQ(t.Caption, "new");
    }
  }
  XPersistence::ClassTypeVariable = "$type";
}

TEST_F(PersistFormat, ColourTexts) {
  // The lowest byte is red, so the bytes appear in reverse: 0x123456 has 0x56 as red, 0x34 as
  // green and 0x12 as blue.
  EXPECT_EQ(ColorToHTMLEx(0x123456), "#563412");
  EXPECT_EQ(ColorToHTMLEx(rtl::clBtnFace), "#F0F0F0");  // a system colour as its current value
  EXPECT_EQ(ColorToHTMLEx(rtl::clWindowText), "#000000");

  struct Case {
    const char* text;
    // The marker cannot be -1, since that is a real value: it is what "gcNull" loads as below.
    std::int32_t colour;  // -2: rejected
  };
  const Case cases[] = {
      {"#563412", 0x123456}, {"#abcdef", 0xEFCDAB}, {"#AbCdEf", 0xEFCDAB}, {"#000000", 0},
      {"#12345", -2},        {"#1234567", -2},      {"123456x", -2},       {"#GG0000", -2},
      {"", -2},              {"#12 456", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.colour == -2) EXPECT_THROW(HTMLToColorEx(c.text), EXReaderException);
    else EXPECT_EQ(HTMLToColorEx(c.text), c.colour);
  }

  tKinds k;
  k.I32 = 1;
  const auto log = ReadLogged(&k, R"({"$type":"tKinds","Colour":"#zz0000","NoColour":"gcNull","I32":2})");
  EXPECT_EQ(k.NoColour, -1);
  EXPECT_EQ(k.I32, 2);
  // One line only: the bad colour is logged and skipped, while "gcNull" is a valid text.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "SET FAIL Colour ('#zz0000' is not a valid colour)  xreader.readpropinfovalue");
}

TEST_F(PersistFormat, FontSizeFromPixels) {
  struct Case {
    const char* tail;
    std::int32_t size;
  };
  // The results fit size * 3 / 4 rounded to the nearest whole number, with halves going to the
  // even one: 15 gives 11.25 and so 11, 2 gives 1.5 and so 2, 6 gives 4.5 and so 4.
  const Case cases[] = {
      {R"("Size":16,"IsFMX":true)", 12}, {R"("Size":16,"IsFMX":false)", 16}, {R"("Size":16)", 16},
      {R"("Size":15,"IsFMX":true)", 11}, {R"("Size":2,"IsFMX":true)", 2},    {R"("Size":6,"IsFMX":true)", 4},
      {R"("IsFMX":true,"Size":16)", 16},  // only right after the size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    rtl::TFont f;
    LoadText(&f, std::string(R"({"$type":"TFont",)") + c.tail + "}");
    EXPECT_EQ(f.Size, c.size);
  }
}

TEST_F(PersistFormat, EventsAreWrittenAsRootMethodNames) {
  tHost host;
  tHost other;
  rtl::TComponent other2;
  struct Case {
    const char* label;
    tHost* bindTo;  // nullptr: a callable without a name
    bool bind;
    rtl::TObject* root;
    const char* expected;
  };
  // The name depends on the bound method and the root's class, not on which object is bound:
  // another tHost still gives "DoPing". An assigned event with no name on the root is written as
  // an empty string, which keeps it apart from null.
  const Case cases[] = {
      {"unassigned", nullptr, false, &host, "null"},
      {"no root object", &host, true, nullptr, "null"},
      {"root's method", &host, true, &host, "\"DoPing\""},
      {"the same method of another object", &other, true, &host, "\"DoPing\""},
      {"a root without that method", &host, true, &other2, "\"\""},
      {"a callable", nullptr, true, &host, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tRules r;
    if (c.bind && c.bindTo) {
      ASSERT_TRUE(r.OnPing.Bind(c.bindTo, "DoPing"));
    } else if (c.bind) {
      r.OnPing = [](rtl::TObject*) {};
    }
    XPersistence::FRootObject = c.root;
    const std::string text = SaveText(&r);
    // Searching for the member alone keeps the other properties of tRules out of the comparison.
    EXPECT_NE(text.find(std::string("\"OnPing\":") + c.expected), std::string::npos) << text;
  }
}

TEST_F(PersistFormat, EventsAreBoundOnlyToPublishedMethodsOfTheRoot) {
  tHost host;
  struct Case {
    const char* value;
    tHost* root;
    bool bound;
    bool setFail;
  };
  // A name the root does not publish leaves the event unbound without a failure line, but a name
  // with no root to look it up on is a failure.
  const Case cases[] = {
      {"\"DoPing\"", &host, true, false},
      {"\"Unpublished\"", &host, false, false},
      {"\"Destroy\"", &host, false, false},
      {"null", &host, false, false},
      {"\"DoPing\"", nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    tRules r;
    r.OnPing = [](rtl::TObject*) {};
    // Only the failing case keeps its handler beforehand, to show that a refused value leaves the
    // old one in place. The others start empty, so a bound event can only come from the load.
    if (!c.setFail) r.OnPing.Clear();
    XPersistence::FRootObject = c.root;
    const auto log = ReadLogged(&r, std::string(R"({"$type":"tRules","OnPing":)") + c.value + R"(,"Caption":"after"})");
    EXPECT_EQ(static_cast<bool>(r.OnPing), c.bound || c.setFail);
    EXPECT_EQ(r.Caption, "after");
    EXPECT_EQ(!log.empty() && log[0].rfind("SET FAIL OnPing (", 0) == 0, c.setFail);
    if (c.bound) {
      r.OnPing(nullptr);
      // The host is shared by all cases, so the count of 1 holds because just one case binds and
      // calls it.
      EXPECT_EQ(host.pings, 1);
      EXPECT_EQ(r.OnPing.Data(), &host);
    }
  }
}

// A member whose value cannot be set is consumed, logged, and the next member loads.
TEST_F(PersistFormat, FailingMemberIsConsumedAndTheLoadGoesOn) {
  struct Case {
    const char* member;
    const char* line;  // start of the log line
  };
  // "SET FAIL" lines are for a value that does not fit its property; plain "FAIL" lines are for a
  // nested object that could not be read as one. A failure inside Font is logged under the inner
  // member's name, Size. The nested value given to Flag must be skipped to its closing brace, or
  // the members after it would be misread.
  const Case cases[] = {
      {R"("I32":"abc")", "SET FAIL I32 ("},
      {R"("I32":4.5)", "SET FAIL I32 ("},
      {R"("I8":1000)", "SET FAIL I8 ("},
      {R"("Flag":{"x":[1,{"y":2}]})", "SET FAIL Flag ("},
      {R"("Shade":9)", "SET FAIL Shade ("},
      {R"("Shades":64)", "SET FAIL Shades ("},
      {R"("WO":5)", "SET FAIL WO ("},
      {R"("Str":[1,2])", "SET FAIL Str ("},
      {R"("Ch":"xyz")", "SET FAIL Ch (Text 'xyz' does not fit a Char)  xreader.readpropinfovalue"},
      {R"("WCh":"\u03C9\u03C9")", "SET FAIL WCh (Text '\xCF\x89\xCF\x89' does not fit a WideChar)  xreader.readpropinfovalue"},
      {R"("Font":[1,2])", "FAIL Font ("},
      {R"("Font":{"Size":3})", "FAIL Font (\"$type\" property not found in Object descriptor.)  xreader.readproperty"},
      {R"("Font":{"$type":"TFont","Size":"big","Name":"Inner"})", "SET FAIL Size ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    tKinds k;
    // The two members after the failing one prove that reading resumed at the right place. In the
    // Str case the name occurs twice, and the second, valid value is taken.
    const auto log = ReadLogged(&k, std::string(R"({"$type":"tKinds",)") + c.member + R"(,"I16":5,"Str":"next"})");
    EXPECT_EQ(k.I16, 5);
    EXPECT_EQ(k.Str, "next");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(c.line, 0), 0u) << log[0];
  }
  // The nested failure leaves the rest of the nested object loaded.
  tKinds k;
  ReadLogged(&k, R"({"$type":"tKinds","Font":{"$type":"TFont","Size":"big","Name":"Inner"},"I16":5})");
  EXPECT_EQ(k.Font->Name, "Inner");
}

// A number beyond the range of a floating-point property is refused like any value that
// cannot be set: the property keeps its value, and what is saved loads back the same.
TEST_F(PersistFormat, FloatingPointValuesOutOfRangeAreRefused) {
  // A number of 114 digits, about 1.2E113: it fits a double, so it is refused only for the range
  // of Single.
  const std::string digits114 = "1222" + std::string(110, '7');
  struct Case {
    std::string member;
    const char* line;  // the log line; nullptr: the value is taken
    double value;      // expected Sgl / Dbl afterwards
  };
  // The range is judged after rounding to Single: -3.4028235e38 lies slightly beyond the largest
  // Single but rounds to it and is taken. A value too small, such as 1e-50, becomes 0 and is no
  // failure.
  const Case cases[] = {
      {R"("Dbl":1e400)", "SET FAIL Dbl ('1e400' is not a valid floating point value)  xreader.readpropinfovalue", 2.5},
      {R"("Sgl":1e40)", "SET FAIL Sgl (Value 1E40 out of range of Single)  xreader.readpropinfovalue", 2.5},
      {R"("Sgl":-1e40)", "SET FAIL Sgl (Value -1E40 out of range of Single)  xreader.readpropinfovalue", 2.5},
      {R"("Sgl":)" + digits114 + ".51", "SET FAIL Sgl (Value ", 2.5},
      {R"("Sgl":"1e39")", "SET FAIL Sgl (Value 1E39 out of range of Single)  xreader.readpropinfovalue", 2.5},
      {R"("Sgl":3.4028234663852886e38)", nullptr, 3.4028234663852886e38},
      {R"("Sgl":-3.4028235e38)", nullptr, -3.4028234663852886e38},
      {R"("Sgl":1e-50)", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    tKinds k;
    // 2.5 is exact in both float and double, so a kept value can be compared with EXPECT_EQ.
    k.Sgl = 2.5f;
    k.Dbl = 2.5;
    const auto log = ReadLogged(&k, R"({"$type":"tKinds",)" + c.member + R"(,"I16":5})");
    EXPECT_EQ(k.I16, 5) << "the next member loads";
    const double got = c.member.rfind("\"Dbl\"", 0) == 0 ? k.Dbl : static_cast<double>(k.Sgl);
    EXPECT_EQ(got, c.value);
    if (c.line) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].rfind(c.line, 0), 0u) << log[0];
    } else {
      EXPECT_TRUE(log.empty());
    }
    // Run for refused values as well: an infinity let into the property would have no JSON number
    // to be saved as.
    const std::string saved = SaveText(&k);
    tKinds back;
    LoadText(&back, saved);
    EXPECT_EQ(SaveText(&back), saved);
  }
}

TEST_F(PersistFormat, TextThatIsNotJsonFailsTheLoad) {
  // Broken syntax ends the load with an exception, unlike a well-formed value that does not fit,
  // which is logged and skipped. The last text is a complete array followed by a stray character,
  // so what comes after the value is checked too.
  for (const char* text : {"", "{", R"({"$type":"tKinds","I32":})", R"({"$type":"tKinds","I32":1,})", "[1]x"}) {
    SCOPED_TRACE(text);
    tKinds k;
    EXPECT_THROW(LoadText(&k, text), std::exception);
  }
}

}  // namespace
