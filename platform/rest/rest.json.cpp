/*
 * Turns the JSON body and query of a request into the typed arguments of an operation, and
 * results, objects and errors into JSON text. On the way in, BindArguments walks the declared
 * parameters and passes each raw value to FromJSON or FromText, which convert it or throw a 400.
 * On the way out, ResultJSON and the Append functions add to the end of one caller-owned string.
 * AppendValue goes by the declared type, AppendVariantJSON by the type the value itself holds, and
 * AppendObject by the reflected fields; the three call each other for nested data. Nothing is kept
 * between calls.
 */
#include "rest.json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "classes.h"
#include "jsonmodel.h"
#include "rest.context.h"
#include "strutils.h"

namespace rest {

namespace {


// Being noreturn lets FromJSON and FromText end in a call to it, without a return value after the
// switch.
[[noreturn]] void Bad(const TParam& p, const std::string& what) {
  throw EHttpError(400, "Parameter \"" + p.Name + "\": " + what);
}

std::string Expected(ValueType t) {
  switch (t) {
    case ValueType::String: return "expected a string";
    case ValueType::Boolean: return "expected a Boolean";
    case ValueType::Int32: return "expected a 32-bit integer";
    case ValueType::Int64: return "expected a 64-bit integer";
    case ValueType::Double: return "expected a number";
    case ValueType::Variant: return "expected a string, number, Boolean or null";
    case ValueType::Stream: return "expected the request body";
  }
  return "bad value";
}

// Takes the whole text or nothing: "12x" fails because parsing stops before the end, and a number
// too large for Int fails through ec. from_chars does not accept a leading "+", so it is skipped
// first; a lone "+" then leaves no digits and fails.
template <class Int>
bool ParseInt(std::string_view text, Int& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && ptr == e;
}

// Same rules as ParseInt. from_chars also reads "inf" and "nan", which JSON cannot express, so the
// isfinite test turns them down.
bool ParseDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && ptr == e && std::isfinite(out);
}

// Strict about JSON types: the string "5" does not bind to an integer, nor the number 1 to a
// Boolean. A case that finds the wrong type breaks out of the switch and reaches the 400 at the
// end; a number of the right type but out of range gets its own message.
TArgValue FromJSON(const TParam& p, const rtl::TJSONValue& v) {
  switch (p.Type) {
    case ValueType::String:
      if (const auto* s = v.AsString()) return s->Text();
      break;
    case ValueType::Boolean:
      if (v.IsBool()) return v.Kind() == rtl::TJSONKind::True;
      break;
    case ValueType::Int32:
    case ValueType::Int64:
      if (const auto* n = v.AsNumber()) {
        auto i = n->AsInt64();
        if (!i) {
          // 3.0 or 1e2 are integers too; 3.5 is not.
          double d = n->AsDouble();
          // The bound lies just under 2^63 (about 9.223e18), because casting a double beyond the
          // int64 range is undefined behaviour. 1e2 passes as 100; 3.5 differs from its floor and
          // 1e19 is too large, so both leave i empty and are refused.
          if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) i = static_cast<std::int64_t>(d);
        }
        if (!i) break;
        if (p.Type == ValueType::Int64) return *i;
        // Checked before the cast, which would otherwise quietly change the value: 3000000000 is a
        // valid int64 but does not fit 32 bits.
        if (*i < INT32_MIN || *i > INT32_MAX) Bad(p, "out of the 32-bit integer range");
        return static_cast<std::int32_t>(*i);
      }
      break;
    case ValueType::Double:
      if (const auto* n = v.AsNumber()) {
        double d = n->AsDouble();
        if (!std::isfinite(d)) Bad(p, "number out of range");
        return d;
      }
      break;
    case ValueType::Variant:
      if (const auto* s = v.AsString()) return rtl::Variant(s->Text());
      if (v.IsBool()) return rtl::Variant(v.Kind() == rtl::TJSONKind::True);
      if (v.IsNull()) return rtl::Variant::Null();
      if (const auto* n = v.AsNumber()) {
        // An integer is kept as an integer, since a double holds whole numbers exactly only up to
        // 2^53; other numbers become a double.
        if (auto i = n->AsInt64()) return rtl::Variant(static_cast<long long>(*i));
        double d = n->AsDouble();
        if (!std::isfinite(d)) Bad(p, "number out of range");
        return rtl::Variant(d);
      }
      break;
    case ValueType::Stream: break;
  }
  Bad(p, Expected(p.Type));
}

