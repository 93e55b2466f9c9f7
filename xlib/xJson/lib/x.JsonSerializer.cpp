/*
 * Turns objects, records, arrays and single values into JSON text by walking their run-time type
 * information. TJsonSerializer's calls go to a TRTTIJson engine, where RootText, ValueText and the
 * Serialize functions open a JsonText through WriteText, and WriteObject, WriteValue, WriteItems
 * and WriteRecord then call one another down the value. The Serialize functions parse the finished
 * text back into a tree. The walk shares the engine's output pointer, nesting depth, trace path
 * and sets of objects met, so one engine serves one write at a time. A failed property or field is
 * normally cut out of the text and logged, while too deep nesting ends the whole write.
 */
#include "x.JsonSerializer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <typeinfo>

#include "classes.h"
#include "datetime.h"
#include "strutils.h"
#include "x.JsonSerializer.Internal.h"

using rtl::TJSONValue;
using rtl::TypeKind;
using rtl::Variant;
using xserial::Fmt;
using xserial::IsEmptyValue;

// ---------------------------------------------------------------- list objects

namespace xserial {

namespace {

// Gives access to a list of plain values, or nothing when obj is no TValueList of exactly this V.
// The functions hold the bare list pointer, so the result must not outlive the list.
template <class V>
std::optional<ListAccess> ValueListAccess(rtl::TObject* obj) {
  auto* l = dynamic_cast<rtl::TValueList<V>*>(obj);
  if (!l) return std::nullopt;
  ListAccess a;
  a.ElemType = &rtl::detail::Traits<V>::Info();
  a.Items = [l] {
    std::vector<Variant> out;
    for (const V& v : l->Items) out.emplace_back(v);
    return out;
  };
  // Count and At let WriteList fetch items singly; Items would first build a Variant for the whole
  // list.
  a.Count = [l] { return l->Items.size(); };
  a.At = [l](std::size_t i) { return Variant(l->Items[i]); };
  a.Clear = [l] { l->Items.clear(); };
  // The parameters match ListAccess::Append, but this version throws on every call, naming the
  // class of the object it was handed, or nil.
  a.Append = [l](const Variant& v, std::unique_ptr<rtl::TObject>) {
    // The items of this list are no objects; an item read back is one.
    throw rtl::EReflectionError("Invalid class typecast: " + (v.IsObject() && v.ToObject() ? v.ToObject()->ClassName()
                                                                                         : std::string("nil")) +
                                " is no item of " + l->ClassName());
  };
  return a;
}

}  // namespace

// Tries the known list classes first and falls back to a reflected "List" property. Every function
// returned captures a bare pointer to the list, so the access is good only while obj lives. A null
// obj gives nothing.
std::optional<ListAccess> FindListAccess(rtl::TObject* obj) {
  if (!obj) return std::nullopt;
  if (auto* xl = dynamic_cast<TXListString*>(obj)) {
    ListAccess a;
    a.ElemType = &rtl::detail::Traits<std::string>::Info();
    a.Items = [xl] {
      std::vector<Variant> out;
      for (const std::string& s : xl->List) out.emplace_back(s);
      return out;
    };
    a.Count = [xl] { return xl->List.size(); };
    a.At = [xl](std::size_t i) { return Variant(xl->List[i]); };
    a.Clear = [xl] { xl->Clear(); };
    // The second argument is ignored: a string list keeps the item's text and takes over no
    // object.
    a.Append = [xl](const Variant& v, std::unique_ptr<rtl::TObject>) { xl->Add(v.ToString()); };
    a.TextItems = true;
    return a;
  }
  if (auto* gl = dynamic_cast<rtl::TGenericObjectList*>(obj)) {
    ListAccess a;
    a.ElemType = &rtl::detail::Traits<rtl::TObject*>::Info();
    a.ElemClass = &gl->ItemClass();
    a.Items = [gl] {
      std::vector<Variant> out;
      for (int i = 0; i < gl->Count(); ++i) out.emplace_back(gl->GetItem(i));
      return out;
    };
    // A negative count becomes 0 here; cast straight to size_t it would turn into a huge length
    // and the item loop would run far past the list.
    a.Count = [gl] { return static_cast<std::size_t>(std::max(gl->Count(), 0)); };
    a.At = [gl](std::size_t i) { return Variant(gl->GetItem(static_cast<int>(i))); };
    a.Clear = [gl] { gl->Clear(); };
    // The object travels in owned and the value is ignored, so ownership passes to the list with
    // the move.
    a.Append = [gl](const Variant&, std::unique_ptr<rtl::TObject> owned) { gl->AddObject(std::move(owned)); };
    return a;
  }
  if (auto* pl = dynamic_cast<rtl::TList*>(obj)) {
    ListAccess a;
    a.ElemType = &rtl::detail::Traits<rtl::TObject*>::Info();
    a.Items = [pl] {
      std::vector<Variant> out;
      for (int i = 0; i < pl->Count(); ++i) out.emplace_back(pl->Items(i));
      return out;
    };
    a.Count = [pl] { return static_cast<std::size_t>(std::max(pl->Count(), 0)); };
    a.At = [pl](std::size_t i) { return Variant(pl->Items(static_cast<int>(i))); };
    a.Clear = [pl] { pl->Clear(); };
    a.Append = [pl](const Variant&, std::unique_ptr<rtl::TObject> owned) { pl->Add(std::move(owned)); };
    return a;
  }
  if (auto a = ValueListAccess<std::string>(obj)) return a;
  if (auto a = ValueListAccess<std::int32_t>(obj)) return a;
  if (auto a = ValueListAccess<double>(obj)) return a;
  // A reflected "List" property holding a dynamic array.
  const rtl::MemberInfo* lp = obj->ClassType().FindProperty("List");
  // The property must be readable, of a list kind and know its element type, because the writer
  // picks each item's JSON form from that type.
  if (!lp || lp->Type.Kind != TypeKind::List || !lp->Type.Element() || !lp->IsReadable()) return std::nullopt;
  ListAccess a;
  a.ElemType = lp->Type.Element();
  a.ElemClass = a.ElemType->Kind == TypeKind::Object ? a.ElemType->Class() : nullptr;
  // Count and At stay unset on this branch, which is how WriteList knows to call Items once and
  // work on the copy.
  a.Items = [obj, lp] {
    std::vector<Variant> items = lp->GetValue(obj).IsArray() ? lp->GetValue(obj).Elements() : std::vector<Variant>{};
    // A list reports its item count; the array behind it may be longer.
    if (const rtl::MemberInfo* cp = obj->ClassType().FindProperty("Count"); cp && cp->IsReadable()) {
      const std::int64_t n = cp->GetValue(obj).ToInt64();
      // Only a count below the array's length shortens it: an array of 16 with a Count of 10 gives
      // 10 items, while a negative or larger Count leaves all 16.
      if (n >= 0 && static_cast<std::size_t>(n) < items.size()) items.resize(static_cast<std::size_t>(n));
    }
    return items;
  };
  a.Clear = [obj, lp] { lp->SetValue(obj, Variant::ArrayOf(std::vector<Variant>{})); };
  // Reads the whole array, adds the item and writes the array back, so each append costs a copy of
  // everything before it. The array receives the value in v, and ownership of the object goes
  // separately to AdoptMade.
  a.Append = [obj, lp](const Variant& v, std::unique_ptr<rtl::TObject> owned) {
    std::vector<Variant> items = lp->GetValue(obj).IsArray() ? lp->GetValue(obj).Elements() : std::vector<Variant>{};
    items.push_back(v);
    lp->SetValue(obj, Variant::ArrayOf(items));
    AdoptMade(obj, std::move(owned));
  };
  return a;
}

// A class with its own "List" property is turned down first, since the property loop in
// WriteObject handles that one and the items would otherwise appear twice.
bool HasImplicitList(rtl::TObject* obj) {
  if (!obj || obj->ClassType().FindProperty("List")) return false;
  // These are the same list types that FindListAccess has branches for, and WriteObject uses that
  // access without testing it. A type added here needs a branch there too.
  return dynamic_cast<rtl::TGenericObjectList*>(obj) || dynamic_cast<rtl::TList*>(obj) ||
         dynamic_cast<rtl::TValueList<std::string>*>(obj) || dynamic_cast<rtl::TValueList<std::int32_t>*>(obj) ||
         dynamic_cast<rtl::TValueList<double>*>(obj) || dynamic_cast<TXListString*>(obj);
}

}  // namespace xserial

