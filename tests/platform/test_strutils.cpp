/*
 * Runs tables of text through the UTF-8/UTF-16 conversions and the ASCII case helpers. Each
 * conversion row is checked forwards, by its unit count and backwards, so malformed input has one
 * pinned answer in every direction. The remaining tests cover single code points, decoding at an
 * offset, offsets mapped to UTF-16 positions, and comparison with and without case.
 */
#include "strutils.h"

#include <gtest/gtest.h>

#include <string>

using namespace rtl;

namespace {

// Kept apart from utf8 because malformed input does not round-trip: the byte 80 becomes U+FFFD,
// which comes back as EF BF BD.
struct Utf8Case {
  const char* name;
  std::string utf8;        // input bytes
  std::u16string utf16;    // Utf8ToUtf16 result
  std::string back;        // Utf16ToUtf8 of that result
};

TEST(StrUtils, Utf8ToUtf16Table) {
  const Utf8Case cases[] = {
      {"empty", "", u"", ""},
      {"ascii", "abc", u"abc", "abc"},
      {"two byte", "\xC3\xA9", u"\u00E9", "\xC3\xA9"},
      {"three byte", "\xE2\x82\xAC", u"\u20AC", "\xE2\x82\xAC"},
      {"four byte -> pair", "\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"truncated sequence", "a\xE2\x82", u"a\uFFFD\uFFFD", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"stray continuation", "\x80z", u"\uFFFDz", "\xEF\xBF\xBDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::u16string(4, u'\uFFFD'),
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad byte FF", "\xFF", u"\uFFFD", "\xEF\xBF\xBD"},
      // A surrogate in three-byte form is kept as that unit; back to UTF-8 it is lone.
      {"encoded lone surrogate", "\xED\xA0\x80", std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16Length(c.utf8), c.utf16.size());
    // Starts from the expected UTF-16, not from the converted result, so each direction is judged
    // on its own.
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.back);
  }
}

// Each unpaired surrogate becomes one U+FFFD and its neighbours survive. A low unit before a high
// one is no pair, so that row yields two. The split literal keeps 'b' from being read as a further
// hex digit of \xBD.
TEST(StrUtils, Utf16ToUtf8LoneSurrogates) {
  const struct {
    const char* name;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"high at end", std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
      {"low alone", std::u16string{char16_t(0xDE00), u'b'}, "\xEF\xBF\xBD" "b"},
      {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high then ascii", std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
  }
}

TEST(StrUtils, AppendUtf8) {
  EXPECT_EQ(Utf8Of(U'A'), "A");
  EXPECT_EQ(Utf8Of(0x7FF), "\xDF\xBF");
  EXPECT_EQ(Utf8Of(0xFFFF), "\xEF\xBF\xBF");
  EXPECT_EQ(Utf8Of(0x10FFFF), "\xF4\x8F\xBF\xBF");
  // A surrogate code point is written in its three-byte form here, whereas Utf16ToUtf8 replaces a
  // lone one. Only the value above 0x10FFFF turns into U+FFFD.
  EXPECT_EQ(Utf8Of(0xDC00), "\xED\xB0\x80");
  EXPECT_EQ(Utf8Of(0x110000), "\xEF\xBF\xBD");
  std::string s = "x";
  AppendUtf8(s, 0);
  // The explicit length keeps the NUL; built from the literal alone, the string would end after
  // "x".
  EXPECT_EQ(s, std::string("x\0", 2));
}

TEST(StrUtils, DecodeUtf8StaysInsideText) {
  char32_t cp = 0;
  std::size_t len = 0;
  const std::string s = "a\xF0\x9F\x98\x80";
  ASSERT_TRUE(DecodeUtf8(s, 1, cp, len));
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(len, 4u);
  // Cut short by the view's end, even though the bytes go on in memory.
  EXPECT_FALSE(DecodeUtf8(std::string_view(s).substr(0, 4), 1, cp, len));
  EXPECT_FALSE(DecodeUtf8(s, s.size(), cp, len));
}

// The result is one-based: the UTF-16 units before the byte offset, plus one. For offset 7 that is
// 1 + 1 + 2 units, giving 5; an offset past the end counts the whole text, 5 units, giving 6.
TEST(StrUtils, Utf16Position) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(Utf16Position(s, 0), 1u);
  EXPECT_EQ(Utf16Position(s, 1), 2u);  // é
  EXPECT_EQ(Utf16Position(s, 3), 3u);  // 😀 (two units)
  EXPECT_EQ(Utf16Position(s, 7), 5u);  // z
  EXPECT_EQ(Utf16Position(s, 100), 6u);
}

TEST(StrUtils, CaseFolding) {
  const struct {
    std::string a, b;
    bool same;
    int cmp;  // CompareText(a, b) ignoring case
    int cmpCase;
  } cases[] = {
      {"", "", true, 0, 0},
      {"Name", "nAME", true, 0, -1},
      {"abc", "abd", false, -1, -1},
      {"ab", "abc", false, -1, -1},
      {"abc", "AB", false, 1, 1},
      // Only A-Z fold: '[' sits between 'Z' and 'a' and sorts after letters here.
      {"[", "a", false, -1, -1},
      {"[", "A", false, -1, 1},
      // Non-ASCII bytes never fold and compare unsigned.
      {"\xC3\x89", "\xC3\xA9", false, -1, -1},
      {"\xC3\xA9", "z", false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(SameText(c.a, c.b), c.same);
    EXPECT_EQ(CompareText(c.a, c.b), c.cmp);
    // Swapping the arguments must flip the sign exactly, so results are -1, 0 or 1 and not just
    // any signed number.
    EXPECT_EQ(CompareText(c.b, c.a), -c.cmp);
    EXPECT_EQ(CompareText(c.a, c.b, true), c.cmpCase);
  }
  EXPECT_EQ(LowerCase("MiXeD-09_\xC3\x89"), "mixed-09_\xC3\x89");
  EXPECT_EQ(UpperCase("MiXeD-09_\xC3\xA9"), "MIXED-09_\xC3\xA9");
  // '@' sits just before 'A' and '{' just after 'z', so a range check that is off by one would
  // change them.
  EXPECT_EQ(LowerAscii('@'), '@');
  EXPECT_EQ(UpperAscii('{'), '{');
}

}  // namespace
