// Streaming JSON reader: grammar, literals, numbers, strings, typed reads,
// wrong-state reads, skipping and full names.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "liblogtest.h"
#include "x.JSONReader.h"

namespace {

// Walks a whole document through Peek and the reads that fit each token and
// answers a trace: "{ name(a) i(1) }  $" and so on; a failure ends the trace
// with "!" and the exception's message.
std::string Walk(const std::string& text) {
  // A read that throws adds nothing to the trace, because each arm appends only after its read has
  // returned. The text before "!" is therefore the tokens read in full: "[1,]" gives "[ i(1) " and
  // then the message.
  std::istringstream in(text);
  XJSONReader r(in);
  std::string out;
  try {
    for (;;) {
      // Peek does not consume, so each arm has to perform the matching read. An arm without one
      // would see the same token again and the loop would never end.
      switch (r.Peek()) {
        case jstoBeginObject: r.ReadBeginObject(); out += "{"; break;
        case jstoEndObject: r.ReadEndObject(); out += "}"; break;
        case jstoBeginArray: r.ReadBeginArray(); out += "["; break;
        case jstoEndArray: r.ReadEndArray(); out += "]"; break;
        case jstoName: out += "name(" + r.ReadName() + ")"; break;
        case jstoBoolean: out += r.ReadBoolean() ? "true" : "false"; break;
        case jstoNull: r.ReadNull(); out += "null"; break;
        case jstoText: out += "s(" + r.ReadString() + ")"; break;
        case jstoNumber:
          // Both kinds of number arrive as jstoNumber, and only the peeked state tells them apart.
          // The i() form prints the converted value, so -0 shows as i(0), while n() keeps the
          // source text, so 1E-5 stays as written.
          if (r.PeekedState() == XJSONReader::jstInt64)
            out += "i(" + std::to_string(r.ReadInt64()) + ")";
          else
            out += "n(" + r.ReadString() + ")";
          break;
        // Returning here skips the blank added below, so a complete trace ends in "$" itself. The
        // prefix test at the end of the file relies on that last character.
        case jstoEOF: out += "$"; return out;
      }
      out += " ";
    }
  } catch (const EXJSONError& e) {
    // Only EXJSONError and classes derived from it become part of the trace. Any other exception
    // leaves Walk and fails the running test.
    out += "!";
    out += e.what();
  }
  return out;
}

// These expected endings carry the "!" that Walk puts before a message, so a case appends them
// directly to the tokens read before the failure, such as "[ i(1) " + kEV.
const std::string kEV = "!Value expected but invalid character found";
const std::string kEOI = "!End of JSON input reached.";
const std::string kRoot = "!Object or array expected as top-level value";

// The input goes to the reader byte for byte and the trace is compared exactly, including the
// blank after each token.
struct WalkCase {
  std::string input;
  std::string trace;
};

void CheckWalks(const std::vector<WalkCase>& cases) {
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the printed input
  // tells which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(Walk(c.input), c.trace) << "input: " << c.input;
}

TEST(JsonReaderGrammar, DocumentsAndStructureErrors) {
  // Order matters in these traces: "{}{}" delivers the first object in full before the second root
  // is refused. The end of input has no single message either: after "[" a value is missing, after
  // "[[]" the array is unterminated, and after "{" a name is expected.
  CheckWalks({
      {"{}", "{ } $"},
      {"[]", "[ ] $"},
      {"{} \r\n\t ", "{ } $"},
      {"{}{}", "{ } !Multiple root values not allowed"},
      {"[] x", "[ ] !Multiple root values not allowed"},
      {"{\"a\":1}}", "{ name(a) i(1) } !Multiple root values not allowed"},
      {"", kRoot},
      {"   \n", kRoot},
      {"\"a\"", kRoot},
      {"1", kRoot},
      {"true", kRoot},
      {"null", kRoot},
      {"}", kRoot},
      {"]", kEV},
      {"[1,]", "[ i(1) " + kEV},
      {"[,1]", "[ " + kEV},
      {"[", "[ " + kEV},
      {"{\"a\":1,}", "{ name(a) i(1) !Name expected"},
      {"{,}", "{ !Name expected"},
      {"{1:2}", "{ !Name expected"},
      {"{", "{ !Name expected"},
      {"[1 2]", "[ i(1) !Unterminated array"},
      {"[\"a\"", "[ s(a) !Unterminated array"},
      {"[[]", "[ [ ] !Unterminated array"},
      {"{\"a\" 1}", "{ name(a) !Colon expected"},
      {"{\"a\"", "{ name(a) !Colon expected"},
      {"{\"a\":}", "{ name(a) " + kEV},
      {"{\"a\":1 \"b\":2}", "{ name(a) i(1) !Unterminated object"},
      {"{\"a\":1", "{ name(a) " + kEOI},  // the number's end is not found
      {"{\"a\":1 ", "{ name(a) i(1) !Unterminated object"},
      {"['a']", "[ " + kEV},
      {"[1]//", "[ i(1) ] !Multiple root values not allowed"},
      // A UTF-8 byte-order mark before the root is skipped.
      {"\xEF\xBB\xBF{}", "{ } $"},
  });
}

TEST(JsonReaderGrammar, WhitespaceAroundEveryTokenReadsLikeCompactForm) {
  const std::string compact = R"({"a":[1,true,null,"  x"],"b":{"c":-2.5}})";
  // The blanks inside the quoted "  x" must survive while those around tokens vanish. The form
  // feed after true is not JSON whitespace by the standard, yet it is expected to end the literal
  // and be passed over.
  const std::string spread =
      " \t\r\n{ \r\n  \"a\" :\t[ 1 ,\n true\f,  null , \"  x\" ] ,\r\n  \"b\" : { \"c\" : -2.5 }\n}\n ";
  const std::string trace = "{ name(a) [ i(1) true null s(  x) ] name(b) { name(c) n(-2.5) } } $";
  EXPECT_EQ(Walk(compact), trace);
  EXPECT_EQ(Walk(spread), trace);
}

TEST(JsonReaderGrammar, Literals) {
  // Case is ignored, but the whole word must match and then end: "truex" and "true1" fail as
  // values. The end of the input also ends a complete word, so "[true" still delivers true and
  // fails on the array, whereas "[fals" fails inside the word.
  CheckWalks({
      {"[true,false,null]", "[ true false null ] $"},
      {"[TRUE,False,nUlL]", "[ true false null ] $"},
      {"[true ,false\t]", "[ true false ] $"},
      {"[truex]", "[ " + kEV},
      {"[true1]", "[ " + kEV},
      {"[true\"]", "[ " + kEV},
      {"[tru]", "[ " + kEV},
      {"[t]", "[ " + kEV},
      {"[nul]", "[ " + kEV},
      {"[fals", "[ " + kEOI},
      {"[true", "[ true !Unterminated array"},
      {"[yes]", "[ " + kEV},
      // A separator that is no literal character ends the word.
      {"[true/]", "[ true !Unterminated array"},
  });
}

TEST(JsonReaderGrammar, NumbersThroughTheScannerStates) {
  // A number needs a character after it to be complete, which is why "[1" reports the end of input
  // instead of delivering 1. At the Int64 edges, 922337203685477580 is the maximum divided by ten,
  // so one more digit fits only up to 7, or up to 8 when negative. One step past either edge the
  // number is still accepted, but as text.
  CheckWalks({
      {"[0]", "[ i(0) ] $"},
      {"[-0]", "[ i(0) ] $"},
      {"[0.5]", "[ n(0.5) ] $"},
      {"[-12]", "[ i(-12) ] $"},
      {"[0e5]", "[ n(0e5) ] $"},
      {"[1E-5,2e+3,-1.5e10]", "[ n(1E-5) n(2e+3) n(-1.5e10) ] $"},
      {"[1 ,2\t]", "[ i(1) i(2) ] $"},
      {"[01]", "[ " + kEV},
      {"[-01]", "[ " + kEV},
      {"[00]", "[ " + kEV},
      {"[-]", "[ " + kEV},
      {"[--1]", "[ " + kEV},
      {"[+1]", "[ " + kEV},
      {"[.5]", "[ " + kEV},
      {"[1.]", "[ " + kEV},
      {"[1.e5]", "[ " + kEV},
      {"[1e]", "[ " + kEV},
      {"[1e+]", "[ " + kEV},
      {"[1e5.0]", "[ " + kEV},
      {"[1.5.2]", "[ " + kEV},
      {"[1-2]", "[ " + kEV},
      {"[1e-2-3]", "[ " + kEV},
      {"[1a]", "[ " + kEV},
      {"[1\"]", "[ " + kEV},
      {"[1", "[ " + kEOI},
      {"[1.5", "[ " + kEOI},
      // The edges of Int64.
      {"[9223372036854775807]", "[ i(9223372036854775807) ] $"},
      {"[9223372036854775808]", "[ n(9223372036854775808) ] $"},
      {"[-9223372036854775808]", "[ i(-9223372036854775808) ] $"},
      {"[-9223372036854775809]", "[ n(-9223372036854775809) ] $"},
      {"[-9223372036854775810]", "[ n(-9223372036854775810) ] $"},
      {"[922337203685477580]", "[ i(922337203685477580) ] $"},
      {"[99999999999999999999999]", "[ n(99999999999999999999999) ] $"},
      {"[-99999999999999999999999]", "[ n(-99999999999999999999999) ] $"},
  });
}

TEST(JsonReaderGrammar, NumberLengthLimit) {
  // At most 254 characters: the terminator is the 255th read.
  const std::string d254(254, '7');
  const std::string d255(255, '7');
  // Two characters for "1." and 252 fives make 254, so the limit is checked for the whole number
  // text and not just for a run of integer digits.
  const std::string f254 = "1." + std::string(252, '5');
  // 254 digits are far beyond Int64, so the value comes back as n() with all its digits, which
  // also shows that nothing was cut off.
  EXPECT_EQ(Walk("[" + d254 + "]"), "[ n(" + d254 + ") ] $");
  EXPECT_EQ(Walk("[" + f254 + "]"), "[ n(" + f254 + ") ] $");
  EXPECT_EQ(Walk("[" + d255 + "]"), "[ " + kEV);
  EXPECT_EQ(Walk("[" + d255 + "9]"), "[ " + kEV);
}

TEST(JsonReaderGrammar, NestingDepthLimit) {
  // 255 open arrays are the deepest nesting accepted. The expected trace is built from the same
  // count, one "[ " and one "] " per level.
  const std::string open255(255, '['), close255(255, ']');
  std::string expect;
  for (int i = 0; i < 255; ++i) expect += "[ ";
  for (int i = 0; i < 255; ++i) expect += "] ";
  EXPECT_EQ(Walk(open255 + close255), expect + "$");

  // This input opens 256 arrays. The closing brackets play no part, since the failure comes at the
  // 256th opening.
  std::istringstream in(open255 + "[" + close255 + "]");
  XJSONReader r(in);
  for (int i = 0; i < 255; ++i) r.ReadBeginArray();
  // Peeking at the bracket that is one too deep still succeeds. The limit is enforced by the read
  // that would enter the level.
  EXPECT_EQ(r.Peek(), jstoBeginArray);
  try {
    r.ReadBeginArray();
    FAIL() << "256th level accepted";
  } catch (const XJSONReader::ETooManyDepthLevels& e) {
    EXPECT_STREQ(e.what(), "Maximum level of nested structured reached.");
  }

  // SkipValue counts the same levels.
  std::istringstream in2("[" + open255 + close255 + "]");
  // The text holds 1 + 255 = 256 levels. One is entered by hand, so SkipValue has to open the
  // other 255 and fails on the last, which shows that it counts from the current depth and not
  // from zero.
  XJSONReader r2(in2);
  r2.ReadBeginArray();
  EXPECT_THROW(r2.SkipValue(), XJSONReader::ETooManyDepthLevels);
}

TEST(JsonReaderStrings, EscapesAndUtf8) {
  const std::string kInv = "!Invalid code at position ";
  CheckWalks({
      {R"(["  two blanks"])", "[ s(  two blanks) ] $"},
      {R"(["a\"b"])", "[ s(a\"b) ] $"},
      {R"(["\\\/\b\f\n\r\t"])", "[ s(\\/\b\f\n\r\t) ] $"},
      {R"(["\u00E9t\u00e9"])", "[ s(\xC3\xA9t\xC3\xA9) ] $"},
      {R"({"\u0041":1})", "{ name(A) i(1) } $"},
      {R"({"a\"b":1})", "{ name(a\"b) i(1) } $"},
      {R"(["\u0000"])", std::string("[ s(") + '\0' + ") ] $"},
      {R"(["\uD83D\uDE00"])", "[ s(\xF0\x9F\x98\x80) ] $"},
      {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", "[ s(\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80) ] $"},
      // A lone surrogate has no UTF-8 form: it reads as U+FFFD.
      {R"(["\uD83Dx"])", "[ s(\xEF\xBF\xBDx) ] $"},
      {R"(["\uDE00"])", "[ s(\xEF\xBF\xBD) ] $"},
      // Positions of the failing backslash, 1-based, in UTF-16 code units.
      {R"(["\x"])", "[ " + kInv + "1"},
      {R"(["ab\x"])", "[ " + kInv + "3"},
      {"[\"\xC3\xA9\\x\"]", "[ " + kInv + "2"},
      {"[\"\xF0\x9F\x98\x80\\x\"]", "[ " + kInv + "3"},
      {R"(["\n\x"])", "[ " + kInv + "3"},
      {R"(["\u0041\q"])", "[ " + kInv + "7"},
      {R"(["\u12"])", "[ " + kInv + "1"},
      {R"(["\u12G4"])", "[ " + kInv + "1"},
      {R"({"a\x":1})", "{ " + kInv + "2"},
      // Cut off by the end of the input.
      {R"(["abc)", "[ " + kEOI},
      {R"(["abc\")", "[ " + kEOI},
      {R"({"ab)", "{ " + kEOI},
      // Invalid UTF-8: stray continuation, overlong, encoded surrogate, cut sequence, > U+10FFFF.
      {"[\"\x80\"]", "[ !Invalid UTF-8 sequence in JSON input."},
      {"[\"\xC0\xAF\"]", "[ !Invalid UTF-8 sequence in JSON input."},
      {"[\"\xED\xA0\x80\"]", "[ !Invalid UTF-8 sequence in JSON input."},
      {"[\"\xE2\x82\"]", "[ !Invalid UTF-8 sequence in JSON input."},
      {"[\"\xF4\x90\x80\x80\"]", "[ !Invalid UTF-8 sequence in JSON input."},
      {"{\"\xFF\":1}", "{ !Invalid UTF-8 sequence in JSON input."},
      // Outside strings a non-ASCII byte is no value.
      {"[\xC3\xA9]", "[ " + kEV},
  });
}

TEST(JsonReaderStrings, AFailedStringIsConsumedWhole) {
  // After a bad escape or bad UTF-8 the next member still reads, so a caller
  // that logs the failed value can go on.
  std::istringstream in("{\"a\":\"x\\qy\",\"b\":\"\x80\\\"}\",\"c\":3}");
  XJSONReader r(in);
  r.ReadBeginObject();
  EXPECT_EQ(r.ReadName(), "a");
  EXPECT_THROW(r.ReadString(), XJSONReader::EInvalidEscape);
  // No skip is needed between the failed read and this name: the failure has already moved the
  // reader past the closing quote.
  EXPECT_EQ(r.ReadName(), "b");
  EXPECT_THROW(r.ReadString(), XJSONStreamReader::EInvalidUTF8);
  EXPECT_EQ(r.ReadName(), "c");
  EXPECT_EQ(r.ReadInteger(), 3);
  r.ReadEndObject();
  EXPECT_TRUE(r.Eof());
}

TEST(JsonReaderStrings, UnescapeEndOfString) {
  // Unescape is called without a reader and takes the text between the quotes. In a document a
  // final backslash would escape the closing quote, so this ending has to be tested directly. Its
  // message carries no position.
  EXPECT_EQ(XJSONReader::Unescape("plain"), "plain");
  try {
    XJSONReader::Unescape("ab\\");
    FAIL();
  } catch (const XJSONReader::EInvalidEscape& e) {
    EXPECT_STREQ(e.what(), "Unexpected end of string");
  }
}

TEST(JsonReaderStrings, PeekNameLeavesTheNameInPlace) {
  std::istringstream in(R"({"a\"b":1,"c":2})");
  XJSONReader r(in);
  r.ReadBeginObject();
  EXPECT_EQ(r.Peek(), jstoName);
  // The name is returned unescaped, and asking twice must give the same answer, so peeking neither
  // consumes the name nor decodes it a second time.
  EXPECT_EQ(r.PeekName(), "a\"b");
  EXPECT_EQ(r.PeekName(), "a\"b");
  EXPECT_EQ(r.ReadName(), "a\"b");
  EXPECT_EQ(r.ReadInt64(), 1);
  EXPECT_EQ(r.PeekName(), "c");  // peeks first when nothing is peeked
  EXPECT_EQ(r.ReadName(), "c");
  // The reader now stands before the value 2. PeekName does not look past a value for the next
  // name but reports a wrong state.
  EXPECT_THROW(r.PeekName(), XJSONReader::EInvalidStateException);
}

// ---------------------------------------------------------------------------
// Typed reads

enum class Op { Int64, Integer, Double, String };

// The last two fields matter only if expect starts with "!". Successful rows fill them with
// jstoEOF and an empty string, which are never compared.
struct TypedCase {
  std::string value;  // the one element of an array
  Op op;
  std::string expect;      // the answer as text, or "!" + message
  XJSONToken after;        // Peek after a failed read
  std::string afterRead;   // ReadString (or ReadInt64 for jstInt64) after a failure
};

// Turning each result into text lets one table and one comparison serve all four reads. A failure
// passes through to the caller, which turns it into "!" and the message.
std::string TypedRead(XJSONReader& r, Op op) {
  switch (op) {
    case Op::Int64: return std::to_string(r.ReadInt64());
    case Op::Integer: return std::to_string(r.ReadInteger());
    case Op::Double: {
      std::ostringstream s;
      // 17 significant digits are enough to tell any two doubles apart, and the default format
      // drops trailing zeros, so 2.5 still prints as "2.5".
      s.precision(17);
      s << r.ReadDouble();
      return s.str();
    }
    case Op::String: return r.ReadString();
  }
  // Reached only if op holds a value outside the enumerators, since each case returns.
  return "";
}

TEST(JsonReaderTyped, Conversions) {
  // The blank at the end belongs to the message. ReadInteger shares ordinal 11 with ReadInt64, and
  // ReadDouble reports 12.
  const std::string e11 = "!Invalid Json parser state. Expected state: 11 ";
  const std::string e12 = "!Invalid Json parser state. Expected state: 12 ";
  const std::vector<TypedCase> cases = {
      {"42", Op::Int64, "42", jstoEOF, ""},
      {"\"42\"", Op::Int64, "42", jstoEOF, ""},
      {"4.2e1", Op::Int64, "42", jstoEOF, ""},
      {"\"42.0\"", Op::Int64, "42", jstoEOF, ""},
      {"\"-7\"", Op::Int64, "-7", jstoEOF, ""},
      {"\"+7\"", Op::Int64, "7", jstoEOF, ""},
      {"-9223372036854775808", Op::Int64, "-9223372036854775808", jstoEOF, ""},
      {"9223372036854775807", Op::Int64, "9223372036854775807", jstoEOF, ""},
      {"\"9223372036854775807\"", Op::Int64, "9223372036854775807", jstoEOF, ""},
      {"-9.223372036854775808e18", Op::Int64, "-9223372036854775808", jstoEOF, ""},
      {"42.5", Op::Int64, e11, jstoText, "42.5"},
      {"9223372036854775808", Op::Int64, e11, jstoText, "9223372036854775808"},
      {"9.3e18", Op::Int64, e11, jstoText, "9.3e18"},
      {"1e300", Op::Int64, e11, jstoText, "1e300"},
      {"\"abc\"", Op::Int64, "!'abc' is not a valid floating point value", jstoText, "abc"},
      {"\"\"", Op::Int64, "!'' is not a valid floating point value", jstoText, ""},
      {"\"a\\u0041\"", Op::Int64, "!'a\\u0041' is not a valid floating point value", jstoText,
       "aA"},
      {"7", Op::Integer, "7", jstoEOF, ""},
      {"\"7\"", Op::Integer, "7", jstoEOF, ""},
      {"-2147483648", Op::Integer, "-2147483648", jstoEOF, ""},
      {"2147483647", Op::Integer, "2147483647", jstoEOF, ""},
      {"2.147483647e9", Op::Integer, "2147483647", jstoEOF, ""},
      {"2147483648", Op::Integer, e11, jstoNumber, "2147483648"},
      {"-2147483649", Op::Integer, e11, jstoNumber, "-2147483649"},
      {"\"2147483648\"", Op::Integer, e11, jstoText, "2147483648"},
      {"2.147483648e9", Op::Integer, e11, jstoText, "2.147483648e9"},
      {"0.5", Op::Integer, e11, jstoText, "0.5"},
      {"\"x\"", Op::Integer, "!'x' is not a valid floating point value", jstoText, "x"},
      {"2.5", Op::Double, "2.5", jstoEOF, ""},
      {"\"2.5\"", Op::Double, "2.5", jstoEOF, ""},
      {"-3", Op::Double, "-3", jstoEOF, ""},
      {"9223372036854775808", Op::Double, "9.2233720368547758e+18", jstoEOF, ""},
      {"1e-400", Op::Double, "0", jstoEOF, ""},
      {"1e999", Op::Double, "!'1e999' is not a valid floating point value", jstoText, "1e999"},
      {"\"2,5\"", Op::Double, "!'2,5' is not a valid floating point value", jstoText, "2,5"},
      {"\"nan\"", Op::Double, "!'nan' is not a valid floating point value", jstoText, "nan"},
      {"true", Op::Double, e12, jstoBoolean, ""},
      {"-12", Op::String, "-12", jstoEOF, ""},
      {"1.50", Op::String, "1.50", jstoEOF, ""},
      {"\"\\u00e9\"", Op::String, "\xC3\xA9", jstoEOF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value " + c.value);
    std::istringstream in("[" + c.value + "]");
    XJSONReader r(in);
    r.ReadBeginArray();
    std::string got;
    try {
      got = TypedRead(r, c.op);
    } catch (const EXJSONError& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.expect);
    // A failed typed read must leave the value in place, so the same element is peeked and read
    // once more in its original form.
    if (c.expect[0] == '!') {
      EXPECT_EQ(r.Peek(), c.after);
      if (c.after == jstoText) {
        EXPECT_EQ(r.ReadString(), c.afterRead);
      } else if (c.after == jstoNumber) {
        EXPECT_EQ(std::to_string(r.ReadInt64()), c.afterRead);
      }
      // For the boolean row nothing above has consumed the value, so the end of the array is not
      // next yet.
      if (c.after != jstoBoolean) {
        EXPECT_EQ(r.Peek(), jstoEndArray);
      }
    } else {
      // A successful read has to use up the single element completely, including the closing quote
      // of a quoted number.
      EXPECT_EQ(r.Peek(), jstoEndArray);
    }
  }
}

// Every number reads as the nearest double, the value the standard conversion gives:
// random mantissas of up to 20 digits with and without fraction and exponent, and the
// edges of the exact ranges (2^53, ten to the 22nd and 23rd, the smallest and largest).
TEST(JsonReaderTyped, NumbersReadAsTheNearestDouble) {
  // 9007199254740993 is 2^53 + 1 and lies exactly between two doubles, so it tests the tie rule:
  // the even neighbour, 9007199254740992, is the expected one.
  std::vector<std::string> texts = {"0.1", "0.3", "-0.0", "9007199254740991.5", "9007199254740993",
                                    "900719925474099.3", "1e22", "1e23", "-4.35e-22", "3e-23",
                                    "1.7976931348623157e308", "4.9e-324", "2.2250738585072014e-308",
                                    "123456789012345.678", "0.000001", "1E+2", "7e-0"};
  // The fixed seed makes a failing run repeatable with the same build.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    std::string t = rng() % 4 == 0 ? "-" : "";
    const int intDigits = 1 + static_cast<int>(rng() % 17);
    // The first digit runs from 1 to 9 because the reader refuses a leading zero before further
    // digits, as in "01".
    t += static_cast<char>('1' + rng() % 9);
    for (int i = 1; i < intDigits; ++i) t += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) {
      t += '.';
      const int fracDigits = 1 + static_cast<int>(rng() % 18);
      for (int i = 0; i < fracDigits; ++i) t += static_cast<char>('0' + rng() % 10);
    }
    // Exponents stay between -39 and 39. With at most 17 integer digits the values are far from
    // overflow and underflow, so each of the random texts has a finite result to compare.
    if (rng() % 3 == 0) t += (rng() % 2 ? "e-" : "E") + std::to_string(rng() % 40);
    texts.push_back(t);
  }
  std::string doc = "[";
  for (const std::string& t : texts) doc += t + ",";
  // The comma after the last number would be an error in the array, so it is overwritten by the
  // closing bracket. The list starts with fixed entries, so there is always a comma to replace.
  doc.back() = ']';
  std::istringstream in(doc);
  XJSONReader r(in);
  r.ReadBeginArray();
  for (const std::string& t : texts) {
    double want = 0;
    // from_chars rounds to the nearest double and ignores the locale, which makes it a fit
    // reference. The numbers are taken in the order in which they were written to the document.
    std::from_chars(t.data(), t.data() + t.size(), want);
    const double got = r.ReadDouble();
    // Comparing the bytes is stricter than ==, which would accept 0.0 for "-0.0".
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t << " read as " << got;
  }
  r.ReadEndArray();
}

TEST(JsonReaderTyped, BufferedValueStillReadsAsDouble) {
  std::istringstream in(R"(["12.5"])");
  XJSONReader r(in);
  r.ReadBeginArray();
  // "12.5" is a valid number but no integer. The failed attempt leaves the text in the buffered
  // state, from which ReadDouble can still take it.
  EXPECT_THROW(r.ReadInteger(), XJSONReader::EInvalidStateException);
  EXPECT_EQ(r.PeekedState(), XJSONReader::jstBuffered);
  EXPECT_DOUBLE_EQ(r.ReadDouble(), 12.5);
  r.ReadEndArray();
  EXPECT_TRUE(r.Eof());
}

TEST(JsonReaderTyped, WrongStateReportsTheExpectedOrdinal) {
  using Read = void (*)(XJSONReader&);
  struct Case {
    const char* input;  // the reader sits after the first "[" of each input
    Read read;
    int ordinal;
  };
  // Each read meets a token it cannot accept, and the ordinal names the state the read wanted, not
  // the one it found. Lambdas without captures convert to the plain function pointer type Read.
  const std::vector<Case> cases = {
      {"[1]", [](XJSONReader& r) { r.ReadBeginObject(); }, 1},
      {"[1]", [](XJSONReader& r) { r.ReadEndObject(); }, 2},
      {"[1]", [](XJSONReader& r) { r.ReadBeginArray(); }, 3},
      {"[1]", [](XJSONReader& r) { r.ReadEndArray(); }, 4},
      {"[1]", [](XJSONReader& r) { r.ReadBoolean(); }, 5},
      {"[1]", [](XJSONReader& r) { r.ReadNull(); }, 7},
      {"[true]", [](XJSONReader& r) { r.ReadString(); }, 8},
      {"[1]", [](XJSONReader& r) { r.ReadName(); }, 10},
      {"[null]", [](XJSONReader& r) { r.ReadInt64(); }, 11},
      {"[true]", [](XJSONReader& r) { r.ReadInteger(); }, 11},
      {"[{}]", [](XJSONReader& r) { r.ReadDouble(); }, 12},
      {"[[]]", [](XJSONReader& r) { r.ReadString(); }, 8},
      {"[\"a\"]", [](XJSONReader& r) { r.ReadBoolean(); }, 5},
      {"[]", [](XJSONReader& r) { r.ReadNull(); }, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    XJSONReader r(in);
    r.ReadBeginArray();
    try {
      c.read(r);
      // Reached only if the read wrongly succeeds. It records the failure without leaving the
      // loop, so the other rows still run.
      ADD_FAILURE() << "no failure";
    } catch (const XJSONReader::EInvalidStateException& e) {
      EXPECT_EQ(e.Expected(), c.ordinal);
      EXPECT_EQ(std::string(e.what()),
                "Invalid Json parser state. Expected state: " + std::to_string(c.ordinal) + " ");
    }
  }
}

// ---------------------------------------------------------------------------
// Navigation

TEST(JsonReaderNavigation, HasNextNullAndEof) {
  // The blank after the closing brace makes Eof pass over trailing whitespace before it can
  // answer.
  std::istringstream in(R"({"a":null,"b":[]} )");
  XJSONReader r(in);
  EXPECT_TRUE(r.HasNext());
  r.ReadBeginObject();
  EXPECT_TRUE(r.HasNext());
  EXPECT_EQ(r.ReadName(), "a");
  // IsNull only looks at the token. ReadNull is still needed to move on to the next name.
  EXPECT_TRUE(r.IsNull());
  r.ReadNull();
  EXPECT_EQ(r.ReadName(), "b");
  EXPECT_FALSE(r.IsNull());
  r.ReadBeginArray();
  EXPECT_FALSE(r.HasNext());
  r.ReadEndArray();
  EXPECT_FALSE(r.HasNext());
  r.ReadEndObject();
  // False means the end of an object or array is next, not the end of the document. A loop over
  // root values therefore has to test Eof as well.
  EXPECT_TRUE(r.HasNext());  // also True at the end
  EXPECT_TRUE(r.Eof());
  EXPECT_EQ(r.Peek(), jstoEOF);
}

TEST(JsonReaderNavigation, SkipValueSkipsWholeValuesAndSingleTokens) {
  // The skipped values contain an escaped quote, a brace and a bracket inside strings. Matching
  // brackets without regard to strings would stop in the wrong place, and the read of "keep" would
  // fail.
  std::istringstream in(
      R"({"s":"x\"}","o":{"x":[1,{"y":"]"}],"z":{}},"a":[[],[true]],"n":-1.5e3,"keep":3,"last":{}})");
  XJSONReader r(in);
  r.ReadBeginObject();
  for (const char* name : {"s", "o", "a", "n"}) {
    EXPECT_EQ(r.ReadName(), name);
    r.SkipValue();
  }
  // One level belongs to the document and one to the open object. The skipped values have left no
  // scope of their own behind.
  EXPECT_EQ(r.StackSize(), 2);
  EXPECT_EQ(r.ReadName(), "keep");
  EXPECT_EQ(r.ReadInteger(), 3);
  // A name alone is skipped without its value; then the value; then the end with its scope.
  EXPECT_EQ(r.Peek(), jstoName);
  r.SkipValue();
  EXPECT_EQ(r.Peek(), jstoBeginObject);
  r.SkipValue();
  EXPECT_EQ(r.Peek(), jstoEndObject);
  // Skipping an end token closes its scope just as ReadEndObject would, which brings the stack
  // down from 2 to 1.
  r.SkipValue();
  EXPECT_EQ(r.StackSize(), 1);
  EXPECT_TRUE(r.Eof());
}

TEST(JsonReaderNavigation, FullNames) {
  std::istringstream in(R"({"a":{"b":{}},"list":[{},{}],"c":{"d":{"e":{}}}})");
  XJSONReader r(in);
  r.ReadBeginObject();
  EXPECT_EQ(r.fFullName, "root");
  r.ReadName();
  r.ReadBeginObject();
  EXPECT_EQ(r.fFullName, "root.a");
  r.ReadName();
  r.ReadBeginObject();
  EXPECT_EQ(r.fFullName, "root.a.b");
  r.ReadEndObject();
  EXPECT_EQ(r.fFullName, "root.a");
  // The name that led into the object must not stay pending after its end, or a later object could
  // take it over.
  EXPECT_EQ(r.fDeferredName, "");
  r.ReadEndObject();
  EXPECT_EQ(r.fFullName, "root");
  // Arrays leave the full name alone: the first item takes the pending name,
  // the second starts again from "root." + fObjName.
  EXPECT_EQ(r.ReadName(), "list");
  r.ReadBeginArray();
  r.ReadBeginObject();
  EXPECT_EQ(r.fFullName, "root.list");
  r.ReadEndObject();
  r.fObjName = "list.Item2";
  r.ReadBeginObject();
  EXPECT_EQ(r.fFullName, "root.list.Item2");
  r.ReadEndObject();
  r.fObjName.clear();
  r.ReadEndArray();
  // The last item's end leaves its holder's path; the list's reader restores the full name.
  EXPECT_EQ(r.fFullName, "root.list");
  // The test does here what the reader of the list is expected to do. Without it, the path of "c"
  // would start from "root.list".
  r.fFullName = "root";
  r.ReadName();
  r.ReadBeginObject();
  r.ReadName();
  r.ReadBeginObject();
  r.ReadName();
  // The name set here replaces only the one that peekedObject answers. The path is still extended
  // with the name read from the document, "e".
  r.SetCurrentName("held");
  r.ReadBeginObject();
  EXPECT_EQ(r.fFullName, "root.c.d.e");
  EXPECT_EQ(r.peekedObject(), "held");
  r.ReadEndObject();
  EXPECT_EQ(r.fFullName, "root.c.d");
}

// Each reader class reaches the logger of its own class name.
TEST(JsonReaderNavigation, EachClassHasItsLogger) {
  std::istringstream in("{}");
  XJSONReader r(in);
  XJSONStreamReader source(in);
  // Addresses are compared, so it has to be the very same logger object and not one with equal
  // settings.
  EXPECT_EQ(&r.brel(), &brelCFG("XJSONReader"));
  EXPECT_EQ(&source.brel(), &brelCFG("XJSONStreamReader"));
  EXPECT_EQ(source.brel().OwnerClass(), "XJSONStreamReader");
  EXPECT_NE(&r.brel(), &brel());
}

TEST(JsonReaderNavigation, ChopName) {
  std::istringstream in("{}");
  XJSONReader r(in);
  // The text is cut at its last dot, so ".." leaves ".". Neither "root" nor an empty name has a
  // parent, and both answer "root".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"root.Font.Style", "root.Font"}, {"root.Font", "root"}, {"root", "root"},
      {"", "root"}, {"a.b.c.d", "a.b.c"}, {"..", "."},
  };
  for (const auto& [in_, out] : cases) EXPECT_EQ(r.ChopName(in_), out) << in_;
}

// ---------------------------------------------------------------------------
// Source stream

TEST(JsonReaderSource, CopiesFromTheCurrentPositionAcrossBlocks) {
  // A string of 3 MiB spans several copy blocks.
  const std::string big(3 * 1048576 + 17, 'x');
  std::stringstream s;
  s << "garbage[\"" << big << "\",1]";
  // The seven letters of "garbage" lie before this position. Had the reader started from the
  // beginning of the stream, the root would not be an array.
  s.seekg(7);
  XJSONReader r(s);
  r.ReadBeginArray();
  EXPECT_EQ(r.ReadString(), big);
  EXPECT_EQ(r.ReadInt64(), 1);
  r.ReadEndArray();
  EXPECT_TRUE(r.Eof());
}

// A source that cannot seek: it hands out its text in small pieces.
class PipeBuf : public std::streambuf {
public:
  // The buffer keeps its own copy, and underflow hands out pointers into it, so FText must not
  // change while the stream is read.
  explicit PipeBuf(std::string text) : FText(std::move(text)) {}

protected:
  // Called when the current piece is used up. Seeking is not overridden, and the base class
  // answers a seek with failure, which is what makes this source behave like a pipe.
  int_type underflow() override {
    if (FAt >= FText.size()) return traits_type::eof();
    // Pieces of 7 characters force many refills, and the last piece is shorter: with 10 characters
    // the pieces are 7 and 3.
    const std::size_t n = std::min<std::size_t>(7, FText.size() - FAt);
    char* p = FText.data() + FAt;
    setg(p, p, p + n);
    FAt += n;
    // The conversion keeps a byte such as 0xFF from being mistaken for the end of the stream where
    // char is signed.
    return traits_type::to_int_type(*p);
  }

private:
  std::string FText;
  // Offset of the first character not yet handed out. It moves ahead by a whole piece, so it runs
  // in front of what the reader has consumed.
  std::size_t FAt = 0;
};

TEST(JsonReaderSource, ReadsAStreamThatCannotSeek) {
  const std::string big(1048576 + 3, 'y');
  // Three characters more than 1 MiB, so reading has to go on past that size without knowing the
  // length of the source.
  PipeBuf buf("[\"" + big + "\",true]");
  std::istream in(&buf);
  XJSONReader r(in);
  r.ReadBeginArray();
  EXPECT_EQ(r.ReadString(), big);
  EXPECT_TRUE(r.ReadBoolean());
  r.ReadEndArray();
  EXPECT_TRUE(r.Eof());
}

TEST(JsonReaderSource, EveryPrefixOfADocumentFailsCleanly) {
  const std::string doc =
      R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\"y"],"b":{"c":{}},"d":"\uD83D\uDE00"})";
  // The full text is left out of the loop. Its last character is the brace that closes the root,
  // so each shorter prefix is incomplete and must fail, the empty one included.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    const std::string t = Walk(doc.substr(0, n));
    ASSERT_FALSE(t.empty());
    // The document itself contains no "!", so finding one in the trace can only mean a reported
    // error.
    EXPECT_EQ(t.find('!') != std::string::npos, true) << "prefix " << n << ": " << t;
  }
  // The counterpart to the loop: the uncut document reads to its end, so the failures above come
  // from the cutting alone.
  EXPECT_EQ(Walk(doc).back(), '$');
}

}  // namespace
