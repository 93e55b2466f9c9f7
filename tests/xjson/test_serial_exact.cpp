// RTTI JSON serializer: Currency values and one-byte characters are written so that
// every text form reads back to the same value, and every text form is valid UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "reflection.h"
#include "strutils.h"
#include "x.JSerial.h"
#include "x.JsonSerializer.h"

// A value followed by a later member: a value the reader refuses would lose it.
class tXCur : public rtl::TObject {
  RTL_OBJECT(tXCur)
 public:
  rtl::Currency Cur;
  std::string After;
};

RTL_CLASS(tXCur, rtl::TObject, rtl::creatable)
  .prop("Cur", &tXCur::Cur)
  .prop("After", &tXCur::After)
RTL_END

class tXChr : public rtl::TObject {
  RTL_OBJECT(tXChr)
 public:
  char Ch = ' ';
  std::string After;
};

RTL_CLASS(tXChr, rtl::TObject, rtl::creatable)
  .prop("Ch", &tXChr::Ch)
  .prop("After", &tXChr::After)
RTL_END

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// True when s is well-formed UTF-8 (no stray continuation byte, no cut sequence, no
// overlong form, no surrogate).
bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (n < 0 || i + static_cast<std::size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) return false;
    char32_t cp = n == 0 ? b : b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

// The message of a read, or "(no error)".
template <class T>
std::string ReadInto(T& target, const std::string& json) {
  TJsonSerializer sz;
  try {
    sz.JsonToObject(&target, json);
    return "(no error)";
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct CurCase {
  std::int64_t scaled;
  const char* text;  // the member's number text
};

// Values a double shows exactly keep the text they had; the others are written with
// their four decimals, trailing zeros dropped.
const CurCase kCurrencies[] = {
    {0, "0"},
    {10000, "1"},
    {125000, "12.5"},
    {-1, "-0.0001"},
    {1, "0.0001"},
    {-125000, "-12.5"},
    {1000000000, "100000"},
    {123456789, "12345.6789"},
    {9007199254740993LL, "900719925474.0993"},
    {-9007199254740993LL, "-900719925474.0993"},
    {9007199254740990LL, "900719925474.099"},
    {100000000000000001LL, "10000000000000.0001"},
    {kMax, "922337203685477.5807"},
    {kMin, "-922337203685477.5808"},
    {kMax - 1, "922337203685477.5806"},
    {kMin + 1, "-922337203685477.5807"},
};

}  // namespace

class SerialExact : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SerializerStartup(); }
};

TEST_F(SerialExact, CurrencyIsWrittenWithItsFourDecimalsAndReadBackExactly) {
  for (const CurCase& c : kCurrencies) {
    SCOPED_TRACE(c.text);
    tXCur src;
    src.Cur = rtl::Currency::FromScaled(c.scaled);
    src.After = "later";
    TJsonSerializer sz;
    const std::string json = sz.ObjectToJson(&src, false);
    // Today's form of the small values stays; the number text is exact for all.
    std::string want = "{\"Cur\":";
    want += c.scaled == 1 ? "1e-04" : c.scaled == -1 ? "-1e-04" : c.scaled == 1000000000 ? "1e+05" : c.text;
    want += ",\"After\":\"later\"}";
    EXPECT_EQ(json, want);
    for (const std::string& text : {json, GSZ().GetJS(&src), GSZ().GetJSRaw(&src)}) {
      tXCur back;
      EXPECT_EQ(ReadInto(back, text), "(no error)") << text;
      EXPECT_EQ(back.Cur.Scaled, c.scaled) << text;
      EXPECT_EQ(back.After, "later") << text;
    }
  }
}

// Texts an earlier writer left, and texts written by hand: all read to the nearest
// 1/10000; only values beyond the range fail (and then say so).
TEST_F(SerialExact, CurrencyTextsOfEarlierWritesAndOddFormsRead) {
  struct {
    const char* text;
    std::int64_t scaled;
  } cases[] = {
      {"900719925474.0992", 9007199254740992LL},  // what the double form wrote for ...0993
      {"922337203685477.6", kMax},                 // the largest value through a double
      {"-922337203685477.6", kMin},
      {"1e-04", 1},
      {"1E+05", 1000000000},
      {"0.00005", 0},  // halves to even, as values from a double are rounded
      {"0.00015", 2},
      {"-0.00015", -2},
      {"12.34565", 123456},
      {"12.345651", 123457},
      {"\"12.5\"", 125000},  // a quoted number
      {"1.5e3", 15000000},
      {"0.000000000000000000000000001", 0},
      {"123456789012.34567890123456789", 1234567890123457LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tXCur t;
    EXPECT_EQ(ReadInto(t, std::string("{\"Cur\":") + c.text + ",\"After\":\"x\"}"), "(no error)");
    EXPECT_EQ(t.Cur.Scaled, c.scaled);
    EXPECT_EQ(t.After, "x");
  }
  for (const char* text : {"922337203685479", "-922337203685479", "1e300", "\"abc\""}) {
    SCOPED_TRACE(text);
    tXCur t;
    t.Cur = rtl::Currency::FromScaled(7);
    EXPECT_NE(ReadInto(t, std::string("{\"Cur\":") + text + "}"), "(no error)");
    EXPECT_EQ(t.Cur.Scaled, 7);
  }
}

// Every one-byte character is the character of the same code, U+0000-U+00FF: escaped
// in the escaped forms, UTF-8 in the plain one, and read back from each.
TEST_F(SerialExact, EveryCharacterCodeThroughEveryTextForm) {
  for (int code = 0; code <= 0xFF; ++code) {
    SCOPED_TRACE(code);
    tXChr src;
    src.Ch = static_cast<char>(code);
    src.After = "later";
    TJsonSerializer sz;
    const std::string escaped = sz.ObjectToJson(&src, false);
    const std::string pretty = GSZ().GetJS(&src);
    const std::string plain = GSZ().GetJSRaw(&src);
    if (code >= 0x80) {
      char esc[16];
      std::snprintf(esc, sizeof esc, "\\u%04X", code);
      EXPECT_EQ(escaped, std::string("{\"Ch\":\"") + esc + "\",\"After\":\"later\"}");
      std::string utf8;
      rtl::AppendUtf8(utf8, static_cast<char32_t>(code));
      EXPECT_EQ(plain, "{\"Ch\":\"" + utf8 + "\",\"After\":\"later\"}");
    }
    for (const std::string& text : {escaped, pretty, plain}) {
      EXPECT_TRUE(ValidUtf8(text)) << text;
      tXChr back;
      EXPECT_EQ(ReadInto(back, text), "(no error)") << text;
      EXPECT_EQ(static_cast<unsigned char>(back.Ch), code) << text;
      EXPECT_EQ(back.After, "later") << text;
    }
  }
}

// A character beyond U+00FF has no one-byte form: refused, the old value kept.
TEST_F(SerialExact, CharacterTextsBeyondOneByteAreRefused) {
  for (const char* text : {"\"\\u0100\"", "\"\\u20AC\"", "\"\xE2\x82\xAC\"", "\"\xC3\xA9x\""}) {
    SCOPED_TRACE(text);
    tXChr t;
    t.Ch = 'k';
    EXPECT_NE(ReadInto(t, std::string("{\"Ch\":") + text + "}"), "(no error)");
    EXPECT_EQ(t.Ch, 'k');
  }
  tXChr t;
  EXPECT_EQ(ReadInto(t, "{\"Ch\":\"\\u00FF\"}"), "(no error)");
  EXPECT_EQ(static_cast<unsigned char>(t.Ch), 0xFF);
}