// A query value has no type of its own, so the parameter's type decides how the text is read. A
// Variant therefore gets the text itself: "5" stays a string. Numbers need no range test here, as
// ParseInt already fails on overflow for the width of its out argument.
TArgValue FromText(const TParam& p, const std::string& text) {
  switch (p.Type) {
    case ValueType::String: return text;
    case ValueType::Variant: return rtl::Variant(text);
    case ValueType::Boolean:
      if (rtl::SameText(text, "true") || text == "1") return true;
      if (rtl::SameText(text, "false") || text == "0") return false;
      break;
    case ValueType::Int32: {
      std::int32_t i = 0;
      if (ParseInt(text, i)) return i;
      break;
    }
    case ValueType::Int64: {
      std::int64_t i = 0;
      if (ParseInt(text, i)) return i;
      break;
    }
    case ValueType::Double: {
      double d = 0;
      if (ParseDouble(text, d)) return d;
      break;
    }
    case ValueType::Stream: break;
  }
  Bad(p, Expected(p.Type));
}

}  // namespace

// The result has one value per parameter, in the order of op.Params. The first parameter that
// cannot be bound ends the call with a 400.
std::vector<TArgValue> BindArguments(const TOperation& op, std::string_view jsonBody,
                                     const std::vector<std::pair<std::string, std::string>>& query,
                                     TStream* body) {
  std::vector<TArgValue> args;
  args.reserve(op.Params.size());
  std::unique_ptr<rtl::TJSONValue> doc;
  const rtl::TJSONObject* obj = nullptr;
  // The body is parsed at most once, and not before a parameter needs it, so an operation without
  // body members does not look at jsonBody at all. The flag is separate from obj because an empty
  // body leaves obj null and should not be scanned again.
  bool parsed = false;
  for (const TParam& p : op.Params) {
    switch (p.Source) {
      case ParamSource::Member:
      case ParamSource::Default: {
        if (!parsed) {
          parsed = true;
          std::size_t i = 0;
          while (i < jsonBody.size() && (jsonBody[i] == ' ' || jsonBody[i] == '\t' || jsonBody[i] == '\r' || jsonBody[i] == '\n')) ++i;
          // A body that is empty or all white space is not a syntax error: obj stays null and the
          // lookup below reports the parameter as missing.
          if (i < jsonBody.size()) {
            try {
              doc = rtl::ParseJSONValue(jsonBody, rtl::TJSONParseOptions{64});
            } catch (const rtl::EJSONParseError& e) {
              throw EHttpError(400, std::string("Malformed JSON body: ") + e.what());
            }
            // obj points into the tree owned by doc, so doc is declared outside the loop and lives
            // until all parameters are bound.
            obj = doc->AsObject();
            if (!obj) throw EHttpError(400, "The JSON body must be an object");
          }
        }
        const rtl::TJSONValue* v = obj ? obj->Get(p.Name) : nullptr;
        if (!v && obj) v = obj->Get(p.Name, false);
        if (!v) throw EHttpError(400, "Missing parameter \"" + p.Name + "\"");
        args.push_back(FromJSON(p, *v));
        break;
      }
      case ParamSource::Query: {
        // An exact match of the name wins over one that differs in case, wherever it stands. For
        // the parameter "ID", "id=1&ID=2" gives 2. Among equal matches the first one counts.
        const std::string* found = nullptr;
        for (const auto& [k, v] : query)
          if (k == p.Name) { found = &v; break; }
        if (!found)
          for (const auto& [k, v] : query)
            if (rtl::SameText(k, p.Name)) { found = &v; break; }
        if (!found) throw EHttpError(400, "Missing parameter \"" + p.Name + "\"");
        args.push_back(FromText(p, *found));
        break;
      }
      case ParamSource::Stream:
        if (!body) throw EHttpError(400, "Missing parameter \"" + p.Name + "\" (the request body)");
        args.emplace_back(body);
        break;
    }
  }
  return args;
}

// Drops the field prefix, so FName is written as "Name"; a name not starting with a capital F
// comes back unchanged.
std::string FieldMemberName(const std::string& fieldName) {
  if (!fieldName.empty() && fieldName[0] == 'F') return fieldName.substr(1);
  return fieldName;
}

