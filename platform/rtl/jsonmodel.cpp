#include "jsonmodel.h"

#include "strutils.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace rtl {

namespace {

const char kHex[] = "0123456789ABCDEF";

void AppendU16Escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// True for a byte that is copied as it is (no escape, no UTF-8 check).
inline bool PlainByte(unsigned char c, bool asciiOnly) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '/' && (c < 0x80 || !asciiOnly);
}

void WriteString(std::string& out, std::string_view s, const TJSONWriteOptions& o) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of bytes that need no escape are copied at once.
    std::size_t run = i;
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]), o.AsciiOnly)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '/':
        out += o.EscapeSlash ? "\\/" : "/";
        ++i;
        continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      AppendU16Escape(out, c);
      ++i;
    } else if (c < 0x80 || !o.AsciiOnly) {
      out += static_cast<char>(c);
      ++i;
    } else {
      char32_t cp;
      std::size_t len;
      if (!DecodeUtf8(s, i, cp, len)) {
        AppendU16Escape(out, 0xFFFD);
        ++i;
        continue;
      }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        AppendU16Escape(out, 0xD800 + (cp >> 10));
        AppendU16Escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        AppendU16Escape(out, cp);
      }
      i += len;
    }
  }
  out += '"';
}

// Callers test indent >= 0 first, because a negative value cast to size_t would ask for a huge run
// of blanks. Multiplying after the casts also keeps the product out of int range limits.
void NewLine(std::string& out, int indent, int level, const TJSONWriteOptions& o) {
  out += o.LineBreak;
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// indent < 0: compact.
void WriteValue(std::string& out, const TJSONValue& v, int indent, int level,
                const TJSONWriteOptions& o) {
  // level belongs to v itself: its children are written at level + 1, and its closing bracket goes
  // back to level.
  switch (v.Kind()) {
    case TJSONKind::Object: {
      const TJSONObject& obj = *v.AsObject();
      out += '{';
      for (std::size_t i = 0; i < obj.Count(); ++i) {
        if (i > 0) out += ',';
        // The break comes before each member, not after it, so no line ends in trailing blanks and
        // the last member needs no special case.
        if (indent >= 0) NewLine(out, indent, level + 1, o);
        WriteString(out, obj.Pair(i).Name(), o);
        out += indent >= 0 ? ": " : ":";
        WriteValue(out, *obj.Pair(i).Value(), indent, level + 1, o);
      }
      // The last member leaves the output on its own line, so the brace needs a break at the
      // parent's level. The Count test keeps an empty object on one line.
      if (indent >= 0 && obj.Count() > 0) NewLine(out, indent, level, o);
      out += '}';
      break;
    }
    case TJSONKind::Array: {
      const TJSONArray& arr = *v.AsArray();
      out += '[';
      for (std::size_t i = 0; i < arr.Count(); ++i) {
        if (i > 0) out += ',';
        if (indent >= 0) NewLine(out, indent, level + 1, o);
        WriteValue(out, arr.Item(i), indent, level + 1, o);
      }
      if (indent >= 0 && arr.Count() > 0) NewLine(out, indent, level, o);
      out += ']';
      break;
    }
    case TJSONKind::String: WriteString(out, v.AsString()->Text(), o); break;
    // Written without quotes or checks, which relies on the TJSONNumber constructors and FromText
    // letting only valid number text into FText.
    case TJSONKind::Number: out += v.AsNumber()->Text(); break;
    case TJSONKind::True: out += "true"; break;
    case TJSONKind::False: out += "false"; break;
    case TJSONKind::Null: out += "null"; break;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number at the start of s, 0 when there is none.
std::size_t ScanNumber(std::string_view s) {
  // Measures the longest number prefix and leaves what follows to the caller: "1.5e-3x" gives 6. A
  // part that is begun but not finished makes the whole result 0, not the length of the part
  // before it.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return 0;
  // A leading zero ends the integer part, so "01" scans as length 1 and the parser then rejects
  // the 1 as unexpected text.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // At least one digit must follow the point; "1." therefore gives 0.
    if (i >= s.size() || !IsDigit(s[i])) return 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The same holds for the exponent: "1e" and "1e+" both give 0.
    if (i >= s.size() || !IsDigit(s[i])) return 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

// Each parse method starts with p on the first character of its construct and leaves p just past
// the last one. Whitespace between tokens is skipped by the document, object and array methods,
// not by ParseValue. The text is only viewed and the options are held by reference, so both must
// outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const TJSONParseOptions& o) : s(text), opts(o) {}

  std::unique_ptr<TJSONValue> ParseDocument() {
    SkipWs();
    if (p >= s.size()) Fail("Unexpected end of text, a value expected");
    // Depth counts the enclosing containers, so a top-level scalar has depth 0 and the outermost
    // object or array becomes 1.
    auto v = ParseValue(0);
    SkipWs();
    // Exactly one value is accepted: "1 2" fails here at position 2.
    if (p < s.size()) Fail("Unexpected text after the JSON value");
    return v;
  }

 private:
  std::string_view s;
  const TJSONParseOptions& opts;
  // Byte offset into s; FailAt converts it to UTF-16 units when an error is reported.
  std::size_t p = 0;

  [[noreturn]] void Fail(const std::string& msg) { FailAt(msg, p); }

  // Rescans the text from its start to turn a byte offset into units, line and column, so ordinary
  // parsing carries no cost for keeping them up to date.
  [[noreturn]] void FailAt(const std::string& msg, std::size_t at) {
    std::size_t units = 0, line = 1, col = 1;
    for (std::size_t i = 0; i < at && i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // Counts UTF-16 units from UTF-8 bytes: continuation bytes add 0, the lead byte of a
      // four-byte sequence adds 2 for its surrogate pair, and other bytes add 1.
      std::size_t w = (c & 0xC0) == 0x80 ? 0 : ((c & 0xF8) == 0xF0 ? 2 : 1);
      units += w;
      if (c == '\n' || (c == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) {
        ++line;
        col = 1;
      } else {
        col += w;
      }
    }
    throw EJSONParseError(msg + " at line " + std::to_string(line) + ", column " +
                              std::to_string(col) + " (position " + std::to_string(units) +
                              ")",
                          units, line, col);
  }

  void SkipWs() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }

  std::unique_ptr<TJSONValue> ParseValue(int depth) {
    // Needed for nested calls as well: text such as "[1," reaches the end only here.
    if (p >= s.size()) Fail("Unexpected end of text, a value expected");
    char c = s[p];
    switch (c) {
      case '{': return ParseObject(depth + 1);
      case '[': return ParseArray(depth + 1);
      case '"': return std::make_unique<TJSONString>(ParseString());
      case 't': ExpectWord("true"); return std::make_unique<TJSONBool>(true);
      case 'f': ExpectWord("false"); return std::make_unique<TJSONBool>(false);
      case 'n': ExpectWord("null"); return std::make_unique<TJSONNull>();
      default: break;
    }
    if (c == '-' || IsDigit(c)) {
      std::size_t n = ScanNumber(s.substr(p));
      if (n == 0) Fail("Invalid number");
      // FromText scans the slice again and must accept it, since the slice is exactly the length
      // ScanNumber returned.
      auto num = TJSONNumber::FromText(s.substr(p, n));
      p += n;
      return num;
    }
    Fail("Unexpected character, a value expected");
  }

  // substr stops at the end of the text, so a cut-off "tru" simply compares unequal. What follows
  // the word is not looked at: "truex" passes here and the caller rejects the x.
  void ExpectWord(std::string_view w) {
    if (s.substr(p, w.size()) != w) Fail("Invalid literal");
    p += w.size();
  }

  // Runs before the bracket is consumed, so the error points at the opening bracket that went too
  // deep. With MaxDepth 512 the 513th nested opening is refused; with 0 only scalars parse.
  void CheckDepth(int depth) {
    if (depth > opts.MaxDepth)
      Fail("Nesting deeper than " + std::to_string(opts.MaxDepth) + " levels");
  }

  std::unique_ptr<TJSONValue> ParseObject(int depth) {
    CheckDepth(depth);
    ++p;  // {
    auto obj = std::make_unique<TJSONObject>();
    SkipWs();
    // The empty object is settled before the loop, so after a comma a name is mandatory and
    // {"a":1,} fails at the brace.
    if (p < s.size() && s[p] == '}') {
      ++p;
      return obj;
    }
    for (;;) {
      SkipWs();
      if (p >= s.size()) Fail("Unexpected end of text, a member name expected");
      if (s[p] != '"') Fail("A member name in double quotes expected");
      std::string name = ParseString();
      SkipWs();
      if (p >= s.size() || s[p] != ':') Fail("':' expected");
      ++p;
      SkipWs();
      // The member is appended without a lookup, which keeps duplicates in text order. If the
      // nested parse throws, obj frees the members read so far.
      obj->Add(std::move(name), ParseValue(depth));
      SkipWs();
      if (p >= s.size()) Fail("Unexpected end of text, ',' or '}' expected");
      if (s[p] == ',') {
        ++p;
        continue;
      }
      if (s[p] == '}') {
        ++p;
        return obj;
      }
      Fail("',' or '}' expected");
    }
  }

  std::unique_ptr<TJSONValue> ParseArray(int depth) {
    CheckDepth(depth);
    ++p;  // [
    auto arr = std::make_unique<TJSONArray>();
    SkipWs();
    // Handled outside the loop so that "[1,]" goes on to ParseValue, which refuses the bracket as
    // a value.
    if (p < s.size() && s[p] == ']') {
      ++p;
      return arr;
    }
    for (;;) {
      SkipWs();
      arr->Add(ParseValue(depth));
      SkipWs();
      if (p >= s.size()) Fail("Unexpected end of text, ',' or ']' expected");
      if (s[p] == ',') {
        ++p;
        continue;
      }
      if (s[p] == ']') {
        ++p;
        return arr;
      }
      Fail("',' or ']' expected");
    }
  }

  std::uint32_t Hex4() {
    // Checking all four positions at once lets the loop index without further tests. p moves only
    // after success, so a bad digit can be reported at its own offset.
    if (p + 4 > s.size()) Fail("Incomplete \\u escape");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[p + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else FailAt("Invalid hexadecimal digit in \\u escape", p + k);
    }
    p += 4;
    return v;
  }

  // Reads both string values and member names, starting on the opening quote. That offset is kept
  // so an unterminated string is reported where it began, not at the end of the text.
  std::string ParseString() {
    std::size_t start = p;
    ++p;  // opening quote
    std::string out;
    for (;;) {
      if (p >= s.size()) FailAt("Unterminated string", start);
      unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        ++p;
        return out;
      }
      if (c < 0x20) Fail("Control character in string");
      // Multi-byte UTF-8 can be copied byte by byte because none of its bytes equals a quote or a
      // backslash.
      if (c != '\\') {
        out += static_cast<char>(c);
        ++p;
        continue;
      }
      ++p;
      if (p >= s.size()) FailAt("Unterminated string", start);
      // Steps past the escape letter, which is why the default case subtracts 2 to point at the
      // backslash.
      char e = s[p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t u = Hex4();
          if (u >= 0xD800 && u <= 0xDBFF && p + 1 < s.size() && s[p] == '\\' &&
              s[p + 1] == 'u') {
            std::size_t save = p;
            p += 2;
            std::uint32_t lo = Hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
            p = save;  // not a pair: keep the high surrogate alone
          }
          AppendUtf8(out, u);
          break;
        }
        default: FailAt("Invalid escape in string", p - 2);
      }
    }
  }
};

}  // namespace

