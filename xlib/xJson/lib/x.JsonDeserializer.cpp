// The reading half of the RTTI JSON serializer (x.JsonSerializer.h).
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "datetime.h"
#include "formatsettings.h"
#include "strutils.h"
#include "x.JsonSerializer.Internal.h"
#include "x.JsonSerializer.h"

using rtl::TJSONValue;
using rtl::TypeKind;
using rtl::Variant;
using xserial::Fmt;

using xserial::IsEmptyValue;
using xserial::PropsOwnFirst;

namespace {

// The JSON text of a member: a string in its quotes, a number's digits, true, false, null.
std::string JsonText(const TJSONValue& v) {
  // Slashes stay plain because the result is parsed as a value, for instance a date such as
  // "31/12/2024", and an escaped slash would remain in it. The string "5" and the number 5 differ
  // only in the quotes here, which Dequote removes later, so both can fill an integer.
  rtl::TJSONWriteOptions o;
  o.EscapeSlash = false;
  return v.ToJSON(o);
}

// One pair of enclosing double quotes removed (a doubled quote inside is one quote);
// text without such a pair is answered unchanged.
std::string Dequote(const std::string& s) {
  // With enclosing quotes, "a""b" becomes a"b. In "a"b the closing quote is not the last
  // character, and "abc has none; both come back whole, quotes included.
  if (s.size() < 2 || s.front() != '"') return s;
  std::string out;
  for (std::size_t i = 1; i < s.size();) {
    if (s[i] == '"') {
      if (i + 1 < s.size() && s[i + 1] == '"') {
        out += '"';
        i += 2;
        continue;
      }
      return i == s.size() - 1 ? out : s;
    }
    out += s[i++];
  }
  return s;
}

// Being noreturn, it can end a branch of a value-returning function without a return statement
// after it.
[[noreturn]] void NotValid(const std::string& s, const char* what) {
  throw rtl::EConvertError("'" + s + "' is not a valid " + what);
}

template <class I>
I ParseInteger(const std::string& s) {
  I v{};
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars does not accept a leading plus, so it is skipped by hand.
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  // The whole text must be used up: "12 " and "1.0" fail, as do an empty text, a lone plus and a
  // number too large for I.
  if (b == e || r.ec != std::errc() || r.ptr != e) NotValid(s, "integer value");
  return v;
}

Variant IntegerValue(TypeKind k, const std::string& s, const std::string& typeName) {
  // The 32-bit signed range holds for Int32 and Colour, which have no case of their own below.
  std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  switch (k) {
    case TypeKind::Int8: lo = -128, hi = 127; break;
    case TypeKind::UInt8: lo = 0, hi = 255; break;
    case TypeKind::Int16: lo = -32768, hi = 32767; break;
    case TypeKind::UInt16: lo = 0, hi = 65535; break;
    case TypeKind::UInt32: lo = 0, hi = 4294967295LL; break;
    default: break;
  }
  // Parsed in 64 bits first, so a value too large for the member is seen and refused instead of
  // wrapped: "300" for a UInt8 is above 255 and throws.
  const std::int64_t v = ParseInteger<std::int64_t>(s);
  if (v < lo || v > hi) throw rtl::EConvertError("Value " + s + " out of range of " + typeName);
  return Variant(v);
}

bool ToBoolean(const std::string& s) {
  if (rtl::SameText(s, "true")) return true;
  if (rtl::SameText(s, "false")) return false;
  double d = 0;
  // Numbers count too: "0" is false and "0.5" is true. The fixed en-US settings keep the decimal
  // point independent of the current format settings.
  if (rtl::TryStrToFloat(s, d, rtl::EnUSFormatSettings())) return d != 0;
  NotValid(s, "boolean value");
}

// Numbers of a text in order, split at anything that is not a digit.
std::vector<int> NumberGroups(const std::string& s, std::string* rest = nullptr) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      long v = 0;
      std::size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && j - i < 9) v = v * 10 + (s[j++] - '0');
      // At most nine digits are taken, so the value fits an int. A tenth digit empties the whole
      // result, which the callers then reject by its count.
      if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) return {};  // too long
      out.push_back(static_cast<int>(v));
      i = j;
    } else if (rest && std::isalpha(static_cast<unsigned char>(s[i]))) {
      *rest = s.substr(i);
      break;
    } else {
      // Signs, blanks, points and colons only separate. Letters do too unless the caller asked for
      // rest: with it, "10:30 PM" gives 10 and 30, and rest holds "PM".
      ++i;
    }
  }
  return out;
}

