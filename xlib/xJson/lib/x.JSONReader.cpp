#include "x.JSONReader.h"

#include "formatsettings.h"
#include "liblogtest.h"
#include "strutils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <typeinfo>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t kBlockSize = 1048576;

// Whitespace: TAB, LF, FF, CR, blank.
constexpr bool IsWhitespace(unsigned char c) {
  // Form feed is accepted in addition to the four whitespace characters of the JSON standard;
  // vertical tab is not.
  return c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}

// Tells where a keyword or number may end: "true]" and "1," end properly, while "truex" does not.
// The double quote is missing from the list and so counts as a literal, which makes 1"a" an error.
struct LiteralTable {
  bool v[256];
  constexpr LiteralTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = true;
    for (unsigned char c : {'/', '\\', ';', '#', '{', '}', '[', ']', ':', ',', '\'', ' ', '\r',
                            '\n', '\f', '\t'})
      v[c] = false;
  }
};
constexpr LiteralTable kLiteral;

// The 4 or 5 bytes at p are the word w of that length.
inline bool SameWord(const char* p, const char* w, std::size_t len) {
  std::uint32_t a, b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, w, 4);
  return a == b && (len == 4 || p[4] == w[4]);
}

// Literal character: anything except the structural and separating characters.
inline bool IsLiteral(char c) { return kLiteral.v[static_cast<unsigned char>(c)]; }

// The first position from p on (n at the end) of a double quote, a backslash or a
// byte of 0x80 or more: the plain ASCII run of a string body is skipped in blocks.
inline std::size_t SkipPlainAscii(const char* d, std::size_t p, std::size_t n) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Loads whole blocks of 16 bytes only while they fit, so nothing beyond n is read. The byte loop
  // below takes the rest, or everything where SSE2 is absent.
  while (p + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + p));
    // The high bit of each byte marks the stops: quote, backslash, or 0x80 and more.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), v);
    const int mask = _mm_movemask_epi8(stops);
    // Bit k of the mask belongs to byte k, so the lowest set bit is the first stop: a mask of
    // binary 1000 gives p + 3.
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < n) {
    const unsigned char c = static_cast<unsigned char>(d[p]);
    // Control characters do not stop the scan, so a string may hold a raw tab or line break.
    if (c == '"' || c == '\\' || c >= 0x80) return p;
    ++p;
  }
  return p;
}

// Length of the valid UTF-8 sequence starting at d[at] (lead byte >= 0x80), or 0.
// Encoded surrogates are refused: they are no characters.
inline std::size_t Utf8SequenceLength(std::string_view d, std::size_t at) {
  char32_t cp;
  std::size_t len;
  if (!rtl::DecodeUtf8(d, at, cp, len) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

struct HexTable {
  std::int8_t v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      v['a' + i] = static_cast<std::int8_t>(10 + i);
      v['A' + i] = static_cast<std::int8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

// Four hexadecimal digits at s[i..i+3] as a code unit, or -1.
inline long Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + i);
  const int a = kHex.v[u[0]], b = kHex.v[u[1]], c = kHex.v[u[2]], d = kHex.v[u[3]];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Decimal integer text: optional sign, at least one digit, nothing else.
template <class T>
bool TryStrToInt(std::string_view s, T& value) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars does not take a plus sign, so it is stepped over here. The test for a
  // following minus refuses "+-5", which would otherwise read as -5.
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-') return false;
  }
  // A value outside T fails through ec and text after the digits fails through ptr, so success
  // means the whole text was one number in range.
  auto [ptr, ec] = std::from_chars(b, e, value, 10);
  return ec == std::errc() && ptr == e;
}

// Float text with the process-wide decimal separator:
// [+-] digits [sep digits] [(e|E) [+-] digits], at least one mantissa digit.
bool TryStrToFloat(std::string_view s, double& value) {
  // Rebuilds the text in t with "." as separator, the form std::from_chars reads. With "," as the
  // process-wide separator, "+12,50" becomes "12.50" and gives 12.5.
  std::size_t i = 0, n = s.size();
  std::string t;
  t.reserve(n);
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') t.push_back('-');
    ++i;
  }
  std::size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') t.push_back(s[i++]), ++digits;
  // The process-wide separator is looked up only when a separator can stand here.
  if (i < n && s[i] != 'e' && s[i] != 'E' && s[i] == XJSONDecimalSeparator()) {
    t.push_back('.');
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') t.push_back(s[i++]), ++digits;
  }
  // Digits on either side of the separator are enough: with "." as separator both "5." and ".5"
  // pass, and a separator alone fails.
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    t.push_back('e');
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) t.push_back(s[i++]);
    std::size_t ed = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') t.push_back(s[i++]), ++ed;
    // An exponent without digits, as in "1e" or "1e+", is refused.
    if (ed == 0) return false;
  }
  if (i != n) return false;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // std::from_chars reports overflow and underflow with the same code, so strtod tells them apart:
  // "1e400" gives infinity and fails, "1e-400" gives 0 and passes.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest representable value; overflow fails.
    double v = std::strtod(t.c_str(), nullptr);
    if (std::isinf(v)) return false;
    value = v;
    return true;
  }
  return ec == std::errc() && ptr == t.data() + t.size();
}

