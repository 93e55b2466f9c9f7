// Streaming JSON writer: exact texts (compact and indented), escaping,
// WriteDouble, structure errors, full names, and what reaches the target.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "x.JSONWriter.h"

namespace {

using Build = std::function<void(XJSONWriter&)>;

// The text the target holds after the writer is freed.
std::string Written(const Build& build, int indent = 0) {
  std::ostringstream out;
  {
    // The writer hands its text over only when it is destroyed, so it lives in an inner block that
    // ends before out.str() is read. Reading the target inside the block would give an empty
    // string for every document.
    XJSONWriter w(out);
    w.SetIndentLength(indent);
    build(w);
  }
  return out.str();
}

// Each build runs twice, with indent 0 and indent 2, on a fresh writer each time, so a build must
// not keep state between runs. The two expected texts differ only in white space: CR LF line ends,
// leading blanks and one blank after the colon.
TEST(JsonWriterText, CompactAndIndented) {
  struct Case {
    const char* what;
    Build build;
    std::string compact;
    std::string indented;  // indent of two blanks
  };
  const std::vector<Case> cases = {
      {"empty object", [](XJSONWriter& w) { w.WriteBeginObject().WriteEndObject(); }, "{}", "{}"},
      {"empty array", [](XJSONWriter& w) { w.WriteBeginArray().WriteEndArray(); }, "[]", "[]"},
      {"array of scalars",
       [](XJSONWriter& w) {
         w.WriteBeginArray().WriteInteger(1).WriteBoolean(true).WriteNull().WriteEndArray();
       },
       "[1,true,null]", "[\r\n  1,\r\n  true,\r\n  null\r\n]"},
      {"members",
       [](XJSONWriter& w) {
         // An empty container stays on one line even when indented: "b" gives [] with no line
         // break inside, while the object around it, having members, puts its closing brace on a
         // line of its own.
         w.WriteBeginObject()
             .WriteName("a").WriteInteger(1)
             .WriteName("b").WriteBeginArray().WriteEndArray()
             .WriteEndObject();
       },
       R"({"a":1,"b":[]})", "{\r\n  \"a\": 1,\r\n  \"b\": []\r\n}"},
      {"nesting",
       [](XJSONWriter& w) {
         // A closing bracket is indented to the level of the line that opened its container. With
         // an indent of 2, -5 stands three levels deep behind six blanks, and the bracket closing
         // its array stands behind four.
         w.WriteBeginObject()
             .WriteName("o").WriteBeginObject()
                 .WriteName("x").WriteBoolean(false)
                 .WriteName("e").WriteBeginObject().WriteEndObject()
             .WriteEndObject()
             .WriteName("l").WriteBeginArray()
                 .WriteBeginArray().WriteInteger(-5).WriteEndArray()
                 .WriteString("s")
             .WriteEndArray()
             .WriteEndObject();
       },
       R"({"o":{"x":false,"e":{}},"l":[[-5],"s"]})",
       "{\r\n  \"o\": {\r\n    \"x\": false,\r\n    \"e\": {}\r\n  },\r\n"
       "  \"l\": [\r\n    [\r\n      -5\r\n    ],\r\n    \"s\"\r\n  ]\r\n}"},
      {"scalars",
       [](XJSONWriter& w) {
         // The two integer limits check the sign and all 19 digits. WriteRawString puts quotes
         // around its text but escapes nothing, so the quote, backslash and line feed come out as
         // they are; the caller must pass text that is already escaped to get valid JSON.
         w.WriteBeginArray()
             .WriteInteger(std::numeric_limits<std::int64_t>::min())
             .WriteInteger(std::numeric_limits<std::int64_t>::max())
             .WriteDouble(2.5).WriteString("").WriteRawString("a\"\\\n")
             .WriteEndArray();
       },
       "[-9223372036854775808,9223372036854775807,2.5,\"\",\"a\"\\\n\"]",
       "[\r\n  -9223372036854775808,\r\n  9223372036854775807,\r\n  2.5,\r\n  \"\",\r\n  \"a\"\\\n\"\r\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written(c.build), c.compact) << c.what;
    EXPECT_EQ(Written(c.build, 2), c.indented) << c.what;
  }
}

// The same small object at another width: four blanks before each member, but still a single blank
// after the colon.
TEST(JsonWriterText, ObjectWithIndentFour) {
  const Build build = [](XJSONWriter& w) {
    w.WriteBeginObject().WriteName("a").WriteInteger(1).WriteName("b").WriteBeginArray()
        .WriteEndArray().WriteEndObject();
  };
  const std::string compact = Written(build);
  // {"a":1,"b":[]} is 14 characters long, so a stray blank or line break would change the count.
  EXPECT_EQ(compact.size(), 14u);
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_EQ(Written(build, 4), "{\r\n    \"a\": 1,\r\n    \"b\": []\r\n}");
}

TEST(JsonWriterText, IndentLengthProperty) {
  std::ostringstream out;
  XJSONWriter w(out);
  EXPECT_EQ(w.IndentLength(), 0);
  w.SetIndentLength(3);
  EXPECT_EQ(w.IndentLength(), 3);
  // A negative length is stored as 0 and not rejected, so the property never reads back below zero
  // here.
  w.SetIndentLength(-2);
  EXPECT_EQ(w.IndentLength(), 0);
  w.SetIndentLength(1);
  // Going back to 0 must restore the compact form completely, including the colon without its
  // blank; a leftover from the earlier lengths 3 or 1 would show in the text.
  w.SetIndentLength(0);
  w.WriteBeginObject().WriteName("a").WriteInteger(1).WriteEndObject();
  // Text gives what is buffered so far while the writer still lives, so no inner block is needed
  // here.
  EXPECT_EQ(w.Text(), R"({"a":1})");
}

TEST(JsonWriterText, Escaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain / text", "plain / text"},
      {"\"", "\\u0022"},
      {"\\", "\\u005C"},
      {"\b\f\n\r\t", "\\u0008\\u000C\\u000A\\u000D\\u0009"},
      // Every other control character too, so the text is valid JSON.
      {std::string(1, '\0') + "\x01\x1F", "\\u0000\\u0001\\u001F"},
      {"\x7F~", "\x7F~"},
      {"\xC3\xA9", "\\u00E9"},
      {"\xC2\x80", "\\u0080"},
      {"\xE2\x82\xAC", "\\u20AC"},
      {"\xEF\xBF\xBF", "\\uFFFF"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
      // Bytes that are no UTF-8 become the replacement character.
      {"a\xFF" "b", "a\\uFFFDb"},
      {"\xC3", "\\uFFFD"},
      {"\xE2\x82", "\\uFFFD\\uFFFD"},
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(XJSONWriter::EscapeString(text), escaped);
    // Names take the same escaping.
    EXPECT_EQ(Written([&](XJSONWriter& w) {
                // The same text serves as name and as value. That works because no case is empty:
                // an empty name is refused with an exception.
                w.WriteBeginObject().WriteName(text).WriteString(text).WriteEndObject();
              }),
              "{\"" + escaped + "\":\"" + escaped + "\"}");
  }
}

// Values are rounded to 15 significant digits and trailing zeros dropped. Decimal exponents from
// -5 to 14 use plain notation and others use E: 0.00001 stays plain while 0.000001 becomes 1E-6.
// The choice follows the rounded value, so sixteen nines become 1E16. Negative zero loses its
// sign.
TEST(JsonWriterText, WriteDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1E-6"},
      {-1.5e-7, "-1.5E-7"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},
      {1.5e15, "1.5E15"},
      {1e20, "1E20"},
      {123456789012345678.0, "1.23456789012346E17"},
      {9999999999999999.0, "1E16"},
      // 15 digits would round past the largest double and never read back.
      {1.7976931348623157e308, "1.79769313486231E308"},
      {-1.797693134862315e308, "-1.79769313486231E308"},
      {1.79769313486231e308, "1.79769313486231E308"},
      {5e-324, "4.94065645841247E-324"},
      // Not a number: null, so the document still reads.
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(XJSONWriter::FormatDouble(value), text) << value;
    // The value is wrapped in an array because a scalar is not allowed as the root. This checks
    // that WriteDouble writes the same text as the static FormatDouble.
    EXPECT_EQ(Written([&](XJSONWriter& w) { w.WriteBeginArray().WriteDouble(value).WriteEndArray(); }),
              "[" + text + "]");
  }
}

// In each case the last call that runs is the one that throws; calls chained after it, such as
// WriteInteger after a name in an array, are never reached. Messages are compared in full, so
// changing their wording breaks this test.
TEST(JsonWriterErrors, StructureViolations) {
  struct Case {
    const char* what;
    Build build;
    std::string message;
  };
  const std::string nesting = "Invalid nesting. Not all arrays/objects were properly closed.";
  const std::vector<Case> cases = {
      {"scalar root", [](XJSONWriter& w) { w.WriteString("x"); },
       "Object or array expected as top-level value"},
      {"null root", [](XJSONWriter& w) { w.WriteNull(); }, "Object or array expected as top-level value"},
      {"second root",
       [](XJSONWriter& w) { w.WriteBeginObject().WriteEndObject().WriteBeginObject(); },
       "Multiple root values not allowed"},
      {"scalar after root",
       [](XJSONWriter& w) { w.WriteBeginArray().WriteEndArray().WriteInteger(1); },
       "Multiple root values not allowed"},
      {"name twice", [](XJSONWriter& w) { w.WriteBeginObject().WriteName("a").WriteName("b"); },
       "Json value missing"},
      {"close with pending name",
       [](XJSONWriter& w) { w.WriteBeginObject().WriteName("a").WriteEndObject(); },
       "Json value missing"},
      {"empty name", [](XJSONWriter& w) { w.WriteBeginObject().WriteName(""); },
       "Cannot write empty name"},
      {"name in array", [](XJSONWriter& w) { w.WriteBeginArray().WriteName("a").WriteInteger(1); },
       "Cannot write name in current Json scope"},
      {"name at document level", [](XJSONWriter& w) { w.WriteName("a").WriteBeginObject(); },
       "Cannot write name in current Json scope"},
      {"value without name", [](XJSONWriter& w) { w.WriteBeginObject().WriteInteger(1); }, nesting},
      {"array without name", [](XJSONWriter& w) { w.WriteBeginObject().WriteBeginArray(); }, nesting},
      {"end array in object", [](XJSONWriter& w) { w.WriteBeginObject().WriteEndArray(); }, nesting},
      {"end object in array", [](XJSONWriter& w) { w.WriteBeginArray().WriteEndObject(); }, nesting},
      {"end before anything", [](XJSONWriter& w) { w.WriteEndArray(); }, nesting},
      {"close before anything", [](XJSONWriter& w) { w.Close(); }, nesting},
      {"close with open container", [](XJSONWriter& w) { w.WriteBeginArray().Close(); }, nesting},
      {"256 levels",
       [](XJSONWriter& w) {
         // The first 255 calls succeed and the 256th throws, which ends the loop through the
         // exception.
         for (int i = 0; i < 256; ++i) w.WriteBeginArray();
       },
       "Maximum level of nested structured reached."},
      {"256 levels with a name",
       [](XJSONWriter& w) {
         // 254 arrays and one object make 255 open containers, which is still allowed. The name is
         // accepted too, and only the object meant as its value would be the 256th level.
         for (int i = 0; i < 254; ++i) w.WriteBeginArray();
         w.WriteBeginObject().WriteName("deep").WriteBeginObject();
       },
       "Maximum level of nested structured reached."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    std::string before;
    {
      XJSONWriter w(out);
      try {
        c.build(w);
        // Reached only when the build returns without throwing; otherwise a missing exception
        // would pass unnoticed.
        ADD_FAILURE() << "no failure";
      } catch (const EXJSONError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      // The text must be taken while the writer exists. A pending name may not show in it: after
      // "name twice" the text has to end in the opening brace, so the name "a" is expected to stay
      // out until its value is written.
      before = w.Text();
    }
    // A writer that failed leaves nothing in its target.
    EXPECT_EQ(out.str(), "");
    // The failing call itself wrote nothing: the text is a clean prefix.
    EXPECT_TRUE(before.empty() || before.back() == '[' || before.back() == '{' ||
                before.back() == ']' || before.back() == '}')
        << before;
  }
}

TEST(JsonWriterErrors, DepthLimitIsExactly255OpenContainers) {
  const std::string text = Written([](XJSONWriter& w) {
    // 255 is the deepest nesting accepted, one less than the failing case of 256 levels. Close
    // then succeeds because each container has been closed again.
    for (int i = 0; i < 255; ++i) w.WriteBeginArray();
    for (int i = 0; i < 255; ++i) w.WriteEndArray();
    w.Close();
  });
  EXPECT_EQ(text, std::string(255, '[') + std::string(255, ']'));
}

TEST(JsonWriterTarget, OnlyAWholeDocumentReachesTheTarget) {
  // Freed right after creation: nothing.
  EXPECT_EQ(Written([](XJSONWriter&) {}), "");
  // Freed with a container still open (the caller failed part way): nothing.
  EXPECT_EQ(Written([](XJSONWriter& w) { w.WriteBeginObject().WriteName("a").WriteInteger(1); }), "");
  // A caller's exception while writing: nothing.
  std::ostringstream out("keep:", std::ios::ate);
  // The target was opened with ios::ate, so writing starts behind "keep:"; without it the position
  // would be 0 and the later [] would overwrite the first two characters. Unwinding destroys the
  // writer before the handler runs, so the check after the block sees whatever its destructor
  // left.
  try {
    XJSONWriter w(out);
    w.WriteBeginObject().WriteName("a");
    throw std::runtime_error("getter failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(out.str(), "keep:");
  // A whole document is appended at the target's position, without Close.
  {
    XJSONWriter w(out);
    w.WriteBeginArray().WriteEndArray();
  }
  EXPECT_EQ(out.str(), "keep:[]");
}

TEST(JsonWriterTarget, ABufferThatCannotGrowLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stops the process on an impossible allocation";
#else
  // The buffer cannot take the text: the structure may still be completed
  // afterwards, but the text lacks a piece, so none of it reaches the target.
  std::ostringstream out("keep:", std::ios::ate);
  {
    XJSONWriter w(out);
    w.WriteBeginArray().WriteString("a");
    const char c = 'x';
    // The view claims 2^62 bytes but has a single character behind it. The allocation therefore
    // has to fail before anything is copied, or the copy would read far beyond c.
    EXPECT_THROW(w.WriteRawString(std::string_view(&c, std::size_t(1) << 62)), std::bad_alloc);
    w.WriteEndArray();
    // Complete speaks only about the structure: the array is closed, so it is true although a
    // piece of the text is lost. The writer must remember the failed allocation separately to keep
    // the text from the target.
    EXPECT_TRUE(w.Complete());
  }
  EXPECT_EQ(out.str(), "keep:");
#endif
}

TEST(JsonWriterTarget, NothingBeforeFreeAndLargeTextsInOneCopy) {
  std::ostringstream out;
  // Slightly more than 2 MiB, so the text does not end on a round size.
  const std::string big(2 * 1048576 + 5, 'z');
  {
    XJSONWriter w(out);
    w.WriteBeginArray().WriteString(big).WriteEndArray();
    w.Close();
    // Close checks the structure but delivers nothing; the target stays empty until the writer is
    // destroyed.
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(out.str(), "[\"" + big + "\"]");
}

TEST(JsonWriterNames, FullNames) {
  std::ostringstream out;
  XJSONWriter w(out);
  w.WriteBeginObject();
  EXPECT_EQ(w.fFullName, "root");
  w.WriteName("Font");
  // CurrentFullName already includes the pending name, while fFullName changes only when an object
  // opens under that name and goes back when the object ends.
  EXPECT_EQ(w.CurrentFullName(), "root.Font");
  w.WriteBeginObject();
  EXPECT_EQ(w.fFullName, "root.Font");
  w.WriteName("Style").WriteBeginObject();
  EXPECT_EQ(w.fFullName, "root.Font.Style");
  EXPECT_EQ(w.CurrentFullName(), "root.Font.Style");
  w.WriteEndObject();
  EXPECT_EQ(w.fFullName, "root.Font");
  w.WriteEndObject();
  EXPECT_EQ(w.fFullName, "root");
  w.WriteName("Items").WriteBeginArray();
  EXPECT_EQ(w.fFullName, "root");  // arrays leave the full name alone
  // Array elements have no name of their own, so the caller sets fObjName before opening the
  // object. It is appended to the full name, giving root.Items.Item0, but does not appear in the
  // JSON text, as the last check shows.
  w.fObjName = "Items.Item0";
  w.WriteBeginObject();
  EXPECT_EQ(w.fFullName, "root.Items.Item0");
  w.WriteEndObject();
  w.fObjName.clear();
  w.WriteEndArray().WriteEndObject();
  EXPECT_EQ(w.fFullName, "root");
  EXPECT_EQ(w.Text(), R"({"Font":{"Style":{}},"Items":[{}]})");
}

}  // namespace