// A date in the order of day, month and year of the short date form.
double StrToDate(const std::string& s, const rtl::TFormatSettings& fs) {
  // Holds each of d, m and y at its first appearance, so "dd/mm/yyyy" gives "dmy". With that order
  // "31/12/2024" is read as day 31, month 12, year 2024. The separators themselves are not
  // compared.
  std::string order;
  for (char c : fs.ShortDateFormat) {
    const char l = rtl::LowerAscii(c);
    if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order += l;
  }
  // A format that lacks one of the three letters falls back to month, day, year.
  if (order.size() != 3) order = "mdy";
  const std::vector<int> n = NumberGroups(s);
  if (n.size() != 3) NotValid(s, "date");
  int y = 0, m = 0, d = 0;
  for (std::size_t i = 0; i < 3; ++i) (order[i] == 'y' ? y : order[i] == 'm' ? m : d) = n[i];
  // Short years are split at 50: 24 becomes 2024 and 75 becomes 1975.
  if (y < 100 && s.find(std::to_string(y)) != std::string::npos && y >= 0) y += y < 50 ? 2000 : 1900;
  rtl::TDateTime out;
  // Also turns down days that do not exist, such as 31 February.
  if (!rtl::TryEncodeDateTime(y, m, d, 0, 0, 0, 0, out)) NotValid(s, "date");
  return out;
}

// A time of the long time form: hours, minutes, optional seconds and milliseconds,
// and the AM/PM texts of the settings.
double StrToTime(const std::string& s, const rtl::TFormatSettings& fs) {
  std::string suffix;
  const std::vector<int> n = NumberGroups(s, &suffix);
  if (n.size() < 2 || n.size() > 4) NotValid(s, "time");
  int h = n[0];
  const int mi = n[1], se = n.size() > 2 ? n[2] : 0, ms = n.size() > 3 ? n[3] : 0;
  while (!suffix.empty() && suffix.back() == ' ') suffix.pop_back();
  if (!suffix.empty()) {
    // The plain texts AM and PM are accepted beside the ones of the settings, so text written
    // under other settings can still be read.
    const bool am = rtl::SameText(suffix, fs.TimeAMString) || rtl::SameText(suffix, "AM");
    const bool pm = rtl::SameText(suffix, fs.TimePMString) || rtl::SameText(suffix, "PM");
    // With a suffix the hour must be on the 12-hour clock, so "13:00 PM" is refused. An unknown
    // suffix is refused as well.
    if ((!am && !pm) || h < 1 || h > 12) NotValid(s, "time");
    // Midnight and noon are the special cases: "12:15 AM" is 0:15, "12:15 PM" stays 12:15, and
    // "1:05 PM" becomes 13:05.
    if (am && h == 12) h = 0;
    if (pm && h < 12) h += 12;
  }
  if (h > 23 || mi > 59 || se > 59 || ms > 999) NotValid(s, "time");
  return rtl::EncodeTime(h, mi, se, ms);
}

// A GUID from its registry form: the member's text without its quotes.
Variant GUIDValue(const rtl::TObject* aObject, const rtl::TypeInfo& aType, const TJSONValue& aJson) {
  try {
    const rtl::TGUID g = rtl::StringToGUID(aJson.Value());
    return Variant(rtl::RecordValue{&rtl::detail::RecordOf<rtl::TGUID>(), std::make_shared<rtl::TGUID>(g)});
  } catch (const std::exception& e) {
    throw EJsonDeserializeError("Deserialize error type \"" + (aObject ? aObject->ClassName() : std::string("nil")) +
                                "." + aType.Name() + "\" : " + e.what());
  }
}

