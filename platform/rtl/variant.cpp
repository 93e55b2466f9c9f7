/*
 * Holds one value of a run-time type chosen by a type code, and converts it to and from text,
 * numbers, money and dates. Constructors and factory functions set the code together with the
 * payload field that belongs to it, and the getters pick the field by the same code, so the two
 * must change together. Conversions without a meaning end in EVariantError. Text becomes a number
 * through the strict parsers, and numbers become text through one shared digit formatter. Arrays
 * keep their elements in one flat list that is addressed through the bounds.
 */
#include "variant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "reflection.h"
#include "strutils.h"

namespace rtl {

// The elements lie in one flat list with the last dimension varying fastest. Items must hold
// exactly the product of the dimension counts, because Offset checks an index against Bounds only,
// not against the list's size.
struct Variant::ArrayData {
  std::vector<VarArrayBound> Bounds;
  TVarType ElemType = varVariant;
  std::vector<Variant> Items;
};

namespace {

// Being noreturn, it can end a switch branch in a function that returns a value.
[[noreturn]] void CannotConvert(TVarType from, const char* to) {
  throw EVariantError("Could not convert variant of type (" + VarTypeName(from) + ") into type (" + to + ")");
}

// Gives a view into the same characters, so the result lives no longer than the text passed in.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Needs the whole trimmed text to be a number: "12a" fails although from_chars reads 12 from it.
// The output may therefore be changed even when the answer is false.
bool ParseInt64(std::string_view s, std::int64_t& out) {
  s = Trim(s);
  // from_chars does not take a leading plus sign, so it is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseUInt64(std::string_view s, std::uint64_t& out) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// General format with the given number of significant digits.
std::string GeneralFloat(double d, int precision, char decimalSep) {
  // These three are answered first because the digit work below expects a finite number with a
  // leading non-zero digit. Negative zero also comes out as "0".
  if (std::isnan(d)) return "NAN";
  if (std::isinf(d)) return d < 0 ? "-INF" : "INF";
  if (d == 0) return "0";
  // Worked in buffers on the stack: d.ddd...e±x from to_chars, its digits without
  // trailing zeros, then the text.
  char sci[64];
  // One digit stands before the point, so precision - 1 decimals give the wanted number of
  // significant digits. The exponent is read after this rounding: at 15 digits 999999999999999.9
  // becomes 1.00000000000000e+15 and is written "1E15".
  const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific, precision - 1).ptr;
  const bool neg = sci[0] == '-';
  const char* p = neg ? sci + 1 : sci;
  const char* e = std::find(p, end, 'e');
  const char* x = e + 1;
  // from_chars reads a minus sign but not a plus, and to_chars writes "e+03".
  if (x < end && *x == '+') ++x;
  int exp = 0;
  std::from_chars(x, end, exp);
  char digits[64];
  std::size_t n = 0;
  for (const char* c = p; c < e; ++c)
    if (*c != '.') digits[n++] = *c;
  while (n > 1 && digits[n - 1] == '0') --n;
  char out[96];
  std::size_t len = 0;
  auto put = [&](const char* s, std::size_t k) {
    std::memcpy(out + len, s, k);
    len += k;
  };
  if (neg) out[len++] = '-';
  // The E form is used when the integer part would need more digits than the precision gives, or
  // for very small numbers. At 15 digits 1e15 gives "1E15", while 0.00001 is still written out in
  // full.
  if (exp >= precision || std::fabs(d) < 0.00001) {
    out[len++] = digits[0];
    if (n > 1) {
      out[len++] = decimalSep;
      put(digits + 1, n - 1);
    }
    out[len++] = 'E';
    len = static_cast<std::size_t>(std::to_chars(out + len, out + sizeof out, exp).ptr - out);
    return std::string(out, len);
  }
  if (exp < 0) {
    out[len++] = '0';
    out[len++] = decimalSep;
    // The zeros between the separator and the first digit: 0.00123 has exponent -3, so two zeros
    // go before "123".
    std::memset(out + len, '0', static_cast<std::size_t>(-exp - 1));
    len += static_cast<std::size_t>(-exp - 1);
    put(digits, n);
  } else {
    // 1234.5 has exponent 3 and digits "12345": four go before the separator and "5" after it.
    // 1200 has only the digits "12" left, so two zeros are put back.
    const std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (n <= intLen) {
      put(digits, n);
      std::memset(out + len, '0', intLen - n);
      len += intLen - n;
    } else {
      put(digits, intLen);
      out[len++] = decimalSep;
      put(digits + intLen, n - intLen);
    }
  }
  return std::string(out, len);
}

// Reads text with the separator currently in force, so the same string may convert or fail
// depending on that setting.
bool TryStrToFloatSep(std::string_view s, double& out) {
  TFormatSettings fs;
  fs.DecimalSeparator = GetDecimalSeparator();
  return TryStrToFloat(s, out, fs);
}

}  // namespace

// Scales to ten-thousandths and rounds by the current rounding mode, by default halves to even.
// NaN and infinities are refused.
Currency Currency::FromDouble(double d) {
  const double scaled = std::nearbyint(d * 10000.0);
  // The bound is 2^63, the first double past the 64-bit range. It is excluded at the top, while
  // -2^63 itself still fits.
  if (!std::isfinite(scaled) || scaled < -9.2233720368547758e18 || scaled >= 9.2233720368547758e18)
    throw EVariantError("Floating point value out of range of Currency");
  return Currency{static_cast<std::int64_t>(scaled)};
}

Variant::Variant(bool v) : fType(varBoolean) { fBool = v; }
// A char is held as a text of one character, not as a number; signed char and unsigned char are
// the number forms.
Variant::Variant(char v) : fType(varUString), fStr(1, v) {}
Variant::Variant(signed char v) : fType(varShortInt) { fInt = v; }
Variant::Variant(unsigned char v) : fType(varByte) { fInt = v; }
Variant::Variant(short v) : fType(varSmallint) { fInt = v; }
Variant::Variant(unsigned short v) : fType(varWord) { fInt = v; }
Variant::Variant(int v) : fType(varInteger) { fInt = v; }
Variant::Variant(unsigned int v) : fType(varLongWord) { fInt = v; }
Variant::Variant(long v) : fType(varInt64) { fInt = v; }
Variant::Variant(unsigned long v) : fType(varUInt64) { fUInt = v; }
Variant::Variant(long long v) : fType(varInt64) { fInt = v; }
Variant::Variant(unsigned long long v) : fType(varUInt64) { fUInt = v; }
Variant::Variant(float v) : fType(varSingle) { fDouble = v; }
Variant::Variant(double v) : fType(varDouble) { fDouble = v; }
// The money amount stays a whole number of ten-thousandths in fInt, so 1.5 is held as 15000.
// Reading it as a plain integer would be wrong by that factor.
Variant::Variant(Currency v) : fType(varCurrency) { fInt = v.Scaled; }
// A null pointer gives an empty string.
Variant::Variant(const char* v) : fType(varUString), fStr(v ? v : "") {}
Variant::Variant(std::string v) : fType(varUString), fStr(std::move(v)) {}
Variant::Variant(std::string_view v) : fType(varUString), fStr(v) {}
// Only the pointer is kept; the destructor does not destroy the object.
Variant::Variant(TObject* v) : fType(varObject), fObj(v) {}
// The method's name shares the text field and its data pointer shares the object field; the type
// code tells them apart.
Variant::Variant(MethodValue v) : fType(varMethod), fStr(std::move(v.Name)), fObj(v.Data) {}
Variant::Variant(RecordValue v) : fType(varRecord), fRecord(std::make_shared<RecordValue>(std::move(v))) {}

Variant::Variant(const Variant& o) { CopyFrom(o); }
// The number travels through fUInt whatever its type, since the numeric fields share storage. The
// source is left as an empty variant, so its type code never points at a payload that has moved
// away.
Variant::Variant(Variant&& o) noexcept
    : fType(o.fType), fStr(std::move(o.fStr)), fObj(o.fObj), fArray(std::move(o.fArray)), fRecord(std::move(o.fRecord)) {
  fUInt = o.fUInt;
  o.fType = varEmpty;
  o.fUInt = 0;
  o.fObj = nullptr;
}
Variant& Variant::operator=(const Variant& o) {
  if (this != &o) {
    // The copy is finished before the target changes. If copying throws, the target keeps its
    // value, and assigning an element of the variant's own array works although the array is then
    // released.
    Variant tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) {
    fType = o.fType;
    fUInt = o.fUInt;
    fStr = std::move(o.fStr);
    fObj = o.fObj;
    fArray = std::move(o.fArray);
    fRecord = std::move(o.fRecord);
    o.fType = varEmpty;
    o.fUInt = 0;
    o.fObj = nullptr;
  }
  return *this;
}
Variant::~Variant() = default;

// An array is copied with all its elements, so changing one copy leaves the other alone. A record
// is shared between the copies, and an object is copied as a pointer.
void Variant::CopyFrom(const Variant& o) {
  fType = o.fType;
  fUInt = o.fUInt;
  fStr = o.fStr;
  fObj = o.fObj;
  fArray = o.fArray ? std::make_shared<ArrayData>(*o.fArray) : nullptr;
  fRecord = o.fRecord;
}

void Variant::Clear() { *this = Variant(); }

Variant Variant::Null() {
  Variant v;
  v.fType = varNull;
  return v;
}

Variant Variant::FromDate(TDateTime d) {
  Variant v(d);
  v.fType = varDate;
  return v;
}

// The code sits in fUInt, where ErrorCode reads it back.
Variant Variant::FromError(std::uint32_t code) {
  Variant v;
  v.fType = varError;
  v.fUInt = code;
  return v;
}

// Only the type code differs from an ordinary string; the bytes are stored unchanged.
Variant Variant::FromAnsiString(std::string s) {
  Variant v(std::move(s));
  v.fType = varString;
  return v;
}

Variant Variant::FromOleStr(std::string s) {
  Variant v(std::move(s));
  v.fType = varOleStr;
  return v;
}

// Array and by-reference flags in the code are dropped. The casts check no range, so the value
// must fit the type asked for.
Variant Variant::FromCode(TVarType code, double value) {
  switch (code & varTypeMask) {
    case varEmpty: return Variant();
    case varNull: return Null();
    case varSmallint: return Variant(static_cast<short>(value));
    case varInteger: return Variant(static_cast<int>(value));
    case varSingle: return Variant(static_cast<float>(value));
    case varDouble: return Variant(value);
    // The value is taken as already scaled: 15000 gives 1.5, not 15000.
    case varCurrency: return Variant(Currency{static_cast<std::int64_t>(value)});
    case varDate: return FromDate(value);
    case varError: return FromError(static_cast<std::uint32_t>(value));
    case varBoolean: return Variant(value != 0);
    case varShortInt: return Variant(static_cast<signed char>(value));
    case varByte: return Variant(static_cast<unsigned char>(value));
    case varWord: return Variant(static_cast<unsigned short>(value));
    case varLongWord: return Variant(static_cast<unsigned int>(value));
    case varInt64: return Variant(static_cast<long long>(value));
    case varUInt64: return Variant(static_cast<unsigned long long>(value));
    // Other codes give a variant that carries the type but no payload taken from the value.
    default: {
      Variant v;
      v.fType = code & varTypeMask;
      return v;
    }
  }
}

// The result holds a copy with the flag added and does not refer to the argument: a later
// assignment to the argument does not show here.
Variant Variant::ByRef(const Variant& v) {
  Variant r(v);
  r.fType |= varByRef;
  return r;
}

Variant Variant::CreateArray(const std::vector<VarArrayBound>& bounds, TVarType elemType) {
  if (bounds.empty()) throw EVariantError("Variant array needs at least one dimension");
  // Element counts are worked out in 64 bits: bounds near the ends of the 32-bit range,
  // or many large dimensions, must be refused rather than wrap to a small array that
  // the indexes then run past.
  constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 31;
  std::uint64_t total = 1;
  for (const auto& b : bounds) {
    const std::int64_t count = std::int64_t{b.High} - std::int64_t{b.Low} + 1;
    // A High one below Low is an empty dimension with count 0 and is allowed; anything lower is
    // refused.
    if (count < 0) throw EVariantError("Invalid variant array bounds");
    // Dividing the limit instead of multiplying the total keeps the test itself from overflowing.
    // For 65536 by 65536 the second step compares 65536 with 2^31 / 65536 = 32768 and refuses.
    if (count > 0 && total > kMaxElements / static_cast<std::uint64_t>(count))
      throw EVariantError("Variant array too large");
    total *= static_cast<std::uint64_t>(count);
  }
  Variant v;
  elemType &= varTypeMask;
  v.fType = static_cast<TVarType>(varArray | elemType);
  v.fArray = std::make_shared<ArrayData>();
  v.fArray->Bounds = bounds;
  v.fArray->ElemType = elemType;
  // Elements start as the zero of their type, so they can be read before they are written; an
  // array of variants starts with empty ones.
  Variant zero = elemType == varVariant ? Variant() : FromCode(elemType, 0);
  if (elemType == varUString || elemType == varString || elemType == varOleStr) {
    zero = Variant(std::string());
    zero.fType = elemType;
  }
  v.fArray->Items.assign(static_cast<std::size_t>(total), zero);
  return v;
}

Variant Variant::ArrayOf(std::initializer_list<Variant> items) { return ArrayOf(std::vector<Variant>(items)); }

// An empty list gives the bounds 0 to -1, an array of one dimension without elements. The list
// replaces the default elements and has the same length as the bounds, as Offset requires.
Variant Variant::ArrayOf(const std::vector<Variant>& items) {
  Variant v = CreateArray({VarArrayBound{0, static_cast<std::int32_t>(items.size()) - 1}}, varVariant);
  v.fArray->Items = items;
  return v;
}

bool Variant::IsOrdinal() const {
  if (IsArray()) return false;
  switch (BaseType()) {
    case varSmallint: case varInteger: case varBoolean: case varShortInt: case varByte:
    case varWord: case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

// Currency counts as a float here although its payload is the scaled integer in fInt, so a true
// answer does not mean that fDouble may be read.
bool Variant::IsFloat() const {
  if (IsArray()) return false;
  switch (BaseType()) {
    case varSingle: case varDouble: case varCurrency: case varDate:
      return true;
    default:
      return false;
  }
}

bool Variant::IsString() const {
  if (IsArray()) return false;
  TVarType t = BaseType();
  return t == varOleStr || t == varString || t == varUString;
}

void Variant::RequireArray() const {
  if (!IsArray() || !fArray) throw EVariantError("Variant is not an array");
}

// Answers 0 for a variant that is not an array instead of raising.
int Variant::DimCount() const { return IsArray() && fArray ? static_cast<int>(fArray->Bounds.size()) : 0; }

// Dimensions count from 1, unlike the vector of bounds.
VarArrayBound Variant::Bound(int dim) const {
  RequireArray();
  if (dim < 1 || dim > DimCount()) throw EVariantError("Variant array dimension out of range");
  return fArray->Bounds[static_cast<std::size_t>(dim - 1)];
}

// Turns one index per dimension into a position in the flat list. With bounds 0..1 and 1..3, the
// index (1, 2) gives 1 after the first step, then 1 * 3 + (2 - 1) = 4.
std::size_t Variant::Offset(const std::int32_t* idx, std::size_t n) const {
  RequireArray();
  if (n != fArray->Bounds.size()) throw EVariantError("Wrong number of variant array indexes");
  std::size_t off = 0;
  for (std::size_t d = 0; d < n; ++d) {
    const VarArrayBound& b = fArray->Bounds[d];
    if (idx[d] < b.Low || idx[d] > b.High) throw EVariantError("Variant array index out of bounds");
    off = off * static_cast<std::size_t>(b.Count()) + static_cast<std::size_t>(idx[d] - b.Low);
  }
  return off;
}

const Variant& Variant::At(std::initializer_list<std::int32_t> index) const {
  const std::size_t off = Offset(index.begin(), index.size());  // checks that this is an array
  return fArray->Items[off];
}
// Writing through the reference does not convert to the array's element type; the element simply
// becomes what is assigned. The reference ends with the array, for instance when this variant is
// assigned another value.
Variant& Variant::At(std::initializer_list<std::int32_t> index) {
  const std::size_t off = Offset(index.begin(), index.size());  // checks that this is an array
  return fArray->Items[off];
}
const Variant& Variant::At(const std::vector<std::int32_t>& index) const {
  const std::size_t off = Offset(index.data(), index.size());  // checks that this is an array
  return fArray->Items[off];
}
Variant& Variant::At(const std::vector<std::int32_t>& index) {
  const std::size_t off = Offset(index.data(), index.size());  // checks that this is an array
  return fArray->Items[off];
}

// Hands back copies, so changing them does not change the array.
std::vector<Variant> Variant::Elements() const {
  RequireArray();
  if (fArray->Bounds.size() != 1) throw EVariantError("Variant array is not one-dimensional");
  return fArray->Items;
}

std::string Variant::ToString() const {
  // Text is itself; only dates need the whole settings; numbers need the decimal separator.
  if (!IsArray() && (BaseType() == varOleStr || BaseType() == varString || BaseType() == varUString)) return fStr;
  if (!IsArray() && BaseType() == varDate) return ToString(GetFormatSettings());
  TFormatSettings fs;
  fs.DecimalSeparator = GetDecimalSeparator();
  return ToString(fs);
}

// Empty and Null both read as "", and a null object does too. Errors, records and arrays have no
// text and raise.
std::string Variant::ToString(const TFormatSettings& fs) const {
  if (IsArray()) CannotConvert(fType, "String");
  switch (BaseType()) {
    case varEmpty: case varNull: return "";
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return std::to_string(fInt);
    case varUInt64: return std::to_string(fUInt);
    // Seven digits are what a single reliably holds. 0.1 stored as a single widens to
    // 0.10000000149..., and more digits would show that tail.
    case varSingle: return GeneralFloat(fDouble, 7, fs.DecimalSeparator);
    case varDouble: return GeneralFloat(fDouble, 15, fs.DecimalSeparator);
    case varCurrency: return CurrToStr(Currency{fInt}, fs);
    case varDate: return DateTimeToStr(fDouble, fs);
    case varBoolean: return fBool ? "True" : "False";
    case varOleStr: case varString: case varUString: return fStr;
    case varObject: return fObj ? fObj->ClassName() : std::string();
    case varMethod: return fStr;
    default: CannotConvert(fType, "String");
  }
}

// Empty is false, but Null raises. Text must be "true" or "false" in any case, or a number: "0.0"
// is false, "2" is true and "yes" raises.
bool Variant::ToBool() const {
  if (IsArray()) CannotConvert(fType, "Boolean");
  switch (BaseType()) {
    case varEmpty: return false;
    case varBoolean: return fBool;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64: case varCurrency:
      // Zero is zero in any scale, so Currency needs no division here: 0.0001 is held as 1 and
      // counts as true.
      return fInt != 0;
    case varSingle: case varDouble: case varDate: return fDouble != 0;
    case varOleStr: case varString: case varUString: {
      std::string_view s = Trim(fStr);
      if (SameText(s, "true")) return true;
      if (SameText(s, "false")) return false;
      double d;
      if (TryStrToFloatSep(s, d)) return d != 0;
      CannotConvert(fType, "Boolean");
    }
    default: CannotConvert(fType, "Boolean");
  }
}

// Fractions are rounded, not cut off: with the default rounding mode 2.5 gives 2 and 3.5 gives 4.
std::int64_t Variant::ToInt64() const {
  if (IsArray()) CannotConvert(fType, "Int64");
  auto fromDouble = [this](double d) -> std::int64_t {
    double r = std::nearbyint(d);
    if (!std::isfinite(r) || r < -9.2233720368547758e18 || r >= 9.2233720368547758e18) CannotConvert(fType, "Int64");
    return static_cast<std::int64_t>(r);
  };
  switch (BaseType()) {
    case varEmpty: return 0;
    case varBoolean: return fBool ? -1 : 0;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return fInt;
    case varUInt64:
      // Values above the signed maximum would come out negative, so they are refused.
      if (fUInt > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) CannotConvert(fType, "Int64");
      return fInt;
    case varCurrency: return fromDouble(static_cast<double>(fInt) / 10000.0);
    case varSingle: case varDouble: case varDate: return fromDouble(fDouble);
    case varOleStr: case varString: case varUString: {
      std::int64_t i;
      // Whole numbers are read as integers first to keep every digit: "9007199254740993" would
      // lose its last digit as a double. Text such as "2.5" goes on to the float route and is
      // rounded.
      if (ParseInt64(fStr, i)) return i;
      double d;
      if (TryStrToFloatSep(fStr, d)) return fromDouble(d);
      CannotConvert(fType, "Int64");
    }
    default: CannotConvert(fType, "Int64");
  }
}

std::int32_t Variant::ToInt32() const {
  std::int64_t v = ToInt64();
  // A 32-bit unsigned value keeps its bits instead of being checked, so 4294967295 gives -1. The
  // other types must lie within the signed range.
  if (BaseType() == varLongWord) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    CannotConvert(fType, "Integer");
  return static_cast<std::int32_t>(v);
}

std::uint64_t Variant::ToUInt64() const {
  if (!IsArray() && BaseType() == varUInt64) return fUInt;
  // Unsigned text is tried first, since ToInt64 would refuse values above 9223372036854775807.
  if (!IsArray() && IsString()) {
    std::uint64_t u;
    if (ParseUInt64(fStr, u)) return u;
  }
  std::int64_t v = ToInt64();
  // Negative numbers are refused, except that True, being -1, becomes the value with all bits set.
  if (v < 0 && BaseType() != varBoolean) CannotConvert(fType, "UInt64");
  return static_cast<std::uint64_t>(v);
}

double Variant::ToDouble() const {
  if (IsArray()) CannotConvert(fType, "Double");
  switch (BaseType()) {
    case varEmpty: return 0;
    case varBoolean: return fBool ? -1 : 0;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return static_cast<double>(fInt);
    case varUInt64: return static_cast<double>(fUInt);
    case varCurrency: return static_cast<double>(fInt) / 10000.0;
    case varSingle: case varDouble: case varDate: return fDouble;
    case varOleStr: case varString: case varUString: {
      double d;
      if (TryStrToFloatSep(fStr, d)) return d;
      CannotConvert(fType, "Double");
    }
    default: CannotConvert(fType, "Double");
  }
}

Currency Variant::ToCurrency() const {
  if (!IsArray() && BaseType() == varCurrency) return Currency{fInt};
  if (!IsArray() && IsOrdinal() && BaseType() != varBoolean && BaseType() != varUInt64) {
    // Tested before multiplying, since the product itself could overflow. The largest whole amount
    // is 922337203685477.
    if (fInt > std::numeric_limits<std::int64_t>::max() / 10000 || fInt < std::numeric_limits<std::int64_t>::min() / 10000)
      CannotConvert(fType, "Currency");
    return Currency{fInt * 10000};
  }
  double d = ToDouble();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2233720368547758e14) CannotConvert(fType, "Currency");
  return Currency::FromDouble(d);
}

TDateTime Variant::ToDate() const {
  if (!IsArray() && IsString()) {
    TDateTime dt;
    if (TryISO8601ToDate(Trim(fStr), dt)) return dt;
    double d;
    if (TryStrToFloatSep(fStr, d)) return d;
    CannotConvert(fType, "Date");
  }
  return ToDouble();
}

std::uint32_t Variant::ErrorCode() const {
  if (IsArray() || BaseType() != varError) CannotConvert(fType, "Error");
  return static_cast<std::uint32_t>(fUInt);
}

// Empty and Null count as no object; other types raise rather than give a null pointer.
TObject* Variant::ToObject() const {
  if (IsEmptyOrNull()) return nullptr;
  if (IsArray() || BaseType() != varObject) CannotConvert(fType, "Object");
  return fObj;
}

MethodValue Variant::ToMethod() const {
  if (IsEmptyOrNull()) return {};
  if (IsArray() || BaseType() != varMethod) CannotConvert(fType, "Method");
  return MethodValue{fObj, fStr};
}

// Unlike ToObject and ToMethod, Empty and Null raise here, as there is no record to refer to. The
// reference lasts while some variant still holds the record.
const RecordValue& Variant::ToRecord() const {
  if (IsArray() || BaseType() != varRecord || !fRecord) CannotConvert(fType, "Record");
  return *fRecord;
}

// No conversion takes place: the type codes must match with their flags, so an Integer 1 and an
// Int64 1 are unequal.
bool Variant::operator==(const Variant& o) const {
  if (fType != o.fType) return false;
  if (IsArray()) {
    if (!fArray || !o.fArray) return fArray == o.fArray;
    if (fArray->Bounds.size() != o.fArray->Bounds.size()) return false;
    // Bounds must match exactly: arrays over 0..2 and 1..3 differ even with equal elements.
    for (std::size_t i = 0; i < fArray->Bounds.size(); ++i)
      if (fArray->Bounds[i].Low != o.fArray->Bounds[i].Low || fArray->Bounds[i].High != o.fArray->Bounds[i].High)
        return false;
    return fArray->Items == o.fArray->Items;
  }
  switch (BaseType()) {
    case varEmpty: case varNull: return true;
    case varSingle: case varDouble: case varDate: return fDouble == o.fDouble;
    case varBoolean: return fBool == o.fBool;
    case varOleStr: case varString: case varUString: return fStr == o.fStr;
    case varObject: return fObj == o.fObj;
    case varMethod: return fObj == o.fObj && fStr == o.fStr;
    // Records are equal only when they are the same shared one. A copy of a variant equals it, but
    // two records built separately with equal fields do not.
    case varRecord: return fRecord == o.fRecord;
    default: return fUInt == o.fUInt;
  }
}

std::string VarToStr(const Variant& v) { return v.ToString(); }

std::string VarTypeName(TVarType t) {
  std::string name;
  switch (t & varTypeMask) {
    case varEmpty: name = "Empty"; break;
    case varNull: name = "Null"; break;
    case varSmallint: name = "Smallint"; break;
    case varInteger: name = "Integer"; break;
    case varSingle: name = "Single"; break;
    case varDouble: name = "Double"; break;
    case varCurrency: name = "Currency"; break;
    case varDate: name = "Date"; break;
    case varOleStr: name = "OleStr"; break;
    case varDispatch: name = "Dispatch"; break;
    case varError: name = "Error"; break;
    case varBoolean: name = "Boolean"; break;
    case varVariant: name = "Variant"; break;
    case varUnknown: name = "Unknown"; break;
    case varDecimal: name = "Decimal"; break;
    case varShortInt: name = "ShortInt"; break;
    case varByte: name = "Byte"; break;
    case varWord: name = "Word"; break;
    case varLongWord: name = "Cardinal"; break;
    case varInt64: name = "Int64"; break;
    case varUInt64: name = "UInt64"; break;
    case varString: name = "String"; break;
    case varUString: name = "UnicodeString"; break;
    case varObject: name = "Object"; break;
    case varMethod: name = "Method"; break;
    case varRecord: name = "Record"; break;
    // A code without a name is shown in hexadecimal, so error messages can still tell it apart.
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "$%04X", static_cast<unsigned>(t & varTypeMask));
      name = buf;
    }
  }
  if (t & varArray) name = "Array " + name;
  return name;
}

