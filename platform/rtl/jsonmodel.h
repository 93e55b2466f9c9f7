// Ordered JSON document model of the run-time library.
//
// A document is an owning tree of TJSONValue nodes: object, array, string, number,
// true, false and null. Object members keep their insertion order and duplicate names
// are allowed (a lookup by name finds the first). A number keeps the exact text it was
// parsed from (or made from), so "1.50" and "1e400" survive a round trip.
//
// Rendering of strings (both compact and pretty):
//   - always escaped: quote \" , backslash \\ , and the control characters
//     BS \b, TAB \t, LF \n, FF \f, CR \r;
//   - slash is written as \/ unless TJSONWriteOptions::EscapeSlash is false;
//   - every other character below 32 is written as \u00XX (upper-case hex);
//   - characters of code 128 or more are copied as UTF-8, unless AsciiOnly is set:
//     then each UTF-16 code unit is written as \uXXXX with upper-case hex (characters
//     beyond U+FFFF as a surrogate pair). Bytes that are not valid UTF-8 are then
//     written as \uFFFD.
// Pretty form: a line break (CRLF by default) after every opening bracket of a
// non-empty container and after every comma, one indent unit per level, ": " between
// name and value, closing brackets on their own line at the indent of their opener;
// empty containers stay "{}" and "[]".
//
// Parsing is strict JSON (RFC 8259): one value, optional surrounding whitespace, no
// comments, no trailing commas. Failures raise EJSONParseError carrying the position
// counted in UTF-16 code units from the start of the text (0-based), plus the 1-based
// line and column. Nesting deeper than TJSONParseOptions::MaxDepth is refused, so
// hostile input cannot exhaust the stack. Strings decode \u escapes (surrogate pairs
// joined); a lone surrogate is kept as its three-byte UTF-8 form so it renders back.
// Other bytes inside strings are taken as they are (the text is not checked for UTF-8).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {

enum class TJSONKind { Object, Array, String, Number, True, False, Null };

class TJSONObject;
class TJSONArray;
class TJSONString;
class TJSONNumber;

struct TJSONWriteOptions {
  bool AsciiOnly = false;    // \u-escape every character of code 128 or more
  bool EscapeSlash = true;   // write "/" as "\/"
  std::string LineBreak = "\r\n";  // used by the pretty form only
};

struct TJSONParseOptions {
  int MaxDepth = 512;  // deepest allowed nesting of objects and arrays
};

class EJSONParseError : public std::runtime_error {
 public:
  EJSONParseError(const std::string& what, std::size_t position, std::size_t line,
                  std::size_t column);
  std::size_t Position() const { return FPosition; }  // UTF-16 code units, 0-based
  std::size_t Line() const { return FLine; }          // 1-based
  std::size_t Column() const { return FColumn; }      // 1-based, UTF-16 code units

 private:
  std::size_t FPosition, FLine, FColumn;
};

// Raised for misuse of the model: index out of range, bad number text.
class EJSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TJSONValue {
 public:
  virtual ~TJSONValue() = default;
  TJSONValue(const TJSONValue&) = delete;
  TJSONValue& operator=(const TJSONValue&) = delete;

  TJSONKind Kind() const { return FKind; }
  bool IsObject() const { return FKind == TJSONKind::Object; }
  bool IsArray() const { return FKind == TJSONKind::Array; }
  bool IsString() const { return FKind == TJSONKind::String; }
  bool IsNumber() const { return FKind == TJSONKind::Number; }
  bool IsBool() const { return FKind == TJSONKind::True || FKind == TJSONKind::False; }
  bool IsNull() const { return FKind == TJSONKind::Null; }

  // Typed views; nullptr when the value is of another kind.
  TJSONObject* AsObject();
  const TJSONObject* AsObject() const;
  TJSONArray* AsArray();
  const TJSONArray* AsArray() const;
  TJSONString* AsString();
  const TJSONString* AsString() const;
  TJSONNumber* AsNumber();
  const TJSONNumber* AsNumber() const;