// Guards Kept(), which readers on several threads may append to.
std::mutex& KeptLock() {
  static std::mutex m;
  return m;
}
// Objects the reader made for objects that cannot own them: they live on.
std::vector<std::unique_ptr<rtl::TObject>>& Kept() {
  // Allocated once and never deleted, so the kept objects are not destroyed at exit while
  // something may still point at them.
  static auto* kept = new std::vector<std::unique_ptr<rtl::TObject>>();
  return *kept;
}

}  // namespace

void TRTTIJson::Adopt(rtl::TObject* aOwner, std::unique_ptr<rtl::TObject> obj) {
  xserial::AdoptMade(aOwner, std::move(obj));
}

// Takes over an object the reader made, after a plain pointer to it was stored in a member. An
// owner that implements ISerialOwner receives it; for any other, including a null aOwner, it goes
// to Kept() and lives until the process ends.
void xserial::AdoptMade(rtl::TObject* aOwner, std::unique_ptr<rtl::TObject> obj) {
  if (!obj) return;
  if (auto* owner = dynamic_cast<ISerialOwner*>(aOwner)) {
    owner->AdoptSerialObject(std::move(obj));
    return;
  }
  std::lock_guard<std::mutex> g(KeptLock());
  Kept().push_back(std::move(obj));
}

// A null result means the class cannot be created; callers test for it and leave the member as it
// is.
std::unique_ptr<rtl::TObject> TRTTIJson::CreateInstance(const rtl::ClassInfo& aType) {
  return aType.IsCreatable() ? aType.Create() : nullptr;
}

// Gives null both for a missing name and for JSON that is not an object, so callers handle the two
// alike. fUseJsonCaseSense decides how names are compared.
const rtl::TJSONPair* TRTTIJson::GetJsonPairByName(const TJSONValue* aJson, const std::string& aName) const {
  if (!aJson || !aJson->IsObject()) return nullptr;
  return aJson->AsObject()->FindPair(aName, fUseJsonCaseSense);
}

const TJSONValue* TRTTIJson::GetJsonPairValueByName(const TJSONValue* aJson, const std::string& aName) const {
  const rtl::TJSONPair* p = GetJsonPairByName(aJson, aName);
  return p ? p->Value() : nullptr;
}

// Walks the members of the class, not of the JSON: each permitted member looks up its own value,
// and JSON names without a matching member are ignored. Null, {} and [] leave the object
// unchanged, so an empty list in the JSON does not clear an existing one.
rtl::TObject* TRTTIJson::DeserializeObject(rtl::TObject* aObject, const TJSONValue* aJson) {
  if (!aObject || !aJson || aJson->IsNull()) return aObject;
  if (aJson->IsObject() && aJson->AsObject()->Count() == 0) return aObject;
  if (aJson->IsArray() && aJson->AsArray()->Count() == 0) return aObject;
  const rtl::ClassInfo& cls = aObject->ClassType();
  try {
    // A generic list is nothing but its items, so its other members are not visited.
    if (IsGenericList(aObject)) {
      DeserializeList(aObject, "List", aJson);
      return aObject;
    }
    for (const rtl::MemberInfo* p : PropsOwnFirst(cls)) {
      if (!LevelAllows(*p)) continue;
      // "List" is let through although it is not writable, because its items are replaced inside
      // the existing list and the property itself is not assigned.
      if (!p->IsWritable() && p->Name != "List") continue;
      if (!IsAllowedProperty(aObject, p->Name) || !xIsAllowed(aObject, p->Name, *p, "")) continue;
      LogI(cls.Name(), p->Name);
      // The filters above use the member's own name, while the JSON is searched under the name
      // given by the attribute, when there is one.
      std::string member = p->Name;
      if (const rtl::Attribute* a = p->FindAttribute(TCustomNameProperty::Name)) member = a->Arg(0);
      // A write-only property has no current value to look at.
      const Variant cur = p->IsReadable() ? p->GetValue(aObject) : Variant();
      if (p->Name == "List") {
        DeserializeList(aObject, member, aJson);
      } else if (p->Type.Kind == TypeKind::Object || IsEmptyValue(p->Type, cur)) {
        rtl::TObject* held = p->Type.Kind == TypeKind::Object ? cur.ToObject() : nullptr;
        // An empty object property gets a new instance before the JSON is searched, so it is
        // filled in afterwards even when the JSON has no such member. The check on IsReadable
        // matters: a write-only property always looks empty here, and its present object must not
        // be replaced.
        if (p->Type.Kind == TypeKind::Object && !held && p->Type.Class() && p->IsReadable()) {
          if (auto made = CreateInstance(*p->Type.Class())) {
            // The property receives the pointer first; Adopt then takes the ownership, which
            // leaves made null.
            p->SetValue(aObject, Variant(made.get()));
            held = made.get();
            Adopt(aObject, std::move(made));
          }
        }
        if (held && IsGenericList(held)) {
          // The list's member is looked up by its exact name.
          const TJSONValue* m = aJson->IsObject() ? aJson->AsObject()->Get(member, true) : nullptr;
          if (m) DeserializeList(held, "List", m);
        } else {
          DeserializeProperty(aObject, member, *p, aJson);
        }
      } else if (p->Type.Kind == TypeKind::Record && IsGenericXArray(p->Type.Name())) {
        DeserializeXArray(aObject, cur, *p, member, aJson);
      } else {
        DeserializeProperty(aObject, member, *p, aJson);
      }
    }
    // The items of a list class under a name of its own (declared by the list base,
    // so read last).
    if (xserial::HasImplicitList(aObject) && IsAllowedProperty(aObject, "List") && fO->ExProps->IndexOf("List") < 0) {
      // Skipped when the options exclude "List" through ExProps, or when the class has no implicit
      // list.
      LogI(cls.Name(), "List");
      DeserializeList(aObject, "List", aJson);
    }
  } catch (const std::exception& e) {
    // Each nested object adds its class in front, so the message reads from the outermost class to
    // the failing value. Members read before the failure keep their new values.
    throw EJsonDeserializeError(Fmt("Deserialize error for object \"%s\" : %s", cls.Name(), e.what()));
  }
  return aObject;
}

