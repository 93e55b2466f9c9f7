/*
 * Exercises a JSON tree from parsing through editing to writing. Text becomes owned values that
 * objects and arrays hold in order, edits hand displaced values back to the caller, and the writer
 * renders the tree compactly, indented or in pure ASCII. Numbers keep their source spelling, so
 * most checks can compare text with text. Broken input has to end in an exception with a position,
 * also when it is nested very deeply or altered byte by byte.
 */
#include "jsonmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace rtl;

namespace {

std::unique_ptr<TJSONObject> Obj(std::string_view text) { return ParseJSONObject(text); }

}  // namespace

TEST(JsonModel, MembersKeepOrderAndDuplicatesLookupFindsFirst) {
  auto o = Obj(R"({"z":1,"a":2,"z":3,"M":4})");
  ASSERT_EQ(o->Count(), 4u);
  EXPECT_EQ(o->Pair(0).Name(), "z");
  EXPECT_EQ(o->Pair(1).Name(), "a");
  EXPECT_EQ(o->Pair(2).Name(), "z");
  EXPECT_EQ(o->Get("z")->Value(), "1");
  EXPECT_EQ(o->IndexOf("z"), 0);
  EXPECT_EQ(o->Get("m"), nullptr);
  // Passing false turns off case sensitivity, so "m" now finds "M".
  EXPECT_EQ(o->Get("m", false)->Value(), "4");
  EXPECT_EQ(o->ToJSON(), R"({"z":1,"a":2,"z":3,"M":4})");

  // Removing the first duplicate exposes the second one.
  auto taken = o->Remove("z");
  // Remove hands over the whole pair, name and value, or null when the name does not occur.
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Value()->Value(), "1");
  EXPECT_EQ(o->Get("z")->Value(), "3");
  EXPECT_EQ(o->Remove("nope"), nullptr);
}

TEST(JsonModel, NumberTextSurvivesRoundTrip) {
  // The integer flag follows the spelling, not the value: 1E+2 is a whole number but does not
  // count, while -0 and a number far too long for 64 bits do.
  struct Case {
    const char* text;
    bool integer;
  } cases[] = {{"1.50", false}, {"1e400", false}, {"-0", true}, {"0.000", false},
               {"12345678901234567890123", true}, {"1E+2", false}, {"-1.0e-7", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string doc = std::string("[") + c.text + "]";
    auto v = ParseJSONValue(doc);
    EXPECT_EQ(v->ToJSON(), doc);
    const TJSONNumber* n = v->AsArray()->Item(0).AsNumber();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->IsInteger(), c.integer);
  }
}

TEST(JsonModel, NumberConversions) {
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal before the minus applies.
  EXPECT_EQ(TJSONNumber(std::int64_t{-9223372036854775807 - 1}).Text(), "-9223372036854775808");
  EXPECT_EQ(TJSONNumber(0.1).Text(), "0.1");
  EXPECT_EQ(TJSONNumber(3.0).Text(), "3");
  EXPECT_DOUBLE_EQ(TJSONNumber::FromText("1.50")->AsDouble(), 1.5);
  // Text out of double range still converts, to infinity or to zero. The constructor below refuses
  // infinity and NaN instead, since JSON has no spelling for them.
  EXPECT_TRUE(std::isinf(TJSONNumber::FromText("1e400")->AsDouble()));
  EXPECT_TRUE(std::isinf(TJSONNumber::FromText("-1e400")->AsDouble()));
  EXPECT_EQ(TJSONNumber::FromText("1e-400")->AsDouble(), 0.0);
  EXPECT_EQ(TJSONNumber::FromText("42")->AsInt64(), 42);
  // One above the largest 64-bit value gives no result instead of wrapping round.
  EXPECT_EQ(TJSONNumber::FromText("9223372036854775808")->AsInt64(), std::nullopt);
  EXPECT_EQ(TJSONNumber::FromText("4.2")->AsInt64(), std::nullopt);
  EXPECT_THROW(TJSONNumber{std::nan("")}, EJSONError);
  EXPECT_THROW(TJSONNumber{std::numeric_limits<double>::infinity()}, EJSONError);
  // The whole string has to be a JSON number, so even the trailing space in "1 " is refused.
  for (const char* bad : {"", "01", "1.", ".5", "+1", "1e", "0x10", "1 ", "NaN"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TJSONNumber::FromText(bad), EJSONError);
  }
}

