// Annotated JSON: applying, recording and stripping annotations, converters, holders,
// writing annotations back, the display rendering and the unescaper.
#include "x.AJO.h"
#include "x.json.h"
#include "xj_fixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace xjtest;

namespace {

using Entries = std::map<std::string, std::string>;

// The fixture calls xjsonStartup before each test body and gives the test its own LogRecorder. The
// object behind aJ() is not rebuilt with the fixture, so a test that counts holders compares with
// a count taken at its own start.
class AJOTest : public ::testing::Test {
 protected:
  void SetUp() override { xjsonStartup(); }
  LogRecorder log;
};

// Upper-cases a string value.
class tUpperAJC : public tAJC {
 public:
  // Counts the init calls, so a test can show that create runs init exactly once.
  int inits = 0;
  void init() override { ++inits; }
  // A null answer means the converter declines, and the member then keeps its old value. Otherwise
  // the returned value takes its place: "abc" becomes "ABC", while the number 5 stays 5.
  std::unique_ptr<rtl::TJSONValue> Convert(rtl::TJSONValue* jv) override {
    if (!jv->IsString()) return nullptr;
    return std::make_unique<rtl::TJSONString>(rtl::UpperCase(jv->AsString()->Text()));
  }
};

// Parses the text, applies its annotations and answers the holder.
std::unique_ptr<TAJInfo> Parsed(const std::string& text, bool noinfo = false) {
  // joInfo answers a raw pointer that the caller must own. Wrapping it here means the holder and
  // its document go when the test drops the result.
  std::unique_ptr<TAJInfo> info(aJ().joInfo(text));
  // The jv field is null when the text is not JSON. Parsing is skipped then, and the caller gets
  // the holder without a document.
  if (info && info->jv) aJ().parse(info->jv.get(), noinfo);
  return info;
}

}  // namespace

// A name is an annotation only with a leading $ and a dash after the field. The first dash splits
// it, so "$a-b-order" gives field "a" and property "b-order". Names that do not qualify, such as
// "$type", give two empty strings.
TEST_F(AJOTest, AnnotationNames) {
  struct Case {
    std::string name, prop, field;
  } cases[] = {
      {"$name-dtype", "dtype", "name"},
      {"$a-b-order", "b-order", "a"},
      {"$a-order", "order", "a"},
      {"$type", "", ""},
      {"a-order", "", ""},
      {"", "", ""},
      {"$Price-dtype", "dtype", "Price"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tAJO::isProp(c.name), c.prop);
    EXPECT_EQ(tAJO::propField(c.name), c.field);
  }
}

