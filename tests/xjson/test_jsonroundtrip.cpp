// What XJSONWriter writes, XJSONReader reads back: every ASCII character and
// characters beyond the BMP in strings and names, numbers at their edges, and
// indented output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "x.JSONReader.h"
#include "x.JSONWriter.h"

namespace {

// The inner block ends the writer's life before the text is taken, so its destructor has run by
// then. `out` is declared outside the block because the writer refers to it.
template <class F>
std::string Write(F build, int indent = 0) {
  std::ostringstream out;
  {
    XJSONWriter w(out);
    w.SetIndentLength(indent);
    build(w);
  }
  return out.str();
}

TEST(JsonRoundTrip, EveryAsciiCharacterInValuesAndNames) {
  std::vector<std::string> texts;
  // Building the string from a count and a character keeps code 0 as a text of length one; a C
  // string would make it empty.
  for (int c = 0; c < 128; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  texts.push_back(all);
  // The text must come back with its backslashes, quote and "u0041" intact. Were the backslash not
  // escaped on writing, it would read back as a"bA.
  texts.push_back("a\\\"b\\u0041");  // a text that looks like escapes

  for (int indent : {0, 3}) {
    const std::string json = Write(
        [&](XJSONWriter& w) {
          w.WriteBeginObject();
          for (const auto& t : texts) w.WriteName(t).WriteString(t);
          w.WriteEndObject();
        },
        indent);
    // The loop takes unsigned char because a plain char may be signed, and a byte of 0x80 or more
    // would then be negative and slip past the upper check.
    for (unsigned char ch : json) {
      // Only the indent's own line breaks stand raw in the text.
      if (indent == 0 || (ch != '\r' && ch != '\n')) {
        ASSERT_GE(ch, 0x20u) << "raw control character in the text";
      }
      ASSERT_LT(ch, 0x80u);
    }
    std::istringstream in(json);
    XJSONReader r(in);
    r.ReadBeginObject();
    for (const auto& t : texts) {
      // ASSERT stops the test at the first missing member, before the reads below would throw.
      // Members must return in the order written, as each is compared with the text at the same
      // place.
      ASSERT_TRUE(r.HasNext());
      EXPECT_EQ(r.ReadName(), t);
      EXPECT_EQ(r.ReadString(), t);
    }
    r.ReadEndObject();
    EXPECT_TRUE(r.Eof());
  }
}

TEST(JsonRoundTrip, CharactersBeyondAscii) {
  // The first entries sit at the edges where UTF-8 changes length: two bytes end at U+07FF, three
  // run from U+0800 to U+FFFF, and four begin at U+10000. In the last one the literal is split
  // before "e", since a hex escape would otherwise take that letter as another digit.
  const std::vector<std::string> texts = {
      "\xC2\x80",          // U+0080
      "\xDF\xBF",          // U+07FF
      "\xE0\xA0\x80",      // U+0800
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000
      "\xF0\x9F\x98\x80",  // U+1F600
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E end",
  };
  const std::string json = Write([&](XJSONWriter& w) {
    w.WriteBeginArray();
    for (const auto& t : texts) w.WriteBeginObject().WriteName(t).WriteString(t).WriteEndObject();
    w.WriteEndArray();
  });
  std::istringstream in(json);
  XJSONReader r(in);
  r.ReadBeginArray();
  for (const auto& t : texts) {
    r.ReadBeginObject();
    EXPECT_EQ(r.ReadName(), t);
    EXPECT_EQ(r.ReadString(), t);
    r.ReadEndObject();
  }
  r.ReadEndArray();
  EXPECT_TRUE(r.Eof());
}

TEST(JsonRoundTrip, Numbers) {
  // The values lie on both sides of the 32-bit limit and at both ends of Int64, where a detour
  // through double would lose digits.
  const std::vector<std::int64_t> ints = {0, 1, -1, 2147483647, -2147483648LL, 2147483648LL,
                                          std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int64_t>::min()};
  const std::vector<double> doubles = {0.0, 1.5, -2.25, 0.1, 1.0 / 3.0, 1e-5, 1.5e-6,
                                       123456789012345.0, 1e15, 6.02214076e23, -1.7976931348623157e308,
                                       5e-324, 2.2250738585072014e-308};
  const std::string json = Write([&](XJSONWriter& w) {
    w.WriteBeginArray();
    for (auto i : ints) w.WriteInteger(i);
    for (auto d : doubles) w.WriteDouble(d);
    // NaN and infinity have no JSON number form; the writer puts null for both, and the two
    // ReadNull calls at the end consume them.
    w.WriteDouble(std::nan("")).WriteDouble(-std::numeric_limits<double>::infinity());
    w.WriteEndArray();
  });
  std::istringstream in(json);
  XJSONReader r(in);
  r.ReadBeginArray();
  for (auto i : ints) EXPECT_EQ(r.ReadInt64(), i);
  for (auto d : doubles) {
    // The tolerance scales with the value: a third is written as 0.333333333333333, off by about
    // 3.3e-16 where 3.3e-15 is allowed. For 0 and 5e-324 the product is zero, so these must read
    // back exactly.
    const double back = r.ReadDouble();
    // 15 significant digits: the text reads back within that precision, and
    // writing the value read gives the same text.
    EXPECT_LE(std::fabs(back - d), std::fabs(d) * 1e-14) << d;
    EXPECT_EQ(XJSONWriter::FormatDouble(back), XJSONWriter::FormatDouble(d));
  }
  EXPECT_TRUE(r.IsNull());
  r.ReadNull();
  EXPECT_TRUE(r.IsNull());
  r.ReadNull();
  r.ReadEndArray();
  EXPECT_TRUE(r.Eof());
}

TEST(JsonRoundTrip, IndentedOutputReadsLikeCompact) {
  auto build = [](XJSONWriter& w) {
    w.WriteBeginObject()
        .WriteName("name").WriteString("  x  ")
        .WriteName("list").WriteBeginArray().WriteInteger(1).WriteBeginObject().WriteEndObject()
        .WriteBeginArray().WriteEndArray().WriteBoolean(false).WriteEndArray()
        .WriteName("o").WriteBeginObject().WriteName("d").WriteDouble(0.5).WriteEndObject()
        .WriteEndObject();
  };
  auto tokens = [](const std::string& json) {
    std::istringstream in(json);
    XJSONReader r(in);
    std::string out;
    int depth = 0;
    // Depth is still 0 before the first token, so the condition is tested after each one; the loop
    // ends with the bracket that closes the root.
    do {
      switch (r.Peek()) {
        case jstoBeginObject: r.ReadBeginObject(); out += "{"; ++depth; break;
        case jstoEndObject: r.ReadEndObject(); out += "}"; --depth; break;
        case jstoBeginArray: r.ReadBeginArray(); out += "["; ++depth; break;
        case jstoEndArray: r.ReadEndArray(); out += "]"; --depth; break;
        case jstoName: out += r.ReadName() + ":"; break;
        case jstoBoolean: out += r.ReadBoolean() ? "<true>" : "<false>"; break;
        // Numbers and strings both arrive here, since ReadString also gives a number's text. The
        // angle brackets keep the blanks of "  x  " visible in the comparison.
        default: out += "<" + r.ReadString() + ">"; break;
      }
    } while (depth > 0);
    EXPECT_TRUE(r.Eof());
    return out;
  };
  const std::string compact = Write(build);
  const std::string indented = Write(build, 2);
  // If the indent had no effect, the comparison of the two token lists would prove nothing.
  EXPECT_NE(compact, indented);
  EXPECT_EQ(tokens(indented), tokens(compact));
  EXPECT_EQ(tokens(compact), "{name:<  x  >list:[<1>{}[]<false>]o:{d:<0.5>}}");
}

}  // namespace

#include "formatsettings.h"

namespace {

// Number texts follow the process-wide decimal separator, as the persistence
// entry points set it for each call.
TEST(JsonNumbersAndSeparator, WriterAndReaderUseTheProcessSeparator) {
  {
    // The first argument is the decimal separator, as the "2,5" below shows. The reader is used
    // inside this block because its conversions follow the same setting as the writer.
    rtl::TSeparatorScope comma(',', '.');
    EXPECT_EQ(XJSONWriter::FormatDouble(2.5), "2,5");
    EXPECT_EQ(XJSONWriter::FormatDouble(1.5e-7), "1,5E-7");
    EXPECT_EQ(XJSONWriter::FormatDouble(42), "42");
    // "2,5" has to be quoted: bare, its comma would separate two array items.
    std::istringstream in(R"(["2,5",1.5,7])");
    XJSONReader r(in);
    r.ReadBeginArray();
    EXPECT_DOUBLE_EQ(r.ReadDouble(), 2.5);
    // A JSON number with a point is no number under this separator.
    EXPECT_THROW(r.ReadDouble(), EXJSONConvertError);
    // The failed conversion left the value in place as text, so it must be read here before 7 can
    // be reached.
    EXPECT_EQ(r.ReadString(), "1.5");
    EXPECT_DOUBLE_EQ(r.ReadDouble(), 7.0);
  }
  // The point is set explicitly, so this check does not depend on the separators in force before
  // the test.
  rtl::TSeparatorScope point('.', ',');
  EXPECT_EQ(XJSONWriter::FormatDouble(2.5), "2.5");
}

}  // namespace
