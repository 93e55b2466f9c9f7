// Streaming JSON writer against a plain reference: large documents whose text
// crosses the buffer's pieces and whose long strings are escaped in parts,
// and WriteDouble over many values of every kind, both compared with texts a
// straightforward writer and the C library's rounding give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "x.JSONWriter.h"

namespace {

// ---------------------------------------------------------------------------
// Reference texts

void RefU(std::string& out, unsigned unit) {
  char b[8];
  std::snprintf(b, sizeof b, "\\u%04X", unit);
  out += b;
}

// Character by character: controls, quote and backslash as \u escapes, other
// ASCII as it is, UTF-8 as UTF-16 escapes, any other byte as \uFFFD.
std::string RefEscape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\')
        RefU(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned n = 0, cp = 0, min = 0;
    if (c >= 0xC0 && c < 0xE0) n = 2, cp = c & 0x1F, min = 0x80;
    if (c >= 0xE0 && c < 0xF0) n = 3, cp = c & 0x0F, min = 0x800;
    if (c >= 0xF0 && c < 0xF8) n = 4, cp = c & 0x07, min = 0x10000;
    bool ok = n != 0 && i + n <= s.size();
    for (unsigned k = 1; ok && k < n; ++k) {
      const unsigned b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      RefU(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      RefU(out, 0xD800 + ((cp - 0x10000) >> 10));
      RefU(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      RefU(out, cp);
    }
    i += n;
  }
  return out;
}

// General form with 15 significant digits from the C library's %.14e; a value
// that rounds past the largest double is cut to 15 digits instead.
std::string RefDouble(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return "0";
  char b[64];
  std::snprintf(b, sizeof b, "%.14e", v);
  if (std::isinf(std::strtod(b, nullptr))) {
    std::snprintf(b, sizeof b, "%.20e", v);
    char* e = std::strchr(b, 'e');
    std::memmove(b + (v < 0 ? 17 : 16), e, std::strlen(e) + 1);
  }
  std::string text = b;
  const bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  const std::size_t e = text.find('e');
  const int exp = std::atoi(text.c_str() + e + 1);
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int nd = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (exp >= -5 && exp <= 14) {
    if (exp < 0)
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    else if (nd <= exp + 1)
      out += digits + std::string(static_cast<std::size_t>(exp + 1 - nd), '0');
    else
      out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
  } else {
    out += digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exp);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Random values

class Values {
public:
  explicit Values(std::uint64_t seed) : rng(seed) {}

  // Mostly short texts, some of several kilobytes; ASCII, controls, quotes,
  // backslashes, UTF-8 of every length, broken sequences and stray bytes.
  std::string Text() {
    const unsigned r = Below(100);
    const std::size_t len = r < 75 ? Below(24) : r < 95 ? Below(200) : 3000 + Below(12000);
    static const char* const pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82",
                                         "\xED\xA0\x80", "\xFF", "\x80", "\xF4\x90\x80\x80", "\xC0\xAF",
                                         "\"", "\\", "\n", "\x01", "/"};
    const bool plain = Below(3) == 0;
    std::string s;
    while (s.size() < len) {
      const unsigned k = Below(100);
      if (plain || k < 70)
        s += static_cast<char>(0x20 + Below(95));
      else if (k < 80)
        s += static_cast<char>(Below(256));
      else
        s += pieces[Below(15)];
    }
    return s;
  }

  double Double() {
    switch (Below(9)) {
      case 0: {  // any bit pattern: subnormals, NaN and infinities included
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 1:  // short decimals, as settings hold them
        return static_cast<double>(static_cast<std::int64_t>(Below(2000000)) - 1000000) / 1000.0;
      case 2: {  // decimals of 1 to 17 digits at any scale
        const int digits = 1 + static_cast<int>(Below(17));
        const std::uint64_t m = rng() % static_cast<std::uint64_t>(std::pow(10.0, digits));
        const int e = static_cast<int>(Below(50)) - 30;
        return std::strtod((std::to_string(m) + "e" + std::to_string(e)).c_str(), nullptr);
      }
      case 3:  // just beside powers of ten, where the notation and digit count change
        return std::nextafter(std::pow(10.0, static_cast<int>(Below(44)) - 22), Below(2) ? 0.0 : 1e300);
      case 4:
        return std::pow(10.0, static_cast<int>(Below(600)) - 300);
      case 5:  // 15 nines: rounds up to a power of ten
        return std::strtod(("999999999999999" + std::string(Below(3), '9') + "e" +
                            std::to_string(static_cast<int>(Below(40)) - 30))
                               .c_str(),
                           nullptr);
      case 6:
        return static_cast<double>(rng()) * std::ldexp(1.0, static_cast<int>(Below(200)) - 100);
      case 7: {  // near the largest double
        double d = std::numeric_limits<double>::max();
        for (unsigned k = Below(50); k > 0; --k) d = std::nextafter(d, 0.0);
        return d;
      }
      default:
        return 1.0 / static_cast<double>(1 + Below(1000));
    }
  }

  unsigned Below(unsigned n) { return static_cast<unsigned>(rng() % n); }
  std::mt19937_64 rng;
};

// The same calls to the writer and to a plain reference writer.
class Twin {
public:
  Twin(std::ostream& out, int indent) : w(out), indent(static_cast<std::size_t>(indent)) {
    w.SetIndentLength(indent);
  }

  void Begin(bool object) {
    Element();
    ref += object ? '{' : '[';
    open.push_back({object, 0});
    if (object)
      w.WriteBeginObject();
    else
      w.WriteBeginArray();
  }
  void End() {
    const Open top = open.back();
    open.pop_back();
    if (top.count > 0) NewLine();
    ref += top.object ? '}' : ']';
    if (top.object)
      w.WriteEndObject();
    else
      w.WriteEndArray();
  }
  void Name(const std::string& name) {
    ++open.back().count;
    if (open.back().count > 1) ref += ',';
    NewLine();
    ref += '"' + RefEscape(name) + '"' + (indent ? ": " : ":");
    w.WriteName(name);
    named = true;
  }
  void String(const std::string& s) {
    Element();
    ref += '"' + RefEscape(s) + '"';
    w.WriteString(s);
  }
  void Integer(std::int64_t i) {
    Element();
    ref += std::to_string(i);
    w.WriteInteger(i);
  }
  void Double(double d) {
    Element();
    ref += RefDouble(d);
    w.WriteDouble(d);
  }
  void Literal(int which) {
    Element();
    ref += which == 0 ? "true" : which == 1 ? "false" : "null";
    if (which == 2)
      w.WriteNull();
    else
      w.WriteBoolean(which == 0);
  }
  bool InObject() const { return !open.empty() && open.back().object; }
  std::size_t Depth() const { return open.size(); }

  XJSONWriter w;
  std::string ref;

private:
  struct Open {
    bool object;
    int count;
  };
  // Before a value: in an array the comma and new line; after a name nothing.
  void Element() {
    if (named) {
      named = false;
      return;
    }
    if (open.empty()) return;
    if (++open.back().count > 1) ref += ',';
    NewLine();
  }
  void NewLine() {
    if (indent == 0) return;
    ref += "\r\n";
    ref.append(indent * open.size(), ' ');
  }

  std::size_t indent;
  std::vector<Open> open;
  bool named = false;
};

void Fill(Twin& t, Values& v, std::size_t minSize) {
  t.Begin(false);
  while (t.ref.size() < minSize || t.Depth() > 1) {
    const unsigned k = v.Below(100);
    if (t.Depth() > 1 && (k < 8 || t.ref.size() >= minSize)) {
      t.End();
      continue;
    }
    if (t.InObject()) {
      std::string name = v.Text();
      if (name.empty()) name = "n";
      t.Name(name);
    }
    if (k < 20 && t.Depth() < 40)
      t.Begin(v.Below(2) == 0);
    else if (k < 50)
      t.String(v.Text());
    else if (k < 65)
      t.Integer(static_cast<std::int64_t>(v.rng()) >> v.Below(64));
    else if (k < 85)
      t.Double(v.Double());
    else
      t.Literal(static_cast<int>(v.Below(3)));
  }
  t.End();
}

TEST(JsonWriterReference, LargeDocumentsMatchAPlainWriter) {
  // Compact and indented, each well past several 1 MiB pieces of the buffer.
  for (int indent : {0, 2}) {
    Values v(1000 + static_cast<std::uint64_t>(indent));
    std::ostringstream out;
    std::string expected, text;
    {
      Twin t(out, indent);
      Fill(t, v, 3 * 1048576 + 12345);
      expected = t.ref;
      text = t.w.Text();
    }
    ASSERT_EQ(text.size(), expected.size()) << "indent " << indent;
    EXPECT_TRUE(text == expected) << "indent " << indent << ": first difference at "
                                  << std::mismatch(text.begin(), text.end(), expected.begin()).first - text.begin();
    EXPECT_TRUE(out.str() == expected) << "indent " << indent;
  }
}

TEST(JsonWriterReference, LongStringsSplitNoCharacter) {
  // Long strings are escaped in parts; a character of several bytes may
  // start just before the end of a part. Every offset around the first few
  // part ends, for each length of UTF-8 sequence and for broken ones.
  const std::vector<std::string> specials = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82", "\""};
  for (const std::string& special : specials) {
    for (std::size_t at : {4080u, 4090u, 4093u, 4094u, 4095u, 4096u, 4097u, 8189u, 8190u, 8191u, 8192u}) {
      for (std::size_t extra : {0u, 1u, 20u, 5000u}) {
        std::string s(at, 'a');
        s += special;
        s.append(extra, 'b');
        s += special;
        std::ostringstream out;
        {
          XJSONWriter w(out);
          w.WriteBeginArray().WriteString(s).WriteEndArray();
        }
        EXPECT_TRUE(out.str() == "[\"" + RefEscape(s) + "\"]") << "at " << at << " extra " << extra;
        EXPECT_EQ(XJSONWriter::EscapeString(s), RefEscape(s)) << "at " << at << " extra " << extra;
      }
    }
  }
}

TEST(JsonWriterReference, WriteDoubleMatchesTheCLibrarysRounding) {
  Values v(77);
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 20; ++i) {
    const double d = v.Double();
    const std::string expected = RefDouble(d);
    const std::string text = XJSONWriter::FormatDouble(d);
    if (text != expected) {
      ++mismatches;
      ADD_FAILURE() << "value " << std::hexfloat << d << ": " << text << " instead of " << expected;
    }
  }
}

}  // namespace