// ---------------------------------------------------------------- engine: shared rules

TRTTIJson::TRTTIJson(TSerializeLevel aSerializeLevel, bool aUseEnumNames)
    : fSerializeLevel(aSerializeLevel), fUseEnumNames(aUseEnumNames) {}

// Decides by the start of the class name, not by ancestry. A list subclass with a name of its own
// gives false, so it is written as an object with a "List" member instead of a bare array.
bool TRTTIJson::IsGenericList(const rtl::TObject* aObject) {
  if (!aObject) return false;
  const std::string& n = aObject->ClassName();
  return n.rfind("TObjectList", 0) == 0 || n.rfind("TList", 0) == 0 || n.rfind("TXList", 0) == 0;
}

// Longer prefixes must be tested before shorter ones: "TXListString" also begins with "TXList" and
// would come back as gtXList if that test stood first.
TRTTIJson::TGenericListType TRTTIJson::GetGenericListType(const rtl::TObject* aObject) {
  if (!aObject) return gtNone;
  const std::string& n = aObject->ClassName();
  if (n.rfind("TObjectList", 0) == 0) return gtObjectList;
  if (n.rfind("TXListObject", 0) == 0) return gtxlistobject;
  if (n.rfind("TXListString", 0) == 0) return gtxListString;
  if (n.rfind("TXList", 0) == 0) return gtXList;
  if (n.rfind("TList", 0) == 0) return gtList;
  return gtNone;
}

bool TRTTIJson::IsGenericXArray(const std::string& aClassName) { return aClassName.rfind("TXArray", 0) == 0; }

// Throws for a missing object as well as for an unknown property, so an empty result means that
// the property itself was empty.
Variant TRTTIJson::GetPropertyValueFromObject(const rtl::TObject* aObject, const std::string& aName) const {
  if (!aObject) throw rtl::EReflectionError("Property \"" + aName + "\": no object");
  const rtl::MemberInfo* p = aObject->ClassType().FindProperty(aName);
  if (!p) throw rtl::EReflectionError("Property \"" + aName + "\" not found in " + aObject->ClassName());
  return p->GetValue(aObject);
}

// Unlike the property lookup above, a value that is no record, or a record without a type, gives
// an empty Variant and no exception.
Variant TRTTIJson::GetFieldValueFromRecord(const Variant& aRecord, const std::string& aName) const {
  if (!aRecord.IsRecord()) return Variant();
  const rtl::RecordValue& r = aRecord.ToRecord();
  if (!r.Type) return Variant();
  return r.Type->FieldValue(r, aName);
}

// At the published level "List" passes whatever its visibility, or array-backed lists would lose
// their items. At the other level an object property also needs a class that FindClass knows by
// name.
bool TRTTIJson::LevelAllows(const rtl::MemberInfo& p) const {
  if (fSerializeLevel == slPublishedProperty) return p.IsPublished() || p.Name == "List";
  // Public level: properties of a named type that reflection can find.
  if (p.Type.Kind == TypeKind::Unknown) return false;
  if (p.Type.Kind == TypeKind::Object) return p.Type.Class() && rtl::FindClass(p.Type.Class()->Name()) != nullptr;
  return true;
}

bool TRTTIJson::IsAllowedProperty(const rtl::TObject* aObject, const std::string& aName) const {
  return NameAllowed(IsGenericList(aObject), aName);
}

// Names are compared without regard to case. WriteObject passes the output name, so a property
// renamed by an attribute is judged by its new name.
bool TRTTIJson::NameAllowed(bool aList, const std::string& aName) {
  if (aList)
    return !rtl::SameText(aName, "capacity") && !rtl::SameText(aName, "count") && !rtl::SameText(aName, "ownsobjects");
  return !rtl::SameText(aName, "refcount");
}

