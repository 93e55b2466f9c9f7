#include "reflection.h"

#include <atomic>
#include <cstdio>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace rtl {

namespace {

// Lock guards all three containers: registration takes it exclusively, lookups share it. The class
// pointers are not owned and must stay valid as long as lookups can happen.
struct Registry {
  std::shared_mutex Lock;
  std::unordered_map<std::string, const ClassInfo*> ByName;
  std::unordered_map<std::type_index, const ClassInfo*> ByType;
  std::vector<const ClassInfo*> Order;
};

// Built on first use, so classes that register during static initialization find it ready in
// whatever order the files are initialized.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// Gives functions that return a reference something lasting to refer to when they have no value.
const std::string& EmptyString() {
  static const std::string s;
  return s;
}

}  // namespace

// ---- names -------------------------------------------------------------------

const char* VisibilityName(Visibility v) {
  switch (v) {
    case Visibility::Private: return "private";
    case Visibility::Protected: return "protected";
    case Visibility::Public: return "public";
    case Visibility::Published: return "published";
  }
  return "";
}

const char* TypeKindName(TypeKind k) {
  switch (k) {
    case TypeKind::Unknown: return "Unknown";
    case TypeKind::Int8: return "Int8";
    case TypeKind::UInt8: return "UInt8";
    case TypeKind::Int16: return "Int16";
    case TypeKind::UInt16: return "UInt16";
    case TypeKind::Int32: return "Int32";
    case TypeKind::UInt32: return "UInt32";
    case TypeKind::Int64: return "Int64";
    case TypeKind::UInt64: return "UInt64";
    case TypeKind::Single: return "Single";
    case TypeKind::Double: return "Double";
    case TypeKind::Extended: return "Extended";
    case TypeKind::Currency: return "Currency";
    case TypeKind::DateTime: return "DateTime";
    case TypeKind::Date: return "Date";
    case TypeKind::Time: return "Time";
    case TypeKind::Colour: return "Colour";
    case TypeKind::String: return "String";
    case TypeKind::AnsiString: return "AnsiString";
    case TypeKind::WideString: return "WideString";
    case TypeKind::Char: return "Char";
    case TypeKind::WideChar: return "WideChar";
    case TypeKind::Boolean: return "Boolean";
    case TypeKind::Enumeration: return "Enumeration";
    case TypeKind::Set: return "Set";
    case TypeKind::Object: return "Object";
    case TypeKind::Method: return "Method";
    case TypeKind::Variant: return "Variant";
    case TypeKind::List: return "List";
    case TypeKind::Dictionary: return "Dictionary";
    case TypeKind::Record: return "Record";
  }
  return "Unknown";
}

bool IsIntegerKind(TypeKind k) {
  // The range test depends on the declaration order of TypeKind: a kind inserted between Int8 and
  // UInt64 would count as an integer. Colour lies outside the range test and is named separately.
  return (k >= TypeKind::Int8 && k <= TypeKind::UInt64) || k == TypeKind::Colour;
}
bool IsInt64Kind(TypeKind k) { return k == TypeKind::Int64 || k == TypeKind::UInt64; }
// Depends on declaration order as well: whatever stands from Single to Time counts as a float,
// dates included.
bool IsFloatKind(TypeKind k) { return k >= TypeKind::Single && k <= TypeKind::Time; }
bool IsStringKind(TypeKind k) {
  return k == TypeKind::String || k == TypeKind::AnsiString || k == TypeKind::WideString;
}

// An index past the end gives an empty string instead of failing, so callers can read optional
// arguments without checking the count.
const std::string& Attribute::Arg(std::size_t i) const { return i < Args.size() ? Args[i] : EmptyString(); }

// ---- enumerations and sets -------------------------------------------------------

EnumInfo::EnumInfo(std::string name, std::vector<std::string> names) : fName(std::move(name)), fNames(std::move(names)) {}

// An ordinal without a name comes back as digits: with three names, 1 gives the second name and 7
// gives "7".
std::string EnumInfo::NameOf(int ordinal) const {
  if (ordinal >= 0 && ordinal < Count()) return fNames[static_cast<std::size_t>(ordinal)];
  return std::to_string(ordinal);
}

// Compares with SameText and returns the first match, or -1 when there is none. The result is the
// position in the name list, so the names must stand in ordinal order.
int EnumInfo::ValueOf(std::string_view name) const {
  for (std::size_t i = 0; i < fNames.size(); ++i)
    if (SameText(fNames[i], name)) return static_cast<int>(i);
  return -1;
}

