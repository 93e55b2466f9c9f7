#include "x.JSONWriter.h"

#include "liblogtest.h"
#include "strutils.h"
#include "x.Persistence.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t kBlockSize = 1048576;
// The first piece of the buffer; each next one is twice as large, up to 1 MiB.
constexpr std::size_t kFirstBlock = 4096;
// Longer texts are escaped in parts of this many bytes.
constexpr std::size_t kEscapePart = 4096;
// Room an escaped part of n bytes may take: six bytes per byte at most (a
// control character, a byte that is no UTF-8; a four-byte sequence gives two
// escapes), a character that starts in the part and ends after it, and the
// sixteen bytes a block copy may write past the end.
constexpr std::size_t EscapeRoom(std::size_t n) { return 6 * n + 32; }
// Longest text of a double: "-0.0000" and 15 digits, or "-d." and 14 digits, "E-308".
constexpr std::size_t kDoubleRoom = 32;
constexpr char kHex[] = "0123456789ABCDEF";

// What a byte needs in a string: 0 nothing, 1 a \u escape of its own, 2 it starts
// a UTF-8 sequence (or is a byte that starts none).
constexpr struct ByteClasses {
  std::uint8_t v[256];
  constexpr ByteClasses() : v{} {
    for (int c = 0; c < 256; ++c) v[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : c >= 0x80 ? 2 : 0;
  }
} kByteClass;

inline char* PutU(char* o, std::uint32_t unit) {
  o[0] = '\\';
  o[1] = 'u';
  o[2] = kHex[(unit >> 12) & 0xF];
  o[3] = kHex[(unit >> 8) & 0xF];
  o[4] = kHex[(unit >> 4) & 0xF];
  o[5] = kHex[unit & 0xF];
  return o + 6;
}

// Decodes one UTF-8 sequence at s[at] (lead byte >= 0x80); answers its length and
// code point, or 0 for an invalid sequence (encoded surrogates included).
inline std::size_t DecodeUtf8(std::string_view s, std::size_t at, std::uint32_t& cp) {
  char32_t c;
  std::size_t len;
  if (!rtl::DecodeUtf8(s, at, c, len) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  cp = c;
  return len;
}

#ifdef __SSE2__
// The n bytes at q (1 <= n < 16) in the low bytes of a vector, zeros after, read by
// loads of fixed size that may overlap and put together in registers (a vector loaded
// from smaller stores would wait for them).
inline __m128i LoadTail(const unsigned char* q, std::size_t n) {
  std::uint64_t lo, hi = 0;
  if (n >= 8) {
    std::memcpy(&lo, q, 8);
    if (n > 8) {
      std::memcpy(&hi, q + n - 8, 8);
      hi >>= (16 - n) * 8;
    }
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, q, 4);
    std::memcpy(&b, q + n - 4, 4);
    // The bytes both loads hold are the same, so they may be or-ed together.
    lo = a | (std::uint64_t{b} << ((n - 4) * 8));
  } else {
    lo = q[0] | (std::uint64_t{q[n / 2]} << (n / 2 * 8)) | (std::uint64_t{q[n - 1]} << ((n - 1) * 8));
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
#endif

// Escapes the characters of s that start at [from, to) to out, which has room
// for EscapeRoom(to - from) bytes, and moves out past them. Answers the index
// after the last character written: a character that starts before `to` is
// written whole, so parts never split a UTF-8 sequence.
std::size_t EscapeRange(char*& out, std::string_view s, std::size_t from, std::size_t to) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  char* o = out;
  std::size_t i = from;
  while (i < to) {
#ifdef __SSE2__
    // Sixteen bytes at a time while none needs escaping (fewer at the end,
    // through a padded copy). The block is copied whole before it is looked
    // at; only its plain bytes count.
    {
      __m128i v;
      unsigned valid = 0xFFFF;
      std::size_t avail = 16;
      if (i + 16 <= to) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      } else {
        avail = to - i;
        v = LoadTail(p + i, avail);
        valid = (1u << avail) - 1;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      // Bytes of 0x80 and more are negative as signed bytes, so one compare
      // finds them together with the control characters.
      const __m128i special =
          _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special)) & valid;
      if (mask == 0) {
        i += avail;
        o += avail;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      i += k;
      o += k;
    }
#endif
    const unsigned char c = p[i];
    const std::uint8_t cls = kByteClass.v[c];
    if (cls == 0) {
      *o++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (cls == 1) {
      o = PutU(o, c);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      o = PutU(o, 0xFFFD);  // not UTF-8: the replacement character
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      o = PutU(o, 0xD800 + (cp >> 10));
      o = PutU(o, 0xDC00 + (cp & 0x3FF));
    } else {
      o = PutU(o, cp);
    }
    i += len;
  }
  out = o;
  return i;
}

// Exact powers of ten as doubles (10^22 is the largest) and as integers.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kPow10U[] = {1ULL,
                                     10ULL,
                                     100ULL,
                                     1000ULL,
                                     10000ULL,
                                     100000ULL,
                                     1000000ULL,
                                     10000000ULL,
                                     100000000ULL,
                                     1000000000ULL,
                                     10000000000ULL,
                                     100000000000ULL,
                                     1000000000000ULL,
                                     10000000000000ULL,
                                     100000000000000ULL,
                                     1000000000000000ULL,
                                     10000000000000000ULL,
                                     100000000000000000ULL,
                                     1000000000000000000ULL,
                                     10000000000000000000ULL};

// The fixed notation of a double of magnitude 1e-5 up to 1e15 that a decimal
// m / 10^k of 15 digits or fewer reads back as, such as 123.456; nullptr for
// other values. Such a decimal is the 15-digit rounding of the double (see
// FormatDoubleTo), and m / 10^k, both exact doubles and a correctly rounded
// division, is the double that decimal reads back as.
char* ShortDecimalTo(char* o, double AValue) {
  const double a = std::fabs(AValue);
  if (!(a >= 1e-5 && a < 1e15)) return nullptr;
  // Decimal exponent from the binary one: floor(log10(2^e)), at most one below
  // the true one (then m gets 16 digits and k is lowered once).
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int e2 = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  const int e10 = (e2 * 78913) >> 18;
  int k = 14 - e10;  // 0..20 for the magnitudes above
  double m = std::nearbyint(a * kPow10[k]);
  if (m >= 1e15) {
    if (k == 0) return nullptr;
    --k;
    m = std::nearbyint(a * kPow10[k]);
    if (m >= 1e15) return nullptr;
  }
  if (k > 19 || m / kPow10[k] != a) return nullptr;
  auto digits = static_cast<std::uint64_t>(m);
  while (k > 0 && digits % 10 == 0) {
    digits /= 10;
    --k;
  }
  if (AValue < 0) *o++ = '-';
  std::uint64_t ip = digits / kPow10U[k], fp = digits % kPow10U[k];
  o = std::to_chars(o, o + 16, ip).ptr;
  if (k > 0) {
    *o++ = XJSONDecimalSeparator();
    for (int j = k - 1; j >= 0; --j) {
      o[j] = static_cast<char>('0' + fp % 10);
      fp /= 10;
    }
    o += k;
  }
  return o;
}

// Writes WriteDouble's text of AValue at o (room for kDoubleRoom bytes) and
// answers its end.
char* FormatDoubleTo(char* o, double AValue) {
  if (!std::isfinite(AValue)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (AValue == 0) {
    *o++ = '0';
    return o;
  }
  if (char* done = ShortDecimalTo(o, AValue)) return done;
  // 15 significant digits: d.dddddddddddddde[+-]x. When the shortest text that
  // reads back as AValue has 15 digits or fewer, it is that rounding: a normal
  // double lies within 1.2e-16 of it (relative), far less than half a step of
  // the 15th digit (5e-16 at least). Otherwise round to 15 digits.
  char buf[64];
  char* end = nullptr;
  bool shortest = false;
  if (std::fabs(AValue) >= std::numeric_limits<double>::min()) {
    end = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::scientific).ptr;
    int nd = 0;
    for (const char* s = buf; s != end && *s != 'e'; ++s) nd += *s >= '0' && *s <= '9';
    shortest = nd <= 15;
  }
  if (!shortest) end = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::scientific, 14).ptr;
  *end = '\0';
  char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)));
  int exp = 0;
  for (const char* x = e + 2; x != end; ++x) exp = exp * 10 + (*x - '0');
  if (e[1] == '-') exp = -exp;
  if (exp == 308 && !shortest && std::isinf(std::strtod(buf, nullptr))) {
    // Rounded up past the largest double: round toward zero instead, so the
    // text reads back.
    char* last = e - 1;
    while (*last == '0') *last-- = '9';
    --*last;
  }
  const char* s = buf;
  if (*s == '-') {
    *o++ = '-';
    ++s;
  }
  char digits[20];
  int nd = 0;
  for (; s != e; ++s)
    if (*s >= '0' && *s <= '9') digits[nd++] = *s;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  auto put = [&o](const char* from, int n) {
    std::memcpy(o, from, static_cast<std::size_t>(n));
    o += n;
  };
  auto zeros = [&o](int n) {
    std::memset(o, '0', static_cast<std::size_t>(n));
    o += n;
  };
  if (exp >= -5 && exp <= 14) {
    if (exp >= 0) {
      if (nd <= exp + 1) {
        put(digits, nd);
        zeros(exp + 1 - nd);
      } else {
        put(digits, exp + 1);
        *o++ = XJSONDecimalSeparator();
        put(digits + exp + 1, nd - exp - 1);
      }
    } else {
      *o++ = '0';
      *o++ = XJSONDecimalSeparator();
      zeros(-exp - 1);
      put(digits, nd);
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = XJSONDecimalSeparator();
      put(digits + 1, nd - 1);
    }
    *o++ = 'E';
    if (exp < 0) *o++ = '-';
    o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
  }
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exceptions