// Applies the user's exclusion lists, with aName being the output name. Events are refused
// outright. An exception on the way, such as a failing getter, is logged and counts as not
// allowed, so the member is left out.
bool TRTTIJson::xIsAllowed(const rtl::TObject* aObject, const std::string& aName, const rtl::MemberInfo& aProperty,
                           const std::string& aPath) {
  if (Tracing()) {
    LogI("**** Checking: " + aName, "");
    LogI("**** CurTail: " + aPath + "." + aName, "");
  }
  try {
    if (aProperty.Type.Kind == TypeKind::Method) return false;
    if (fO->ExProps->IndexOf(aName) >= 0) return false;
    // The value of an object property: its own class may be excluded.
    if (aProperty.Type.Kind == TypeKind::Object) {
      // Reads the property to learn the actual class of the object, which may be a descendant of
      // the declared one. WriteObject reads it again for writing, so the getter of an object
      // property runs twice.
      const rtl::TObject* v = aProperty.GetValue(aObject).ToObject();
      if (v && fO->ExClasses->IndexOf(v->ClassName()) >= 0) return false;
    }
    return true;
  } catch (const std::exception& e) {
    LogE("xIsAllowed ERROR " + aName + " " + e.what(), "");
    return false;
  }
}

// The list holds bare field names, so an entry excludes that field in every record type.
bool TRTTIJson::xIsFieldAllowed(const rtl::MemberInfo& aField) {
  if (fO->ExFields->IndexOf(aField.Name) < 0) return true;
  LogI("ExcludedRecordField", aField.Name);
  return false;
}

// A refusal makes WriteRecord return false, which WriteValue turns into null; the member name
// stays in the text.
bool TRTTIJson::XIsRecordAllowed(const rtl::RecordInfo& aRecord) {
  if (fO->ExRecs->IndexOf(aRecord.Name()) < 0) return true;
  LogI("ExcludedRecord", aRecord.Name());
  return false;
}

// Does nothing without options or with information logging off. Building the message still costs
// the caller, which is why the hot paths test Tracing() first.
void TRTTIJson::LogI(const std::string& a, const std::string& b) {
  if (fO && fO->LogInfo) fO->d(b.empty() ? a : a + ":  " + b);
}

void TRTTIJson::LogE(const std::string& a, const std::string& b) {
  if (fO && fO->LogErrors) fO->d(b.empty() ? "***ERROR*** " + a : "***ERROR*** " + a + ":  " + b);
}

// ---------------------------------------------------------------- writing

namespace xserial {

// The compact JSON text of a write, put down as the walk goes: no document tree is
// built. A member or element is begun with the comma it needs, found from the last
// byte written, so a member that fails or gives no result is taken back by cutting
// the text to where it began (Mark, Cut).
class JsonText {
 public:
  // Keeps a reference to the caller's string, which must outlive this writer. Slashes are escaped
  // in both forms; aEscaped changes only AsciiOnly.
  explicit JsonText(std::string& out, bool aEscaped) : fOut(out) {
    fOptions.AsciiOnly = aEscaped;
    fOptions.EscapeSlash = true;
  }

  // A mark is a byte offset, so it stays good when the string moves in memory, but not after a cut
  // to an earlier place.
  std::size_t Mark() const { return fOut.size(); }
  void Cut(std::size_t mark) { fOut.resize(mark); }
  // Room for a text of aSize bytes in all, so that a long text is not moved again and
  // again as it grows (room not written to costs no memory).
  void Expect(std::size_t aSize) {
    if (aSize > fOut.capacity()) fOut.reserve(aSize);
  }

  // A member name (with the comma before it unless it is the object's first).
  void Name(std::string_view aName) {
    // The last byte is enough to decide: a finished value ends in a quote, digit, letter, } or ],
    // so an open brace at the end can only be the object just begun. A text value "{" ends in its
    // closing quote. BeginObject must come first, as back() needs a non-empty string.
    if (fOut.back() != '{') fOut += ',';
    rtl::AppendJSONString(fOut, aName, fOptions);
    fOut += ':';
  }
  // Before an array element.
  void Element() {
    // Works as in Name, with the open bracket marking an array that has no element yet.
    if (fOut.back() != '[') fOut += ',';
  }
  void BeginObject() { fOut += '{'; }
  void EndObject() { fOut += '}'; }
  void BeginArray() { fOut += '['; }
  void EndArray() { fOut += ']'; }
  void String(std::string_view aText) { rtl::AppendJSONString(fOut, aText, fOptions); }
  void Integer(std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no test.
    char buf[24];
    fOut.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Unsigned(std::uint64_t v) {
    char buf[24];
    fOut.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // The shortest text that reads back as the double.
  void Double(double v) {
    // to_chars would produce "nan" or "inf", which no JSON reader has to accept. The exception
    // reaches the nearest property or field guard, which drops that member.
    if (!std::isfinite(v)) throw rtl::EJSONError("JSON has no form for NaN or infinity");
    char buf[64];
    fOut.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // Appends the text unquoted and unchecked, so the caller must pass a valid JSON number.
  void Number(std::string_view aText) { fOut += aText; }
  void Boolean(bool v) { fOut += v ? "true" : "false"; }
  void Null() { fOut += "null"; }

 private:
  std::string& fOut;
  rtl::TJSONWriteOptions fOptions;
};

}  // namespace xserial

namespace {

using xserial::JsonText;

// A write nested deeper than the reader accepts. It passes every property, element and
// field guard unchanged: a partial result would drop the deep part without a word.
class EJsonTooDeep : public EJsonSerializeError {
 public:
  explicit EJsonTooDeep(const std::string& what)
      : EJsonSerializeError(Fmt("Serialize Error -> Nesting deeper than %s levels (%s)",
                                std::to_string(rtl::TJSONParseOptions{}.MaxDepth), what)) {}
};

// One more JSON object or array open; refused past the reader's deepest nesting.
class NestLevel {
 public:
  // The name comes as a function so that its text is built only when the level is refused. The
  // depth is tested before it is raised, because a constructor that throws gets no destructor call
  // to lower it again.
  template <class WhatFn>
  NestLevel(int& depth, WhatFn what) : fDepth(depth) {
    static const int kMax = rtl::TJSONParseOptions{}.MaxDepth;
    if (fDepth >= kMax) throw EJsonTooDeep(what());
    ++fDepth;
  }
  ~NestLevel() { --fDepth; }
  NestLevel(const NestLevel&) = delete;
  NestLevel& operator=(const NestLevel&) = delete;

 private:
  // The engine's own counter, shared by nested objects, arrays and records: an object holding an
  // array of objects uses three levels.
  int& fDepth;
};

// Cuts a path back to the length it had when the mark was made.
struct PathMark {
  // The path must not be shorter than Len when the mark ends, since resize would then pad it with
  // zero bytes. WriteObject keeps to this by restoring the caller's path before it returns.
  std::string& Path;
  std::size_t Len;
  ~PathMark() { Path.resize(Len); }
};

// A Currency as its exact decimal text. A value that the shortest text of its double
// shows exactly keeps that text ("1e-04", "12.5"); any other is written with its
// decimals (a double holds only 15 to 17 digits).
std::string CurrencyText(rtl::Currency c) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, c.ToDouble());
  const std::string_view shortest(buf, static_cast<std::size_t>(r.ptr - buf));
  rtl::Currency back;
  // Converts the short text back and compares. 12.5 returns unchanged and is kept, but
  // 922337203685477.5807 shortens to 922337203685477.6 as a double, so it fails the comparison and
  // goes on to CurrToStr.
  if (rtl::TryDecimalToCurrency(shortest, back, true) && back == c) return std::string(shortest);
  rtl::TFormatSettings fs;
  // JSON knows only the point, whatever separator the user's regional settings have.
  fs.DecimalSeparator = '.';
  return rtl::CurrToStr(c, fs);
}

void FloatNumber(JsonText& out, const rtl::TypeInfo& t, const Variant& v) {
  if (t.Kind == TypeKind::Single) {
    // The shortest text of the single value, not of the double it widens to.
    char buf[64];
    // Narrowing back to float matters: a Single of 0.1 gives "0.1", while its widened double would
    // give 0.10000000149011612.
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v.ToDouble()));
    out.Number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  } else if (t.Kind == TypeKind::Currency) {
    out.Number(CurrencyText(v.ToCurrency()));
  } else {
    out.Double(v.ToDouble());
  }
}