// Bit i stands for ordinal i. With the names Red, Green, Blue, bits 5 (binary 101) give
// "[Red,Blue]"; a set bit beyond the names is printed as its number.
std::string SetToString(const EnumInfo* elements, std::uint64_t bits) {
  if (!elements) return "[???]";
  std::string out = "[";
  bool first = true;
  for (int i = 0; i < 64; ++i) {
    if (!((bits >> i) & 1u)) continue;
    if (!first) out += ',';
    out += elements->NameOf(i);
    first = false;
  }
  return out + "]";
}

// Reverse of SetToString, with the brackets optional and spaces around items ignored. With the
// names Red, Green, Blue, "[Red, Blue]" sets bits 0 and 2 and returns 5. Blank text and "[]"
// return 0, and a repeated name changes nothing.
std::uint64_t StringToSet(const EnumInfo* elements, std::string_view text) {
  if (!elements) throw EReflectionError("Set has no element type");
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']') throw EReflectionError("Invalid set text \"" + std::string(text) + "\"");
    // The text starts with '[' and ends with ']', so it has at least two characters and size() - 2
    // cannot wrap around.
    text = text.substr(1, text.size() - 2);
  }
  std::uint64_t bits = 0;
  // A comma at the very end leaves nothing to read and is accepted, whereas a gap between two
  // commas is looked up as an empty name.
  while (!trim(text).empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    int o = elements->ValueOf(item);
    // Rejects unknown names (-1) and also ordinals from 64 up, for which the shift below would be
    // undefined.
    if (o < 0 || o >= 64) throw EReflectionError("Invalid set element \"" + std::string(item) + "\"");
    bits |= std::uint64_t{1} << o;
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return bits;
}

// ---- type info ------------------------------------------------------------------

std::string TypeInfo::Name() const {
  if (!TypeName.empty()) return TypeName;
  if (Kind == TypeKind::Object && ClassFn) return ClassFn().Name();
  if (Kind == TypeKind::Record && RecordFn) return RecordFn().Name();
  if (Kind == TypeKind::List && ElemFn) return "TArray<" + ElemFn().Name() + ">";
  if (Kind == TypeKind::Dictionary && ElemFn)
    return "TDictionary<" + (KeyFn ? KeyFn().Name() : std::string("string")) + "," + ElemFn().Name() + ">";
  return TypeKindName(Kind);
}

std::string ValueToText(const TypeInfo& type, const Variant& value) {
  if (value.IsEmptyOrNull() && type.Kind != TypeKind::Variant) {
    if (type.Kind == TypeKind::Set) return "[]";
    return "";
  }
  switch (type.Kind) {
    case TypeKind::Boolean: return value.ToBool() ? "True" : "False";
    case TypeKind::Enumeration: return type.Enum ? type.Enum->NameOf(value.ToInt32()) : value.ToString();
    case TypeKind::Set: return SetToString(type.Enum, static_cast<std::uint64_t>(value.ToInt64()));
    case TypeKind::DateTime: return DateTimeToStr(value.ToDate());
    case TypeKind::Date: return DateToStr(value.ToDate());
    case TypeKind::Time: return TimeToStr(value.ToDate());
    case TypeKind::Currency: return CurrToStr(value.ToCurrency(), GetFormatSettings());
    case TypeKind::Object: {
      TObject* o = value.ToObject();
      return o ? o->ClassName() : std::string();
    }
    case TypeKind::Method: return value.ToMethod().Name;
    case TypeKind::List:
    case TypeKind::Dictionary: {
      if (!value.IsArray()) return value.ToString();
      const TypeInfo* elem = type.Element();
      std::string out = "[";
      bool first = true;
      for (const Variant& e : value.Elements()) {
        if (!first) out += ',';
        first = false;
        if (type.Kind == TypeKind::Dictionary && e.IsArray()) {
          std::vector<Variant> kv = e.Elements();
          const TypeInfo* key = type.Key();
          if (kv.size() > 0) out += key ? ValueToText(*key, kv[0]) : kv[0].ToString();
          out += ':';
          if (kv.size() > 1) out += elem ? ValueToText(*elem, kv[1]) : kv[1].ToString();
        } else {
          out += elem ? ValueToText(*elem, e) : e.ToString();
        }
      }
      return out + "]";
    }
    case TypeKind::Record: {
      const RecordValue& r = value.ToRecord();
      if (!r.Type) return "()";
      if (IsGUIDRecord(r.Type) && r.Data) return GUIDToString(*static_cast<const TGUID*>(r.Data.get()));
      std::string out = "(";
      bool first = true;
      for (const MemberInfo* f : r.Type->Fields()) {
        if (!first) out += "; ";
        first = false;
        out += f->Name + ": " + ValueToText(f->Type, f->GetRecordValue(r.Data.get()));
      }
      return out + ")";
    }
    case TypeKind::Variant:
      if (value.IsArray()) return "(array)";
      return value.ToString();
    default:
      return value.ToString();
  }
}