// Null, {} and [] give no object at all, so a caller must expect a null result without an error.
std::unique_ptr<rtl::TObject> TRTTIJson::DeserializeClass(const rtl::ClassInfo& aType, const TJSONValue* aJson) {
  if (!aJson || aJson->IsNull()) return nullptr;
  if (aJson->IsObject() && aJson->AsObject()->Count() == 0) return nullptr;
  if (aJson->IsArray() && aJson->AsArray()->Count() == 0) return nullptr;
  // If reading fails, the half-filled object is freed here as the exception leaves.
  std::unique_ptr<rtl::TObject> obj;
  try {
    // A class without a parameterless constructor gives no object.
    obj = CreateInstance(aType);
    if (!obj) return nullptr;
    DeserializeObject(obj.get(), aJson);
  } catch (const std::exception& e) {
    throw EJsonDeserializeError(Fmt("Deserialize error class \"%s\" : %s", aType.Name(), e.what()));
  }
  return obj;
}

// Reads one member by the kind of its type. A name missing from the JSON leaves the current value
// in place.
rtl::TObject* TRTTIJson::DeserializeProperty(rtl::TObject* aObject, const std::string& aName,
                                             const rtl::MemberInfo& aProperty, const TJSONValue* aJson) {
  const rtl::TJSONPair* pair = GetJsonPairByName(aJson, aName);
  if (!pair) return aObject;
  const TJSONValue* m = pair->Value();
  const rtl::TypeInfo& t = aProperty.Type;
  auto notValid = [&] { throw EJsonDeserializeError(Fmt("Not valid value for \"%s\"", aName)); };
  switch (t.Kind) {
    case TypeKind::Object: {
      // JSON null does not clear the property; the object it holds stays.
      if (m->IsNull()) break;
      if (!m->IsObject()) notValid();
      // An object already held is filled in place, so other pointers to it stay valid. A new one
      // is made only when there is none.
      rtl::TObject* held = aProperty.IsReadable() ? aProperty.GetValue(aObject).ToObject() : nullptr;
      if (held) {
        DeserializeObject(held, m);
      } else if (const rtl::ClassInfo* cls = t.Class()) {
        if (auto made = DeserializeClass(*cls, m)) {
          aProperty.SetValue(aObject, Variant(made.get()));
          Adopt(aObject, std::move(made));
        }
      }
      break;
    }
    case TypeKind::Record: {
      if (rtl::IsGUIDRecord(t.Record())) {
        aProperty.SetValue(aObject, GUIDValue(aObject, t, *m));
        break;
      }
      if (!m->IsObject()) notValid();
      // A record is a value, so it is read out, changed in a copy and written back whole. Fields
      // the JSON does not name keep their present values.
      aProperty.SetValue(aObject, DeserializeRecord(aProperty.GetValue(aObject), aObject, m));
      break;
    }
    case TypeKind::List: {
      if (m->IsNull()) break;
      if (!m->IsArray() || !t.Element()) notValid();
      std::vector<std::unique_ptr<rtl::TObject>> made;
      if (auto v = DeserializeDynArray(*t.Element(), nullptr, aObject, m, made)) {
        aProperty.SetValue(aObject, *v);
        // Adopted only after the property was set. If reading the array throws, made still owns
        // the objects and frees them.
        for (auto& o : made) Adopt(aObject, std::move(o));
      }
      break;
    }
    // Texts, characters included, come from the unescaped string, not the JSON text.
    case TypeKind::String:
    case TypeKind::AnsiString:
    case TypeKind::WideString:
    case TypeKind::Char:
    case TypeKind::WideChar:
      if (auto v = DeserializeType(aObject, t.Kind, t, m->Value())) aProperty.SetValue(aObject, *v);
      break;
    default:
      // JSON null arrives here as the text null: a DateTime or Date is then left alone, while an
      // integer throws.
      if (auto v = DeserializeType(aObject, t.Kind, t, JsonText(*m))) aProperty.SetValue(aObject, *v);
      break;
  }
  return aObject;
}