// The text of a number token (a minus, digits, a point and digits, an exponent: the
// number scanner's form) as a double, while the decimal separator is the point.
bool NumberTextToFloat(const char* s, double& value) {
  const std::size_t n = std::strlen(s);
  auto [ptr, ec] = std::from_chars(s, s + n, value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest representable value; overflow fails.
    double v = std::strtod(s, nullptr);
    if (std::isinf(v)) return false;
    value = v;
    return true;
  }
  return ec == std::errc() && ptr == s + n;
}

// dst := src. Names are short: one that fits the room dst has is copied by two moves of
// up to eight bytes each (overlapping), without the general assignment's checks.
inline void AssignText(std::string& dst, std::string_view src) {
  const std::size_t n = src.size();
  if (n > 16 || n > dst.capacity()) {
    dst.assign(src);
    return;
  }
  dst.resize(n);
  char* o = dst.data();
  const char* i = src.data();
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, i, 8);
    std::memcpy(&b, i + n - 8, 8);
    std::memcpy(o, &a, 8);
    std::memcpy(o + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, i, 4);
    std::memcpy(&b, i + n - 4, 4);
    std::memcpy(o, &a, 4);
    std::memcpy(o + n - 4, &b, 4);
  } else {
    for (std::size_t k = 0; k < n; ++k) o[k] = i[k];
  }
}

// name := "root" (most objects read are list items or the root: mostly it is already).
inline void SetRoot(std::string& name) {
  if (name.size() != 4 || std::memcmp(name.data(), "root", 4) != 0) name.assign("root");
}

double StrToFloat(const std::string& s) {
  double d;
  if (!TryStrToFloat(s, d))
    throw EXJSONConvertError("'" + s + "' is not a valid floating point value");
  return d;
}

}  // namespace

char XJSONDecimalSeparator() { return rtl::GetDecimalSeparator(); }

// ---------------------------------------------------------------------------
// Exceptions

XJSONStreamReader::EEndOfInputReached::EEndOfInputReached()
    : EXJSONError("End of JSON input reached.") {}
XJSONStreamReader::EInvalidUTF8::EInvalidUTF8()
    : EXJSONError("Invalid UTF-8 sequence in JSON input.") {}

XJSONReader::EInvalidStateException::EInvalidStateException(int AExpected)
    : EXJSONError("Invalid Json parser state. Expected state: " + std::to_string(AExpected) + " "),
      FExpected(AExpected) {}
XJSONReader::EUnterminatedArray::EUnterminatedArray() : EXJSONError("Unterminated array") {}
XJSONReader::EUnterminatedObject::EUnterminatedObject() : EXJSONError("Unterminated object") {}
XJSONReader::ENameExpected::ENameExpected() : EXJSONError("Name expected") {}
XJSONReader::EColonExpected::EColonExpected() : EXJSONError("Colon expected") {}
XJSONReader::EMultipleRootNotAllowed::EMultipleRootNotAllowed()
    : EXJSONError("Multiple root values not allowed") {}
XJSONReader::EExpectedValue::EExpectedValue()
    : EXJSONError("Value expected but invalid character found") {}
XJSONReader::EObjectOrArrayExpected::EObjectOrArrayExpected()
    : EXJSONError("Object or array expected as top-level value") {}
XJSONReader::ETooManyDepthLevels::ETooManyDepthLevels()
    : EXJSONError("Maximum level of nested structured reached.") {}

// ---------------------------------------------------------------------------
// XJSONStreamReader

void XJSONTextBuf::Point(std::string_view AText) {
  // The get area is only read from: nothing is put back into it.
  char* b = const_cast<char*>(AText.data());
  setg(b, b, b + AText.size());
}

XJSONTextBuf::pos_type XJSONTextBuf::seekoff(off_type AOff, std::ios_base::seekdir ADir,
                                             std::ios_base::openmode AWhich) {
  if (!(AWhich & std::ios_base::in)) return pos_type(off_type(-1));
  const off_type size = egptr() - eback();
  const off_type base = ADir == std::ios_base::beg ? 0 : ADir == std::ios_base::cur ? gptr() - eback() : size;
  const off_type to = base + AOff;
  if (to < 0 || to > size) return pos_type(off_type(-1));
  setg(eback(), eback() + to, egptr());
  return pos_type(to);
}

XJSONTextBuf::pos_type XJSONTextBuf::seekpos(pos_type APos, std::ios_base::openmode AWhich) {
  return seekoff(off_type(APos), std::ios_base::beg, AWhich);
}