// Points the engine's output at a text for the length of one write.
class OutputTo {
 public:
  // Saves the old pointer before replacing it and puts it back on destruction, so a nested write
  // or an exception leaves no pointer to a dead local text.
  OutputTo(JsonText*& slot, JsonText& text) : fSlot(slot), fOld(slot) { slot = &text; }
  ~OutputTo() { fSlot = fOld; }
  OutputTo(const OutputTo&) = delete;
  OutputTo& operator=(const OutputTo&) = delete;

 private:
  JsonText*& fSlot;
  JsonText* fOld;
};

// The tree of a text the engine wrote (plain form: strings as they are).
template <class T>
std::unique_ptr<T> TreeOf(const std::string& text) {
  if (text.empty()) return nullptr;
  auto tree = rtl::ParseJSONValue(text);
  // The cast is not checked: the caller picks a T that matches what it wrote, such as TJSONArray
  // for text from WriteDynArray, which starts with a bracket. Ownership passes to the caller.
  return std::unique_ptr<T>(static_cast<T*>(tree.release()));
}

}  // namespace

// Remembers the answer for each C++ type, as the test takes a property lookup and several casts.
// The last type is kept apart, so a run of objects of one class skips even the map. aObject must
// not be null, because typeid would throw.
bool TRTTIJson::HasImplicitListCached(rtl::TObject* aObject) {
  const std::type_info& t = typeid(*aObject);
  if (&t == fLastType) return fLastImplicit;
  const std::type_index type(t);
  auto it = fImplicitList.find(type);
  if (it == fImplicitList.end()) it = fImplicitList.emplace(type, xserial::HasImplicitList(aObject)).first;
  fLastType = &t;
  fLastImplicit = it->second;
  return it->second;
}

// Gives the slot where the search for an object starts. The mask works as a modulo only because
// the table size is a power of two, and the table must not be empty.
std::size_t TObjectSet::Slot(const rtl::TObject* aObject) const {
  // Objects are aligned: the low bits say nothing. Objects made one after the other lie
  // near each other and land in nearby slots (few cache misses in a long write); the
  // high bits folded in keep far apart objects from sharing slots.
  const auto p = reinterpret_cast<std::uintptr_t>(aObject);
  // With 64 slots, address 0x1000 shifts to 0x100 and lands in slot 0, and address 0x1040 shifts
  // to 0x104 and lands in slot 4.
  return static_cast<std::size_t>((p >> 4) ^ (p >> 24) ^ (p >> 40)) & (fSlots.size() - 1);
}

// Walks on from the start slot, wrapping at the end, until it meets the object or a free slot. The
// loop ends because Insert keeps at least a quarter of the slots free.
bool TObjectSet::Contains(const rtl::TObject* aObject) const {
  if (fSlots.empty()) return false;
  for (std::size_t i = Slot(aObject);; i = (i + 1) & (fSlots.size() - 1)) {
    if (fSlots[i] == aObject) return true;
    if (!fSlots[i]) return false;
  }
}

// Returns false when the object is already in the set. It must not be null, since null marks a
// free slot. Room is made before the search, so the start slot is computed for the final size:
// with 64 slots the 49th insert doubles the table, as 49 * 4 = 196 exceeds 64 * 3 = 192.
bool TObjectSet::Insert(const rtl::TObject* aObject) {
  // Three quarters full: twice the room.
  if ((fSize + 1) * 4 > fSlots.size() * 3) Grow(fSlots.empty() ? 64 : fSlots.size() * 2);
  std::size_t i = Slot(aObject);
  for (; fSlots[i]; i = (i + 1) & (fSlots.size() - 1))
    if (fSlots[i] == aObject) return false;
  fSlots[i] = aObject;
  ++fSize;
  return true;
}

// aCount is the total the set shall hold, not the number to be added. For 200 objects the size
// goes 64, 128, 256, 512, because 256 * 3 = 768 is still below 200 * 4 = 800. It never shrinks the
// table.
void TObjectSet::Reserve(std::size_t aCount) {
  std::size_t want = fSlots.empty() ? 64 : fSlots.size();
  while (aCount * 4 > want * 3) want *= 2;
  if (want != fSlots.size()) Grow(want);
}

// aSlots must be a power of two and larger than the number of objects held. The objects stay the
// same, so fSize is left alone.
void TObjectSet::Grow(std::size_t aSlots) {
  std::vector<const rtl::TObject*> old(aSlots, nullptr);
  // After the swap fSlots is the new empty table, so Slot below already masks with the new size;
  // every object needs a new place.
  old.swap(fSlots);
  for (const rtl::TObject* o : old)
    if (o) {
      std::size_t i = Slot(o);
      while (fSlots[i]) i = (i + 1) & (fSlots.size() - 1);
      fSlots[i] = o;
    }
}