EJSONParseError::EJSONParseError(const std::string& what, std::size_t position,
                                 std::size_t line, std::size_t column)
    : std::runtime_error(what), FPosition(position), FLine(line), FColumn(column) {}

// The kind is set once by the constructor of each final class and has no setter, so testing it is
// enough to make the static_cast correct here and in the accessors that follow.
TJSONObject* TJSONValue::AsObject() {
  return IsObject() ? static_cast<TJSONObject*>(this) : nullptr;
}
const TJSONObject* TJSONValue::AsObject() const {
  return IsObject() ? static_cast<const TJSONObject*>(this) : nullptr;
}
TJSONArray* TJSONValue::AsArray() {
  return IsArray() ? static_cast<TJSONArray*>(this) : nullptr;
}
const TJSONArray* TJSONValue::AsArray() const {
  return IsArray() ? static_cast<const TJSONArray*>(this) : nullptr;
}
TJSONString* TJSONValue::AsString() {
  return IsString() ? static_cast<TJSONString*>(this) : nullptr;
}
const TJSONString* TJSONValue::AsString() const {
  return IsString() ? static_cast<const TJSONString*>(this) : nullptr;
}
TJSONNumber* TJSONValue::AsNumber() {
  return IsNumber() ? static_cast<TJSONNumber*>(this) : nullptr;
}
const TJSONNumber* TJSONValue::AsNumber() const {
  return IsNumber() ? static_cast<const TJSONNumber*>(this) : nullptr;
}

