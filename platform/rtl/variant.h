// rtl::Variant: the run time's tagged value.
//
// Type codes are the platform's variant codes: 0..20 the OLE codes, 21 unsigned
// 64-bit, 0x100 the run time's own (8-bit) string, 0x102 its Unicode string, the
// flag 0x2000 for an array and 0x4000 for a value held by reference. Three codes of
// this system's own (0xE00 object, 0xE01 method, 0xE02 record) carry reflection
// values; they lie outside every range the platform uses.
//
// Strings are stored as UTF-8 whatever the code. A by-reference variant keeps its
// value inline; the flag is a marker of the type code only.
// Arrays have 1..n dimensions, each with its own low and high bound, and hold
// Variant elements (the element type code is kept for the type code of the array).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "datetime.h"
#include "formatsettings.h"

namespace rtl {

class TObject;
class RecordInfo;

using TVarType = std::uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varDecimal = 0x000E;
constexpr TVarType varUndef0F = 0x000F;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;
constexpr TVarType varUString = 0x0102;
// This system's own codes for reflection values.
constexpr TVarType varObject = 0x0E00;
constexpr TVarType varMethod = 0x0E01;
constexpr TVarType varRecord = 0x0E02;

constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;

class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Currency: fixed point with four decimals, stored as value * 10000.
struct Currency {
  std::int64_t Scaled = 0;
  static Currency FromScaled(std::int64_t s) { return Currency{s}; }
  // Rounds to the nearest 1/10000 (halves to even); EVariantError when out of range.
  static Currency FromDouble(double d);
  double ToDouble() const { return static_cast<double>(Scaled) / 10000.0; }
  bool operator==(const Currency&) const = default;
};

struct VarArrayBound {
  std::int32_t Low = 0;
  std::int32_t High = -1;
  // Number of indexes (0 when High < Low; at most INT32_MAX).
  std::int32_t Count() const {
    const std::int64_t n = std::int64_t{High} - std::int64_t{Low} + 1;
    return n <= 0 ? 0 : n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
  }
};

// A bound method as a value: an object and the name of one of its class's
// published methods (empty object = unassigned).
struct MethodValue {
  TObject* Data = nullptr;
  std::string Name;
  bool operator==(const MethodValue&) const = default;
};

// A record value: its reflected type and a private copy of its bytes.
struct RecordValue {
  const RecordInfo* Type = nullptr;
  std::shared_ptr<void> Data;
};

class Variant {
 public:
  Variant() = default;  // empty
  Variant(bool v);
  Variant(char v);            // varUString of the one character
  Variant(signed char v);     // varShortInt
  Variant(unsigned char v);   // varByte
  Variant(short v);           // varSmallint
  Variant(unsigned short v);  // varWord
  Variant(int v);             // varInteger
  Variant(unsigned int v);    // varLongWord
  Variant(long v);            // varInt64
  Variant(unsigned long v);   // varUInt64
  Variant(long long v);       // varInt64
  Variant(unsigned long long v);  // varUInt64
  Variant(float v);           // varSingle
  Variant(double v);          // varDouble
  Variant(Currency v);        // varCurrency
  Variant(const char* v);     // varUString
  Variant(std::string v);     // varUString
  Variant(std::string_view v);  // varUString
  Variant(TObject* v);        // varObject (nullptr allowed)
  Variant(MethodValue v);     // varMethod
  Variant(RecordValue v);     // varRecord

  Variant(const Variant& o);
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant();

  static Variant Null();
  static Variant FromDate(TDateTime d);          // varDate
  static Variant FromError(std::uint32_t code);  // varError
  static Variant FromAnsiString(std::string s);  // varString (0x100)
  static Variant FromOleStr(std::string s);      // varOleStr (8)
  // A value of any scalar code with a numeric payload (varSmallint .. varUInt64,
  // varSingle, varDouble, varDate, varCurrency as scaled value, varBoolean, varError).
  static Variant FromCode(TVarType code, double value);
  // The same value with the by-reference flag set.
  static Variant ByRef(const Variant& v);

  // Arrays: one bound per dimension; elements start empty (or as the element
  // type's zero when elemType is a scalar code).
  static Variant CreateArray(const std::vector<VarArrayBound>& bounds, TVarType elemType = varVariant);
  // One dimension, low bound 0, element type varVariant.
  static Variant ArrayOf(std::initializer_list<Variant> items);
  static Variant ArrayOf(const std::vector<Variant>& items);