// ---- members ----------------------------------------------------------------------

bool MemberInfo::HasAttribute(std::string_view name) const { return FindAttribute(name) != nullptr; }

const Attribute* MemberInfo::FindAttribute(std::string_view name) const {
  // Compares names in exact case and returns the first of several equal ones; AttributeCount tells
  // how many there are.
  for (const Attribute& a : Attributes)
    if (a.Name == name) return &a;
  return nullptr;
}

int MemberInfo::AttributeCount(std::string_view name) const {
  int n = 0;
  for (const Attribute& a : Attributes)
    if (a.Name == name) ++n;
  return n;
}

// Marks a plain floating-point number from a date or time member as a date: 1.5 stays 1.5 but
// leaves as a date Variant. Arrays and other base types pass unchanged.
Variant MemberInfo::Adjust(Variant v) const {
  if ((Type.Kind == TypeKind::DateTime || Type.Kind == TypeKind::Date || Type.Kind == TypeKind::Time) &&
      (v.BaseType() == varDouble || v.BaseType() == varSingle) && !v.IsArray())
    return Variant::FromDate(v.ToDouble());
  return v;
}

Variant MemberInfo::GetValue(const TObject* obj) const {
  if (!obj) throw EReflectionError("Property \"" + Name + "\": no object");
  // The getter receives an untyped pointer, so an object of another class would be read as the
  // wrong type. This test prevents that whenever the member has an Owner.
  if (Owner && !obj->InheritsFrom(*Owner))
    throw EReflectionError("Property \"" + Name + "\" of " + Owner->Name() + " read on a " + obj->ClassName());
  if (!Getter) throw EReflectionError("Property \"" + Name + "\" is write-only");
  // The address passed is that of the TObject part, so a getter has to cast back to TObject before
  // it goes to the derived class.
  return Adjust(Getter(static_cast<const void*>(obj)));
}

void MemberInfo::SetValue(TObject* obj, const Variant& value) const {
  if (!obj) throw EReflectionError("Property \"" + Name + "\": no object");
  // Same guard as in GetValue, here against writing into an object of a foreign class. The value
  // goes to the setter as it is, without Adjust.
  if (Owner && !obj->InheritsFrom(*Owner))
    throw EReflectionError("Property \"" + Name + "\" of " + Owner->Name() + " set on a " + obj->ClassName());
  if (!Setter) throw EReflectionError("Property \"" + Name + "\" is read-only");
  Setter(static_cast<void*>(obj), value);
}

void MemberInfo::SetText(TObject* obj, std::string&& value) const {
  if (!TextSetter) return SetValue(obj, Variant(std::move(value)));
  if (!obj) throw EReflectionError("Property \"" + Name + "\": no object");
  if (Owner && !obj->InheritsFrom(*Owner))
    throw EReflectionError("Property \"" + Name + "\" of " + Owner->Name() + " set on a " + obj->ClassName());
  TextSetter(static_cast<void*>(obj), std::move(value));
}

std::string MemberInfo::GetText(const TObject* obj) const { return ValueToText(Type, GetValue(obj)); }

// Records carry no run-time class, so only null is caught; the caller must pass a record of the
// type this field was declared for.
Variant MemberInfo::GetRecordValue(const void* record) const {
  if (!record) throw EReflectionError("Field \"" + Name + "\": no record");
  if (!Getter) throw EReflectionError("Field \"" + Name + "\" is write-only");
  return Adjust(Getter(record));
}

void MemberInfo::SetRecordValue(void* record, const Variant& value) const {
  if (!record) throw EReflectionError("Field \"" + Name + "\": no record");
  if (!Setter) throw EReflectionError("Field \"" + Name + "\" is read-only");
  Setter(record, value);
}

// ---- records -----------------------------------------------------------------------

const MemberInfo* RecordInfo::FindField(std::string_view name) const {
  for (const MemberInfo* f : fFields)
    if (f->Name == name) return f;
  return nullptr;
}