XJSONStreamReader::XJSONStreamReader(std::istream& AStream) : FStream(&AStream) {
  std::streambuf* sb = FStream->rdbuf();
  // (The class is not derived from: its exact type is all there is to compare.)
  if (sb != nullptr && typeid(*sb) == typeid(XJSONTextBuf)) {
    auto* text = static_cast<XJSONTextBuf*>(sb);
    // The text itself, read where it is; the stream is left at its end as after a copy.
    const std::string_view rest = text->Rest();
    FData = rest.data();
    FSize = rest.size();
    text->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (FSize >= 3 && std::memcmp(FData, "\xEF\xBB\xBF", 3) == 0) FPos = 3;
    return;
  }
  if (sb != nullptr) {
    // The size left from the current position, when the stream can tell it.
    const auto here = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here != std::streampos(-1)) {
      const auto end = sb->pubseekoff(0, std::ios_base::end, std::ios_base::in);
      sb->pubseekpos(here, std::ios_base::in);
      if (end != std::streampos(-1) && end > here) {
        // The size is known: one buffer, filled as it is read (not cleared first).
        const std::size_t size = static_cast<std::size_t>(end - here);
        FKnownSize.reset(new char[size]);
        std::size_t got = 0;
        while (got < size) {
          const std::size_t want = std::min(size - got, kBlockSize);
          const std::streamsize n = sb->sgetn(FKnownSize.get() + got, static_cast<std::streamsize>(want));
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got == size && sb->sgetc() == std::char_traits<char>::eof()) {
          FData = FKnownSize.get();
          FSize = size;
          if (FSize >= 3 && std::memcmp(FData, "\xEF\xBB\xBF", 3) == 0) FPos = 3;
          return;
        }
        // The stream gave another size than it told: what it gave so far, then the rest.
        FReadStream.assign(FKnownSize.get(), FKnownSize.get() + got);
        FKnownSize.reset();
        FReadStream.reserve(FReadStream.size() + kBlockSize);
      }
    }
    // Copied in blocks of 1 MiB until the source ends.
    std::unique_ptr<char[]> block;
    for (;;) {
      const std::size_t room = FReadStream.capacity() - FReadStream.size();
      std::streamsize got;
      if (room > 0) {
        const std::size_t old = FReadStream.size();
        const std::size_t want = std::min(room, kBlockSize);
        FReadStream.resize(old + want);
        got = sb->sgetn(FReadStream.data() + old, static_cast<std::streamsize>(want));
        if (got < 0) got = 0;
        FReadStream.resize(old + static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < want) break;
      } else {
        if (!block) block.reset(new char[kBlockSize]);
        got = sb->sgetn(block.get(), static_cast<std::streamsize>(kBlockSize));
        if (got <= 0) break;
        FReadStream.insert(FReadStream.end(), block.get(), block.get() + got);
      }
    }
  }
  FData = FReadStream.data();
  FSize = FReadStream.size();
  // A UTF-8 byte-order mark is no part of the text.
  if (FSize >= 3 && std::memcmp(FData, "\xEF\xBB\xBF", 3) == 0) FPos = 3;
}

XJSONStreamReader::~XJSONStreamReader() = default;

namespace {

// One block of memory of a fixed size kept per thread for the next object of its class.
// The block is given back when the thread ends; an object freed after that (while the
// thread winds down) is freed at once.
template <class T>
struct KeptBlock {
  static thread_local void* block;  // trivially destructible: usable to the thread's end
  static thread_local bool gone;
  // Makes sure the block is given back when the thread ends.
  static void Arm() {
    struct Release {
      ~Release() {
        ::operator delete(block);
        block = nullptr;
        gone = true;
      }
    };
    thread_local Release release;  // made the first time control passes here
    (void)release;
  }
};
template <class T>
thread_local void* KeptBlock<T>::block = nullptr;
template <class T>
thread_local bool KeptBlock<T>::gone = false;

template <class T>
void* NewKept(std::size_t size) {
  if (size == sizeof(T) && KeptBlock<T>::block) {
    void* p = KeptBlock<T>::block;
    KeptBlock<T>::block = nullptr;
    return p;
  }
  return ::operator new(size);
}

template <class T>
void DeleteKept(void* p, std::size_t size) noexcept {
  if (p && size == sizeof(T) && !KeptBlock<T>::gone && !KeptBlock<T>::block) {
    KeptBlock<T>::Arm();
    KeptBlock<T>::block = p;
    return;
  }
  ::operator delete(p);
}

}  // namespace

void* XJSONStreamReader::operator new(std::size_t ASize) { return NewKept<XJSONStreamReader>(ASize); }
void XJSONStreamReader::operator delete(void* APtr, std::size_t ASize) noexcept {
  DeleteKept<XJSONStreamReader>(APtr, ASize);
}
void* XJSONReader::operator new(std::size_t ASize) { return NewKept<XJSONReader>(ASize); }
void XJSONReader::operator delete(void* APtr, std::size_t ASize) noexcept { DeleteKept<XJSONReader>(APtr, ASize); }