XJSONWriter::ECannotWriteName::ECannotWriteName()
    : EXJSONError("Cannot write name in current Json scope") {}
XJSONWriter::EMultipleRootNotAllowed::EMultipleRootNotAllowed()
    : EXJSONError("Multiple root values not allowed") {}
XJSONWriter::EObjectOrArrayExpected::EObjectOrArrayExpected()
    : EXJSONError("Object or array expected as top-level value") {}
XJSONWriter::EInvalidNesting::EInvalidNesting()
    : EXJSONError("Invalid nesting. Not all arrays/objects were properly closed.") {}
XJSONWriter::EMissingValue::EMissingValue() : EXJSONError("Json value missing") {}
XJSONWriter::ETooManyDepthLevels::ETooManyDepthLevels()
    : EXJSONError("Maximum level of nested structured reached.") {}
XJSONWriter::EEmptyJson::EEmptyJson()
    : EXJSONError("Json is still empty. Cannot perform operation.") {}
XJSONWriter::EEmptyName::EEmptyName() : EXJSONError("Cannot write empty name") {}

// ---------------------------------------------------------------------------
// Generic object-to-JSON operations

RTL_CLASS(XJSONStreamWriter, rtl::TObject)
RTL_END

RTL_CLASS(XJSONWriter, rtl::TObject)
RTL_END