// More lenient than GetRecordValue: an unknown field or a record without data gives an empty
// Variant. rec.Type is not compared with this description, so the caller has to match them.
Variant RecordInfo::FieldValue(const RecordValue& rec, std::string_view name) const {
  const MemberInfo* f = FindField(name);
  if (!f || !rec.Data) return Variant();
  return f->GetRecordValue(rec.Data.get());
}

// ---- classes ------------------------------------------------------------------------

ClassInfo::ClassInfo(std::string name, const ClassInfo& (*parentFn)(), const std::type_info& cppType)
    : fName(std::move(name)), fParentFn(parentFn), fCppType(&cppType) {}

// Compares addresses, so each class must have exactly one ClassInfo. A class counts as inheriting
// from itself.
bool ClassInfo::InheritsFrom(const ClassInfo& cls) const {
  for (const ClassInfo* c = this; c; c = c->Parent())
    if (c == &cls) return true;
  return false;
}

bool ClassInfo::InheritsFrom(std::string_view className) const {
  for (const ClassInfo* c = this; c; c = c->Parent())
    if (c->fName == className) return true;
  return false;
}

std::unique_ptr<TObject> ClassInfo::Create() const { return fFactory ? fFactory() : nullptr; }

// Builds the merged member lists once, even with several threads asking. All members must be
// declared before the first query, because later additions would not show up. Asking the parent
// for its lists runs the parent's own Finish first, so the merge works up the whole chain.
void ClassInfo::Finish() const {
  std::call_once(fOnce, [this] {
    if (const ClassInfo* p = Parent()) {
      fAllProps = p->Properties();
      fAllFields = p->Fields();
      fAllMethods = p->Methods();
    }
    // Own members go after the inherited ones. With A and B in the parent and B and C here, the
    // list is A, B, B, C; the searches from the back rely on this order to find this class's B.
    fAllProps.insert(fAllProps.end(), fDeclProps.begin(), fDeclProps.end());
    fAllFields.insert(fAllFields.end(), fDeclFields.begin(), fDeclFields.end());
    fAllMethods.insert(fAllMethods.end(), fDeclMethods.begin(), fDeclMethods.end());
    for (const MemberInfo* m : fAllProps)
      if (m->IsPublished()) fPublishedProps.push_back(m);
  });
}

const std::vector<const MemberInfo*>& ClassInfo::Properties() const {
  Finish();
  return fAllProps;
}

const std::vector<const MemberInfo*>& ClassInfo::PublishedProperties() const {
  Finish();
  return fPublishedProps;
}

const MemberInfo* ClassInfo::FindProperty(std::string_view name) const {
  // Searches from the back so that a redeclared property hides the inherited one of the same name.
  const auto& all = Properties();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->Name == name) return *it;
  return nullptr;
}

const MemberInfo* ClassInfo::FindPropertyCI(std::string_view name) const {
  // Among names that SameText treats as equal, the most derived and last declared one wins, even
  // if an earlier one matches the case exactly.
  const auto& all = Properties();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (SameText((*it)->Name, name)) return *it;
  return nullptr;
}

const std::vector<const MemberInfo*>& ClassInfo::Fields() const {
  Finish();
  return fAllFields;
}

const MemberInfo* ClassInfo::FindField(std::string_view name) const {
  const auto& all = Fields();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->Name == name) return *it;
  return nullptr;
}

const std::vector<const MethodInfo*>& ClassInfo::Methods() const {
  Finish();
  return fAllMethods;
}

const MethodInfo* ClassInfo::FindMethod(std::string_view name) const {
  // Of several methods with the same name, the last one declared in the most derived class is
  // returned.
  const auto& all = Methods();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->Name == name) return *it;
  return nullptr;
}

// ---- registry -----------------------------------------------------------------------