// ---------------------------------------------------------------------------
// XJSONReader

XJSONReader::XJSONReader(std::istream& AStream)
    : FReader(std::make_unique<XJSONStreamReader>(AStream)),
      FStackSize(1),
      FPeeked(jstNone),
      FPeekedInt64(0) {
  // Only what is in use is set: the stack up to its size, the number text up to its end.
  FStack[0] = jscEmptyDocument;
  FPeekedNumber[0] = '\0';
  FData = FReader->Data();
  FSize = FReader->Size();
  FPos = FReader->Position();
}

XJSONReader::~XJSONReader() = default;

tLogTest& XJSONStreamReader::brel() const { return brelCFG("XJSONStreamReader"); }

tLogTest& XJSONReader::brel() const { return brelCFG("XJSONReader"); }

void XJSONReader::LogError(const std::string& ALabel, const std::string& AMessage) {
  // The class logger of XJSONReader carries this line.
  brel().error(ALabel, AMessage, xError);
}

// Never returns. ReadString, ReadBoolean and ReadIntegral depend on this where they call it
// without a return after it.
void XJSONReader::StateError(XJSONState AExpected) { throw EInvalidStateException(AExpected); }

void XJSONReader::PushScope(XJSONScope AScope) {
  // Entry 0 counts toward MaxStack, so the deepest nesting is MaxStack - 1. The test comes before
  // the write, which keeps the index inside the array.
  if (FStackSize >= MaxStack) throw ETooManyDepthLevels();
  FStack[FStackSize++] = AScope;
}

void XJSONReader::PopScope() {
  // The document scope (entry 0) stays.
  if (FStackSize > 1) --FStackSize;
}

// The scan works on the reader's own cursor over the character source's text (FData,
// FSize, FPos), which is the source's position from the start on.

[[gnu::always_inline]] inline char XJSONReader::NextNonWhitespace() {
  std::size_t p = FPos;
  const std::size_t n = FSize;
  if (p < n && !IsWhitespace(static_cast<unsigned char>(FData[p]))) return FData[p];  // compact text
  while (p < n && IsWhitespace(static_cast<unsigned char>(FData[p]))) ++p;
  FPos = p;
  return p < n ? FData[p] : '\0';
}

[[gnu::always_inline]] inline void XJSONReader::SkipChar() {
  if (FPos < FSize) ++FPos;
  NextNonWhitespace();
}

void XJSONReader::DoPeek() {
  const XJSONScope s = TopScope();
  char c;
  // The scopes of a member's value and of the next member come first: they alternate
  // through every object.
  if (s == jscDanglingName) {
    ReplaceTop(jscNonEmptyObject);
    if (NextNonWhitespace() != ':') throw EColonExpected();
    ++FPos;
    PeekValue(s);  // looks past whitespace itself
    return;
  }
  if (s == jscNonEmptyObject || s == jscEmptyObject) {
    ReplaceTop(jscDanglingName);
    if (s == jscNonEmptyObject) {
      // Compact text: a comma right before the next name.
      if (FSize - FPos > 2 && FData[FPos] == ',' && FData[FPos + 1] == '"') {
        FPos += 2;
        FPeeked = jstDoubleQuotedName;
        return;
      }
      c = NextNonWhitespace();
      if (c == ',' && FPos < FSize) {
        SkipChar();
      } else if (c == '}') {
        SkipChar();
        FPeeked = jstEndObject;
        return;
      } else {
        throw EUnterminatedObject();
      }
    }
    c = NextNonWhitespace();
    if (c == '"') {
      ++FPos;
      FPeeked = jstDoubleQuotedName;
    } else if (c == '}' && s == jscEmptyObject) {
      SkipChar();
      FPeeked = jstEndObject;
    } else {
      throw ENameExpected();
    }
    return;
  }
  switch (s) {
    case jscEmptyArray:
      ReplaceTop(jscNonEmptyArray);
      PeekValue(s);
      return;
    case jscNonEmptyArray:
      c = NextNonWhitespace();
      if (c == ',' && FPos < FSize) {
        SkipChar();
        PeekValue(s);
      } else if (c == ']') {
        SkipChar();
        FPeeked = jstEndArray;
      } else {
        throw EUnterminatedArray();
      }
      return;
    case jscEmptyDocument:
      ReplaceTop(jscNonEmptyDocument);
      PeekValue(s);
      return;
    case jscNonEmptyDocument:
      NextNonWhitespace();
      if (FPos < FSize) throw EMultipleRootNotAllowed();
      FPeeked = jstEOF;
      return;
    default:
      break;
  }
  throw EExpectedValue();
}