void TObjectSet::Clear() {
  // Leaves the table with no slots at all, the state that Contains tests for and from which Insert
  // starts again at 64.
  fSlots.clear();
  fSlots.shrink_to_fit();
  fSize = 0;
}

// Opens aText as the output for one call of write and passes on its result. The old output comes
// back even when write throws.
template <class Write>
bool TRTTIJson::WriteText(std::string& aText, bool aEscaped, Write write) {
  JsonText text(aText, aEscaped);
  const OutputTo to(fOut, text);
  return write();
}

// Gives null for a null object, or with Unique set for one already in ObjDone. That set is not
// cleared here; ObjectToJsonObject does so before calling.
std::unique_ptr<TJSONValue> TRTTIJson::SerializeObject(rtl::TObject* aObject) {
  std::string text;
  if (!WriteText(text, false, [&] { return WriteObject(aObject); })) return nullptr;
  return TreeOf<TJSONValue>(text);
}

// WriteValue has no "nothing written" result, as it puts down null where there is no value, so
// success is reported without a test.
std::unique_ptr<TJSONValue> TRTTIJson::SerializeValue(const rtl::TypeInfo& aType, const Variant& aValue) {
  std::string text;
  WriteText(text, false, [&] {
    WriteValue(aType, aValue);
    return true;
  });
  return TreeOf<TJSONValue>(text);
}

std::unique_ptr<rtl::TJSONArray> TRTTIJson::SerializeDynArray(const rtl::TypeInfo& aType, const Variant& aValue,
                                                              std::int32_t aMaxElements) {
  std::string text;
  WriteText(text, false, [&] {
    WriteDynArray(aType, aValue, aMaxElements);
    return true;
  });
  return TreeOf<rtl::TJSONArray>(text);
}

// Null means that the record type is on the exclusion list.
std::unique_ptr<TJSONValue> TRTTIJson::SerializeRecord(const rtl::TypeInfo& aType, const Variant& aValue) {
  std::string text;
  if (!WriteText(text, false, [&] { return WriteRecord(aType, aValue); })) return nullptr;
  return TreeOf<TJSONValue>(text);
}

// Writes one object and tells whether anything was put down. False means a null object, or one
// already written under Unique: a property then loses its member, while an array element becomes
// null. The same object twice in a list under Unique gives [{...},null].
bool TRTTIJson::WriteObject(rtl::TObject* aObject) {
  if (!aObject) return false;
  JsonText& out = *fOut;
  const bool tracing = Tracing();
  // Path bookkeeping (trace only): an object met again takes up the path it was first
  // met on; the caller's path comes back when it is done.
  std::string callerPath;
  bool pathTaken = false;
  if (tracing) {
    auto known = OT.find(aObject);
    if (known == OT.end()) {
      OT.emplace(aObject, co);
    } else if (known->second != co) {
      callerPath = std::move(co);
      co = known->second;
      pathTaken = true;
    }
  }
  // Runs on every way out, exceptions included. co.size() is taken after a possible switch to the
  // known path, so what is cut off is only what this object added.
  struct RestorePath {
    std::string& co;
    std::string& caller;
    bool taken;
    std::size_t len;
    ~RestorePath() {
      if (taken) co = std::move(caller);
      else co.resize(len);
    }
  } restorePath{co, callerPath, pathTaken, co.size()};
  // A copy, since co grows and shrinks with each property while the checks below need the object's
  // own path.
  const std::string objPath = tracing ? co : std::string();

  if (fO->Unique) {
    // The object enters the set before its properties are walked, so a reference back to it from
    // below finds it there and is left out; this is what ends cycles in this mode.
    if (!ObjDone.Insert(aObject)) {
      if (tracing) LogI(std::string(125, 'A'), "");
      return false;
    }
  } else if (fOnPath.count(aObject)) {
    // Written in full every time: an object on its own path would never end.
    fO->d("***ERROR*** Reference cycle:  " + aObject->ClassName() + " at " + (co.empty() ? "(root)" : co));
    // Returning true keeps the member name already written, so a cycle shows as null and not as a
    // missing member.
    out.Null();
    return true;
  }
  // Takes the object off the path when its write ends, so a second reference beside it, not below
  // it, is written in full again. Under Unique the pointer is null and nothing is tracked.
  struct Leave {
    std::set<const rtl::TObject*>* s;
    const rtl::TObject* o;
    ~Leave() {
      if (s) s->erase(o);
    }
  } leave{fO->Unique ? nullptr : &fOnPath, aObject};
  if (leave.s) leave.s->insert(aObject);

  const rtl::ClassInfo& cls = aObject->ClassType();
  // Static because outName points to it and is read in the catch block, after the locals of the
  // try block are gone.
  static const std::string kList = "List";
  const std::string* outName = &kList;
  bool nameTaken = false;
  // Where this object's text begins: a failure outside the property guards takes all
  // of it back.
  const std::size_t begin = out.Mark();
  try {
    if (tracing) LogI("***** Object **** " + cls.Name(), "");
    const bool isList = IsGenericList(aObject);
    if (isList) {
      auto la = xserial::FindListAccess(aObject);
      if (!la) throw rtl::EReflectionError("Property \"List\" not found in " + cls.Name());
      // A list recognised by name becomes a bare array; its other properties are not written.
      WriteList(*la, cls.Name());
      return true;
    }
    const NestLevel level(fDepth, [&] { return cls.Name(); });
    out.BeginObject();
    // A class derived from one of the platform's lists under a name of its own: its
    // items are its "List", declared by the list base class (so written first).
    if (HasImplicitListCached(aObject) && NameAllowed(isList, kList) && fO->ExProps->IndexOf("List") < 0) {
      outName = &kList;
      nameTaken = true;
      if (tracing) LogI("Writing: List", "");
      auto la = xserial::FindListAccess(aObject);
      out.Name("List");
      WriteList(*la, cls.Name());
    }
    for (const rtl::MemberInfo* p : cls.Properties()) {
      // The path of a class-typed property is cut back when the property is done.
      const PathMark mark{co, co.size()};
      std::size_t memberBegin = out.Mark();
      try {
        // Set before anything can fail, so errors name the right property. A custom name attribute
        // may replace it below, and from then on filters, log and text all use the new name.
        outName = &p->Name;
        nameTaken = true;
        std::string_view comment;
        bool excluded = false;
        if (!p->IsReadable()) continue;
        for (const rtl::Attribute& a : p->Attributes) {
          if (a.Name == TNotSerializableProperty::Name) excluded = true;
          else if (a.Name == TCommentProperty::Name) comment = a.Arg(0);
          else if (a.Name == TCustomNameProperty::Name) outName = &a.Arg(0);
        }
        if (!LevelAllows(*p)) continue;
        // The path is extended before the filters run, so that the trace shows where a refused
        // property stood; the mark above cuts it back on each continue.
        if (p->IsPublished() && p->Type.Kind == TypeKind::Object) {
          if (!co.empty()) co += '.';
          co += *outName;
        }
        if (!NameAllowed(isList, *outName) || excluded || !xIsAllowed(aObject, *outName, *p, objPath))
          continue;
        if (!comment.empty()) {
          out.Name("#Comment#->" + *outName);
          out.String(comment);
        }
        // The mark moves behind the comment member, so a value that fails or gives no result takes
        // back only its own member.
        memberBegin = out.Mark();
        if (tracing) LogI("Writing: " + *outName, "");
        const Variant v = p->GetValue(aObject);
        out.Name(*outName);
        bool wrote = true;
        // An empty array or unassigned event also goes to WriteObject as null, which returns false
        // and drops the member. Empty strings and zeros are not empty in this sense and are
        // written.
        if (p->Type.Kind == TypeKind::Object || IsEmptyValue(p->Type, v)) {
          wrote = WriteObject(p->Type.Kind == TypeKind::Object ? v.ToObject() : nullptr);
        } else if (p->Type.Kind == TypeKind::Record && IsGenericXArray(p->Type.Name())) {
          // A TXArray record is written as the array in its fArray field, without an object around
          // it.
          const rtl::RecordValue& r = v.ToRecord();
          const rtl::MemberInfo* f = r.Type ? r.Type->FindField("fArray") : nullptr;
          if (!f) throw rtl::EReflectionError("Field \"fArray\" not found in " + p->Type.Name());
          WriteValue(f->Type, f->GetRecordValue(r.Data.get()));
        } else {
          WriteValue(p->Type, v);
        }
        // No result: the member is left out.
        if (!wrote) out.Cut(memberBegin);
      } catch (const EJsonTooDeep&) {
        throw;
      } catch (const std::exception&) {
        // One bad property does not spoil the object: its half-written text goes and the loop
        // carries on. With IncErrors a fixed text takes its place, so the member name still shows.
        out.Cut(memberBegin);
        LogE(cls.Name(), *outName);
        if (fO->IncErrors) {
          out.Name(*outName);
          out.String("Serial error");
        }
      }
    }
    out.EndObject();
    return true;
  } catch (const EJsonTooDeep&) {
    throw;
  } catch (const std::exception& e) {
    // Takes back the open brace and all members before the exception goes up, so the caller's
    // guard continues on well-formed text.
    out.Cut(begin);
    if (nameTaken)
      throw EJsonSerializeError(Fmt("Serialize Error -> Object property: \"%s\" (%s)", *outName, e.what()));
    throw EJsonSerializeError(Fmt("Serialize Error -> Object (%s)", e.what()));
  }
}