TEST(JsonModel, PositionalInsertAndRemove) {
  TJSONObject o;
  o.AddString("b", "2");
  o.Insert(0, "a", std::make_unique<TJSONNumber>(1));
  // An index equal to the count appends: a and b are there, so 2 is the end. The next Insert at 2
  // then pushes d to index 3.
  o.Insert(2, "d", std::make_unique<TJSONNull>());
  TJSONPair& c = o.Insert(2, "c", std::make_unique<TJSONBool>(true));
  // A pair found earlier stays valid when others are inserted in front of it.
  TJSONPair* d = o.FindPair("d");
  o.Insert(0, "first", std::make_unique<TJSONArray>());
  EXPECT_EQ(d->Name(), "d");
  EXPECT_EQ(c.Name(), "c");
  EXPECT_EQ(o.ToJSON(), R"({"first":[],"a":1,"b":"2","c":true,"d":null})");

  // Moving a member: take it out and put it in again at a new place.
  auto moved = o.Remove(4);
  // The removed pair keeps its name and value, so it goes back in without being rebuilt. Index 4
  // was d, which now follows "first".
  o.Insert(1, std::move(moved));
  EXPECT_EQ(o.ToJSON(), R"({"first":[],"d":null,"a":1,"b":"2","c":true})");
  // With five members, Insert would still accept 5 as the end, but Remove and Pair need an index
  // below 5.
  EXPECT_THROW(o.Insert(6, "x", nullptr), EJSONError);
  EXPECT_THROW(o.Remove(5), EJSONError);
  EXPECT_THROW(o.Pair(5), EJSONError);

  TJSONArray a;
  a.AddNumber(std::int64_t{2});
  a.Insert(0, std::make_unique<TJSONString>("one"));
  a.Insert(2, nullptr);  // a missing value becomes null
  a.AddBool(false);
  EXPECT_EQ(a.ToJSON(), R"(["one",2,null,false])");
  // Replace gives the old element to the caller and leaves the other positions alone.
  auto old = a.Replace(1, std::make_unique<TJSONNumber>(2.5));
  EXPECT_EQ(old->Value(), "2");
  EXPECT_EQ(a.Remove(0)->Value(), "one");
  EXPECT_EQ(a.ToJSON(), "[2.5,null,false]");
  EXPECT_THROW(a.Item(3), EJSONError);
  // Three elements are left, so Insert accepts 0 to 3 and Item 0 to 2.
  EXPECT_THROW(a.Insert(4, nullptr), EJSONError);
}

TEST(JsonModel, SetValueHandsBackOldValueAndCloneIsDeep) {
  auto o = Obj(R"({"a":{"b":[1,2]}})");
  auto copy = o->Clone();
  auto old = o->Pair(0).SetValue(std::make_unique<TJSONString>("x"));
  EXPECT_EQ(old->ToJSON(), R"({"b":[1,2]})");
  EXPECT_EQ(o->ToJSON(), R"({"a":"x"})");
  EXPECT_EQ(copy->ToJSON(), R"({"a":{"b":[1,2]}})");

  // Taking a value out leaves null behind, so the object still renders and copies.
  auto taken = o->Pair(0).TakeValue();
  EXPECT_EQ(taken->ToJSON(), R"("x")");
  EXPECT_EQ(o->ToJSON(), R"({"a":null})");
  EXPECT_EQ(o->Clone()->ToJSON(), R"({"a":null})");
  // The kind checked is that of the value handed back, the null that TakeValue left. Passing
  // nullptr stores a null again.
  EXPECT_EQ(o->Pair(0).SetValue(nullptr)->Kind(), TJSONKind::Null);
}

TEST(JsonModel, ParseErrorsReportPositionInUtf16Units) {
  struct Case {
    std::string text;
    std::size_t position, line, column;
  } cases[] = {
      {"", 0, 1, 1},
      {"{", 1, 1, 2},
      {"{\"a\" 1}", 5, 1, 6},
      {"[1,]", 3, 1, 4},
      {"{\"a\":1,}", 7, 1, 8},
      {"[1 2]", 3, 1, 4},
      {"tru", 0, 1, 1},
      {"[01]", 2, 1, 3},  // leading zero: "0" read, then "1" unexpected
      {"\"abc", 0, 1, 1},
      {"\"a\\x\"", 2, 1, 3},
      {"\"\\u12G4\"", 5, 1, 6},
      {"[\"tab\there\"]", 5, 1, 6},
      {"{} x", 3, 1, 4},
      {"// c\n1", 0, 1, 1},
      // "ä" is two UTF-8 bytes but one UTF-16 unit, "😀" four bytes but two units.
      {"[\"\xC3\xA4\",?]", 5, 1, 6},
      {"[\"\xF0\x9F\x98\x80\",?]", 6, 1, 7},
      {"[1,\r\n 2,\n  x]", 11, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseJSONValue(c.text);
      ADD_FAILURE() << "no error";
    } catch (const EJSONParseError& e) {
      EXPECT_EQ(e.Position(), c.position) << e.what();
      EXPECT_EQ(e.Line(), c.line) << e.what();
      EXPECT_EQ(e.Column(), c.column) << e.what();
      EXPECT_NE(std::string(e.what()).find("position " + std::to_string(c.position)),
                std::string::npos);
    }
    // The Try form turns the same failures into a null result.
    EXPECT_EQ(TryParseJSONValue(c.text), nullptr);
  }
  // Valid JSON of the wrong kind raises the same exception type as broken text.
  EXPECT_THROW(ParseJSONObject("[1]"), EJSONParseError);
}