std::string TJSONValue::Value() const {
  switch (FKind) {
    case TJSONKind::String: return AsString()->Text();
    case TJSONKind::Number: return AsNumber()->Text();
    case TJSONKind::True: return "true";
    case TJSONKind::False: return "false";
    case TJSONKind::Null: return "null";
    // Objects and arrays end up here and are written with the default options.
    default: return ToJSON();
  }
}

std::string TJSONValue::ToJSON(const TJSONWriteOptions& options) const {
  std::string out;
  // An indent of -1 selects the compact form, in which LineBreak plays no part.
  WriteValue(out, *this, -1, 0, options);
  return out;
}

std::string TJSONValue::Format(int indent, const TJSONWriteOptions& options) const {
  std::string out;
  // A negative indent would switch WriteValue to the compact form, so it is raised to 0: the line
  // breaks stay and only the blanks disappear.
  WriteValue(out, *this, indent < 0 ? 0 : indent, 0, options);
  return out;
}

TJSONString::TJSONString(std::string value)
    : TJSONValue(TJSONKind::String), FValue(std::move(value)) {}

std::unique_ptr<TJSONValue> TJSONString::Clone() const {
  return std::make_unique<TJSONString>(FValue);
}

TJSONNumber::TJSONNumber(std::int64_t value)
    : TJSONValue(TJSONKind::Number), FText(std::to_string(value)) {}