namespace detail {

void RegisterClassInfo(const ClassInfo* ci) {
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> g(r.Lock);
  // The first class registered under a name keeps it.
  if (r.ByName.emplace(ci->Name(), ci).second) r.Order.push_back(ci);
  // Done even when the name was already taken: such a class can be found by its C++ type, but not
  // by name or in RegisteredClasses.
  r.ByType.emplace(std::type_index(ci->CppType()), ci);
}

// Changes the kind of a member after its type was deduced, for example an integer shown as a
// colour. With Colour and no name given, the type name becomes "TColor".
void OverrideKind(MemberInfo& m, TypeKind kind, std::string typeName) {
  m.Type.Kind = kind;
  if (typeName.empty()) {
    switch (kind) {
      case TypeKind::Colour: typeName = "TColor"; break;
      case TypeKind::DateTime: typeName = "TDateTime"; break;
      case TypeKind::Date: typeName = "TDate"; break;
      case TypeKind::Time: typeName = "TTime"; break;
      case TypeKind::WideString: typeName = "WideString"; break;
      case TypeKind::AnsiString: typeName = "AnsiString"; break;
      case TypeKind::Char: typeName = "Char"; break;
      case TypeKind::WideChar: typeName = "WideChar"; break;
      // Other kinds without a given name keep the TypeName they already had, which
      // TypeInfo::Name() continues to prefer.
      default: return;
    }
  }
  m.Type.TypeName = std::move(typeName);
}

void ThrowBadCast(const std::string& targetClass, const TObject* obj) {
  // A null object is reported as "nil", as it has no class to name.
  throw EReflectionError("Invalid class typecast: " + (obj ? obj->ClassName() : std::string("nil")) + " is no " +
                         targetClass);
}

}  // namespace detail

const ClassInfo* FindClass(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> g(r.Lock);
  auto it = r.ByName.find(std::string(name));
  // The pointer may be used after the lock is released, since nothing removes classes from the
  // registry.
  return it == r.ByName.end() ? nullptr : it->second;
}

const ClassInfo* FindClass(const std::type_info& cppType) {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> g(r.Lock);
  auto it = r.ByType.find(std::type_index(cppType));
  return it == r.ByType.end() ? nullptr : it->second;
}

std::vector<const ClassInfo*> RegisteredClasses() {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> g(r.Lock);
  // Returns a copy, so callers can walk it without the lock while other classes are being
  // registered.
  return r.Order;
}

// Reports failure by returning nullptr with a message in error, which may itself be null. On
// success error is cleared, so an old message does not linger.
std::unique_ptr<TObject> CreateByName(std::string_view name, const ClassInfo* requiredBase, std::string* error) {
  auto fail = [error](std::string msg) -> std::unique_ptr<TObject> {
    if (error) *error = std::move(msg);
    return nullptr;
  };
  const ClassInfo* ci = FindClass(name);
  if (!ci) return fail("Type \"" + std::string(name) + "\" not found");
  // Tested before anything is created, so no constructor of an unwanted class runs.
  if (requiredBase && !ci->InheritsFrom(*requiredBase))
    return fail("Type \"" + std::string(name) + "\" does not inherit from " + requiredBase->Name());
  if (!ci->IsCreatable()) return fail("Type \"" + std::string(name) + "\" not supported");
  std::unique_ptr<TObject> obj;
  // Only exceptions derived from std::exception become a message; others pass on to the caller.
  try {
    obj = ci->Create();
  } catch (const std::exception& e) {
    return fail("Type \"" + std::string(name) + "\": constructor failed: " + e.what());
  }
  if (!obj) return fail("Type \"" + std::string(name) + "\" not supported");
  if (error) error->clear();
  return obj;
}

// Throwing counterpart of CreateByName with the same checks; it never returns nullptr.
std::unique_ptr<TObject> CreateObject(std::string_view name, const ClassInfo* requiredBase) {
  std::string err;
  std::unique_ptr<TObject> obj = CreateByName(name, requiredBase, &err);
  if (!obj) throw EReflectionError(err);
  return obj;
}

// ---- root classes ---------------------------------------------------------------------

namespace {
std::atomic<TObjectDestroyHook> gObjectDestroyHook{nullptr};
}  // namespace

namespace {
constexpr int kDestroyObservers = 8;
// A fixed table of atomic slots, so destructors on any thread can read it without taking a lock;
// only adding and removing are serialized by the mutex below.
std::atomic<TObjectDestroyObserver> gDestroyObservers[kDestroyObservers];
std::atomic<int> gDestroyObserverCount{0};
std::mutex gDestroyObserverLock;  // adding and removing
}  // namespace

void SetObjectDestroyHook(TObjectDestroyHook hook) { gObjectDestroyHook.store(hook, std::memory_order_release); }

bool AddObjectDestroyObserver(TObjectDestroyObserver observer) {
  if (!observer) return false;
  std::lock_guard<std::mutex> g(gDestroyObserverLock);
  // Adding the same observer again succeeds without using a second slot, so one removal is enough.
  // With all eight slots taken by others, the result is false.
  for (auto& slot : gDestroyObservers)
    if (slot.load() == observer) return true;
  for (auto& slot : gDestroyObservers)
    if (!slot.load()) {
      // The slot is filled before the count goes up: a destructor that sees the new count also
      // sees the observer.
      slot.store(observer, std::memory_order_release);
      gDestroyObserverCount.fetch_add(1, std::memory_order_release);
      return true;
    }
  return false;
}