namespace xjgeneric {

std::string ToJSON(rtl::TObject* AObject, const std::vector<std::string>& AExcluded) {
  std::ostringstream out;
  if (AExcluded.empty()) {
    XPersistence::SaveSettingsToStream(AObject, out);
  } else {
    std::vector<std::string> paths;
    for (const std::string& name : AExcluded) paths.push_back("root." + name);
    XPersistence().KXSaveSettingsToStream(AObject, 1, paths, false, false, false, gExcludeComponents, out);
  }
  return out.str();
}

void FromJSON(rtl::TObject* AObject, const std::string& AJson) {
  std::istringstream in(AJson);
  XPersistence::LoadSettingsFromStream(AObject, in);
}

void SaveToFile(rtl::TObject* AObject, const std::string& AFileName) {
  XPersistence::SaveSettingsToFile(AObject, AFileName);
}

void LoadFromFile(rtl::TObject* AObject, const std::string& AFileName) {
  XPersistence::LoadSettingsFromFile(AObject, AFileName);
}

void SaveToStream(rtl::TObject* AObject, std::ostream& AStream) {
  XPersistence::SaveSettingsToStream(AObject, AStream);
}

void LoadFromStream(rtl::TObject* AObject, std::istream& AStream) {
  XPersistence::LoadSettingsFromStream(AObject, AStream);
}

void Log(rtl::TObject* AObject) {
  tBCH::brel(AObject).Send(rtl::Variant(ToJSON(AObject, {})), xNormal);
}

}  // namespace xjgeneric

// ---------------------------------------------------------------------------
// XJSONStreamWriter

XJSONStreamWriter::XJSONStreamWriter(std::ostream& AStream) : FStream(&AStream) {}