// Most text needs no escaping and is copied in one go. A control character, quote, backslash, DEL
// or any byte of a non-ASCII UTF-8 character sends the whole text to QuoteJSONString.
void AppendJSONString(std::string& out, std::string_view text) {
  bool plain = true;
  for (unsigned char c : text)
    if (c < 32 || c >= 127 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  // These options match the fast path above, which produces plain ASCII and leaves "/" as it is.
  rtl::TJSONWriteOptions o;
  o.AsciiOnly = true;
  o.EscapeSlash = false;
  out += rtl::QuoteJSONString(text, o);
}

namespace {

template <typename Int>
void AppendInt(std::string& out, Int v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters. to_chars writes
  // no terminating zero, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// JSON has no infinity or NaN, so these become null. to_chars without a precision gives the
// shortest text that reads back as the same double: 0.1 stays 0.1 and 3.0 becomes 3.
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// Objects and list items nested deeper than this are written as null. An object whose object-typed
// field points back to itself thus ends after 33 copies (depth 0 to 32) instead of recursing on.
constexpr int kMaxDepth = 32;

void AppendObject(std::string& out, const rtl::TObject* obj, int depth);

// The declared type picks the JSON form, and depth counts the levels entered so far.
void AppendValue(std::string& out, const rtl::TypeInfo& type, const rtl::Variant& v, int depth) {
  using K = rtl::TypeKind;
  // A missing value is null, with three exceptions handled further down: a String becomes "", a
  // Boolean false, and a Variant decides for itself. AnsiString, WideString and the character
  // kinds are not excepted and give null.
  if (v.IsEmptyOrNull() && type.Kind != K::Variant && type.Kind != K::String && type.Kind != K::Boolean) {
    out += "null";
    return;
  }
  switch (type.Kind) {
    case K::Int8: case K::Int16: case K::Int32: case K::Int64: case K::UInt8: case K::UInt16: case K::UInt32:
    case K::Colour:
      AppendInt(out, v.ToInt64());
      return;
    case K::UInt64:
      // Kept apart from the other integers because values above 2^63 - 1 do not fit ToInt64.
      AppendInt(out, v.ToUInt64());
      return;
    case K::Single: case K::Double: case K::Extended: case K::Currency:
      AppendDouble(out, v.ToDouble());
      return;
    case K::DateTime: case K::Date: case K::Time:
      AppendJSONString(out, DateTimeISO(v.ToDouble()));
      return;
    case K::String: case K::AnsiString: case K::WideString: case K::Char: case K::WideChar:
      AppendJSONString(out, v.IsEmptyOrNull() ? std::string() : v.ToString());
      return;
    case K::Boolean:
      out += !v.IsEmptyOrNull() && v.ToBool() ? "true" : "false";
      return;
    case K::Enumeration:
      if (type.Enum) AppendJSONString(out, type.Enum->NameOf(v.ToInt32()));
      else AppendInt(out, v.ToInt64());
      return;
    case K::Set: {
      // A set is a bit mask whose bit i stands for element i: the value 5 has bits 0 and 2 set and
      // gives the names of elements 0 and 2, or [0,2] without enum information.
      const std::uint64_t bits = static_cast<std::uint64_t>(v.ToInt64());
      out.push_back('[');
      bool first = true;
      for (int i = 0; i < 64; ++i)
        if ((bits >> i) & 1u) {
          if (!first) out.push_back(',');
          first = false;
          if (type.Enum) AppendJSONString(out, type.Enum->NameOf(i));
          else AppendInt(out, i);
        }
      out.push_back(']');
      return;
    }
    case K::Object:
      if (depth >= kMaxDepth) out += "null";
      else AppendObject(out, v.ToObject(), depth + 1);
      return;
    case K::Variant:
      AppendVariantJSON(out, v);
      return;
    case K::List: {
      const rtl::TypeInfo* el = type.Element();
      out.push_back('[');
      bool first = true;
      for (const rtl::Variant& e : v.Elements()) {
        if (!first) out.push_back(',');
        first = false;
        // Without a known element type each item still yields a null, so the array keeps its
        // length.
        if (el && depth < kMaxDepth) AppendValue(out, *el, e, depth + 1);
        else out += "null";
      }
      out.push_back(']');
      return;
    }
    case K::Dictionary: {
      const rtl::TypeInfo* el = type.Element();
      out.push_back('{');
      bool first = true;
      for (const rtl::Variant& e : v.Elements()) {
        std::vector<rtl::Variant> kv = e.Elements();
        // Each entry should be a key and value pair. Anything else is skipped before the comma is
        // written, which keeps the output well formed.
        if (kv.size() != 2) continue;
        if (!first) out.push_back(',');
        first = false;
        // JSON member names must be strings, so a key of another type is converted: 7 becomes "7".
        AppendJSONString(out, kv[0].ToString());
        out.push_back(':');
        if (el && depth < kMaxDepth) AppendValue(out, *el, kv[1], depth + 1);
        else out += "null";
      }
      out.push_back('}');
      return;
    }
    case K::Record: {
      const rtl::RecordInfo* ri = type.Record();
      if (!ri || !v.IsRecord()) {
        out += "null";
        return;
      }
      const rtl::RecordValue& rec = v.ToRecord();
      out.push_back('{');
      bool first = true;
      for (const rtl::MemberInfo* f : ri->Fields()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, FieldMemberName(f->Name));
        out.push_back(':');
        // A record without data still lists all its fields, each given an empty Variant and so
        // written by the rule for missing values.
        AppendValue(out, f->Type, rec.Data ? f->GetRecordValue(rec.Data.get()) : rtl::Variant(), depth + 1);
      }
      out.push_back('}');
      return;
    }
    case K::Method: case K::Unknown:
      out += "null";
      return;
  }
  out += "null";
}

void AppendObject(std::string& out, const rtl::TObject* obj, int depth) {
  if (!obj) {
    out += "null";
    return;
  }
  // A list object is an array of its items.
  auto appendItems = [&](int count, auto item) {
    out.push_back('[');
    for (int i = 0; i < count; ++i) {
      if (i) out.push_back(',');
      if (depth < kMaxDepth) AppendObject(out, item(i), depth + 1);
      else out += "null";
    }
    out.push_back(']');
  };
  // The list tests come before the field loop; otherwise a list would be written as an object with
  // its internal fields.
  if (const auto* gl = dynamic_cast<const rtl::TGenericObjectList*>(obj)) {
    appendItems(gl->Count(), [gl](int i) { return gl->GetItem(i); });
    return;
  }
  if (const auto* pl = dynamic_cast<const rtl::TList*>(obj)) {
    appendItems(pl->Count(), [pl](int i) { return pl->Items(i); });
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const rtl::MemberInfo* f : obj->ClassType().Fields()) {
    if (f->Type.Kind == rtl::TypeKind::Method || !f->IsReadable()) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, FieldMemberName(f->Name));
    out.push_back(':');
    // depth is passed on unchanged because AppendValue adds the level itself when it enters an
    // object or a list.
    AppendValue(out, f->Type, f->GetValue(obj), depth);
  }
  out.push_back('}');
}

}  // namespace