TEST(JsonModel, DeepNestingIsRefusedNotOverflowing) {
  TJSONParseOptions small;
  // Objects and arrays count towards one common depth. In the last case below, the "a" branch
  // reaches 3 and passes, but "c" puts four arrays inside the object and is refused.
  small.MaxDepth = 3;
  EXPECT_NO_THROW(ParseJSONValue("[[[1]]]", small));
  EXPECT_NO_THROW(ParseJSONValue(R"({"a":{"b":[1]}})", small));
  EXPECT_THROW(ParseJSONValue("[[[[1]]]]", small), EJSONParseError);
  EXPECT_THROW(ParseJSONValue(R"({"a":[{"b":1}],"c":[[[[]]]]})", small), EJSONParseError);

  // Hostile depth with the default limit: a clear error, no crash.
  std::string hostile(1000000, '[');
  try {
    ParseJSONValue(hostile);
    ADD_FAILURE() << "no error";
  } catch (const EJSONParseError& e) {
    // Brackets at offsets 0 to MaxDepth - 1 are accepted, so the first one too many stands at
    // offset MaxDepth.
    EXPECT_EQ(e.Position(), static_cast<std::size_t>(TJSONParseOptions{}.MaxDepth));
  }
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(ParseJSONValue(ok)->ToJSON(), ok);
}

TEST(JsonModel, StringEscapesReadAndWritten) {
  // Reading: every escape form, surrogate pairs joined, lone surrogates kept.
  auto v = ParseJSONValue(R"(["\"\\\/\b\f\n\r\t", "\u00e4\u20AC", "\uD83D\uDE00", "\uD800x"])");
  const TJSONArray& a = *v->AsArray();
  EXPECT_EQ(a.Item(0).Value(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a.Item(1).Value(), "\xC3\xA4\xE2\x82\xAC");
  EXPECT_EQ(a.Item(2).Value(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a.Item(3).Value(), "\xED\xA0\x80x");

  // Each row holds the raw bytes, the default output and the AsciiOnly output. The slash is
  // escaped in both, and 0x7F stays as it is because it is still ASCII. "\xFF" "a" is split
  // because the hex escape would otherwise take in the a as another digit.
  struct Case {
    std::string raw;
    std::string plain, ascii;
  } cases[] = {
      {"\"\\/", R"("\"\\\/")", R"("\"\\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1F", 2), R"("\u0001\u001F")", R"("\u0001\u001F")"},
      {"\xC3\xA4\xE2\x82\xAC", "\"\xC3\xA4\xE2\x82\xAC\"", R"("\u00E4\u20AC")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\uD83D\uDE00")"},
      {"\xED\xA0\x80", "\"\xED\xA0\x80\"", R"("\uD800")"},
      {"\xFF" "a", "\"\xFF" "a\"", R"("\uFFFDa")"},  // invalid UTF-8 byte
      {"\x7F", "\"\x7F\"", "\"\x7F\""},
  };
  TJSONWriteOptions ascii;
  ascii.AsciiOnly = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(QuoteJSONString(c.raw), c.plain);
    EXPECT_EQ(QuoteJSONString(c.raw, ascii), c.ascii);
    // The escaped form reads back to the same bytes (apart from invalid UTF-8).
    if (c.raw[0] != '\xFF') {
      // The pure ASCII form is the harder one to read back, since code points above FFFF have to
      // be joined from two escapes.
      auto back = ParseJSONValue(c.ascii);
      EXPECT_EQ(back->Value(), c.raw);
    }
  }
  TJSONWriteOptions noSlash;
  noSlash.EscapeSlash = false;
  EXPECT_EQ(QuoteJSONString("a/b", noSlash), R"("a/b")");
  // Member names follow the same rules.
  TJSONObject o;
  o.AddNull("\xC3\xA4/");
  EXPECT_EQ(o.ToJSON(ascii), R"({"\u00E4\/":null})");
}