  // The value as plain text: a string's content (unescaped), a number's text, "true",
  // "false", "null"; for an object or array its compact JSON.
  std::string Value() const;

  // Compact JSON (no whitespace outside strings).
  std::string ToJSON(const TJSONWriteOptions& options = {}) const;
  // Pretty JSON with `indent` blanks per level.
  std::string Format(int indent = 4, const TJSONWriteOptions& options = {}) const;

  virtual std::unique_ptr<TJSONValue> Clone() const = 0;

 protected:
  explicit TJSONValue(TJSONKind kind) : FKind(kind) {}

 private:
  TJSONKind FKind;
};

class TJSONString final : public TJSONValue {
 public:
  explicit TJSONString(std::string value = {});
  const std::string& Text() const { return FValue; }
  void SetText(std::string value) { FValue = std::move(value); }
  std::unique_ptr<TJSONValue> Clone() const override;

 private:
  std::string FValue;
};

class TJSONNumber final : public TJSONValue {
 public:
  explicit TJSONNumber(std::int64_t value);
  explicit TJSONNumber(int value) : TJSONNumber(static_cast<std::int64_t>(value)) {}
  // Shortest text that reads back to the same double; NaN and infinities raise EJSONError
  // (JSON has no form for them).
  explicit TJSONNumber(double value);
  // From JSON number text; text that is not a JSON number raises EJSONError.
  static std::unique_ptr<TJSONNumber> FromText(std::string_view text);

  const std::string& Text() const { return FText; }
  bool IsInteger() const;  // no fraction and no exponent
  // The integer value when the text is an integer within range.
  std::optional<std::int64_t> AsInt64() const;
  // The value as double (out-of-range text gives +/-infinity or 0 as strtod does).
  double AsDouble() const;
  std::unique_ptr<TJSONValue> Clone() const override;

 private:
  struct FromTextTag {};
  TJSONNumber(FromTextTag, std::string text);
  std::string FText;
};

class TJSONBool final : public TJSONValue {
 public:
  explicit TJSONBool(bool value) : TJSONValue(value ? TJSONKind::True : TJSONKind::False) {}
  bool AsBoolean() const { return Kind() == TJSONKind::True; }
  std::unique_ptr<TJSONValue> Clone() const override;
};

class TJSONNull final : public TJSONValue {
 public:
  TJSONNull() : TJSONValue(TJSONKind::Null) {}
  std::unique_ptr<TJSONValue> Clone() const override;
};

// One member of an object: a name and its (owned) value. Its address stays fixed while
// it belongs to an object, so a TJSONPair* found by lookup survives later inserts.
class TJSONPair {
 public:
  TJSONPair(std::string name, std::unique_ptr<TJSONValue> value);
  const std::string& Name() const { return FName; }
  void SetName(std::string name) { FName = std::move(name); }
  TJSONValue* Value() { return FValue.get(); }
  const TJSONValue* Value() const { return FValue.get(); }
  // Replaces the value and hands the old one back to the caller.
  std::unique_ptr<TJSONValue> SetValue(std::unique_ptr<TJSONValue> value);
  // Takes the value out; the member is left holding null.
  std::unique_ptr<TJSONValue> TakeValue() { return SetValue(nullptr); }

 private:
  std::string FName;
  std::unique_ptr<TJSONValue> FValue;  // never null
};

class TJSONObject final : public TJSONValue {
 public:
  TJSONObject() : TJSONValue(TJSONKind::Object) {}

  std::size_t Count() const { return FMembers.size(); }
  TJSONPair& Pair(std::size_t index);
  const TJSONPair& Pair(std::size_t index) const;

