// Reading a text in place (XJSONTextBuf) against reading a copy of it, members found by
// name in any letter case for names of every length, and string members set from the
// text the reader made (field, setter routine, read-only).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "reflection.h"
#include "x.JSONReader.h"
#include "x.Persistence.h"
#include "x.json.h"

namespace {

// Member names of 1 to 20 characters, across the eight-byte steps of the comparison.
class tLongNames : public rtl::TObject {
  RTL_OBJECT(tLongNames)
 public:
  int a = 0, Ab = 0, abcdefg = 0, ABCDEFGH = 0, AbcdefghI = 0, abcdefghijklmnoP = 0, ABCDEFGHIJKLMNOPQ = 0,
      a_b_c_d_e_f_g_h_i_j = 0;
};

// A string member of each way to set it.
class tTexts : public rtl::TObject {
  RTL_OBJECT(tTexts)
 public:
  std::string Field;
  std::string Fixed = "unchanged";
  const std::string& Routed() const { return FRouted; }
  void SetRouted(const std::string& v) {
    FRouted = "set:" + v;
    ++calls;
  }
  int calls = 0;

 private:
  std::string FRouted;
};

}  // namespace

RTL_CLASS(tLongNames, rtl::TObject, rtl::creatable)
  .prop("a", &tLongNames::a)
  .prop("Ab", &tLongNames::Ab)
  .prop("abcdefg", &tLongNames::abcdefg)
  .prop("ABCDEFGH", &tLongNames::ABCDEFGH)
  .prop("AbcdefghI", &tLongNames::AbcdefghI)
  .prop("abcdefghijklmnoP", &tLongNames::abcdefghijklmnoP)
  .prop("ABCDEFGHIJKLMNOPQ", &tLongNames::ABCDEFGHIJKLMNOPQ)
  .prop("a_b_c_d_e_f_g_h_i_j", &tLongNames::a_b_c_d_e_f_g_h_i_j)
RTL_END

RTL_CLASS(tTexts, rtl::TObject, rtl::creatable)
  .prop("Field", &tTexts::Field)
  .readonly("Fixed", &tTexts::Fixed)
  .prop("Routed", &tTexts::Routed, &tTexts::SetRouted)
RTL_END

namespace {

class PersistLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xjsonStartup();
    rtl::RegisterClasses<tLongNames, tTexts>();
  }
};

// Every token of a document with its reads: "{ name(a) 1 }" and so on.
std::string Tokens(std::istream& in) {
  XJSONReader r(in);
  std::string out;
  for (;;) {
    switch (r.Peek()) {
      case jstoBeginObject: r.ReadBeginObject(); out += "{ "; break;
      case jstoEndObject: r.ReadEndObject(); out += "} "; break;
      case jstoBeginArray: r.ReadBeginArray(); out += "[ "; break;
      case jstoEndArray: r.ReadEndArray(); out += "] "; break;
      case jstoName: out += "name(" + r.ReadName() + ") "; break;
      case jstoBoolean: out += r.ReadBoolean() ? "true " : "false "; break;
      case jstoNull: r.ReadNull(); out += "null "; break;
      case jstoText: out += "s(" + r.ReadString() + ") "; break;
      case jstoNumber: out += "n(" + r.ReadString() + ") "; break;
      case jstoEOF: return out + "$";
    }
  }
}

TEST_F(PersistLookup, ATextReadInPlaceGivesWhatACopyGives) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":[true,false,null],"c":"x\u00E9\n","d":{"e":-2.5e3}})",
      "\xEF\xBB\xBF{\"bom\":1}",
      " [ 1 , \"two\" ] ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::istringstream copy(text);
    XJSONTextBuf buf(text);
    std::istream inPlace(&buf);
    EXPECT_EQ(Tokens(inPlace), Tokens(copy));
  }
  // From where the stream stands, to its end; the stream is left at the end.
  const std::string text = "junk{\"k\":\"v\"}";
  XJSONTextBuf buf(text);
  std::istream in(&buf);
  in.seekg(4);
  {
    XJSONReader r(in);
    r.ReadBeginObject();
    EXPECT_EQ(r.ReadName(), "k");
    EXPECT_EQ(r.ReadString(), "v");
    r.ReadEndObject();
  }
  EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(text.size()));
  // Seeking stays inside the text.
  in.clear();
  in.seekg(0, std::ios::beg);
  EXPECT_EQ(in.tellg(), 0);
  in.seekg(-2, std::ios::end);
  EXPECT_EQ(in.get(), '"');
  in.seekg(static_cast<std::streamoff>(text.size() + 1));
  EXPECT_TRUE(in.fail());
}

