/*
 * Converts between UTF-8 and UTF-16 and folds or compares text by ASCII letters alone. Decoding
 * rests on DecodeUtf8, which refuses malformed input; NextCodePoint turns a refusal into one
 * replacement character and a one-byte step, so Utf8ToUtf16, Utf16Length and Utf16Position agree
 * on damaged text. Utf16ToUtf8 settles surrogates itself before it writes through AppendUtf8,
 * because AppendUtf8 encodes a lone surrogate as it stands. The functions share no state.
 */
#include "strutils.h"

#include <algorithm>

namespace rtl {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Example: U+20AC gives E2 82 AC, from its top 4 bits, middle 6 and low 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8Of(char32_t cp) {
  std::string s;
  AppendUtf8(s, cp);
  return s;
}

// cp and len are written only on success, so a caller must not read them after false.
bool DecodeUtf8(std::string_view s, std::size_t at, char32_t& cp, std::size_t& len) {
  if (at >= s.size()) return false;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(at);
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  }
  std::size_t n;
  // min is the smallest value that needs n bytes. A smaller result is an overlong form: C0 80
  // decodes to 0, below 0x80, and is refused.
  char32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // The subtraction cannot wrap, since at < s.size() was checked on entry.
  if (n > s.size() - at) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(at + k) & 0xC0) != 0x80) return false;
    v = (v << 6) | (b(at + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF) return false;
  cp = v;
  len = n;
  return true;
}

namespace {

// The code point at s[i], advancing i; a byte that starts no valid sequence is one
// U+FFFD.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  char32_t cp;
  std::size_t len;
  if (!DecodeUtf8(s, i, cp, len)) {
    cp = 0xFFFD;
    // Stepping one byte, not the announced length, lets decoding resume at the next good byte: E2
    // 82 41 gives two U+FFFD and then "A".
    len = 1;
  }
  i += len;
  return cp;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result: no sequence gives more units than it has bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = NextCodePoint(s, i);
    if (cp >= 0x10000) {
      // Example: U+1F600 leaves 0xF600, whose upper bits give D83D and low ten bits DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low half was consumed with the high one; without this step it would be read again as a
      // lone surrogate.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::size_t Utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) units += NextCodePoint(s, i) >= 0x10000 ? 2 : 1;
  return units;
}

std::size_t Utf16Position(std::string_view s, std::size_t at) {
  return Utf16Length(s.substr(0, std::min(at, s.size()))) + 1;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

int CompareText(std::string_view a, std::string_view b, bool caseSensitive) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (!caseSensitive) x = LowerAscii(x), y = LowerAscii(y);
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII even where char is signed.
    // Folding goes to lower case, so "_" sorts before the letters when case is ignored.
    const auto ux = static_cast<unsigned char>(x), uy = static_cast<unsigned char>(y);
    if (ux != uy) return ux < uy ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace rtl