  // First member with the name (exact, or ignoring the case of A-Z); nullptr when none.
  TJSONPair* FindPair(std::string_view name, bool caseSensitive = true);
  const TJSONPair* FindPair(std::string_view name, bool caseSensitive = true) const;
  TJSONValue* Get(std::string_view name, bool caseSensitive = true);
  const TJSONValue* Get(std::string_view name, bool caseSensitive = true) const;
  // Index of the first member with the name, or -1.
  long IndexOf(std::string_view name, bool caseSensitive = true) const;

  // Appends a member (duplicates allowed) and returns it.
  TJSONPair& Add(std::string name, std::unique_ptr<TJSONValue> value);
  TJSONPair& AddString(std::string name, std::string value);
  TJSONPair& AddNumber(std::string name, std::int64_t value);
  TJSONPair& AddNumber(std::string name, double value);
  TJSONPair& AddBool(std::string name, bool value);
  TJSONPair& AddNull(std::string name);
  // Inserts at `index` (0 <= index <= Count()).
  TJSONPair& Insert(std::size_t index, std::string name, std::unique_ptr<TJSONValue> value);
  TJSONPair& Insert(std::size_t index, std::unique_ptr<TJSONPair> pair);

  // Takes a member out and hands it to the caller.
  std::unique_ptr<TJSONPair> Remove(std::size_t index);
  // Takes out the first member with the name; nullptr when none.
  std::unique_ptr<TJSONPair> Remove(std::string_view name, bool caseSensitive = true);
  void Delete(std::size_t index) { Remove(index); }
  void Clear() { FMembers.clear(); }

  std::unique_ptr<TJSONValue> Clone() const override;

 private:
  std::vector<std::unique_ptr<TJSONPair>> FMembers;
};

class TJSONArray final : public TJSONValue {
 public:
  TJSONArray() : TJSONValue(TJSONKind::Array) {}

  std::size_t Count() const { return FItems.size(); }
  TJSONValue& Item(std::size_t index);
  const TJSONValue& Item(std::size_t index) const;

  TJSONValue& Add(std::unique_ptr<TJSONValue> value);
  TJSONValue& AddString(std::string value);
  TJSONValue& AddNumber(std::int64_t value);
  TJSONValue& AddNumber(double value);
  TJSONValue& AddBool(bool value);
  TJSONValue& AddNull();
  TJSONValue& Insert(std::size_t index, std::unique_ptr<TJSONValue> value);
  std::unique_ptr<TJSONValue> Replace(std::size_t index, std::unique_ptr<TJSONValue> value);

  std::unique_ptr<TJSONValue> Remove(std::size_t index);
  void Delete(std::size_t index) { Remove(index); }
  void Clear() { FItems.clear(); }

  std::unique_ptr<TJSONValue> Clone() const override;

 private:
  std::vector<std::unique_ptr<TJSONValue>> FItems;
};

// Parses one JSON value; raises EJSONParseError on failure.
std::unique_ptr<TJSONValue> ParseJSONValue(std::string_view text,
                                           const TJSONParseOptions& options = {});
// Same, but a failure gives nullptr.
std::unique_ptr<TJSONValue> TryParseJSONValue(std::string_view text,
                                              const TJSONParseOptions& options = {}) noexcept;
// Parses text that must hold an object (raises EJSONParseError otherwise).
std::unique_ptr<TJSONObject> ParseJSONObject(std::string_view text,
                                             const TJSONParseOptions& options = {});

// Writes `text` as a JSON string literal (with the quotes) by the rules above.
std::string QuoteJSONString(std::string_view text, const TJSONWriteOptions& options = {});
// The same, appended to out.
void AppendJSONString(std::string& out, std::string_view text, const TJSONWriteOptions& options = {});

// Re-lays JSON text in the pretty form without building a tree: strings are copied
// unchanged, whitespace outside strings is dropped and put back by the pretty rules.
// The text is not validated beyond the string boundaries.
std::string FormatJSONText(std::string_view json, int indent = 4,
                           std::string_view lineBreak = "\r\n");

}  // namespace rtl