// Input text -> document text after parse, and the holder's entries.
TEST_F(AJOTest, ParseTable) {
  // Document text and entries are checked side by side because an annotation can be stripped
  // without being recorded. Positions count the members while the annotations are still among
  // them: in {"a":1,"$a-order":2,"b":2}, taking a out leaves two members, place 2 is behind both,
  // and stripping then gives b, a.
  struct Case {
    const char* what;
    std::string in;
    bool noinfo;
    std::string out;
    Entries props;
  } cases[] = {
      {"order moves a to the front", R"({"b":1,"a":2,"$a-order":0})", false, R"({"a":2,"b":1})",
       {{"$a-order", "0"}}},
      {"order to the last place", R"({"a":1,"$a-order":2,"b":2})", false, R"({"b":2,"a":1})",
       {{"$a-order", "2"}}},
      {"order with a string value", R"({"b":1,"a":2,"$a-order":"0"})", false, R"({"a":2,"b":1})",
       {{"$a-order", "0"}}},
      {"a property with a dash is recorded only", R"({"b":1,"a":2,"$a-b-order":0})", false,
       R"({"b":1,"a":2})", {{"$a-b-order", "0"}}},
      {"$type is an ordinary member", R"({"$type":"TFoo","a":1})", false, R"({"$type":"TFoo","a":1})", {}},
      {"noinfo: top level applied, not recorded; nested recorded",
       R"({"b":1,"a":2,"$a-order":0,"c":{"x":1,"$x-hl":"2"}})", true, R"({"a":2,"b":1,"c":{"x":1}})",
       {{"$x-hl", "2"}}},
      {"an annotation holding an object is stripped only", R"({"a":1,"$a-order":{"v":0}})", false,
       R"({"a":1})", {}},
      {"an unknown converter: recorded, value unchanged", R"({"price":"1,5","$price-dtype":"nosuch"})",
       false, R"({"price":"1,5"})", {{"$price-dtype", "nosuch"}}},
      {"arrays of records: each element, later entries replace earlier",
       R"([{"a":1,"$a-hl":"1"},{"a":2,"$a-hl":"3"},5])", false, R"([{"a":1},{"a":2},5])",
       {{"$a-hl", "3"}}},
      {"nested arrays and scalars left alone", R"({"l":[{"q":1,"$q-x":true}],"$l-hl":null})", false,
       R"({"l":[{"q":1}]})", {{"$q-x", "true"}, {"$l-hl", "null"}}},
      {"a scalar document", R"("text")", false, R"("text")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TAJInfo> info = Parsed(c.in, c.noinfo);
    // An ASSERT, because the lines below dereference both pointers.
    ASSERT_TRUE(info && info->jv);
    // Comparing the serialized text checks the order of the members as well as their values.
    EXPECT_EQ(info->jv->ToJSON(), c.out);
    EXPECT_EQ(info->Props, c.props);
  }
}

TEST_F(AJOTest, BadOrderRaisesWithEarlierChangesKept) {
  // Each object has three members, so the valid places are 0 to 2. The rows try a place past the
  // end, a negative one, a text that is no number and a fraction.
  for (const std::string in : {R"({"b":1,"a":2,"$a-order":5})", R"({"b":1,"a":2,"$a-order":-1})",
                               R"({"b":1,"a":2,"$a-order":"x"})", R"({"b":1,"a":2,"$a-order":1.5})"}) {
    SCOPED_TRACE(in);
    // The Parsed helper cannot be used here: the exception would destroy its holder on the way
    // out, and the state left behind by the failure could not be inspected.
    std::unique_ptr<TAJInfo> info(aJ().joInfo(in));
    EXPECT_ANY_THROW(aJ().parse(info->jv.get(), false));
    // Recording ran before the ordering failed; the annotation has not been stripped.
    EXPECT_FALSE(info->Prop("a", "order").empty());
    EXPECT_NE(info->jv->AsObject()->FindPair("$a-order"), nullptr);
  }
  // Position beyond the other members by one is refused; the last place itself is fine.
  std::unique_ptr<TAJInfo> ok = Parsed(R"({"a":1,"b":2,"$a-order":2})");
  // Place 2 is accepted although only two members remain in the result, because "$a-order" still
  // counts when a is moved.
  EXPECT_EQ(ok->jv->ToJSON(), R"({"b":2,"a":1})");
}

TEST_F(AJOTest, ConverterMatchesFieldWithoutRegardToCase) {
  // This pointer must stay alive through the table below, since a converter leaves the list when
  // it is destroyed.
  std::unique_ptr<tUpperAJC> up = tAJC::create<tUpperAJC>("upper");
  EXPECT_EQ(up->inits, 1);
  EXPECT_EQ(aJ().GetAJC("upper"), up.get());
  // Converter names are compared with their case, unlike the field names in the table below.
  EXPECT_EQ(aJ().GetAJC("Upper"), nullptr);
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"name":"abc","$name-dtype":"upper"})", R"({"name":"ABC"})"},
      // Capitals in the field or the member: converted all the same.
      {R"({"Name":"abc","$Name-dtype":"upper"})", R"({"Name":"ABC"})"},
      {R"({"NAME":"abc","$name-dtype":"upper"})", R"({"NAME":"ABC"})"},
      // Only the first matching member; a value the converter declines stays.
      {R"({"n":"a","n":"b","$n-dtype":"upper"})", R"({"n":"A","n":"b"})"},
      {R"({"n":5,"$n-dtype":"upper"})", R"({"n":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The temporary holder lives until the end of the full statement, so its document is still
    // there when ToJSON reads it.
    EXPECT_EQ(Parsed(c.in)->jv->ToJSON(), c.out);
  }
  // A second converter under the same name takes over; the first keeps its former name.
  std::unique_ptr<tUpperAJC> other = tAJC::create<tUpperAJC>("old");
  // Setname adds a name and does not drop the former one. From here "upper" finds this converter
  // instead of the first, and "old" still finds it too.
  other->Setname("upper");
  EXPECT_EQ(aJ().GetAJC("upper"), other.get());
  EXPECT_EQ(aJ().GetAJC("old"), other.get());
  // A destroyed converter leaves the list under every name.
  other.reset();
  // The first converter is still alive but does not get its name back, so the parse below finds no
  // "upper" and leaves "abc" unchanged.
  EXPECT_EQ(aJ().GetAJC("upper"), nullptr);
  EXPECT_EQ(aJ().GetAJC("old"), nullptr);
  EXPECT_EQ(Parsed(R"({"name":"abc","$name-dtype":"upper"})")->jv->ToJSON(), R"({"name":"abc"})");
}