TEST_F(PersistLookup, MembersOfEveryLengthAreFoundInAnyCaseAndOnlyByTheirName) {
  const rtl::ClassInfo& cls = tLongNames::StaticClass();
  for (const rtl::PropInfo* p : cls.PublishedProperties()) {
    const std::string& name = p->Name;
    SCOPED_TRACE(name);
    std::string lower = name, upper = name, alternating = name;
    for (std::size_t i = 0; i < name.size(); ++i) {
      lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
      alternating[i] = i % 2 ? lower[i] : upper[i];
    }
    for (const std::string& spelling : {name, lower, upper, alternating})
      EXPECT_EQ(XPersistence::FindPublishedProperty(cls, spelling), p) << spelling;
    // One byte changed to a neighbour of the letters (or a byte of a longer character),
    // at the start, in the middle and at the end; one byte more or less.
    for (std::size_t at : {std::size_t{0}, name.size() / 2, name.size() - 1})
      for (char c : {'@', '[', '`', '{', '\x80', '\xC1', '\xE1'}) {
        if (std::tolower(static_cast<unsigned char>(name[at])) == std::tolower(static_cast<unsigned char>(c))) continue;
        std::string other = name;
        other[at] = c;
        EXPECT_EQ(XPersistence::FindPublishedProperty(cls, other), nullptr) << other;
      }
    EXPECT_EQ(XPersistence::FindPublishedProperty(cls, name + "x"), nullptr);
    EXPECT_EQ(XPersistence::FindPublishedProperty(cls, name.substr(1)), nullptr);
  }
  EXPECT_EQ(XPersistence::FindPublishedProperty(cls, ""), nullptr);
  EXPECT_EQ(XPersistence::FindPublishedProperty(cls, std::string(64, 'a')), nullptr);

  tLongNames o;
  ASSERT_TRUE(xjtoObject(R"({"A":1,"aB":2,"ABCDEFG":3,"abcdefgh":4,"aBCDEFGHi":5,"ABCDEFGHIJKLMNOp":6,)"
                         R"("abcdefghijklmnopq":7,"A_B_C_D_E_F_G_H_I_J":8})",
                         &o));
  EXPECT_EQ((std::vector<int>{o.a, o.Ab, o.abcdefg, o.ABCDEFGH, o.AbcdefghI, o.abcdefghijklmnoP, o.ABCDEFGHIJKLMNOPQ,
                              o.a_b_c_d_e_f_g_h_i_j}),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PersistLookup, StringMembersTakeTheTextThroughTheirOwnSetter) {
  const std::string longText(300, 'z');
  tTexts t;
  ASSERT_TRUE(xjtoObject(R"({"Field":")" + longText + R"(","Fixed":"no","Routed":"r\u00E9"})", &t));
  EXPECT_EQ(t.Field, longText);
  EXPECT_EQ(t.Fixed, "unchanged");  // read-only: skipped
  EXPECT_EQ(t.Routed(), "set:r\xC3\xA9");
  EXPECT_EQ(t.calls, 1);
  // The same through the reflection entry directly, and for a value that is no text.
  const rtl::PropInfo* field = tTexts::StaticClass().FindProperty("Field");
  const rtl::PropInfo* routed = tTexts::StaticClass().FindProperty("Routed");
  field->SetText(&t, "moved");
  routed->SetText(&t, "again");
  EXPECT_EQ(t.Field, "moved");
  EXPECT_EQ(t.Routed(), "set:again");
  rtl::TObject other;
  EXPECT_THROW(field->SetText(&other, "x"), rtl::EReflectionError);
  const rtl::PropInfo* fixed = tTexts::StaticClass().FindProperty("Fixed");
  EXPECT_THROW(fixed->SetText(&t, "x"), rtl::EReflectionError);
}

}  // namespace