void AppendObjectJSON(std::string& out, const rtl::TObject* obj) { AppendObject(out, obj, 0); }

void AppendValueJSON(std::string& out, const rtl::TypeInfo& type, const rtl::Variant& value) {
  AppendValue(out, type, value, 0);
}

void AppendVariantJSON(std::string& out, const rtl::Variant& v) {
  if (v.IsEmptyOrNull()) {
    out += "null";
    return;
  }
  if (v.IsArray()) {
    out.push_back('[');
    bool first = true;
    for (const rtl::Variant& e : v.Elements()) {
      if (!first) out.push_back(',');
      first = false;
      AppendVariantJSON(out, e);
    }
    out.push_back(']');
    return;
  }
  // Boolean, date and UInt64 are picked out by base type ahead of the general ordinal and float
  // tests, so that each keeps its own form: true rather than a number, ISO text rather than a day
  // count.
  const rtl::TVarType t = v.BaseType();
  if (t == rtl::varBoolean) out += v.ToBool() ? "true" : "false";
  else if (t == rtl::varDate) AppendJSONString(out, DateTimeISO(v.ToDate()));
  else if (t == rtl::varUInt64) AppendInt(out, v.ToUInt64());
  else if (v.IsOrdinal()) AppendInt(out, v.ToInt64());
  else if (v.IsFloat()) AppendDouble(out, v.ToDouble());
  else if (v.IsObject()) AppendObject(out, v.ToObject(), 1);
  else AppendJSONString(out, v.ToString());
}