  TVarType VarType() const { return fType; }          // flags included
  TVarType BaseType() const { return fType & varTypeMask; }
  bool IsEmpty() const { return fType == varEmpty; }
  bool IsNull() const { return fType == varNull; }
  bool IsEmptyOrNull() const { return IsEmpty() || IsNull(); }
  bool IsArray() const { return (fType & varArray) != 0; }
  bool IsByRef() const { return (fType & varByRef) != 0; }
  bool IsOrdinal() const;  // integer codes and Boolean
  bool IsFloat() const;    // single, double, currency, date
  bool IsNumeric() const { return IsOrdinal() || IsFloat(); }
  bool IsString() const;   // varOleStr, varString, varUString
  bool IsObject() const { return BaseType() == varObject && !IsArray(); }
  bool IsMethod() const { return BaseType() == varMethod && !IsArray(); }
  bool IsRecord() const { return BaseType() == varRecord && !IsArray(); }

  // Array access. Dimensions are numbered from 1, as the run time does.
  int DimCount() const;
  VarArrayBound Bound(int dim) const;
  std::int32_t LowBound(int dim) const { return Bound(dim).Low; }
  std::int32_t HighBound(int dim) const { return Bound(dim).High; }
  // Element by one index per dimension; EVariantError when out of bounds.
  const Variant& At(std::initializer_list<std::int32_t> index) const;
  Variant& At(std::initializer_list<std::int32_t> index);
  const Variant& At(const std::vector<std::int32_t>& index) const;
  Variant& At(const std::vector<std::int32_t>& index);
  // Elements of a one-dimensional array from low to high bound.
  std::vector<Variant> Elements() const;

  // The run time's standard conversions. EVariantError when a value cannot be
  // converted (arrays, records, text that is no number, ...).
  // ToString: empty and null give "", Booleans "True"/"False", numbers in the
  // process-wide format settings, dates by DateTimeToStr, objects their class name
  // ("" for none), methods their name.
  std::string ToString() const;
  std::string ToString(const TFormatSettings& fs) const;
  bool ToBool() const;           // numbers: non-zero; text: "true"/"false" (any case) or a number
  std::int32_t ToInt32() const;  // floats are rounded (halves to even)
  std::int64_t ToInt64() const;
  std::uint64_t ToUInt64() const;
  double ToDouble() const;       // text with the process-wide decimal separator
  Currency ToCurrency() const;
  TDateTime ToDate() const;      // numbers as days, text by date parsing of ISO form
  std::uint32_t ErrorCode() const;  // varError only
  TObject* ToObject() const;        // varObject (or empty/null: nullptr)
  MethodValue ToMethod() const;     // varMethod (or empty/null: unassigned)
  const RecordValue& ToRecord() const;  // varRecord only

  // Same type code and equal payload (arrays element by element).
  bool operator==(const Variant& o) const;

 private:
  struct ArrayData;
  void CopyFrom(const Variant& o);
  void Clear();
  void RequireArray() const;
  std::size_t Offset(const std::int32_t* idx, std::size_t n) const;

  TVarType fType = varEmpty;
  union {
    std::int64_t fInt = 0;
    std::uint64_t fUInt;
    double fDouble;
    bool fBool;
  };
  std::string fStr;
  TObject* fObj = nullptr;
  std::shared_ptr<ArrayData> fArray;  // never shared: copies are deep
  std::shared_ptr<RecordValue> fRecord;
};

// The run time's VarToStr: Variant::ToString.
std::string VarToStr(const Variant& v);
// Name of a code for messages, e.g. "Integer", "Array Variant".
std::string VarTypeName(TVarType t);

// Number texts of the run time: general format with up to 15 significant digits
// ("1.5", "1E20", "0.0001" -> "0.0001", "1E-5"), with the given or process-wide decimal separator.
std::string FloatToStr(double d, const TFormatSettings& fs);
std::string FloatToStr(double d);
// Currency: up to four decimals, trailing zeros dropped.
std::string CurrToStr(Currency c, const TFormatSettings& fs);
// A decimal number text ([+-]digits[.digits][(e|E)[+-]digits], either part of the
// digits may be empty but not both) read exactly into a Currency, without passing
// through a double: rounded to the nearest 1/10000, halves to even. False for other
// text and for values beyond Currency's range; the largest and smallest Currency as a
// double writes them (922337203685477.6, 922337203685478 and the like, up to
// 922337203685478 in size) are taken as those bounds. With aExact only a text that is
// exactly a Currency is taken (no rounding, no bound).
bool TryDecimalToCurrency(std::string_view s, Currency& out, bool aExact = false);
// Fixed notation with the given number of decimals, no thousands separator.
std::string FloatToStrF(double d, int decimals, const TFormatSettings& fs);
// Parses a decimal number with the given decimal separator; false on bad text.
bool TryStrToFloat(std::string_view s, double& out, const TFormatSettings& fs);
// A decimal 32-bit integer: an optional sign and digits, nothing else (no blanks).
// Raises EConvertError "'<s>' is not a valid integer value" otherwise, and for a value
// out of the 32-bit range.
std::int32_t StrToInt(std::string_view s);

}  // namespace rtl