XJSONStreamWriter::~XJSONStreamWriter() {
  if (FDiscard || Size() == 0) return;
  try {
    auto put = [this](const char* data, std::size_t size) {
      for (std::size_t at = 0; at < size && FStream->good(); at += kBlockSize) {
        const std::size_t n = std::min(kBlockSize, size - at);
        FStream->write(data + at, static_cast<std::streamsize>(n));
      }
    };
    for (std::size_t b = 0; b + 1 < FBlocks.size(); ++b) put(FBlocks[b].Data.get(), FBlocks[b].Size);
    put(FBlocks.back().Data.get(), Used());
  } catch (...) {
    // A target with exceptions enabled: its state already shows the failure.
  }
}

void XJSONStreamWriter::NextBlock(std::size_t ACount) {
  const std::size_t capacity = std::max(
      FBlocks.empty() ? kFirstBlock : std::min(kBlockSize, 2 * static_cast<std::size_t>(FEnd - FBlocks.back().Data.get())),
      ACount);
  try {
    if (FBlocks.size() == FBlocks.capacity()) FBlocks.reserve(2 * FBlocks.size() + 8);
    Block next{std::unique_ptr<char[]>(new char[capacity]), 0};
    if (!FBlocks.empty()) {
      FBlocks.back().Size = Used();
      FFullSize += FBlocks.back().Size;
    }
    FBlocks.push_back(std::move(next));  // room reserved: cannot throw
  } catch (...) {
    // Out of memory: the text would be incomplete from here on, so none of it
    // may reach the target.
    FDiscard = true;
    throw;
  }
  FPos = FBlocks.back().Data.get();
  FEnd = FPos + capacity;
}

std::string XJSONStreamWriter::Text() const {
  std::string all;
  all.reserve(Size());
  for (std::size_t b = 0; b + 1 < FBlocks.size(); ++b) all.append(FBlocks[b].Data.get(), FBlocks[b].Size);
  if (!FBlocks.empty()) all.append(FBlocks.back().Data.get(), Used());
  return all;
}

// ---------------------------------------------------------------------------
// XJSONWriter

XJSONWriter::XJSONWriter(std::ostream& AStream)
    : FWriter(std::make_unique<XJSONStreamWriter>(AStream)),
      FStack{},
      FStackSize(1),
      FSeparator(":") {
  FStack[0] = jscEmptyDocument;
}

XJSONWriter::~XJSONWriter() {
  // Only a whole document reaches the target.
  if (FFailed || !Complete()) FWriter->Discard();
}

void XJSONWriter::LogError(const std::string& ALabel, const std::string& AMessage) {
  // The main logger carries this line.
  brel().error(ALabel, AMessage, xError);
}

template <class E>
[[gnu::cold, gnu::noinline]] void XJSONWriter::Fail() {
  FFailed = true;
  throw E();
}

namespace {
[[noreturn, gnu::cold, gnu::noinline]] void ThrowEmptyJson() { throw XJSONWriter::EEmptyJson(); }
}  // namespace

void XJSONWriter::SetIndentLength(std::int32_t AValue) {
  if (AValue > 0) {
    FIndent.assign(static_cast<std::size_t>(AValue), ' ');
    FSeparator.assign(1, ':').push_back(' ');
  } else {
    FIndent.clear();
    FSeparator.assign(1, ':');
  }
}

inline void XJSONWriter::PushScope(XJSONScope AScope) {
  if (FStackSize >= MaxStack) Fail<ETooManyDepthLevels>();
  FStack[FStackSize++] = AScope;
}

inline XJSONScope XJSONWriter::PeekScope() const {
  if (FStackSize <= 0) ThrowEmptyJson();
  return static_cast<XJSONScope>(FStack[FStackSize - 1]);
}

inline void XJSONWriter::ReplaceTop(XJSONScope AScope) {
  if (FStackSize <= 0) Fail<EEmptyJson>();
  FStack[FStackSize - 1] = AScope;
}

inline void XJSONWriter::NewLine() {
  if (FIndent.empty()) return;
  FWriter->Write(std::string_view("\r\n", 2));
  for (std::int32_t i = 1; i < FStackSize; ++i) FWriter->Write(FIndent);
}