// Puts down exactly one JSON value or throws. Callers rely on this, because the member name or the
// comma before it has already been written.
void TRTTIJson::WriteValue(const rtl::TypeInfo& aType, const Variant& aValue) {
  JsonText& out = *fOut;
  switch (aType.Kind) {
    case TypeKind::Int8:
    case TypeKind::UInt8:
    case TypeKind::Int16:
    case TypeKind::UInt16:
    case TypeKind::Int32:
    case TypeKind::UInt32:
    case TypeKind::Int64:
    case TypeKind::Colour:
      out.Integer(aValue.ToInt64());
      return;
    case TypeKind::UInt64:
      // Kept apart from the signed kinds, since values above 9223372036854775807 do not fit in an
      // Int64.
      out.Unsigned(aValue.ToUInt64());
      return;
    case TypeKind::Char:
    case TypeKind::WideChar:
    case TypeKind::String:
    case TypeKind::AnsiString:
    case TypeKind::WideString:
      out.String(aValue.ToString());
      return;
    case TypeKind::Boolean:
      out.Boolean(aValue.ToBool());
      return;
    case TypeKind::Enumeration: {
      const std::int32_t ord = aValue.ToInt32();
      if (fUseEnumNames && aType.Enum) out.String(aType.Enum->NameOf(ord));
      else out.Integer(ord);
      return;
    }
    case TypeKind::DateTime: {
      const double d = aValue.ToDouble();
      if (d == 0) {
        out.Null();
        return;
      }
      const rtl::TDateTimeParts p = rtl::DecodeDateTime(d);
      char buf[64];
      // Fixed widths with leading zeros keep the text readable by position: 5 March 2024, 9:07:03
      // and 45 ms gives "2024-03-05T09:07:03.045Z".
      std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                    p.Second, p.MSec);
      out.String(buf);
      return;
    }
    case TypeKind::Date: {
      const double d = aValue.ToDouble();
      if (d == 0) out.Null();
      else out.String(rtl::DateToStr(d));
      return;
    }
    case TypeKind::Time:
      out.String(rtl::TimeToStr(aValue.ToDouble()));
      return;
    case TypeKind::Single:
    case TypeKind::Double:
    case TypeKind::Extended:
    case TypeKind::Currency:
      FloatNumber(out, aType, aValue);
      return;
    case TypeKind::Set:
      out.String(
          rtl::SetToString(aType.Enum, aValue.IsEmptyOrNull() ? 0 : static_cast<std::uint64_t>(aValue.ToInt64())));
      return;
    case TypeKind::Object:
      if (!WriteObject(aValue.ToObject())) out.Null();
      return;
    case TypeKind::Variant:
      // A Variant is written by the type it holds at the moment. An empty one gives an empty
      // string, and held types without a case here give null.
      switch (aValue.VarType()) {
        case rtl::varEmpty: out.String(""); return;
        case rtl::varString:
        case rtl::varUString: out.String(aValue.ToString()); return;
        case rtl::varInteger:
        case rtl::varInt64: out.Integer(aValue.ToInt64()); return;
        case rtl::varDouble: out.Double(aValue.ToDouble()); return;
        default: out.Null(); return;
      }
    case TypeKind::Record:
      if (!WriteRecord(aType, aValue)) out.Null();
      return;
    case TypeKind::List:
      WriteDynArray(aType, aValue, -1);
      return;
    case TypeKind::Dictionary:
      throw EJsonSerializeError(Fmt("Not supported data type \"%s\"", aType.Name()));
    case TypeKind::Unknown:
    case TypeKind::Method:
      out.Null();
      return;
  }
  // Reached only by a kind with no case above; null keeps the member or element complete.
  out.Null();
}