// Turns one text into a value of the given kind. No value means the member is to be left as it is;
// text that does not fit throws, with the class and type named in the message.
std::optional<Variant> TRTTIJson::DeserializeType(const rtl::TObject* aObject, TypeKind aType,
                                                  const rtl::TypeInfo& aTypeInfo, const std::string& aValue) {
  try {
    const std::string s = Dequote(aValue);
    switch (aType) {
      case TypeKind::Int8:
      case TypeKind::UInt8:
      case TypeKind::Int16:
      case TypeKind::UInt16:
      case TypeKind::Int32:
      case TypeKind::UInt32:
      case TypeKind::Colour:
        return IntegerValue(aType, s, aTypeInfo.Name());
      case TypeKind::Int64:
        return Variant(ParseInteger<std::int64_t>(s));
      case TypeKind::UInt64:
        if (!s.empty() && s[0] == '-') NotValid(s, "integer value");
        return Variant(ParseInteger<std::uint64_t>(s));
      case TypeKind::Char:
      case TypeKind::WideChar:
      {
        // One character (for a Char one of code U+00FF or below): a longer text is
        // refused rather than cut.
        char c;
        // For the wide kinds the length counts UTF-16 units, so a character outside the basic
        // plane, such as U+1F600, takes two and is refused. An empty text passes.
        if (aType == TypeKind::Char ? !rtl::CharFromText(s, c) : rtl::Utf8ToUtf16(s).size() > 1)
          throw rtl::EConvertError("Text '" + s + "' does not fit a " + aTypeInfo.Name());
        return Variant(s);
      }
      case TypeKind::String:
      case TypeKind::AnsiString:
      case TypeKind::WideString:
        return Variant(s);
      case TypeKind::Boolean:
        return Variant(ToBoolean(s));
      case TypeKind::Enumeration: {
        const rtl::EnumInfo* e = aTypeInfo.Enum;
        if (!e) NotValid(s, "enumeration value");
        int ord = -1;
        std::int64_t n = 0;
        const char* b = s.data();
        auto r = std::from_chars(b, b + s.size(), n);
        // Only a text that is an integer from end to end counts as an ordinal: "2" is the third
        // member, while "2x" is looked up as a name. Ordinals must lie between 0 and Count() - 1.
        if (!s.empty() && r.ec == std::errc() && r.ptr == b + s.size()) {
          if (n < 0 || n >= e->Count()) throw rtl::EConvertError("Value " + s + " out of range of " + e->Name());
          ord = static_cast<int>(n);
        } else {
          ord = e->ValueOf(s);
          if (ord < 0) throw rtl::EConvertError("'" + s + "' is not a member of " + e->Name());
        }
        return Variant(static_cast<std::int32_t>(ord));
      }
      case TypeKind::DateTime:
        if (rtl::SameText(s, "null")) return std::nullopt;
        return Variant::FromDate(rtl::ISO8601ToDate(s));
      case TypeKind::Date:
        if (rtl::SameText(s, "null")) return std::nullopt;
        return Variant::FromDate(StrToDate(s, rtl::GetFormatSettings()));
      case TypeKind::Time:
        return Variant::FromDate(StrToTime(s, rtl::GetFormatSettings()));
      case TypeKind::Single:
      case TypeKind::Double:
      case TypeKind::Extended:
      case TypeKind::Currency: {
        // Read exactly, not through a double, which holds only 15 to 17 digits.
        rtl::Currency c;
        // A text that TryDecimalToCurrency does not take goes on to the floating point path below.
        if (aType == TypeKind::Currency && rtl::TryDecimalToCurrency(s, c)) return Variant(c);
        const rtl::TFormatSettings fs = rtl::GetFormatSettings();
        std::string t = s;
        // JSON always uses a point, but TryStrToFloat below reads with the current settings. Where
        // the separator is a comma, "1.5" is turned into "1,5" first.
        if (auto dot = t.find('.'); dot != std::string::npos) t[dot] = fs.DecimalSeparator;
        double d = 0;
        if (!rtl::TryStrToFloat(t, d, fs)) NotValid(s, "floating point value");
        // A Single that would become infinity is refused, as a Double's overflow is.
        if (aType == TypeKind::Single && std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp127)
          throw rtl::EConvertError("Value " + s + " out of range of " + aTypeInfo.Name());
        // Still a double, even for a Single. The bound above lies halfway between the largest
        // float and 2^128, where rounding would give infinity: 3.4028235e38 passes, 3.5e38 does
        // not.
        return Variant(d);
      }
      case TypeKind::Set:
        return Variant(static_cast<std::int64_t>(rtl::StringToSet(aTypeInfo.Enum, s)));
      default:
        return std::nullopt;
    }
  } catch (const std::exception& e) {
    throw EJsonDeserializeError("Deserialize error type \"" + (aObject ? aObject->ClassName() : std::string("nil")) +
                                "." + aTypeInfo.Name() + "\" : " + e.what());
  }
}

