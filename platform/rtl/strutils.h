// Small text helpers shared across the tree: UTF-8 / UTF-16 conversion, UTF-16
// lengths (positions and lengths shown to users are counted in UTF-16 code units),
// and ASCII-only case folding and case-insensitive comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

// Appends the UTF-8 form of one code point. Surrogate code points (U+D800..U+DFFF)
// are written in their three-byte form so that text read from lone \u escapes
// survives; values above U+10FFFF are written as U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);
std::string Utf8Of(char32_t cp);

// Decodes one UTF-8 sequence starting at s[at]. On success sets cp and len (bytes
// used) and returns true. Refuses truncated, overlong and out-of-range sequences
// and stray continuation bytes; three-byte surrogate forms are accepted.
bool DecodeUtf8(std::string_view s, std::size_t at, char32_t& cp, std::size_t& len);

// UTF-8 to UTF-16. Every byte that does not start a valid sequence becomes one
// U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8. Lone surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// Number of UTF-16 code units Utf8ToUtf16(s) would give.
std::size_t Utf16Length(std::string_view s);
// 1-based UTF-16 position of the character starting at byte offset `at` of s
// (offsets past the end count as the end).
std::size_t Utf16Position(std::string_view s, std::size_t at);

// ASCII-only case folding; bytes outside A-Z / a-z are left alone.
char LowerAscii(char c);
char UpperAscii(char c);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);

// Value of a hexadecimal digit (0-9, a-f, A-F): 0 to 15, or -1 for any other character.
int HexDigitValue(char c);

// ASCII case-insensitive equality.
bool SameText(std::string_view a, std::string_view b);
// Byte-wise three-way comparison (-1, 0, 1); unless caseSensitive, A-Z compare as
// a-z. A shorter text that is a prefix of the other sorts first.
int CompareText(std::string_view a, std::string_view b, bool caseSensitive = false);

}  // namespace rtl