void RemoveObjectDestroyObserver(TObjectDestroyObserver observer) {
  std::lock_guard<std::mutex> g(gDestroyObserverLock);
  for (auto& slot : gDestroyObservers)
    if (observer && slot.load() == observer) {
      // Leaves a gap that the next added observer can fill. A destructor on another thread may
      // have read the slot just before, so the observer must stay callable after its removal.
      slot.store(nullptr, std::memory_order_release);
      gDestroyObserverCount.fetch_sub(1, std::memory_order_release);
    }
}

TObject::~TObject() {
  if (TObjectDestroyHook hook = gObjectDestroyHook.load(std::memory_order_acquire)) hook(this);
  // The count spares the walk over the slots when no observer is registered, which matters as this
  // runs for every object.
  if (gDestroyObserverCount.load(std::memory_order_acquire) > 0)
    for (auto& slot : gDestroyObservers)
      if (TObjectDestroyObserver o = slot.load(std::memory_order_acquire)) o(this);
}

const ClassInfo& TObject::StaticClass() {
  static const ClassInfo& ci = detail::MakeClass<TObject, TObject>("TObject");
  return ci;
}

void TObject::rtlDescribe(ClassBuilder<TObject>&) {}

// Classes declared with RTL_OBJECT override this, so the name and inheritance queries below answer
// for the run-time class. During ~TObject the call lands here, and a dying object reports itself
// as TObject.
const ClassInfo& TObject::ClassType() const { return StaticClass(); }

const std::string& TObject::ClassName() const { return ClassType().Name(); }

bool TObject::InheritsFrom(const ClassInfo& cls) const { return ClassType().InheritsFrom(cls); }

bool TObject::InheritsFrom(std::string_view className) const { return ClassType().InheritsFrom(className); }

Variant TObject::GetPropValue(std::string_view name) const {
  // The search starts at the run-time class, so properties of derived classes are found through a
  // TObject reference. GetValue then rejects write-only ones.
  const MemberInfo* p = ClassType().FindProperty(name);
  if (!p) throw EReflectionError("Property \"" + std::string(name) + "\" not found in " + ClassName());
  return p->GetValue(this);
}

void TObject::SetPropValue(std::string_view name, const Variant& value) {
  const MemberInfo* p = ClassType().FindProperty(name);
  if (!p) throw EReflectionError("Property \"" + std::string(name) + "\" not found in " + ClassName());
  p->SetValue(this, value);
}

void TPersistent::Assign(const TPersistent& source) {
  // Reached when no derived class overrides Assign, or when an override passes on a source it
  // cannot handle. Both names are those of the run-time classes.
  throw EConvertError("Cannot assign a " + source.ClassName() + " to a " + ClassName());
}

RTL_CLASS(TPersistent, TObject, creatable)
RTL_END

// ---- GUID ------------------------------------------------------------------------

std::string GUIDToString(const TGUID& g) {
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.D1),
                static_cast<unsigned>(g.D2), static_cast<unsigned>(g.D3), g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4],
                g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

TGUID StringToGUID(std::string_view text) {
  auto fail = [&]() -> TGUID { throw EConvertError("'" + std::string(text) + "' is not a valid GUID value"); };
  // {8-4-4-4-12}: the positions of the dashes and the braces; every other one a digit.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return fail();
  for (std::size_t dash : {9u, 14u, 19u, 24u})
    if (text[dash] != '-') return fail();
  auto hex = [&](std::size_t from, std::size_t digits) -> std::uint32_t {
    std::uint32_t v = 0;
    for (std::size_t i = from; i < from + digits; ++i) {
      const int d = HexDigitValue(text[i]);
      if (d < 0) fail();
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  };
  TGUID g;
  g.D1 = hex(1, 8);
  g.D2 = static_cast<std::uint16_t>(hex(10, 4));
  g.D3 = static_cast<std::uint16_t>(hex(15, 4));
  g.D4[0] = static_cast<std::uint8_t>(hex(20, 2));
  g.D4[1] = static_cast<std::uint8_t>(hex(22, 2));
  for (std::size_t i = 0; i < 6; ++i) g.D4[2 + i] = static_cast<std::uint8_t>(hex(25 + 2 * i, 2));
  return g;
}

bool IsGUIDRecord(const RecordInfo* type) { return type && type == &detail::RecordOf<TGUID>(); }

}  // namespace rtl