TJSONNumber::TJSONNumber(double value) : TJSONValue(TJSONKind::Number) {
  if (!std::isfinite(value)) throw EJSONError("JSON has no form for NaN or infinity");
  char buf[64];
  // Without a precision argument to_chars gives the shortest round-trip form, at most 24
  // characters for a double, and ignores the locale. It writes no terminator, so r.ptr marks the
  // end. A whole value has no fraction in its text: 1.0 becomes "1" and then counts as an integer.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  FText.assign(buf, r.ptr);
}

// Takes the text unchecked; FromText validates before calling it and Clone passes text that is
// already valid.
TJSONNumber::TJSONNumber(FromTextTag, std::string text)
    : TJSONValue(TJSONKind::Number), FText(std::move(text)) {}

std::unique_ptr<TJSONNumber> TJSONNumber::FromText(std::string_view text) {
  // The number must fill the whole text: "12 " scans 2 of 3 characters and is refused. The empty
  // test is separate because there the scan length 0 would equal the size.
  if (text.empty() || ScanNumber(text) != text.size())
    throw EJSONError("Not a JSON number: \"" + std::string(text) + "\"");
  // The tagged constructor is private, so make_unique could not call it.
  return std::unique_ptr<TJSONNumber>(new TJSONNumber(FromTextTag{}, std::string(text)));
}

bool TJSONNumber::IsInteger() const {
  // Judges the spelling, not the value: "1.0" and "1e3" are not integers here.
  return FText.find_first_of(".eE") == std::string::npos;
}