// A value that is no array counts as empty and gives [], but a type without an element type is an
// error. aMaxElements limits the elements looked at, and -1 means no limit.
void TRTTIJson::WriteDynArray(const rtl::TypeInfo& aType, const Variant& aValue, std::int32_t aMaxElements) {
  const rtl::TypeInfo* elem = aType.Element();
  if (!elem) throw EJsonSerializeError(Fmt("Serialize Error -> Array (%s)", "no element type"));
  // Static, because items is a reference and needs something to refer to when there is no array.
  static const std::vector<Variant> kNone;
  const std::vector<Variant>& items = aValue.IsArray() ? aValue.Elements() : kNone;
  WriteItems(*elem, items.size(), [&](std::size_t i) -> const Variant& { return items[i]; }, aMaxElements,
             aType.Name());
}

void TRTTIJson::WriteList(const xserial::ListAccess& aList, const std::string& aWhat) {
  if (aList.At) {
    WriteItems(*aList.ElemType, aList.Count(), [&](std::size_t i) { return aList.At(i); }, -1, aWhat);
    return;
  }
  // One snapshot for the whole loop: calling Items for each index would copy the list every time.
  const std::vector<Variant> items = aList.Items();
  WriteItems(*aList.ElemType, items.size(), [&](std::size_t i) -> const Variant& { return items[i]; }, -1, aWhat);
}

// Reserves memory for the rest of a long array from the average size so far. aDone must be above
// 0, as it divides.
void TRTTIJson::ExpectItems(std::size_t aBegin, std::size_t aDone, std::size_t aCount, bool aObjects) {
  JsonText& out = *fOut;
  // The items to come as long as those written so far, and a quarter more; at most
  // 256 MiB at a time (beyond that the text grows as it goes).
  const std::size_t per = (out.Mark() - aBegin) / aDone + 1;
  const std::size_t rest = aCount - aDone;
  // If 64 of 1064 items took 6399 bytes, per is 100 and rest 1000, so 125000 bytes are reserved.
  // The limit is tested by division, so per * rest cannot overflow.
  const std::size_t more = rest > (std::size_t{1} << 28) / per ? std::size_t{1} << 28 : per * rest / 4 * 5;
  out.Expect(out.Mark() + more);
  if (aObjects && fO->Unique) ObjDone.Reserve(ObjDone.Size() + rest);
}

// Writes aCount items, fetched through aGet, as one array. Any failure that an element lets
// through takes back the whole array, and the error goes up with the element's index.
template <class Get>
void TRTTIJson::WriteItems(const rtl::TypeInfo& aElemType, std::size_t aCount, Get aGet, std::int32_t aMaxElements,
                           const std::string& aWhat) {
  JsonText& out = *fOut;
  const NestLevel level(fDepth, [&] { return aWhat; });
  const std::size_t begin = out.Mark();
  out.BeginArray();
  long index = -1;
  try {
    std::size_t n = aCount;
    // Limits below -1 count as 0 and give an empty array.
    if (aMaxElements != -1) n = std::min(n, static_cast<std::size_t>(std::max<std::int32_t>(aMaxElements, 0)));
    const bool skipEmpty = aElemType.Kind == TypeKind::Object || aElemType.Kind == TypeKind::List;
    for (std::size_t i = 0; i < n; ++i) {
      // The estimate is made once, after a sample, and only for lists at least four times as long
      // as the sample, where moving a growing text would cost something.
      if (i == kSample && n >= 4 * kSample) ExpectItems(begin, i, n, aElemType.Kind == TypeKind::Object);
      // decltype(auto) keeps a reference into a vector when aGet returns one, which saves a
      // Variant copy, and holds the value itself when it comes from At.
      decltype(auto) e = aGet(i);
      // Empty elements are left out: the array closes up.
      if (skipEmpty && IsEmptyValue(aElemType, e)) continue;
      // The index counts places in the source, not in the output: in a list of a, nil, b a failure
      // in b is reported as Array[2], though b would be the second element written.
      index = static_cast<long>(i);
      out.Element();
      WriteValue(aElemType, e);
    }
  } catch (const EJsonTooDeep&) {
    throw;
  } catch (const std::exception& e) {
    out.Cut(begin);
    if (index >= 0) throw EJsonSerializeError(Fmt("Serialize Error -> Array[%s] (%s)", std::to_string(index), e.what()));
    throw EJsonSerializeError(Fmt("Serialize Error -> Array (%s)", e.what()));
  }
  out.EndArray();
}