[[gnu::always_inline]] inline void XJSONReader::PeekValue(XJSONScope AOld) {
  const char c = NextNonWhitespace();
  const bool document = FStackSize == 1;
  if (FPos >= FSize) {
    if (document) throw EObjectOrArrayExpected();
    throw EExpectedValue();
  }
  switch (c) {
    case '"':
      if (document) throw EObjectOrArrayExpected();
      ++FPos;
      FPeeked = jstDoubleQuoted;
      return;
    case '[':
      SkipChar();
      FPeeked = jstBeginArray;
      return;
    case '{':
      SkipChar();
      FPeeked = jstBeginObject;
      return;
    case ']':
      if (AOld != jscEmptyArray) throw EExpectedValue();
      SkipChar();
      FPeeked = jstEndArray;
      return;
    default:
      if (document) throw EObjectOrArrayExpected();
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (!PeekPlainNumber()) PeekNumber(c);
        return;
      }
      if (!PeekKeyword(c)) throw EExpectedValue();
      return;
  }
}

[[gnu::always_inline]] inline bool XJSONReader::PeekPlainNumber() {
  // The common case at once: an integer of up to 18 digits without a leading zero,
  // ended by a character that is no literal; or such digits with a fraction and an
  // exponent, each with digits. Anything else (false) takes the steps of PeekNumber.
  const char* d = FData;
  const std::size_t n = FSize;
  std::size_t i = FPos;
  const bool negative = d[i] == '-';
  if (negative) ++i;
  const std::size_t first = i;
  // Unsigned: 19 digits always fit, and only up to 18 are taken here.
  const std::size_t limit = std::min(n, first + 19);
  std::uint64_t v = 0;
  while (i < limit) {
    const unsigned digit = static_cast<unsigned char>(d[i]) - unsigned{'0'};
    if (digit > 9) break;
    v = v * 10 + digit;
    ++i;
  }
  const std::size_t digits = i - first;
  if (digits < 1 || digits > 18 || (digits > 1 && d[first] == '0') || i >= n) return false;
  if (!IsLiteral(d[i])) {
    FPos = i;
    const auto sv = static_cast<std::int64_t>(v);
    FPeekedInt64 = negative ? -sv : sv;
    FPeeked = jstInt64;
    return true;
  }
  // The number's text as the steps of PeekNumber would take it. Its value is worked out
  // on the way when that is exact: all digits in an integer below 2^53 and a power of ten
  // of at most 22 (exact as a double) to multiply or divide by, one correctly rounded
  // operation (ReadDouble takes it while the decimal separator is the point).
  std::size_t j = i;
  int scale = 0;  // the value is v times ten to this power
  bool exact = true;
  if (d[j] == '.') {
    const std::size_t f = ++j;
    for (; j < n; ++j) {
      const unsigned digit = static_cast<unsigned char>(d[j]) - unsigned{'0'};
      if (digit > 9) break;
      if (v < (std::uint64_t{1} << 53) / 10) {
        v = v * 10 + digit;
        --scale;
      } else {
        exact = false;
      }
    }
    if (j == f) return false;
  }
  if (j < n && (d[j] == 'e' || d[j] == 'E')) {
    ++j;
    bool minus = false;
    if (j < n && (d[j] == '+' || d[j] == '-')) minus = d[j++] == '-';
    const std::size_t e = j;
    int exponent = 0;
    for (; j < n; ++j) {
      const unsigned digit = static_cast<unsigned char>(d[j]) - unsigned{'0'};
      if (digit > 9) break;
      if (exponent < 1000) exponent = exponent * 10 + static_cast<int>(digit);
    }
    if (j == e) return false;
    scale += minus ? -exponent : exponent;
  }
  const std::size_t len = j - FPos;
  if (j == i || j >= n || IsLiteral(d[j]) || len >= 255) return false;
  std::memcpy(FPeekedNumber, d + FPos, len);
  FPeekedNumber[len] = '\0';
  FPos = j;
  FPeeked = jstNumber;
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  FPeekedValueExact = exact && v < (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22;
  if (FPeekedValueExact) {
    const double m = static_cast<double>(v);
    const double value = scale < 0 ? m / kPowers[-scale] : m * kPowers[scale];
    FPeekedValue = negative ? -value : value;
  }
  return true;
}

bool XJSONReader::PeekKeyword(char AFirst) {
  const char* word;
  std::size_t len;
  XJSONState state;
  switch (AFirst | 0x20) {
    case 't':
      word = "true";
      len = 4;
      state = jstTrue;
      break;
    case 'f':
      word = "false";
      len = 5;
      state = jstFalse;
      break;
    case 'n':
      word = "null";
      len = 4;
      state = jstNull;
      break;
    default:
      return false;
  }
  // The word as written in lower case, ended by a character that is no literal.
  if (FSize - FPos > len && SameWord(FData + FPos, word, len) && !IsLiteral(FData[FPos + len])) {
    FPos += len;
    FPeeked = state;
    return true;
  }
  ++FPos;
  for (const char* w = word + 1; *w != '\0'; ++w) {
    if (FPos >= FSize) throw XJSONStreamReader::EEndOfInputReached();
    const char ch = FData[FPos++];
    if (static_cast<char>(ch | 0x20) != *w) throw EExpectedValue();
  }
  if (FPos < FSize && IsLiteral(FData[FPos])) throw EExpectedValue();
  FPeeked = state;
  return true;
}

bool XJSONReader::PeekNumber(char AFirst) {
  if (AFirst != '-' && (AFirst < '0' || AFirst > '9')) return false;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::min() / 10;
  NumberState st = jnstNone;
  std::int64_t value = 0;
  bool fits = true;
  bool negative = false;
  int len = 0;
  int reads = 0;
  for (;;) {
    // At most 255 reads, the terminating character included.
    if (reads >= 255) throw EExpectedValue();
    if (FPos >= FSize) throw XJSONStreamReader::EEndOfInputReached();
    const char ch = FData[FPos++];
    ++reads;
    switch (ch) {
      case '-':
        if (st == jnstNone) {
          st = jnstSign;
          negative = true;
        } else if (st == jnstExpE) {
          st = jnstExpSign;
        } else {
          throw EExpectedValue();
        }
        break;
      case '+':
        if (st != jnstExpE) throw EExpectedValue();
        st = jnstExpSign;
        break;
      case '.':
        if (st != jnstDigit) throw EExpectedValue();
        st = jnstDecimal;
        break;
      case 'e':
      case 'E':
        if (st != jnstDigit && st != jnstFraction) throw EExpectedValue();
        st = jnstExpE;
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        const int d = ch - '0';
        switch (st) {
          case jnstNone:
          case jnstSign:
            st = jnstDigit;
            value = -d;
            break;
          case jnstDigit:
            if (value == 0) throw EExpectedValue();  // no leading zeros
            if (fits) {
              if (value > kLimit || (value == kLimit && d <= 8))
                value = value * 10 - d;
              else
                fits = false;
            }
            break;
          case jnstDecimal:
            st = jnstFraction;
            break;
          case jnstExpE:
          case jnstExpSign:
            st = jnstExpDigit;
            break;
          default:
            break;
        }
        break;
      }
      default: {
        // The number ends here; the terminator is not consumed.
        if (IsLiteral(ch)) throw EExpectedValue();
        --FPos;
        if (st == jnstDigit && fits &&
            !(value == std::numeric_limits<std::int64_t>::min() && !negative)) {
          FPeekedInt64 = negative ? value : -value;
          FPeeked = jstInt64;
          return true;
        }
        if (st == jnstDigit || st == jnstFraction || st == jnstExpDigit) {
          FPeekedNumber[len] = '\0';
          FPeekedValueExact = false;
          FPeeked = jstNumber;
          return true;
        }
        throw EExpectedValue();
      }
    }
    FPeekedNumber[len++] = ch;
  }
}