// Reads the elements into two parallel lists: items holds the values, with plain pointers for
// objects, and made owns those objects under the same index. The caller must store the result
// first and then pass on what made holds. Without an array there is no value, and made is left
// untouched.
std::optional<Variant> TRTTIJson::DeserializeDynArray(const rtl::TypeInfo& aElemType, const rtl::ClassInfo* aElemClass,
                                                      rtl::TObject* aObject, const TJSONValue* aJsonArray,
                                                      std::vector<std::unique_ptr<rtl::TObject>>& made) {
  if (!aJsonArray || !aJsonArray->IsArray()) return std::nullopt;
  const rtl::TJSONArray& arr = *aJsonArray->AsArray();
  std::vector<Variant> items(arr.Count());
  made.clear();
  made.resize(arr.Count());
  for (std::size_t i = 0; i < arr.Count(); ++i) {
    const TJSONValue& el = arr.Item(i);
    switch (aElemType.Kind) {
      case TypeKind::Object: {
        // A class given by the caller goes before the one of the element type; DeserializeList
        // passes the class its list access names.
        const rtl::ClassInfo* cls = aElemClass ? aElemClass : aElemType.Class();
        // An element that cannot become an object leaves an empty value in its place, so later
        // elements keep their index and the length matches the JSON. The same happens for {}, for
        // which DeserializeClass gives null.
        if (!el.IsObject() || !cls) break;
        if (auto o = DeserializeClass(*cls, &el)) {
          items[i] = Variant(o.get());
          made[i] = std::move(o);
        }
        break;
      }
      case TypeKind::Record: {
        // Each element is read into a new, zeroed value of the record type.
        const rtl::RecordInfo* ri = aElemType.Record();
        if (!ri) throw rtl::EReflectionError("Elements of " + aElemType.Name() + " cannot be made for an array");
        if (rtl::IsGUIDRecord(ri)) items[i] = GUIDValue(aObject, aElemType, el);
        else items[i] = DeserializeRecord(Variant(ri->NewValue()), aObject, &el);
        break;
      }
      case TypeKind::Method:
      case TypeKind::Unknown:
        break;
      default:
        if (auto v = DeserializeType(aObject, aElemType.Kind, aElemType, el.Value())) items[i] = *v;
        break;
    }
  }
  return Variant::ArrayOf(items);
}