std::string FloatToStr(double d, const TFormatSettings& fs) { return GeneralFloat(d, 15, fs.DecimalSeparator); }
std::string FloatToStr(double d) { return GeneralFloat(d, 15, GetDecimalSeparator()); }

std::string CurrToStr(Currency c, const TFormatSettings& fs) {
  // The lowest value has no positive counterpart in 64 bits, so one is added before negating and
  // put back afterwards in unsigned arithmetic.
  std::uint64_t mag = c.Scaled < 0 ? static_cast<std::uint64_t>(-(c.Scaled + 1)) + 1 : static_cast<std::uint64_t>(c.Scaled);
  // The sign is written on its own because the whole part may be 0: -5000 gives "-0.5".
  std::string out = c.Scaled < 0 ? "-" : "";
  out += std::to_string(mag / 10000);
  std::uint64_t frac = mag % 10000;
  if (frac) {
    char buf[8];
    // The padding keeps the place of each digit: 10005 leaves the rest 5, written "0005", so the
    // text is "1.0005" and not "1.5". At least one digit is non-zero, which ends the loop that
    // strips zeros.
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += fs.DecimalSeparator;
    out += f;
  }
  return out;
}

// Works on the decimal digits rather than through a double, so no binary rounding comes in. The
// separator is a point whatever the settings say, and blanks are refused. With aExact, non-zero
// digits past the fourth decimal are refused, while "1.23450" is accepted. The output is written
// only on success.
bool TryDecimalToCurrency(std::string_view s, Currency& out, bool aExact) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // The significant digits (leading zeros dropped) and the power of ten they stand at.
  std::string digits;
  long exp10 = 0;
  bool anyDigit = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    anyDigit = true;
    if (!digits.empty() || s[i] != '0') digits += s[i];
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      anyDigit = true;
      --exp10;
      if (!digits.empty() || s[i] != '0') digits += s[i];
    }
  }
  if (!anyDigit) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) eneg = s[i++] == '-';
    if (i == s.size()) return false;
    long e = 0;
    // All exponent digits are consumed, but the value stops growing once it reaches 100000, so a
    // long exponent cannot overflow.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (e < 100000) e = e * 10 + (s[i] - '0');
    exp10 += eneg ? -e : e;
  }
  if (i != s.size()) return false;
  // scaled = digits * 10^(exp10 + 4), rounded.
  const long shift = exp10 + 4;
  unsigned __int128 mag = 0;
  constexpr unsigned __int128 kTooBig = static_cast<unsigned __int128>(1) << 100;
  const long nd = static_cast<long>(digits.size());
  const std::size_t keep = static_cast<std::size_t>(shift >= 0 ? nd : std::max(0L, nd + shift));
  for (std::size_t k = 0; k < keep; ++k) {
    mag = mag * 10 + static_cast<unsigned>(digits[k] - '0');
    // Stopping at 2^100 leaves room for the next multiplication by ten within 128 bits.
    if (mag > kTooBig) return false;
  }
  // "12.5" has the digits "125" and exponent -1, so the shift is 3 and the result 125000. Zero has
  // no digits and skips this, whatever its exponent.
  if (shift > 0 && !digits.empty()) {
    // Without leading zeros, more than 30 digits is far above the Currency range, and up to 30 fit
    // in 128 bits. This also keeps the loop below short for a huge exponent.
    if (digits.size() + static_cast<std::size_t>(std::min(shift, 100L)) > 30) return false;
    for (long k = 0; k < shift; ++k) mag *= 10;
  }
  if (keep < digits.size() && digits.find_first_not_of('0', keep) != std::string::npos) {
    // Digits past the fourth decimal: nearest, halves to even.
    if (aExact) return false;
    const char first = digits[keep];
    const bool rest = digits.find_first_not_of('0', keep + 1) != std::string::npos;
    if (first > '5' || (first == '5' && (rest || (mag & 1) != 0))) ++mag;
  }
  constexpr unsigned __int128 kMaxMag = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // 922337203685478 scaled: what 15 significant digits make of either bound.
  constexpr unsigned __int128 kBoundAsDouble = static_cast<unsigned __int128>(9223372036854780000ULL);
  // The negative side reaches one unit further than the positive one.
  const unsigned __int128 limit = neg ? kMaxMag + 1 : kMaxMag;
  // "922337203685478" scales to 9223372036854780000, slightly past the top, and is taken as the
  // largest amount; with aExact it is refused.
  if (mag > limit) {
    if (aExact || mag > kBoundAsDouble) return false;
    mag = limit;
  }
  // Negated in 128 bits, because the magnitude of the lowest value does not fit a signed 64-bit
  // integer.
  out.Scaled = neg ? static_cast<std::int64_t>(-static_cast<__int128>(mag)) : static_cast<std::int64_t>(mag);
  return true;
}