inline void XJSONWriter::BeforeName() {
  const XJSONScope top = PeekScope();
  if (top == jscNonEmptyObject)
    FWriter->Write(',');
  else if (top != jscEmptyObject)
    Fail<ECannotWriteName>();
  NewLine();
  ReplaceTop(jscDanglingName);
}

void XJSONWriter::CheckBeforeValue(bool ARoot) {
  if (FStackSize <= 0) Fail<EEmptyJson>();
  switch (FStack[FStackSize - 1]) {
    case jscEmptyDocument:
      if (!ARoot) Fail<EObjectOrArrayExpected>();
      return;
    case jscNonEmptyDocument:
      Fail<EMultipleRootNotAllowed>();
    case jscEmptyObject:
    case jscNonEmptyObject:
      Fail<EInvalidNesting>();
    default:
      return;
  }
}

// The checks of CheckBeforeValue and the step itself in one pass: every check
// runs before anything is written.
inline void XJSONWriter::BeforeValue(bool ARoot) {
  if (FStackSize <= 0) Fail<EEmptyJson>();
  std::uint8_t& top = FStack[FStackSize - 1];
  switch (top) {
    case jscEmptyDocument:
      if (!ARoot) Fail<EObjectOrArrayExpected>();
      top = jscNonEmptyDocument;
      break;
    case jscEmptyArray:
      top = jscNonEmptyArray;
      NewLine();
      break;
    case jscNonEmptyArray:
      FWriter->Write(',');
      NewLine();
      break;
    case jscDanglingName:
      // The separator is ":" exactly when there is no indent.
      if (FIndent.empty())
        FWriter->Write(':');
      else
        FWriter->Write(FSeparator);
      top = jscNonEmptyObject;
      break;
    case jscNonEmptyDocument:
      Fail<EMultipleRootNotAllowed>();
    case jscEmptyObject:
    case jscNonEmptyObject:
      Fail<EInvalidNesting>();
    default:
      break;
  }
}

void XJSONWriter::WriteQuoted(std::string_view AText) {
  const std::size_t n = AText.size();
  if (n <= kEscapePart) {
    char* o = FWriter->Reserve(EscapeRoom(n) + 2);
    *o++ = '"';
    EscapeRange(o, AText, 0, n);
    *o++ = '"';
    FWriter->Commit(o);
    return;
  }
  FWriter->Write('"');
  for (std::size_t i = 0; i < n;) {
    const std::size_t to = std::min(n, i + kEscapePart);
    char* o = FWriter->Reserve(EscapeRoom(to - i));
    i = EscapeRange(o, AText, i, to);
    FWriter->Commit(o);
  }
  FWriter->Write('"');
}

inline void XJSONWriter::WriteDeferredName() {
  if (FDeferredName.empty()) return;
  BeforeName();
  WriteQuoted(FDeferredName);
  FDeferredName.clear();
}

XJSONWriter& XJSONWriter::OpenItem(XJSONScope AEmpty, char ABracket) {
  // Every check before the first character of this call is written.
  if (!FDeferredName.empty()) {
    const XJSONScope top = PeekScope();
    if (top != jscEmptyObject && top != jscNonEmptyObject) Fail<ECannotWriteName>();
  } else {
    CheckBeforeValue(true);
  }
  if (FStackSize >= MaxStack) Fail<ETooManyDepthLevels>();
  WriteDeferredName();
  BeforeValue(true);
  PushScope(AEmpty);
  FWriter->Write(ABracket);
  return *this;
}

XJSONWriter& XJSONWriter::CloseItem(XJSONScope AEmpty, XJSONScope ANonEmpty, char ABracket) {
  const XJSONScope top = PeekScope();
  if (top != AEmpty && top != ANonEmpty) Fail<EInvalidNesting>();
  if (!FDeferredName.empty()) Fail<EMissingValue>();
  --FStackSize;
  if (top == ANonEmpty) NewLine();
  FWriter->Write(ABracket);
  return *this;
}

void XJSONWriter::ChopFullName() {
  try {
    const auto dots = std::count(fFullName.begin(), fFullName.end(), '.');
    if (dots >= 2)
      fFullName.erase(fFullName.rfind('.'));
    else
      fFullName = "root";
  } catch (const std::exception& e) {
    LogError("ChopFullName", e.what());
  }
}