TEST(JsonModel, PrettyFormAndRoundTrip) {
  const std::string compact =
      R"({"a":1,"b":[],"c":{},"d":[true,{"e":"x, y: {z}"}],"f":null,"g":"  two"})";
  auto o = Obj(compact);
  // By default Format breaks lines with \r\n and indents by four spaces. Empty containers stay on
  // one line, and the braces and comma inside the string must not cause breaks.
  const std::string pretty =
      "{\r\n"
      "    \"a\": 1,\r\n"
      "    \"b\": [],\r\n"
      "    \"c\": {},\r\n"
      "    \"d\": [\r\n"
      "        true,\r\n"
      "        {\r\n"
      "            \"e\": \"x, y: {z}\"\r\n"
      "        }\r\n"
      "    ],\r\n"
      "    \"f\": null,\r\n"
      "    \"g\": \"  two\"\r\n"
      "}";
  EXPECT_EQ(o->Format(), pretty);
  EXPECT_EQ(o->ToJSON(), compact);
  EXPECT_EQ(ParseJSONValue(pretty)->ToJSON(), compact);
  // The text re-layer gives the same pretty form, from compact or any other spacing.
  EXPECT_EQ(FormatJSONText(compact), pretty);
  // Formatting text that is already laid out changes nothing, so existing white space is dropped,
  // not added to.
  EXPECT_EQ(FormatJSONText(pretty), pretty);

  TJSONWriteOptions lf;
  lf.LineBreak = "\n";
  EXPECT_EQ(ParseJSONValue("[1,[2]]")->Format(2, lf), "[\n  1,\n  [\n    2\n  ]\n]");
  EXPECT_EQ(FormatJSONText("[1,[2]]", 2, "\n"), "[\n  1,\n  [\n    2\n  ]\n]");
  EXPECT_EQ(ParseJSONValue("[ ]")->Format(), "[]");
  EXPECT_EQ(ParseJSONValue(" \"s\" ")->Format(), "\"s\"");
}

TEST(JsonModel, ValueTextOfEachKind) {
  auto v = ParseJSONValue(R"([" q\"s ",1.50,true,false,null,{"a":[1]}])");
  const TJSONArray& a = *v->AsArray();
  const char* expected[] = {" q\"s ", "1.50", "true", "false", "null", R"({"a":[1]})"};
  // Value returns a string without quotes or escapes and a number as spelled in the source; a
  // container gives its compact JSON.
  for (std::size_t i = 0; i < a.Count(); ++i) EXPECT_EQ(a.Item(i).Value(), expected[i]);
  EXPECT_TRUE(a.Item(2).IsBool());
  // The As methods return null for a value of another kind, so callers can test and convert in one
  // step.
  EXPECT_EQ(a.Item(0).AsObject(), nullptr);
  EXPECT_EQ(a.Item(5).AsArray(), nullptr);
  EXPECT_NE(a.Item(5).AsObject(), nullptr);
}

TEST(JsonModel, MangledInputEitherParsesOrFailsCleanly) {
  // Every prefix and every single-byte change of a document: a tree or EJSONParseError,
  // and whatever parses renders to text that parses to the same tree.
  const std::string doc =
      R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"x\u00e4\"\\\n"},"d":"\uD83D\uDE00"})";
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'e', '-', ' ',
                               '\x01', '\xC3', '\xFF', 'u', 'n'};
  auto check = [](const std::string& text) {
    std::unique_ptr<TJSONValue> v;
    try {
      v = ParseJSONValue(text);
    } catch (const EJSONParseError& e) {
      // A UTF-16 position cannot exceed the byte count, as no character has more units than bytes.
      // It may equal the size, when the text ends too early.
      EXPECT_LE(e.Position(), text.size());
      return;
    }
    TJSONWriteOptions ascii;
    ascii.AsciiOnly = true;
    std::string compact = v->ToJSON();
    EXPECT_EQ(ParseJSONValue(compact)->ToJSON(), compact) << text;
    EXPECT_EQ(ParseJSONValue(v->Format())->ToJSON(), compact) << text;
    EXPECT_NO_THROW(ParseJSONValue(v->ToJSON(ascii))) << text;
  };
  // The range takes in both the empty text and the complete document.
  for (std::size_t n = 0; n <= doc.size(); ++n) check(doc.substr(0, n));
  for (std::size_t i = 0; i < doc.size(); ++i)
    for (char r : replacements) {
      // A fresh copy each time keeps it to one changed byte per run.
      std::string m = doc;
      m[i] = r;
      check(m);
    }
}