std::optional<std::int64_t> TJSONNumber::AsInt64() const {
  if (!IsInteger()) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(FText.data(), FText.data() + FText.size(), v);
  // Overflow gives no value instead of a clamped one; 9223372036854775808, one above the maximum,
  // returns nullopt.
  if (r.ec != std::errc() || r.ptr != FText.data() + FText.size()) return std::nullopt;
  return v;
}

double TJSONNumber::AsDouble() const {
  double v = 0;
  auto r = std::from_chars(FText.data(), FText.data() + FText.size(), v);
  // from_chars leaves v unchanged on a range error, so the result has to be built from the text;
  // "-1e400" gives negative infinity.
  if (r.ec == std::errc::result_out_of_range) {
    bool negative = !FText.empty() && FText[0] == '-';
    auto e = FText.find_first_of("eE");
    bool tiny = e != std::string::npos && e + 1 < FText.size() && FText[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return v;
}

std::unique_ptr<TJSONValue> TJSONNumber::Clone() const {
  return std::unique_ptr<TJSONNumber>(new TJSONNumber(FromTextTag{}, FText));
}

std::unique_ptr<TJSONValue> TJSONBool::Clone() const {
  return std::make_unique<TJSONBool>(AsBoolean());
}

std::unique_ptr<TJSONValue> TJSONNull::Clone() const { return std::make_unique<TJSONNull>(); }

TJSONPair::TJSONPair(std::string name, std::unique_ptr<TJSONValue> value)
    : FName(std::move(name)), FValue(std::move(value)) {
  // Upholds the rule that FValue is never null, on which WriteValue and TJSONObject::Clone depend.
  if (!FValue) FValue = std::make_unique<TJSONNull>();
}

std::unique_ptr<TJSONValue> TJSONPair::SetValue(std::unique_ptr<TJSONValue> value) {
  // The substitution must come before the swap, so that TakeValue leaves a JSON null behind while
  // the caller receives the old node.
  if (!value) value = std::make_unique<TJSONNull>();
  std::swap(value, FValue);
  return value;
}

TJSONPair& TJSONObject::Pair(std::size_t index) {
  if (index >= FMembers.size()) throw EJSONError("Member index out of range");
  return *FMembers[index];
}
const TJSONPair& TJSONObject::Pair(std::size_t index) const {
  if (index >= FMembers.size()) throw EJSONError("Member index out of range");
  return *FMembers[index];
}

// A linear search from the front, so the earliest duplicate wins. The result is signed to make
// room for -1; callers test the sign before casting back to an index.
long TJSONObject::IndexOf(std::string_view name, bool caseSensitive) const {
  for (std::size_t i = 0; i < FMembers.size(); ++i)
    if (caseSensitive ? FMembers[i]->Name() == name : SameText(FMembers[i]->Name(), name)) return static_cast<long>(i);
  return -1;
}

TJSONPair* TJSONObject::FindPair(std::string_view name, bool caseSensitive) {
  long i = IndexOf(name, caseSensitive);
  return i < 0 ? nullptr : FMembers[static_cast<std::size_t>(i)].get();
}
const TJSONPair* TJSONObject::FindPair(std::string_view name, bool caseSensitive) const {
  long i = IndexOf(name, caseSensitive);
  return i < 0 ? nullptr : FMembers[static_cast<std::size_t>(i)].get();
}
// nullptr means the name is absent; a member holding JSON null returns a TJSONNull node instead.
TJSONValue* TJSONObject::Get(std::string_view name, bool caseSensitive) {
  TJSONPair* p = FindPair(name, caseSensitive);
  return p ? p->Value() : nullptr;
}
const TJSONValue* TJSONObject::Get(std::string_view name, bool caseSensitive) const {
  const TJSONPair* p = FindPair(name, caseSensitive);
  return p ? p->Value() : nullptr;
}

// The Add methods all end in the pair overload of Insert, which keeps the range check in one
// place.
TJSONPair& TJSONObject::Add(std::string name, std::unique_ptr<TJSONValue> value) {
  return Insert(FMembers.size(), std::move(name), std::move(value));
}
TJSONPair& TJSONObject::AddString(std::string name, std::string value) {
  return Add(std::move(name), std::make_unique<TJSONString>(std::move(value)));
}
TJSONPair& TJSONObject::AddNumber(std::string name, std::int64_t value) {
  return Add(std::move(name), std::make_unique<TJSONNumber>(value));
}
TJSONPair& TJSONObject::AddNumber(std::string name, double value) {
  return Add(std::move(name), std::make_unique<TJSONNumber>(value));
}
TJSONPair& TJSONObject::AddBool(std::string name, bool value) {
  return Add(std::move(name), std::make_unique<TJSONBool>(value));
}
TJSONPair& TJSONObject::AddNull(std::string name) {
  return Add(std::move(name), std::make_unique<TJSONNull>());
}

TJSONPair& TJSONObject::Insert(std::size_t index, std::string name,
                               std::unique_ptr<TJSONValue> value) {
  return Insert(index, std::make_unique<TJSONPair>(std::move(name), std::move(value)));
}

// An index equal to the count appends. A null pair is refused, unlike a null value, because there
// would be no name to store. The pair is owned by the parameter, so it is destroyed if the call
// throws.
TJSONPair& TJSONObject::Insert(std::size_t index, std::unique_ptr<TJSONPair> pair) {
  if (index > FMembers.size()) throw EJSONError("Member index out of range");
  if (!pair) throw EJSONError("No member to insert");
  auto it = FMembers.insert(FMembers.begin() + static_cast<std::ptrdiff_t>(index),
                            std::move(pair));
  return **it;
}

std::unique_ptr<TJSONPair> TJSONObject::Remove(std::size_t index) {
  if (index >= FMembers.size()) throw EJSONError("Member index out of range");
  // Moved out before the erase, which would otherwise destroy the member. Later members then shift
  // down by one, so a loop that removes while counting up must not advance after a removal.
  auto pair = std::move(FMembers[index]);
  FMembers.erase(FMembers.begin() + static_cast<std::ptrdiff_t>(index));
  return pair;
}

std::unique_ptr<TJSONPair> TJSONObject::Remove(std::string_view name, bool caseSensitive) {
  long i = IndexOf(name, caseSensitive);
  // A missing name is an ordinary result here, whereas a bad index in the other overload throws.
  if (i < 0) return nullptr;
  return Remove(static_cast<std::size_t>(i));
}

std::unique_ptr<TJSONValue> TJSONObject::Clone() const {
  auto copy = std::make_unique<TJSONObject>();
  // Copies in order through Add, so duplicate names survive, and each value clones its own
  // subtree.
  for (const auto& m : FMembers) copy->Add(m->Name(), m->Value()->Clone());
  return copy;
}

TJSONValue& TJSONArray::Item(std::size_t index) {
  if (index >= FItems.size()) throw EJSONError("Array index out of range");
  return *FItems[index];
}
const TJSONValue& TJSONArray::Item(std::size_t index) const {
  if (index >= FItems.size()) throw EJSONError("Array index out of range");
  return *FItems[index];
}

TJSONValue& TJSONArray::Add(std::unique_ptr<TJSONValue> value) {
  return Insert(FItems.size(), std::move(value));
}
TJSONValue& TJSONArray::AddString(std::string value) {
  return Add(std::make_unique<TJSONString>(std::move(value)));
}
TJSONValue& TJSONArray::AddNumber(std::int64_t value) {
  return Add(std::make_unique<TJSONNumber>(value));
}
TJSONValue& TJSONArray::AddNumber(double value) {
  return Add(std::make_unique<TJSONNumber>(value));
}
TJSONValue& TJSONArray::AddBool(bool value) { return Add(std::make_unique<TJSONBool>(value)); }
TJSONValue& TJSONArray::AddNull() { return Add(std::make_unique<TJSONNull>()); }

TJSONValue& TJSONArray::Insert(std::size_t index, std::unique_ptr<TJSONValue> value) {
  if (index > FItems.size()) throw EJSONError("Array index out of range");
  // Keeps null pointers out of FItems, since Item and Clone dereference the entries directly.
  if (!value) value = std::make_unique<TJSONNull>();
  auto it = FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
  return **it;
}

std::unique_ptr<TJSONValue> TJSONArray::Replace(std::size_t index,
                                                std::unique_ptr<TJSONValue> value) {
  // Unlike Insert, the index must name an existing item, so the count itself is out of range.
  if (index >= FItems.size()) throw EJSONError("Array index out of range");
  if (!value) value = std::make_unique<TJSONNull>();
  std::swap(value, FItems[index]);
  return value;
}

std::unique_ptr<TJSONValue> TJSONArray::Remove(std::size_t index) {
  if (index >= FItems.size()) throw EJSONError("Array index out of range");
  auto v = std::move(FItems[index]);
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
  return v;
}

std::unique_ptr<TJSONValue> TJSONArray::Clone() const {
  auto copy = std::make_unique<TJSONArray>();
  for (const auto& v : FItems) copy->Add(v->Clone());
  return copy;
}

std::unique_ptr<TJSONValue> ParseJSONValue(std::string_view text,
                                           const TJSONParseOptions& options) {
  // The temporary parser lives until the end of this statement, and the returned tree keeps no
  // reference to it.
  return Parser(text, options).ParseDocument();
}

std::unique_ptr<TJSONValue> TryParseJSONValue(std::string_view text,
                                              const TJSONParseOptions& options) noexcept {
  try {
    return ParseJSONValue(text, options);
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<TJSONObject> ParseJSONObject(std::string_view text,
                                             const TJSONParseOptions& options) {
  auto v = ParseJSONValue(text, options);
  // The text itself was valid, so there is no failing offset and the start of the text is
  // reported.
  if (!v->IsObject()) throw EJSONParseError("The JSON text is not an object", 0, 1, 1);
  // The kind was tested just above, so the downcast holds, and release passes ownership without
  // copying.
  return std::unique_ptr<TJSONObject>(static_cast<TJSONObject*>(v.release()));
}

std::string QuoteJSONString(std::string_view text, const TJSONWriteOptions& options) {
  std::string out;
  WriteString(out, text, options);
  return out;
}

void AppendJSONString(std::string& out, std::string_view text, const TJSONWriteOptions& options) {
  WriteString(out, text, options);
}

// One pass that tracks only the bracket level. With indent 4, [1,{}] becomes a bracket, then "1,"
// and "{}" on lines of their own with four blanks, then the closing bracket at the margin.
std::string FormatJSONText(std::string_view json, int indent, std::string_view lineBreak) {
  if (indent < 0) indent = 0;
  std::string out;
  int level = 0;
  auto newline = [&] {
    out += lineBreak;
    if (level > 0) out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (isWs(c)) continue;
    if (c == '"') {
      // Strings are copied whole so that brackets, commas and blanks inside them are not treated
      // as layout. A backslash skips two characters, so an escaped quote does not end the string.
      std::size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      // An unterminated string, or a final backslash, can push j past the end; clamping it copies
      // the rest of the text as it is.
      if (j >= json.size()) j = json.size() - 1;
      out.append(json.substr(i, j - i + 1));
      i = j;
      continue;
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      // Looks past whitespace for the matching closer, so "{ }" is written as "{}" without raising
      // the level.
      std::size_t j = i + 1;
      while (j < json.size() && isWs(json[j])) ++j;
      if (j < json.size() && json[j] == close) {
        out += c;
        out += close;
        i = j;
        continue;
      }
      out += c;
      ++level;
      newline();
    } else if (c == '}' || c == ']') {
      // A closing bracket without an opener leaves the level at 0, which keeps the blank count
      // from going negative.
      if (level > 0) --level;
      newline();
      out += c;
    } else if (c == ',') {
      out += c;
      newline();
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace rtl