// Returns false only for an excluded record type. A record failing as a whole is cut out and
// thrown on, while a failing field is dropped like a failing property in WriteObject.
bool TRTTIJson::WriteRecord(const rtl::TypeInfo& aType, const Variant& aValue) {
  JsonText& out = *fOut;
  const rtl::RecordInfo* ri = aType.Record();
  // The declared type may lack its field list; the value can then supply it from the type it
  // carries.
  if (!ri && aValue.IsRecord()) ri = aValue.ToRecord().Type;
  const std::string typeName = ri ? ri->Name() : aType.Name();
  const bool tracing = Tracing();
  if (tracing) LogI("Record " + typeName, "");
  if (ri && !XIsRecordAllowed(*ri)) return false;
  std::string field;
  bool reached = false;
  const std::size_t begin = out.Mark();
  try {
    if (!ri) throw rtl::EReflectionError("Record type " + typeName + " has no fields");
    const rtl::RecordValue& r = aValue.ToRecord();
    if (!r.Data) throw rtl::EReflectionError("Record of type " + typeName + " holds no data");
    // A GUID is written in its registry form.
    if (rtl::IsGUIDRecord(ri)) {
      // The cast of the raw data is valid only behind the IsGUIDRecord test. The result is one
      // string, without an object or fields.
      out.String(rtl::GUIDToString(*static_cast<const rtl::TGUID*>(r.Data.get())));
      return true;
    }
    out.BeginObject();
    const NestLevel level(fDepth, [&] { return typeName; });
    for (const rtl::MemberInfo* f : ri->Fields()) {
      field = f->Name;
      reached = true;
      const std::size_t memberBegin = out.Mark();
      try {
        if (tracing) LogI("record field " + f->Name, "");
        if (xIsFieldAllowed(*f)) {
          out.Name(f->Name);
          WriteValue(f->Type, f->GetRecordValue(r.Data.get()));
        }
      } catch (const EJsonTooDeep&) {
        throw;
      } catch (const std::exception&) {
        out.Cut(memberBegin);
        LogE(typeName, f->Name);
        if (fO->IncErrors) {
          out.Name(f->Name);
          out.String("Serial Error");
        }
      }
    }
    out.EndObject();
    return true;
  } catch (const EJsonTooDeep&) {
    throw;
  } catch (const std::exception& e) {
    out.Cut(begin);
    if (reached) throw EJsonSerializeError(Fmt("Serialize Error -> Record property \"%s\" (%s)", field, e.what()));
    throw EJsonSerializeError(Fmt("Serialize Error -> Record (%s)", e.what()));
  }
}

// ---------------------------------------------------------------- front class: writing

TJsonSerializer::TJsonSerializer(TSerializeLevel aSerializeLevel, bool aUseEnumNames)
    : fSerializeLevel(aSerializeLevel),
      fUseEnumNames(aUseEnumNames),
      fRTTIJson(std::make_unique<TRTTIJson>(aSerializeLevel, aUseEnumNames)),
      fOwnO(std::make_unique<tSerializeroptions>()) {
  // The constructor passes only level and enum names to the engine, so this flag and the options
  // are handed over here.
  fRTTIJson->fUseJsonCaseSense = fUseJsonCaseSense;
  fRTTIJson->fO = fOwnO.get();
}

TJsonSerializer::~TJsonSerializer() = default;

// The engine keeps the pointer without owning it, so the caller's options must live as long as
// they are set. Null goes back to the serializer's own options.
void TJsonSerializer::SetO(tSerializeroptions* aOptions) { fRTTIJson->fO = aOptions ? aOptions : fOwnO.get(); }

// The setting is held both here and in the engine; setting only one copy would make the getter and
// the writing disagree. The next two setters work the same way.
void TJsonSerializer::SetSerializeLevel(TSerializeLevel v) {
  fSerializeLevel = v;
  fRTTIJson->fSerializeLevel = v;
}

void TJsonSerializer::SetUseEnumNames(bool v) {
  fUseEnumNames = v;
  fRTTIJson->fUseEnumNames = v;
}

void TJsonSerializer::SetUseJsonCaseSense(bool v) {
  fUseJsonCaseSense = v;
  fRTTIJson->fUseJsonCaseSense = v;
}

// Uses the same escaping options as JsonText, so text made from a tree follows the rules of text
// written directly. The line break matters only for the indented form.
std::string SerialText(const rtl::TJSONValue& aJson, bool aEscaped, bool aIndent) {
  rtl::TJSONWriteOptions o;
  o.AsciiOnly = aEscaped;
  o.EscapeSlash = true;
  o.LineBreak = "\r\n";
  return aIndent ? aJson.Format(4, o) : aJson.ToJSON(o);
}

// A root must give text, so both false results of WriteObject become exceptions: the null object
// is caught first, which leaves "already written" as the only meaning of false below.
std::string TRTTIJson::RootText(rtl::TObject* aObject, bool aEscaped) {
  if (!aObject) throw EJsonSerializeError("Serialize Error -> Object (no object)");
  std::string text;
  if (!WriteText(text, aEscaped, [&] { return WriteObject(aObject); }))
    throw EJsonSerializeError("Serialize Error -> Object (" + aObject->ClassName() + " already written)");
  return text;
}

std::string TRTTIJson::ValueText(const rtl::TypeInfo& aType, const Variant& aValue, bool aEscaped) {
  std::string text;
  WriteText(text, aEscaped, [&] {
    WriteValue(aType, aValue);
    return true;
  });
  return text;
}

namespace {

// The pretty form of a compact text: four blanks an indent level, CRLF line breaks.
std::string Pretty(const std::string& aCompact) { return rtl::FormatJSONText(aCompact, 4, "\r\n"); }

}  // namespace

// Starts with an empty ObjDone, so objects from an earlier call are written again. JS keeps the
// compact text even when the indented form is returned, and stays as it was if the write throws.
std::string TJsonSerializer::ObjectToJson(rtl::TObject* aObject, bool aIndent) {
  fRTTIJson->ObjDone.Clear();
  GetO()->JS = fRTTIJson->RootText(aObject, true);
  return aIndent ? Pretty(GetO()->JS) : GetO()->JS;
}

// A null object gives a null tree here, where the text functions throw.
std::unique_ptr<rtl::TJSONValue> TJsonSerializer::ObjectToJsonObject(rtl::TObject* aObject) {
  fRTTIJson->ObjDone.Clear();
  return fRTTIJson->SerializeObject(aObject);
}

// Writes strings without the ASCII-only form and does not touch JS in the options.
std::string TJsonSerializer::ObjectToJsonString(rtl::TObject* aObject, bool aIndent) {
  std::string text = fRTTIJson->RootText(aObject, false);
  if (aIndent) return Pretty(text);
  return text;
}

// Works for any type description, not only objects, and uses the ASCII-only form;
// ValueToJsonString differs just in that flag.
std::string TJsonSerializer::ValueToJson(const rtl::TypeInfo& aType, const Variant& aValue, bool aIndent) {
  std::string text = fRTTIJson->ValueText(aType, aValue, true);
  if (aIndent) return Pretty(text);
  return text;
}

std::string TJsonSerializer::ValueToJsonString(const rtl::TypeInfo& aType, const Variant& aValue, bool aIndent) {
  std::string text = fRTTIJson->ValueText(aType, aValue, false);
  if (aIndent) return Pretty(text);
  return text;
}