TEST_F(AJOTest, HoldersByDocumentAndTheirRegistry) {
  const std::size_t before = aJ().InfoCount();
  std::unique_ptr<TAJInfo> a(aJ().joInfo(R"({"x":1})"));
  std::unique_ptr<TAJInfo> b(aJ().joInfo(R"({"x":1})"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());  // two texts, two documents
  EXPECT_EQ(aJ().joInfo(a->jv.get()), a.get());
  EXPECT_EQ(aJ().parse(a->jv.get(), false), a.get());
  // The text keeps its annotations until parse applies them.
  std::unique_ptr<TAJInfo> c(aJ().joInfo(R"({"a":1,"$a-hl":"1"})"));
  EXPECT_EQ(c->jv->ToJSON(), R"({"a":1,"$a-hl":"1"})");
  EXPECT_TRUE(c->Props.empty());
  EXPECT_EQ(aJ().InfoCount(), before + 3);

  // Text that is not JSON: a holder without a document, a new one for each call and
  // owned by its caller like any other (it is not registered, so nobody else frees it).
  std::unique_ptr<TAJInfo> bad(aJ().joInfo("{nope"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->jv, nullptr);
  std::unique_ptr<TAJInfo> bad2(aJ().joInfo("also not json"));
  ASSERT_TRUE(bad2);
  EXPECT_NE(bad2.get(), bad.get());
  EXPECT_EQ(bad2->jv, nullptr);
  EXPECT_FALSE(aJ().HasInfo(nullptr));
  bad2.reset();

  // A destroyed holder leaves the registry.
  const rtl::TJSONValue* doc = a->jv.get();
  log.Clear();
  a.reset();
  EXPECT_TRUE(log.Has("AJINFO DESTROY!"));
  EXPECT_FALSE(aJ().HasInfo(doc));
  bad.reset();
  EXPECT_FALSE(aJ().HasInfo(nullptr));
  b.reset();
  c.reset();
  EXPECT_EQ(aJ().InfoCount(), before);
  // A document handed to joInfo is owned by its new holder.
  std::unique_ptr<TAJInfo> d(aJ().joInfo(new rtl::TJSONObject()));
  EXPECT_TRUE(d->jv->IsObject());
}

// Threads that parse malformed and valid texts at the same time each own and free what
// they are handed.
TEST_F(AJOTest, ConcurrentHoldersAreEachOwnedByTheirCaller) {
  const std::size_t before = aJ().InfoCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        std::unique_ptr<TAJInfo> info(aJ().joInfo((t + i) % 3 ? "{nope" : R"({"x":1})"));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->jv != nullptr, (t + i) % 3 == 0);
        std::unique_ptr<TAJInfo> none(aJ().joInfo(static_cast<rtl::TJSONValue*>(nullptr)));
        ASSERT_TRUE(none);
        EXPECT_NE(none.get(), info.get());
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(aJ().InfoCount(), before);
}

TEST_F(AJOTest, HolderEntriesAndLevels) {
  TAJInfo info;
  // The level is -1 both for a missing entry and for one that is not a number, such as "x" below.
  // isHL asks only whether the entry exists, so it is true for "x".
  EXPECT_EQ(info.getHL("f"), -1);
  EXPECT_EQ(info.getHL(""), -1);
  info.AddProp("f", "hl", "x");
  EXPECT_EQ(info.getHL("f"), -1);
  EXPECT_TRUE(info.isHL("f"));
  info.hl3("f");
  EXPECT_EQ(info.getHL("f"), 3);
  // One call writes two entries for g: level 1 and the given order 4.
  info.hltop("g", 4);
  info.dtype("h", "money");
  // The "x" stored first for f is gone, because a later entry under the same name replaces the
  // earlier one.
  EXPECT_EQ(info.Props, (Entries{{"$f-hl", "3"}, {"$g-hl", "1"}, {"$g-order", "4"}, {"$h-dtype", "money"}}));
  EXPECT_EQ(info.Prop("h", "dtype"), "money");
  EXPECT_EQ(info.Prop("h", "order"), "");
  EXPECT_FALSE(info.isHL("h"));
  EXPECT_TRUE(info.StringOptions->RemoveEsc);
  EXPECT_EQ(info.StringOptions->indent, 2);
}

TEST_F(AJOTest, PrepareWritesEntriesBack) {
  // Parsing records "$a-hl" as "old" and strips it from the document. The AddProp call below
  // replaces that entry before it is written back.
  std::unique_ptr<TAJInfo> info = Parsed(R"({"a":1,"$a-hl":"old","l":[{"q":1},2],"o":{"z":1}})");
  info->AddProp("a", "hl", "2");
  info->Order("a", 0);
  info->prepare();
  EXPECT_TRUE(info->prepared);
  // The entries go to the end of the top object and of the record inside the array, even though
  // that record has no member a. The number 2 and the nested object o receive nothing. The order
  // is written as the text "0", which parse accepts like a number.
  EXPECT_EQ(info->jv->ToJSON(),
            R"({"a":1,"l":[{"q":1,"$a-hl":"2","$a-order":"0"},2],"o":{"z":1},"$a-hl":"2","$a-order":"0"})");
  // The written annotations parse back to the same order and entries.
  std::unique_ptr<TAJInfo> again = Parsed(info->jv->ToJSON());
  // The entries appear twice in the text, but the map keeps one per name, so both holders compare
  // equal.
  EXPECT_EQ(again->Props, info->Props);

  std::unique_ptr<TAJInfo> arr = Parsed(R"([{"a":1},"s"])");
  // With an array at the top, the records in it are annotated and the plain string is passed over.
  arr->hl1("a");
  arr->prepare();
  EXPECT_EQ(arr->jv->ToJSON(), R"([{"a":1,"$a-hl":"1"},"s"])");
}

TEST_F(AJOTest, DisplayRendering) {
  std::unique_ptr<TAJInfo> info = Parsed(R"({"s":"say \"hi\"\n","p":"a/b","e":"\u00e9","n":[1]})");
  // With RemoveEsc set, the escaped quote is shown bare and \n becomes a CR LF break. The result
  // is meant for reading and cannot be parsed back as JSON.
  EXPECT_EQ(info->jvString(),
            "{\r\n  \"s\": \"say \"hi\"\r\n\",\r\n  \"p\": \"a/b\",\r\n  \"e\": \"\xC3\xA9\",\r\n"
            "  \"n\": [\r\n    1\r\n  ]\r\n}");
  info->StringOptions->RemoveEsc = false;
  info->StringOptions->indent = 1;
  EXPECT_EQ(info->jvString(),
            "{\r\n \"s\": \"say \\\"hi\\\"\\n\",\r\n \"p\": \"a/b\",\r\n \"e\": \"\xC3\xA9\",\r\n"
            " \"n\": [\r\n  1\r\n ]\r\n}");
  // Backspace and form feed in a value render (they were refused by the unescaper once).
  std::unique_ptr<TAJInfo> ctl = Parsed(R"({"c":"a\bb\fc"})");
  EXPECT_EQ(ctl->jvString(), "{\r\n  \"c\": \"a\bb\fc\"\r\n}");
  // No document: logged, empty.
  TAJInfo empty;
  log.Clear();
  // A holder without a document gives an empty text and does not throw.
  EXPECT_EQ(empty.jvString(), "");
  EXPECT_TRUE(log.Has("JVString"));
  EXPECT_TRUE(log.Has("String"));
}