// Works on a copy and returns it, so a failure in a later field does not leave the caller's record
// half changed. aObject is passed along to own new objects, as a record cannot, and to name the
// class in messages.
Variant TRTTIJson::DeserializeRecord(const Variant& aRecord, rtl::TObject* aObject, const TJSONValue* aJson) {
  if (!aRecord.IsRecord()) throw rtl::EReflectionError("No record value to read into");
  const rtl::RecordValue& r = aRecord.ToRecord();
  if (!r.Type || !r.Data || !r.Type->Copy) throw rtl::EReflectionError("No record value to read into");
  rtl::RecordValue copy{r.Type, r.Type->Copy(r.Data.get())};
  if (!aJson || !aJson->IsObject()) throw EJsonDeserializeError(Fmt("Not valid value for \"%s\"", r.Type->Name()));
  for (const rtl::MemberInfo* f : r.Type->Fields()) {
    // Fields are matched by their own names; the name attribute and the property filters of
    // DeserializeObject play no part here.
    const rtl::TJSONPair* pair = GetJsonPairByName(aJson, f->Name);
    if (!pair) continue;
    const TJSONValue* m = pair->Value();
    auto notValid = [&] { throw EJsonDeserializeError(Fmt("Not valid value for \"%s\"", f->Name)); };
    std::optional<Variant> v;
    switch (f->Type.Kind) {
      case TypeKind::Object: {
        rtl::TObject* held = f->GetRecordValue(copy.Data.get()).ToObject();
        if (m->IsNull()) break;
        if (!m->IsObject()) notValid();
        if (held) {
          // The object the field points at is changed directly, so this takes effect even if the
          // record is not written back afterwards.
          DeserializeObject(held, m);
        } else if (const rtl::ClassInfo* cls = f->Type.Class()) {
          if (auto made = DeserializeClass(*cls, m)) {
            f->SetRecordValue(copy.Data.get(), Variant(made.get()));
            Adopt(aObject, std::move(made));
          }
        }
        break;
      }
      case TypeKind::Record:
        if (rtl::IsGUIDRecord(f->Type.Record())) {
          v = GUIDValue(aObject, f->Type, *m);
          break;
        }
        if (!m->IsObject()) notValid();
        v = DeserializeRecord(f->GetRecordValue(copy.Data.get()), aObject, m);
        break;
      case TypeKind::List: {
        if (!m->IsArray() || !f->Type.Element()) notValid();
        std::vector<std::unique_ptr<rtl::TObject>> made;
        v = DeserializeDynArray(*f->Type.Element(), nullptr, aObject, m, made);
        if (v) {
          f->SetRecordValue(copy.Data.get(), *v);
          // The field is already stored, so v is emptied to keep the common store after the switch
          // from writing it again.
          v.reset();
          for (auto& o : made) Adopt(aObject, std::move(o));
        }
        break;
      }
      case TypeKind::String:
      case TypeKind::AnsiString:
      case TypeKind::WideString:
      case TypeKind::Char:
      case TypeKind::WideChar:
        v = DeserializeType(aObject, f->Type.Kind, f->Type, m->Value());
        break;
      default:
        v = DeserializeType(aObject, f->Type.Kind, f->Type, JsonText(*m));
        break;
    }
    if (v) f->SetRecordValue(copy.Data.get(), *v);
  }
  return Variant(copy);
}