// An object is the whole answer, while a scalar is wrapped so that the answer is a JSON object
// too: 5 gives {"value":5}. The scalar cases leave the brace open for the shared push_back at the
// end. None and Stream return an empty string, as they have no JSON body.
std::string ResultJSON(const TResult& r) {
  std::string out;
  switch (r.Kind) {
    case ResultKind::Object:
      AppendObject(out, r.Object, 0);
      return out;
    case ResultKind::String:
      out = "{\"value\":";
      AppendJSONString(out, r.Scalar.ToString());
      break;
    case ResultKind::Boolean:
      out = r.Scalar.ToBool() ? "{\"value\":true" : "{\"value\":false";
      break;
    case ResultKind::Int32:
    case ResultKind::Int64:
      out = "{\"value\":";
      AppendInt(out, r.Scalar.ToInt64());
      break;
    case ResultKind::Double:
      out = "{\"value\":";
      AppendDouble(out, r.Scalar.ToDouble());
      break;
    case ResultKind::Variant:
      out = "{\"value\":";
      AppendVariantJSON(out, r.Scalar);
      break;
    case ResultKind::None:
    case ResultKind::Stream:
      return out;
  }
  out.push_back('}');
  return out;
}

// The message goes through AppendJSONString because it may hold quotes, as the parameter errors
// thrown above do.
std::string ErrorJSON(int status, std::string_view message) {
  std::string out = "{\"status\":";
  AppendInt(out, status);
  out += ",\"error\":";
  AppendJSONString(out, StatusText(status));
  out += ",\"message\":";
  AppendJSONString(out, message);
  out.push_back('}');
  return out;
}

// Gives, for example, 2024-03-05T07:08:09.010, with milliseconds and no time zone mark.
std::string DateTimeISO(rtl::TDateTime dt) {
  rtl::TDateTimeParts p = rtl::DecodeDateTime(dt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second, p.MSec);
  return buf;
}

// Answers for a class, without an instance, what IsListObject answers for an object. Both name the
// same two list classes as AppendObject, so a new list class has to be added in all three.
bool IsListClass(const rtl::ClassInfo& cls) {
  return cls.InheritsFrom(rtl::TGenericObjectList::StaticClass()) || cls.InheritsFrom(rtl::TList::StaticClass());
}

bool IsListObject(const rtl::TObject* obj) {
  return dynamic_cast<const rtl::TGenericObjectList*>(obj) || dynamic_cast<const rtl::TList*>(obj);
}

// Tries three sources in turn and returns null when none names a known class. In the first, the
// class itself comes before its ancestors, so a derived list can override the attribute; a name
// that FindClass does not know is passed over.
const rtl::ClassInfo* ListItemClass(const rtl::ClassInfo& cls) {
  // Said by the class: .attr("ItemClass", {"TbsFile"}) before its first member.
  for (const rtl::ClassInfo* c = &cls; c; c = c->Parent())
    for (const rtl::Attribute& a : c->Attributes())
      if (a.Name == "ItemClass")
        if (const rtl::ClassInfo* item = rtl::FindClass(a.Arg(0))) return item;
  // An object of a creatable list class knows it.
  if (cls.IsCreatable() && cls.InheritsFrom(rtl::TGenericObjectList::StaticClass())) {
    std::unique_ptr<rtl::TObject> probe;
    try {
      // A constructor that throws is no error here: probe stays null, the dynamic_cast then gives
      // null and the class name is tried instead.
      probe = cls.Create();
    } catch (...) {
    }
    if (auto* l = dynamic_cast<rtl::TGenericObjectList*>(probe.get())) return &l->ItemClass();
  }
  const std::string& n = cls.Name();
  // Takes the text between the first "<" and the last ">", so a nested generic stays whole:
  // "TList<TPair<A>>" gives "TPair<A>". Empty brackets are turned down by the lt + 1 test.
  std::size_t lt = n.find('<'), gt = n.rfind('>');
  if (lt == std::string::npos || gt == std::string::npos || gt <= lt + 1) return nullptr;
  std::string inner = n.substr(lt + 1, gt - lt - 1);
  if (const rtl::ClassInfo* c = rtl::FindClass(inner)) return c;
  // A qualified name is tried in full first, then by its last part: "Demo.TItem" is looked up
  // again as "TItem".
  std::size_t dot = inner.rfind('.');
  if (dot != std::string::npos) return rtl::FindClass(inner.substr(dot + 1));
  return nullptr;
}

}  // namespace rest