std::string_view XJSONReader::InternalReadQuoted() {
  const char* d = FData;
  const std::size_t n = FSize;
  const std::size_t start = FPos;
  std::size_t p = start;
  bool invalid = false;
  bool escaped = false;
  for (;;) {
    p = SkipPlainAscii(d, p, n);
    if (p >= n) {
      FPos = n;
      throw XJSONStreamReader::EEndOfInputReached();
    }
    const unsigned char c = static_cast<unsigned char>(d[p]);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      // The escaped character never ends the string.
      if (p + 1 >= n) {
        FPos = n;
        throw XJSONStreamReader::EEndOfInputReached();
      }
      const unsigned char e = static_cast<unsigned char>(d[p + 1]);
      if (e < 0x80) {
        p += 2;
        continue;
      }
      ++p;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(std::string_view(d, n), p);
    if (len == 0) {
      // Scanned on to the closing quote first, so the value is consumed whole.
      invalid = true;
      ++p;
      continue;
    }
    p += len;
  }
  FPos = p + 1;
  if (invalid) throw XJSONStreamReader::EInvalidUTF8();
  FQuotedEscaped = escaped;
  return std::string_view(d + start, p - start);
}

void XJSONReader::SkipQuoted() { InternalReadQuoted(); }

namespace {

[[noreturn]] void InvalidCode(std::string_view AText, std::size_t AAt) {
  throw XJSONReader::EInvalidEscape("Invalid code at position " +
                                    std::to_string(rtl::Utf16Position(AText, AAt)));
}

}  // namespace