std::string FloatToStrF(double d, int decimals, const TFormatSettings& fs) {
  if (std::isnan(d)) return "NAN";
  if (std::isinf(d)) return d < 0 ? "-INF" : "INF";
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  // The largest double has 309 digits before the point; with sign, point and at most 18 decimals
  // it fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, decimals);
  std::string s(buf, r.ptr);
  // A small negative number that rounds to zero loses its sign: -0.001 with two decimals gives
  // "0.00" instead of "-0.00".
  if (s == "-0" || (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos)) s.erase(0, 1);
  std::size_t dot = s.find('.');
  if (dot != std::string::npos) s[dot] = fs.DecimalSeparator;
  return s;
}

// The whole trimmed text must be a number, and thousands separators are not taken. The output may
// be changed even when the answer is false, as with "1x".
bool TryStrToFloat(std::string_view s, double& out, const TFormatSettings& fs) {
  s = Trim(s);
  if (s.empty()) return false;
  std::string t(s);
  if (fs.DecimalSeparator != '.') {
    // With a comma as separator "1,5" is read as 1.5, while "1.5" is refused rather than taken as
    // a second spelling.
    if (t.find('.') != std::string::npos) return false;
    for (char& c : t)
      if (c == fs.DecimalSeparator) c = '.';
  }
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

// Stricter than the variant's own text conversion: blanks are not trimmed, and an empty text or a
// lone sign raises EConvertError.
std::int32_t StrToInt(std::string_view s) {
  auto invalid = [s] { return EConvertError("'" + std::string(s) + "' is not a valid integer value"); };
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) throw invalid();
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    // Past the 32-bit range already: no more digits are needed to refuse it.
    if (s[i] < '0' || s[i] > '9' || v > std::numeric_limits<std::int32_t>::max() + 1LL) throw invalid();
    v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  // The digit loop lets through values somewhat past the range, so the final check comes after the
  // sign is applied: 2147483648 is refused, but -2147483648 is accepted.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) throw invalid();
  return static_cast<std::int32_t>(v);
}

}  // namespace rtl