XJSONWriter& XJSONWriter::WriteBeginObject() {
  if (!FDeferredName.empty())
    fFullName.append(1, '.').append(FDeferredName);
  else if (!fObjName.empty())
    fFullName = "root." + fObjName;
  else
    fFullName = "root";
  return OpenItem(jscEmptyObject, '{');
}

XJSONWriter& XJSONWriter::WriteEndObject() {
  ChopFullName();
  return CloseItem(jscEmptyObject, jscNonEmptyObject, '}');
}

XJSONWriter& XJSONWriter::WriteBeginArray() { return OpenItem(jscEmptyArray, '['); }

XJSONWriter& XJSONWriter::WriteEndArray() {
  return CloseItem(jscEmptyArray, jscNonEmptyArray, ']');
}

XJSONWriter& XJSONWriter::WriteName(std::string_view AName) {
  if (AName.empty()) Fail<EEmptyName>();
  if (!FDeferredName.empty()) Fail<EMissingValue>();
  if (FStackSize <= 0) Fail<EEmptyJson>();
  // The full name of the last name mostly starts with the object's full name already.
  const std::size_t k = fFullName.size();
  if (FCurrentFullName.size() > k && FCurrentFullName[k] == '.' &&
      std::memcmp(FCurrentFullName.data(), fFullName.data(), k) == 0) {
    FCurrentFullName.resize(k + 1);
  } else {
    FCurrentFullName.assign(fFullName);
    FCurrentFullName.push_back('.');
  }
  FCurrentFullName.append(AName);
  FDeferredName.assign(AName);
  return *this;
}

XJSONWriter& XJSONWriter::WriteString(std::string_view AText) {
  WriteDeferredName();
  BeforeValue(false);
  WriteQuoted(AText);
  return *this;
}

XJSONWriter& XJSONWriter::WriteRawString(std::string_view AText) {
  WriteDeferredName();
  BeforeValue(false);
  FWriter->Write('"');
  FWriter->Write(AText);
  FWriter->Write('"');
  return *this;
}

XJSONWriter& XJSONWriter::WriteBoolean(bool AValue) {
  WriteDeferredName();
  BeforeValue(false);
  if (AValue)
    FWriter->Write(std::string_view("true", 4));
  else
    FWriter->Write(std::string_view("false", 5));
  return *this;
}

XJSONWriter& XJSONWriter::WriteNull() {
  WriteDeferredName();
  BeforeValue(false);
  FWriter->Write(std::string_view("null", 4));
  return *this;
}

XJSONWriter& XJSONWriter::WriteDouble(double AValue) {
  WriteDeferredName();
  BeforeValue(false);
  char* o = FWriter->Reserve(kDoubleRoom);
  FWriter->Commit(FormatDoubleTo(o, AValue));
  return *this;
}

XJSONWriter& XJSONWriter::WriteInteger(std::int64_t AValue) {
  WriteDeferredName();
  BeforeValue(false);
  char* o = FWriter->Reserve(20);  // "-9223372036854775808"
  FWriter->Commit(std::to_chars(o, o + 20, AValue).ptr);
  return *this;
}

XJSONWriter& XJSONWriter::WriteNumber(std::string_view AText) {
  WriteDeferredName();
  BeforeValue(false);
  FWriter->Write(AText);
  return *this;
}

void XJSONWriter::Close() {
  if (FStackSize != 1 || FStack[0] != jscNonEmptyDocument) Fail<EInvalidNesting>();
  FClosed = true;
}

void XJSONWriter::AppendEscaped(std::string& AOut, std::string_view AText) {
  for (std::size_t i = 0; i < AText.size();) {
    const std::size_t to = std::min(AText.size(), i + kEscapePart);
    const std::size_t at = AOut.size();
    AOut.resize(at + EscapeRoom(to - i));
    char* o = AOut.data() + at;
    i = EscapeRange(o, AText, i, to);
    AOut.resize(static_cast<std::size_t>(o - AOut.data()));
  }
}

std::string XJSONWriter::EscapeString(std::string_view AText) {
  std::string s;
  AppendEscaped(s, AText);
  return s;
}

std::string XJSONWriter::FormatDouble(double AValue) {
  std::string out;
  AppendDouble(out, AValue);
  return out;
}

void XJSONWriter::AppendDouble(std::string& AOut, double AValue) {
  char buf[kDoubleRoom];
  AOut.append(buf, FormatDoubleTo(buf, AValue));
}