std::string XJSONReader::Unescape(std::string_view AText) {
  const std::size_t n = AText.size();
  const char* in = AText.data();
  const void* first = std::memchr(in, '\\', n);
  if (first == nullptr) return std::string(AText);
  // No escape gives more bytes than it takes (\uXXXX: at most 3, a pair: 4 for 12), so
  // the text is written into room of the input's size and cut to what was written.
  std::string out(n, '\0');
  char* o = out.data();
  std::size_t i = static_cast<std::size_t>(static_cast<const char*>(first) - in);
  std::memcpy(o, in, i);
  o += i;
  while (i < n) {
    const char c = in[i];
    if (c != '\\') {
      *o++ = c;
      ++i;
      continue;
    }
    if (i + 1 >= n) throw EInvalidEscape("Unexpected end of string");
    char simple;
    switch (in[i + 1]) {
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case '"': simple = '"'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': {
        const long u = Hex4(AText, i + 2);
        if (u < 0) InvalidCode(AText, i);
        i += 6;
        std::uint32_t cp = static_cast<std::uint32_t>(u);
        if (cp < 0x80) {
          *o++ = static_cast<char>(cp);
          continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate pairs with an escaped low surrogate right after it.
          long lo = -1;
          if (i + 1 < n && in[i] == '\\' && in[i + 1] == 'u') lo = Hex4(AText, i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (cp < 0x800) {
          *o++ = static_cast<char>(0xC0 | (cp >> 6));
          *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          *o++ = static_cast<char>(0xE0 | (cp >> 12));
          *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          *o++ = static_cast<char>(0xF0 | (cp >> 18));
          *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
        continue;
      }
      default:
        InvalidCode(AText, i);
    }
    *o++ = simple;
    i += 2;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

void XJSONReader::BadPeekedState() const { throw EXJSONError("XJSONReader: invalid peeked state"); }

void XJSONReader::ReadBeginObject() {
  NextPeek();
  if (FPeeked != jstBeginObject) StateError(jstBeginObject);
  PushScope(jscEmptyObject);
  FPeeked = jstNone;
  if (!(FpeekedObject.empty() && FCurrentName.empty())) FpeekedObject = FCurrentName;
  if (!fDeferredName.empty())
    fFullName.append(1, '.').append(fDeferredName);
  else if (!fObjName.empty())
    fFullName.assign("root.").append(fObjName);
  else
    SetRoot(fFullName);
}

void XJSONReader::ReadEndObject() {
  NextPeek();
  if (FPeeked != jstEndObject) StateError(jstEndObject);
  PopScope();
  FPeeked = jstNone;
  // ChopName in place.
  const std::size_t last = fFullName.rfind('.');
  if (last != std::string::npos && fFullName.find('.') != last)
    fFullName.resize(last);
  else
    SetRoot(fFullName);
  fDeferredName.clear();
}

void XJSONReader::ReadBeginArray() {
  NextPeek();
  if (FPeeked != jstBeginArray) StateError(jstBeginArray);
  PushScope(jscEmptyArray);
  FPeeked = jstNone;
}

void XJSONReader::ReadEndArray() {
  NextPeek();
  if (FPeeked != jstEndArray) StateError(jstEndArray);
  // The scope underneath was already marked non-empty when this array was looked ahead, so the
  // next token there must be a separator or an end.
  PopScope();
  FPeeked = jstNone;
}

const std::string& XJSONReader::ReadName() {
  NextPeek();
  if (FPeeked != jstDoubleQuotedName) StateError(jstDoubleQuotedName);
  FPeeked = jstNone;
  const std::string_view raw = InternalReadQuoted();
  if (FQuotedEscaped)
    fDeferredName = Unescape(raw);
  else
    AssignText(fDeferredName, raw);
  return fDeferredName;
}

std::string XJSONReader::PeekName() {
  NextPeek();
  if (FPeeked != jstDoubleQuotedName) StateError(jstDoubleQuotedName);
  const std::size_t at = FPos;
  std::string_view raw;
  try {
    raw = InternalReadQuoted();
  } catch (...) {
    FPos = at;
    throw;
  }
  FPos = at;
  return Unescape(raw);
}

std::string XJSONReader::ReadString() {
  NextPeek();
  switch (FPeeked) {
    case jstDoubleQuoted: {
      FPeeked = jstNone;
      const std::string_view raw = InternalReadQuoted();
      return FQuotedEscaped ? Unescape(raw) : std::string(raw);
    }
    case jstBuffered: {
      FPeeked = jstNone;
      std::string s = std::move(FPeekedString);
      FPeekedString.clear();
      return Unescape(s);
    }
    case jstInt64:
      FPeeked = jstNone;
      return std::to_string(FPeekedInt64);
    case jstNumber:
      FPeeked = jstNone;
      return std::string(FPeekedNumber);
    default:
      StateError(jstDoubleQuoted);
  }
}

bool XJSONReader::ReadBoolean() {
  NextPeek();
  if (FPeeked == jstTrue) {
    FPeeked = jstNone;
    return true;
  }
  if (FPeeked == jstFalse) {
    FPeeked = jstNone;
    return false;
  }
  // The state for true stands for both boolean words in the error. A quoted "true" ends here too.
  StateError(jstTrue);
}

void XJSONReader::ReadNull() {
  NextPeek();
  if (FPeeked != jstNull) StateError(jstNull);
  FPeeked = jstNone;
}

// Takes integers, number text and quoted numbers. Text that is no plain integer goes through a
// double, so "1e3" gives 1000, while "3e9" raises for a 32-bit result.
template <class T>
T XJSONReader::ReadIntegral() {
  NextPeek();
  T v;
  switch (FPeeked) {
    case jstInt64:
      if (FPeekedInt64 < std::numeric_limits<T>::min() || FPeekedInt64 > std::numeric_limits<T>::max())
        StateError(jstInt64);  // the look-ahead stays: ReadInt64 still reads it
      FPeeked = jstNone;
      return static_cast<T>(FPeekedInt64);
    case jstNumber:
      if (TryStrToInt<T>(FPeekedNumber, v)) {
        FPeeked = jstNone;
        return v;
      }
      FPeekedString = FPeekedNumber;
      break;
    case jstDoubleQuoted:
      FPeekedString = std::string(InternalReadQuoted());
      // The scan has moved past the string, so its text now exists as a token in FPeekedString
      // alone, and the state has to say so.
      FPeeked = jstBuffered;
      if (TryStrToInt<T>(FPeekedString, v)) {
        FPeekedString.clear();
        FPeeked = jstNone;
        return v;
      }
      break;
    case jstBuffered:
      break;
    default:
      StateError(jstInt64);
  }
  // Set before the conversion, which can raise. The text then stays available, and ReadString or
  // ReadDouble can still take it.
  FPeeked = jstBuffered;
  const double d = StrToFloat(FPeekedString);
  // Integral and inside [min, -min) of T (both powers of two, exact as doubles):
  // checked before converting.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  if (!(std::trunc(d) == d && d >= lo && d < -lo)) StateError(jstInt64);
  FPeekedString.clear();
  FPeeked = jstNone;
  return static_cast<T>(d);
}

std::int64_t XJSONReader::ReadInt64() { return ReadIntegral<std::int64_t>(); }

std::int32_t XJSONReader::ReadInteger() { return ReadIntegral<std::int32_t>(); }

double XJSONReader::ReadDouble() {
  NextPeek();
  double d;
  switch (FPeeked) {
    case jstInt64:
      FPeeked = jstNone;
      return static_cast<double>(FPeekedInt64);
    case jstNumber:
      if (FPeekedValueExact && XJSONDecimalSeparator() == '.') {
        FPeeked = jstNone;
        return FPeekedValue;
      }
      if (XJSONDecimalSeparator() == '.' ? NumberTextToFloat(FPeekedNumber, d) : TryStrToFloat(FPeekedNumber, d)) {
        FPeeked = jstNone;
        return d;
      }
      FPeekedString = FPeekedNumber;
      break;
    case jstDoubleQuoted:
      FPeekedString = std::string(InternalReadQuoted());
      break;
    case jstBuffered:
      break;
    default:
      StateError(jstNumber);
  }
  FPeeked = jstBuffered;
  d = StrToFloat(FPeekedString);
  FPeekedString.clear();
  FPeeked = jstNone;
  return d;
}

// Skips one value with everything inside it by counting open brackets. For {"a":[1]} the count
// goes 1, 2, 1, 0 and the loop ends. The path in fFullName is not touched.
void XJSONReader::SkipValue() {
  int count = 0;
  do {
    NextPeek();
    switch (FPeeked) {
      case jstBeginObject:
        // The scope must be pushed here as ReadBeginObject would do, because DoPeek chooses the
        // tokens inside by it.
        PushScope(jscEmptyObject);
        ++count;
        break;
      case jstBeginArray:
        PushScope(jscEmptyArray);
        ++count;
        break;
      case jstEndObject:
      case jstEndArray:
        PopScope();
        --count;
        break;
      case jstDoubleQuoted:
      case jstDoubleQuotedName:
        FPeeked = jstNone;
        // Strings and names are the tokens whose text look-ahead has not passed yet, so they need
        // a scan of their own.
        SkipQuoted();
        break;
      case jstBuffered:
        FPeekedString.clear();
        break;
      default:
        break;
    }
    FPeeked = jstNone;
  } while (count > 0);
}

// Drops the last part of a path but never goes above the root: "root.a.b" gives "root.a", while
// "root.a" and an empty text give "root".
std::string XJSONReader::ChopName(const std::string& AText) {
  try {
    const auto dots = std::count(AText.begin(), AText.end(), '.');
    if (dots >= 2) return AText.substr(0, AText.rfind('.'));
    return "root";
  } catch (const std::exception& e) {
    LogError("XJSONReader.ChopName", e.what());
    return std::string();
  }
}