TEST_F(AJOTest, JSONUnescapeTable) {
  // The second argument of JSONUnescape is what \n turns into; "<br>" makes that visible. An
  // escaped \r is dropped, so an escaped CR LF pair yields a single break. Quotes around the whole
  // text are kept.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {R"(\u0041)", "A"},
      {R"(a\nb)", "a<br>b"},
      {R"(a\rb)", "ab"},
      {R"(\t\"\/\\)", "\t\"/\\"},
      {R"(\b\f)", "\b\f"},
      {R"(\u00e9\u00C9)", "\xC3\xA9\xC3\x89"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {R"("q\u0041")", "\"qA\""},
      {R"("\"")", "\"\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TAJInfo::JSONUnescape(c.in, "<br>"), c.out);
  }
  // The position is that of the backslash, counted from 1 in UTF-16 units. In the last row the
  // accented letter takes unit 1 and the emoji units 2 and 3, so the backslash is unit 4, although
  // six bytes precede it.
  struct Bad {
    std::string in, message;
  } bad[] = {
      {R"(abc\)", "Invalid escape at position 4"},
      {R"(\x)", "Invalid escape at position 1"},
      {R"(ab\u004)", "Invalid escape at position 3"},
      {R"("a\")", "Invalid escape at position 3"},
      {"\xC3\xA9\xF0\x9F\x98\x80\\q", "Invalid escape at position 4"},  // UTF-16 positions
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.in);
    try {
      TAJInfo::JSONUnescape(b.in, "\r\n");
      // Reached only when the call returns normally, which would otherwise go unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const EAJOError& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
  EXPECT_THROW(TAJInfo::JSONUnescape(R"(\u00G1x)", "\r\n"), rtl::EConvertError);
}

TEST_F(AJOTest, ArrayToList) {
  std::unique_ptr<TAJInfo> info(
      aJ().ArraytoList(R"([{"id":"x","v":1},{"id":"y","v":2},{"v":3},7,{"id":"x","v":4}])", "id"));
  ASSERT_TRUE(info && info->jv);
  // The value of id becomes the member name and leaves the record. The record without an id and
  // the number 7 are dropped, while the repeated "x" is kept as a second member.
  EXPECT_EQ(info->jv->ToJSON(), R"({"x":{"v":1},"y":{"v":2},"x":{"v":4}})");
  // Both records named x share one pair of entries, since the map holds a name once.
  EXPECT_EQ(info->Props, (Entries{{"$x-hl", "1"}, {"$x-order", "0"}, {"$y-hl", "1"}, {"$y-order", "0"}}));
  EXPECT_EQ(aJ().joInfo(info->jv.get()), info.get());
  // Valid JSON that is not an array is refused just like text that is not JSON.
  EXPECT_ANY_THROW(aJ().ArraytoList(R"({"id":"x"})", "id"));
  EXPECT_ANY_THROW(aJ().ArraytoList("not json", "id"));
}

TEST_F(AJOTest, PublishedSettings) {
  std::vector<std::string> names;
  for (const rtl::MemberInfo* p : tAJO::StaticClass().PublishedProperties()) names.push_back(p->Name);
  // The whole list is compared, so adding, renaming or reordering a published property fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"AutoDates", "fmtDates", "timeAgoDates"}));
  names.clear();
  for (const rtl::MemberInfo* p : TAJStringOptions::StaticClass().PublishedProperties()) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"RemoveEsc", "RemoveQuotes", "RemoveCommas", "indent"}));
  EXPECT_EQ(aJ().fmtDates, dfShort);
  EXPECT_EQ(aJ().GetInfo(false), nullptr);
}