// Accepts the array itself or an object that holds it under aName: [1,2] and {"List":[1,2]} fill a
// list alike. An object without that member is an error, unlike a missing plain property.
rtl::TObject* TRTTIJson::DeserializeList(rtl::TObject* aObject, const std::string& aName, const TJSONValue* aJson) {
  auto la = xserial::FindListAccess(aObject);
  if (!la || !aJson || aJson->IsNull()) return aObject;
  const TJSONValue* arr = nullptr;
  if (aJson->IsObject()) arr = GetJsonPairValueByName(aJson, aName);
  else if (aJson->IsArray()) arr = aJson;
  if (!arr || !arr->IsArray()) throw EJsonDeserializeError(Fmt("Not valid value for \"%s\" List", aName));
  std::vector<std::unique_ptr<rtl::TObject>> made;
  auto v = DeserializeDynArray(*la->ElemType, la->ElemClass, aObject, arr, made);
  const std::vector<Variant> items = v ? v->Elements() : std::vector<Variant>{};
  // An empty array keeps the items already in the list.
  if (items.empty()) return aObject;
  // Cleared only now, when all new elements have been read, so a bad element leaves the old items
  // in place.
  la->Clear();
  // Value and owner are passed together under the same index; here the list access takes the
  // objects, not Adopt.
  for (std::size_t i = 0; i < items.size(); ++i) la->Append(items[i], std::move(made[i]));
  return aObject;
}

// Handles a record that wraps its items in the field fArray: the JSON member is the bare array,
// without a level for the record.
void TRTTIJson::DeserializeXArray(rtl::TObject* Instance, const Variant& aRecord, const rtl::MemberInfo& aProperty,
                                  const std::string& aPropertyName, const TJSONValue* aJson) {
  if (!aRecord.IsRecord()) throw rtl::EReflectionError("No record value to read into");
  const rtl::RecordValue& r = aRecord.ToRecord();
  if (!r.Type || !r.Data || !r.Type->Copy) throw rtl::EReflectionError("No record value to read into");
  rtl::RecordValue copy{r.Type, r.Type->Copy(r.Data.get())};
  const rtl::MemberInfo* f = r.Type->FindField("fArray");
  const rtl::TJSONPair* pair = GetJsonPairByName(aJson, aPropertyName);
  if (f && f->Type.Kind == TypeKind::List && f->Type.Element() && pair) {
    std::vector<std::unique_ptr<rtl::TObject>> made;
    // No object is passed for messages, so a bad element is reported under "nil" and not under the
    // class of Instance.
    if (auto v = DeserializeDynArray(*f->Type.Element(), nullptr, nullptr, pair->Value(), made)) {
      f->SetRecordValue(copy.Data.get(), *v);
      for (auto& o : made) Adopt(Instance, std::move(o));
    }
  }
  // Written back even when the JSON lacks the member; the copy then carries the old content and
  // the setter still runs.
  aProperty.SetValue(Instance, Variant(copy));
}

// ---------------------------------------------------------------- front class: reading

rtl::TObject* TJsonSerializer::JsonToObject(rtl::TObject* aObject, const std::string& aJson) {
  if (!aObject) throw EJsonDeserializeError("Object param cannot be null!");
  auto tree = rtl::TryParseJSONValue(aJson);
  // An array is allowed at the top because aObject may be a list. Any other value, such as a bare
  // number, is refused.
  if (!tree || (!tree->IsObject() && !tree->IsArray())) throw EJsonDeserializeError("Not a valid Json");
  fRTTIJson->DeserializeObject(aObject, tree.get());
  return aObject;
}

// Makes the object itself, so only a JSON object will do. The result is null for {} and for a
// class that cannot be created.
std::unique_ptr<rtl::TObject> TJsonSerializer::JsonToObject(const rtl::ClassInfo& aType, const std::string& aJson) {
  auto tree = rtl::TryParseJSONValue(aJson);
  if (!tree || !tree->IsObject()) throw EJsonDeserializeError("Not a valid Json");
  return fRTTIJson->DeserializeClass(aType, tree.get());
}

Variant TJsonSerializer::JsonToValue(const std::string& aJson) {
  auto tree = rtl::TryParseJSONValue(aJson);
  if (!tree || !tree->IsObject()) throw EJsonDeserializeError("Not a valid Json");
  return Variant();
}
