// Reflection registry: the one source of truth for every class that is persisted,
// dumped, served or inspected.
//
// How a class declares itself
// ---------------------------
//   // header
//   enum class tColour2 { Red, Green, Blue };
//   RTL_ENUM(tColour2, "Red", "Green", "Blue")           // element names, ordinals 0..n-1
//
//   class tDemo : public rtl::TObject {
//     RTL_OBJECT(tDemo)                                   // first in the class body
//    public:
//     std::string FName;
//     rtl::TDateTime FStarted = 0;
//     tColour2 FColour = tColour2::Red;
//     int getCount() const;  void setCount(int v);
//     double getCpu() const;
//     void DoClick(rtl::TObject* sender);                 // published method
//     rtl::TEvent<rtl::TObject*> FOnClick;                // event property
//    private:
//     int FSecret = 0;
//   };
//
//   // source file (exactly one translation unit); the chain is the body of
//   // tDemo::rtlDescribe, so private members are reachable
//   RTL_CLASS(tDemo, rtl::TObject, rtl::creatable)        // base, optional rtl::creatable
//     .prop("Name", &tDemo::FName)                        // field-backed, read and write
//     .prop("Count", &tDemo::getCount, &tDemo::setCount)  // getter and setter
//     .readonly("cpu", &tDemo::getCpu).attr("TW")         // attribute on the last member
//     .prop("Started", &tDemo::FStarted).as(rtl::TypeKind::DateTime)  // kind override
//     .prop("Colour", &tDemo::FColour)                    // enumeration (RTL_ENUM)
//     .prop("OnClick", &tDemo::FOnClick)                  // method (event) kind
//     .method("DoClick", &tDemo::DoClick)
//     .field("FSecret", &tDemo::FSecret, rtl::Visibility::Private)
//   RTL_END
//
//   // reading and writing by reflection
//   const rtl::ClassInfo& ci = tDemo::StaticClass();     // or obj->ClassType()
//   for (const rtl::MemberInfo* p : ci.PublishedProperties())
//     if (p->IsReadable()) text += p->Name + "=" + p->GetText(&obj);
//   ci.FindProperty("Count")->SetValue(&obj, rtl::Variant(3));
//   ci.FindProperty("OnClick")->SetValue(&obj, rtl::Variant(rtl::MethodValue{&root, "DoClick"}));
//
// `.prop` makes a published property; `.visibility(rtl::Visibility::Public)` after
// it makes it public (seen by Properties(), not by PublishedProperties()).
// `.attr(name, {args})` before the first member puts the attribute on the class.
//
// Kinds come from the C++ type: bool, char, char16_t, the integer widths, float,
// double, long double, rtl::Currency, std::string, std::u16string, enums declared
// with RTL_ENUM, rtl::TSet<E>, T* and std::unique_ptr<T> of reflected classes,
// rtl::TEvent<...>, rtl::Variant, std::vector<E> (list), std::map<std::string, E>
// and std::map<T*, E> of a reflected class T (dictionary with string or object keys;
// TypeInfo::Key() gives the key type of the latter) and records declared with
// RTL_RECORD (rtl::TGUID among them). `.as(kind, typeName)` overrides
// the kind of the last member (colour, TDateTime, date, time, wide string, ...); a
// colour keeps the type name "TColor" unless another name is given.
// Values travel as rtl::Variant: integers, floats, strings and Booleans with their
// codes, dates as varDate, enumerations as their ordinal (a name is accepted when
// set), sets as their bit pattern (or "[a,b]" when set), objects as varObject,
// events as varMethod (null when unassigned), lists as one-dimensional arrays from
// 0, dictionaries as arrays of [key, value] pairs (an object key as varObject),
// records as varRecord. A char is the character of the same code, U+0000-U+00FF,
// as UTF-8 text (one byte up to 0x7F, two beyond). A Single refuses a finite value
// beyond its range, a character a text of more than one character (a char one beyond
// U+00FF), as the integer widths refuse theirs.
// std::unique_ptr members, and lists of them, are read-only through reflection.
//
// Start-up: class information is built on first use (thread-safe, independent of
// static-initialization order). A class can be found by name (FindClass,
// CreateByName) once it has been touched; each subsystem's start-up function calls
// rtl::RegisterClasses<A, B, ...>() for the classes it makes by name.
//
// Records:
//   struct tPoint { int X = 0; int Y = 0; };
//   RTL_RECORD(tPoint) .field("X", &tPoint::X) .field("Y", &tPoint::Y) RTL_END   // header
//
// Class templates (generic lists) use RTL_OBJECT_TEMPLATE(T, Base, name expression
// [, rtl::creatable]) in the class body and define
// `static void rtlDescribe(rtl::ClassBuilder<T>& b)` there.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datetime.h"
#include "object.h"
#include "strutils.h"
#include "variant.h"

namespace rtl {

class EReflectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Visibility : std::uint8_t { Private = 0, Protected = 1, Public = 2, Published = 3 };
const char* VisibilityName(Visibility v);  // "private", "protected", "public", "published"

enum class TypeKind : std::uint8_t {
  Unknown,
  Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64,
  Single, Double, Extended, Currency,
  DateTime, Date, Time,
  Colour,          // an integer type named "TColor", "TAlphaColor" or "TGraphicsColor"
  String,          // Unicode string
  AnsiString,      // 8-bit string
  WideString,      // COM wide string
  Char, WideChar,
  Boolean,
  Enumeration,
  Set,
  Object,          // object reference with a declared class
  Method,          // event: object + published method name
  Variant,
  List,            // dynamic array
  Dictionary,      // string keys
  Record,
};
const char* TypeKindName(TypeKind k);  // "Int32", "DateTime", ...
bool IsIntegerKind(TypeKind k);        // Int8..UInt64 and Colour
bool IsInt64Kind(TypeKind k);          // Int64 and UInt64
bool IsFloatKind(TypeKind k);          // Single..Time
bool IsStringKind(TypeKind k);         // String, AnsiString, WideString

struct Attribute {
  std::string Name;
  std::vector<std::string> Args;
  // The argument at i, or "" when there are fewer.
  const std::string& Arg(std::size_t i) const;
};

// Element names of an enumeration, ordinals 0..Count()-1.
class EnumInfo {
 public:
  EnumInfo(std::string name, std::vector<std::string> names);
  const std::string& Name() const { return fName; }
  int Count() const { return static_cast<int>(fNames.size()); }
  const std::vector<std::string>& Names() const { return fNames; }
  // The element name, or the decimal ordinal when it is out of range.
  std::string NameOf(int ordinal) const;
  // Ordinal of a name, ASCII case ignored; -1 when there is none.
  int ValueOf(std::string_view name) const;

 private:
  std::string fName;
  std::vector<std::string> fNames;
};

// Declares the element names of an enumeration (values 0..n-1) next to it; use at
// namespace scope, in the enumeration's namespace.
#define RTL_ENUM(E, ...)                                                        \
  inline const ::rtl::EnumInfo& rtlEnumInfo(E*) {                               \
    static const ::rtl::EnumInfo info_(#E, std::vector<std::string>{__VA_ARGS__}); \
    return info_;                                                               \
  }

// A set of up to 64 elements of an enumeration.
template <class E>
class TSet {
 public:
  TSet() = default;
  TSet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  static TSet FromBits(std::uint64_t bits) {
    TSet s;
    s.fBits = bits;
    return s;
  }
  std::uint64_t Bits() const { return fBits; }
  bool Contains(E e) const { return (fBits >> static_cast<unsigned>(e)) & 1u; }
  void Include(E e) { fBits |= std::uint64_t{1} << static_cast<unsigned>(e); }
  void Exclude(E e) { fBits &= ~(std::uint64_t{1} << static_cast<unsigned>(e)); }
  bool Empty() const { return fBits == 0; }
  bool operator==(const TSet&) const = default;

 private:
  std::uint64_t fBits = 0;
};

class ClassInfo;
class RecordInfo;
namespace detail {
struct ClassInfoAccessor;
}

// Type of a property, field or element.
struct TypeInfo {
  TypeKind Kind = TypeKind::Unknown;
  std::string TypeName;                         // "Integer", "TColor", "TDateTime", enum name...
  const EnumInfo* Enum = nullptr;               // enumeration, or the element type of a set
  const ClassInfo& (*ClassFn)() = nullptr;      // object: declared class
  const TypeInfo& (*ElemFn)() = nullptr;        // list and dictionary: element type
  const RecordInfo& (*RecordFn)() = nullptr;    // record
  const TypeInfo& (*KeyFn)() = nullptr;         // dictionary: key type; none: string keys

  // Type name; without an explicit name: objects the declared class's name, lists
  // "TArray<element>", dictionaries "TDictionary<key,element>" with "string" keys
  // unless a key type is given (computed on use, so a class may hold lists of itself).
  std::string Name() const;
  const ClassInfo* Class() const { return ClassFn ? &ClassFn() : nullptr; }
  const TypeInfo* Element() const { return ElemFn ? &ElemFn() : nullptr; }
  const RecordInfo* Record() const { return RecordFn ? &RecordFn() : nullptr; }
  const TypeInfo* Key() const { return KeyFn ? &KeyFn() : nullptr; }
};

// "[a,b]" for a set value (bit pattern) of the given element names; "[???]" when
// the element type is unknown.
std::string SetToString(const EnumInfo* elements, std::uint64_t bits);
// Bit pattern from "[a,b]" or "a,b"; EReflectionError for an unknown name.
std::uint64_t StringToSet(const EnumInfo* elements, std::string_view text);
// The default text form of a value of the given type (enumeration names, "True"/
// "False", set text, dates by DateTimeToStr, numbers by the process-wide settings,
// objects by class name or "" for none, methods by name, lists "[x,y]", records
// "(a: 1; b: 2)").
std::string ValueToText(const TypeInfo& type, const Variant& value);

// A published or public property, or a field (IsField), of a class or a record.
class MemberInfo {
 public:
  std::string Name;
  TypeInfo Type;
  Visibility Vis = Visibility::Published;
  bool IsField = false;
  std::vector<Attribute> Attributes;
  const ClassInfo* Owner = nullptr;  // declaring class (nullptr for record fields)
  bool Stored = true;
  Variant Default;                   // empty: no default

  // Access through type-erased accessors; the pointer is the TObject (for class
  // members) or the record.
  std::function<Variant(const void*)> Getter;
  std::function<void(void*, const Variant&)> Setter;
  // For a member that holds or takes a std::string: sets it from a text it takes over
  // (what Setter does with a Variant of that text, without the copies).
  std::function<void(void*, std::string&&)> TextSetter;

  bool IsReadable() const { return static_cast<bool>(Getter); }
  bool IsWritable() const { return static_cast<bool>(Setter); }
  bool IsReadOnly() const { return IsReadable() && !IsWritable(); }
  bool IsWriteOnly() const { return IsWritable() && !IsReadable(); }
  bool IsPublished() const { return Vis == Visibility::Published; }
  bool HasAttribute(std::string_view name) const;
  const Attribute* FindAttribute(std::string_view name) const;
  int AttributeCount(std::string_view name) const;

  // EReflectionError when obj is none, not of the declaring class, or the member
  // cannot be read / written; EVariantError when the value does not convert.
  Variant GetValue(const TObject* obj) const;
  void SetValue(TObject* obj, const Variant& value) const;
  // SetValue(obj, Variant(value)), the text moved into a string member where it can be.
  void SetText(TObject* obj, std::string&& value) const;
  // Default text form of the current value (ValueToText).
  std::string GetText(const TObject* obj) const;
  // Typed read: GetValue converted to V.
  template <class V>
  V Get(const TObject* obj) const;

  Variant GetRecordValue(const void* record) const;
  void SetRecordValue(void* record, const Variant& value) const;

 private:
  Variant Adjust(Variant v) const;
};
using PropInfo = MemberInfo;
using FieldInfo = MemberInfo;

// A published method: name and an invoker of a fixed signature.
class MethodInfo {
 public:
  std::string Name;
  const ClassInfo* Owner = nullptr;
  const std::type_info* Signature = nullptr;  // typeid(void(Args...))
  std::shared_ptr<const void> Invoker;        // std::function<void(TObject*, Args...)>

  template <class... A>
  bool Matches() const {
    return Signature && *Signature == typeid(void(A...));
  }
  // A call bound to obj; empty when the signature differs.
  template <class... A>
  std::function<void(A...)> Bind(TObject* obj) const {
    if (!Matches<A...>() || !obj) return {};
    auto fn = *static_cast<const std::function<void(TObject*, A...)>*>(Invoker.get());
    return [fn, obj](A... a) { fn(obj, std::forward<A>(a)...); };
  }
  // EReflectionError when the signature differs.
  template <class... A>
  void Invoke(TObject* obj, A... a) const {
    if (!Matches<A...>()) throw EReflectionError("Method \"" + Name + "\": signature mismatch");
    (*static_cast<const std::function<void(TObject*, A...)>*>(Invoker.get()))(obj, std::forward<A>(a)...);
  }
};

class ClassInfo {
 public:
  ClassInfo(std::string name, const ClassInfo& (*parentFn)(), const std::type_info& cppType);
  ClassInfo(const ClassInfo&) = delete;
  ClassInfo& operator=(const ClassInfo&) = delete;

  const std::string& Name() const { return fName; }
  const ClassInfo* Parent() const { return fParentFn ? &fParentFn() : nullptr; }
  const std::type_info& CppType() const { return *fCppType; }
  bool IsCreatable() const { return static_cast<bool>(fFactory); }
  bool InheritsFrom(const ClassInfo& cls) const;  // itself included
  bool InheritsFrom(std::string_view className) const;
  // A new object; nullptr when the class is not registered for creation.
  std::unique_ptr<TObject> Create() const;

  // Public and published properties: the root class's first, then each derived
  // class's in declaration order; a property declared again appears once per
  // declaration.
  const std::vector<const MemberInfo*>& Properties() const;
  // Published properties only, same order.
  const std::vector<const MemberInfo*>& PublishedProperties() const;
  const std::vector<const MemberInfo*>& DeclaredProperties() const { return fDeclProps; }
  // Most derived declaration of that name (exact case) or nullptr.
  const MemberInfo* FindProperty(std::string_view name) const;
  // Same with ASCII case ignored.
  const MemberInfo* FindPropertyCI(std::string_view name) const;

  // Fields, base class first, declaration order.
  const std::vector<const MemberInfo*>& Fields() const;
  const std::vector<const MemberInfo*>& DeclaredFields() const { return fDeclFields; }
  const MemberInfo* FindField(std::string_view name) const;

  // Published methods, base class first.
  const std::vector<const MethodInfo*>& Methods() const;
  const MethodInfo* FindMethod(std::string_view name) const;  // most derived, exact case

  const std::vector<Attribute>& Attributes() const { return fAttributes; }

 private:
  template <class T>
  friend class ClassBuilder;
  friend struct detail::ClassInfoAccessor;
  void Finish() const;

  std::string fName;
  const ClassInfo& (*fParentFn)();
  const std::type_info* fCppType;
  std::function<std::unique_ptr<TObject>()> fFactory;
  std::vector<std::unique_ptr<MemberInfo>> fOwnedMembers;
  std::vector<std::unique_ptr<MethodInfo>> fOwnedMethods;
  std::vector<const MemberInfo*> fDeclProps;
  std::vector<const MemberInfo*> fDeclFields;
  std::vector<const MethodInfo*> fDeclMethods;
  std::vector<Attribute> fAttributes;
  mutable std::once_flag fOnce;
  mutable std::vector<const MemberInfo*> fAllProps, fPublishedProps, fAllFields;
  mutable std::vector<const MethodInfo*> fAllMethods;
};

class RecordInfo {
 public:
  explicit RecordInfo(std::string name) : fName(std::move(name)) {}
  const std::string& Name() const { return fName; }
  const std::vector<const MemberInfo*>& Fields() const { return fFields; }
  const MemberInfo* FindField(std::string_view name) const;
  // Field value of a record value; empty when the type has no such field.
  Variant FieldValue(const RecordValue& rec, std::string_view name) const;
  // A new value of the type: every field zero, or its default where the record
  // declares one (a value-initialized record).
  RecordValue NewValue() const { return RecordValue{this, New ? New() : nullptr}; }

 private:
  template <class R>
  friend class RecordBuilder;
  std::string fName;
  std::vector<std::unique_ptr<MemberInfo>> fOwned;
  std::vector<const MemberInfo*> fFields;

 public:
  std::function<std::shared_ptr<void>(const void*)> Copy;  // copies a record into a RecordValue
  std::function<std::shared_ptr<void>()> New;               // a value-initialized record
};

// ---- registry ----------------------------------------------------------------

// Class by exact name, or nullptr (only classes whose information was built).
const ClassInfo* FindClass(std::string_view name);
const ClassInfo* FindClass(const std::type_info& cppType);
std::vector<const ClassInfo*> RegisteredClasses();

// Makes an object by class name. Refused (nullptr, reason in *error) when no class of
// that name is registered ("Type "X" not found"), when it does not descend from
// requiredBase ("Type "X" does not inherit from B") or when it is not registered for
// creation ("Type "X" not supported"); a constructor that throws gives
// "Type "X": constructor failed: <message>".
std::unique_ptr<TObject> CreateByName(std::string_view name, const ClassInfo* requiredBase = nullptr,
                                      std::string* error = nullptr);
// The same, raising EReflectionError with the reason.
std::unique_ptr<TObject> CreateObject(std::string_view name, const ClassInfo* requiredBase = nullptr);

template <class... T>
void RegisterClasses() {
  (static_cast<void>(T::StaticClass()), ...);
}
template <class T>
const ClassInfo& ClassOf() {
  return T::StaticClass();
}

// ---- destruction observers ---------------------------------------------------------

// Besides the one destroy hook of object.h, up to eight observers are told of the end
// of every TObject's life (after the derived parts are gone, with the address only to
// compare). An object that keeps references to others, such as the property watch's
// list of watched objects, drops them there. An observer must be cheap for objects it
// does not know. Adding one that is already there does nothing; false when all slots
// are taken.
using TObjectDestroyObserver = void (*)(const TObject* obj);
bool AddObjectDestroyObserver(TObjectDestroyObserver observer);
void RemoveObjectDestroyObserver(TObjectDestroyObserver observer);

// ---- events -------------------------------------------------------------------

// An event: a call with a fixed signature, bound either to a published method of an
// object (reflection sees object + method name) or to any callable (name empty).
template <class... A>
class TEvent {
 public:
  TEvent() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TEvent> &&
                                              std::is_invocable_v<F&, A...>>>
  TEvent(F f) : fCode(std::move(f)) {}

  explicit operator bool() const { return static_cast<bool>(fCode); }
  void operator()(A... a) const {
    if (fCode) fCode(std::forward<A>(a)...);
  }
  TObject* Data() const { return fData; }
  const std::string& MethodName() const { return fName; }
  MethodValue Value() const { return MethodValue{fData, fName}; }
  void Clear() {
    fCode = nullptr;
    fData = nullptr;
    fName.clear();
  }
  // Binds to the published method `name` of obj's class; false (event cleared)
  // when there is none or its signature differs.
  bool Bind(TObject* obj, std::string_view name) {
    Clear();
    if (!obj) return false;
    const MethodInfo* m = obj->ClassType().FindMethod(name);
    if (!m || !m->template Matches<A...>()) return false;
    fCode = m->template Bind<A...>(obj);
    fData = obj;
    fName = m->Name;
    return true;
  }

 private:
  std::function<void(A...)> fCode;
  TObject* fData = nullptr;
  std::string fName;
};

// ---- characters -------------------------------------------------------------------

// The UTF-8 text of a char: the character of the same code (U+0000-U+00FF).
inline std::string CharToText(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80) return std::string(1, c);
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

// A text of at most one character of code U+00FF or below, as a char: the empty text
// gives the zero character. A single byte is taken as it is; false for anything else.
inline bool CharFromText(std::string_view s, char& out) {
  if (s.size() <= 1) {
    out = s.empty() ? '\0' : s[0];
    return true;
  }
  const auto b0 = static_cast<unsigned char>(s[0]), b1 = static_cast<unsigned char>(s[1]);
  if (s.size() != 2 || (b0 != 0xC2 && b0 != 0xC3) || (b1 & 0xC0) != 0x80) return false;
  out = static_cast<char>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
  return true;
}

// ---- type deduction ---------------------------------------------------------------

namespace detail {

template <class T>
struct IsEvent : std::false_type {};
template <class... A>
struct IsEvent<TEvent<A...>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class E>
struct IsSet<TSet<E>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsVector : std::false_type {};
template <class E, class Al>
struct IsVector<std::vector<E, Al>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsStrMap : std::false_type {};
template <class E, class C, class Al>
struct IsStrMap<std::map<std::string, E, C, Al>> : std::true_type {
  using Elem = E;
};
// A dictionary with object keys: std::map<K*, E> for a reflected class K.
template <class T>
struct IsObjMap : std::false_type {};
template <class K, class E, class C, class Al>
struct IsObjMap<std::map<K*, E, C, Al>> : std::true_type {
  using Key = K*;
  using Elem = E;
};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class U, class D>
struct IsUniquePtr<std::unique_ptr<U, D>> : std::true_type {
  using Elem = U;
};

template <class E>
concept HasEnumInfo = std::is_enum_v<E> && requires { rtlEnumInfo(static_cast<E*>(nullptr)); };
template <class R>
concept HasRecordInfo = requires { rtlRecordInfo(static_cast<R*>(nullptr)); };

template <class T>
struct Traits;  // Info(), To(), From(), Settable

void RegisterClassInfo(const ClassInfo* ci);

struct ClassInfoAccessor {
  static void SetFactory(ClassInfo& ci, std::function<std::unique_ptr<TObject>()> f) { ci.fFactory = std::move(f); }
};

template <class T>
const RecordInfo& RecordOf() {
  return rtlRecordInfo(static_cast<T*>(nullptr));
}

[[noreturn]] void ThrowBadCast(const std::string& targetClass, const TObject* obj);

template <class T>
const TypeInfo& MakeTypeInfo(TypeKind k, const char* name) {
  static const TypeInfo ti{k, name, nullptr, nullptr, nullptr, nullptr};
  return ti;
}

template <class T>
constexpr bool SettableType() {
  if constexpr (IsVector<T>::value) return Traits<typename IsVector<T>::Elem>::Settable;
  else if constexpr (IsStrMap<T>::value) return Traits<typename IsStrMap<T>::Elem>::Settable;
  else if constexpr (IsObjMap<T>::value) return Traits<typename IsObjMap<T>::Elem>::Settable;
  else return true;
}

template <class T>
struct Traits {
  // Lists and dictionaries of owned objects are read-only through reflection.
  static constexpr bool Settable = SettableType<T>();
  static const TypeInfo& Info() {
    if constexpr (std::is_same_v<T, bool>) return MakeTypeInfo<T>(TypeKind::Boolean, "Boolean");
    else if constexpr (std::is_same_v<T, char>) return MakeTypeInfo<T>(TypeKind::Char, "Char");
    else if constexpr (std::is_same_v<T, char16_t>) return MakeTypeInfo<T>(TypeKind::WideChar, "WideChar");
    else if constexpr (std::is_integral_v<T>) {
      if constexpr (sizeof(T) == 1) return std::is_signed_v<T> ? MakeTypeInfo<T>(TypeKind::Int8, "ShortInt") : MakeTypeInfo<T>(TypeKind::UInt8, "Byte");
      else if constexpr (sizeof(T) == 2) return std::is_signed_v<T> ? MakeTypeInfo<T>(TypeKind::Int16, "SmallInt") : MakeTypeInfo<T>(TypeKind::UInt16, "Word");
      else if constexpr (sizeof(T) == 4) return std::is_signed_v<T> ? MakeTypeInfo<T>(TypeKind::Int32, "Integer") : MakeTypeInfo<T>(TypeKind::UInt32, "Cardinal");
      else return std::is_signed_v<T> ? MakeTypeInfo<T>(TypeKind::Int64, "Int64") : MakeTypeInfo<T>(TypeKind::UInt64, "UInt64");
    } else if constexpr (std::is_same_v<T, float>) return MakeTypeInfo<T>(TypeKind::Single, "Single");
    else if constexpr (std::is_same_v<T, double>) return MakeTypeInfo<T>(TypeKind::Double, "Double");
    else if constexpr (std::is_same_v<T, long double>) return MakeTypeInfo<T>(TypeKind::Extended, "Extended");
    else if constexpr (std::is_same_v<T, Currency>) return MakeTypeInfo<T>(TypeKind::Currency, "Currency");
    else if constexpr (std::is_same_v<T, std::string>) return MakeTypeInfo<T>(TypeKind::String, "string");
    else if constexpr (std::is_same_v<T, std::u16string>) return MakeTypeInfo<T>(TypeKind::WideString, "WideString");
    else if constexpr (std::is_same_v<T, Variant>) return MakeTypeInfo<T>(TypeKind::Variant, "Variant");
    else if constexpr (HasEnumInfo<T>) {
      static const TypeInfo ti{TypeKind::Enumeration, rtlEnumInfo(static_cast<T*>(nullptr)).Name(),
                               &rtlEnumInfo(static_cast<T*>(nullptr)), nullptr, nullptr, nullptr};
      return ti;
    } else if constexpr (IsSet<T>::value) {
      using E = typename IsSet<T>::Elem;
      static_assert(HasEnumInfo<E>, "set element enumeration needs RTL_ENUM");
      static const TypeInfo ti{TypeKind::Set, "set of " + rtlEnumInfo(static_cast<E*>(nullptr)).Name(),
                               &rtlEnumInfo(static_cast<E*>(nullptr)), nullptr, nullptr, nullptr};
      return ti;
    } else if constexpr (std::is_pointer_v<T>) {
      using U = std::remove_cv_t<std::remove_pointer_t<T>>;
      static_assert(std::is_base_of_v<TObject, U>, "object properties point to TObject descendants");
      static const TypeInfo ti{TypeKind::Object, "", nullptr, &U::StaticClass, nullptr, nullptr};
      return ti;
    } else if constexpr (IsUniquePtr<T>::value) {
      using U = typename IsUniquePtr<T>::Elem;
      static_assert(std::is_base_of_v<TObject, U>, "object properties point to TObject descendants");
      static const TypeInfo ti{TypeKind::Object, "", nullptr, &U::StaticClass, nullptr, nullptr};
      return ti;
    } else if constexpr (IsEvent<T>::value) return MakeTypeInfo<T>(TypeKind::Method, "TMethod");
    else if constexpr (IsVector<T>::value) {
      using E = typename IsVector<T>::Elem;
      static const TypeInfo ti{TypeKind::List, "", nullptr, nullptr, &Traits<E>::Info, nullptr};
      return ti;
    } else if constexpr (IsStrMap<T>::value) {
      using E = typename IsStrMap<T>::Elem;
      static const TypeInfo ti{TypeKind::Dictionary, "", nullptr, nullptr, &Traits<E>::Info, nullptr};
      return ti;
    } else if constexpr (IsObjMap<T>::value) {
      using K = typename IsObjMap<T>::Key;
      using E = typename IsObjMap<T>::Elem;
      static const TypeInfo ti{TypeKind::Dictionary, "", nullptr, nullptr, &Traits<E>::Info, nullptr, &Traits<K>::Info};
      return ti;
    } else if constexpr (HasRecordInfo<T>) {
      static const TypeInfo ti{TypeKind::Record, rtlRecordInfo(static_cast<T*>(nullptr)).Name(), nullptr, nullptr,
                               nullptr, &RecordOf<T>};
      return ti;
    } else {
      static_assert(sizeof(T) == 0, "type not supported by reflection");
    }
  }

  static Variant To(const T& v) {
    if constexpr (std::is_same_v<T, char>) return Variant(CharToText(v));
    else if constexpr (std::is_same_v<T, char16_t>) return Variant(Utf16ToUtf8(std::u16string(1, v)));
    else if constexpr (std::is_same_v<T, long double>) return Variant(static_cast<double>(v));
    else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Currency> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, Variant>)
      return Variant(v);
    else if constexpr (std::is_same_v<T, std::u16string>) return Variant::FromOleStr(Utf16ToUtf8(v));
    else if constexpr (HasEnumInfo<T>) return Variant(static_cast<std::int32_t>(v));
    else if constexpr (IsSet<T>::value) return Variant(static_cast<std::int64_t>(v.Bits()));
    else if constexpr (std::is_pointer_v<T>) return Variant(static_cast<TObject*>(const_cast<std::remove_cv_t<std::remove_pointer_t<T>>*>(v)));
    else if constexpr (IsUniquePtr<T>::value) return Variant(static_cast<TObject*>(v.get()));
    else if constexpr (IsEvent<T>::value) return v ? Variant(v.Value()) : Variant::Null();
    else if constexpr (IsVector<T>::value) {
      using E = typename IsVector<T>::Elem;
      std::vector<Variant> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(Traits<E>::To(e));
      return Variant::ArrayOf(items);
    } else if constexpr (IsStrMap<T>::value) {
      using E = typename IsStrMap<T>::Elem;
      std::vector<Variant> items;
      for (const auto& [k, e] : v) items.push_back(Variant::ArrayOf({Variant(k), Traits<E>::To(e)}));
      return Variant::ArrayOf(items);
    } else if constexpr (IsObjMap<T>::value) {
      using K = typename IsObjMap<T>::Key;
      using E = typename IsObjMap<T>::Elem;
      std::vector<Variant> items;
      for (const auto& [k, e] : v) items.push_back(Variant::ArrayOf({Traits<K>::To(k), Traits<E>::To(e)}));
      return Variant::ArrayOf(items);
    } else if constexpr (HasRecordInfo<T>) {
      return Variant(RecordValue{&rtlRecordInfo(static_cast<T*>(nullptr)), std::make_shared<T>(v)});
    } else {
      static_assert(sizeof(T) == 0, "type not supported by reflection");
    }
  }

  static T From(const Variant& v) {
    if constexpr (std::is_same_v<T, bool>) return v.ToBool();
    else if constexpr (std::is_same_v<T, char>) {
      // A longer text is refused, not cut to its first character.
      const std::string s = v.ToString();
      char c;
      if (!CharFromText(s, c)) throw EVariantError("Text '" + s + "' does not fit a " + Info().Name());
      return c;
    } else if constexpr (std::is_same_v<T, char16_t>) {
      const std::string text = v.ToString();
      std::u16string s = Utf8ToUtf16(text);
      if (s.size() > 1) throw EVariantError("Text '" + text + "' does not fit a " + Info().Name());
      return s.empty() ? u'\0' : s[0];
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_signed_v<T>) {
        const std::int64_t i = v.ToInt64();
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          throw EVariantError("Value " + std::to_string(i) + " out of range of " + Info().Name());
        return static_cast<T>(i);
      } else {
        const std::uint64_t u = v.ToUInt64();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          throw EVariantError("Value " + std::to_string(u) + " out of range of " + Info().Name());
        return static_cast<T>(u);
      }
    } else if constexpr (std::is_same_v<T, float>) {
      // A finite value beyond Single's range is refused rather than stored as infinity
      // (which no JSON form can carry back).
      // From half a unit above the largest Single on, the value rounds to infinity.
      const double d = v.ToDouble();
      if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp127)
        throw EVariantError("Value " + FloatToStr(d) + " out of range of " + Info().Name());
      return static_cast<float>(d);
    } else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v.ToDouble());
    else if constexpr (std::is_same_v<T, Currency>) return v.ToCurrency();
    else if constexpr (std::is_same_v<T, std::string>) return v.ToString();
    else if constexpr (std::is_same_v<T, std::u16string>) return Utf8ToUtf16(v.ToString());
    else if constexpr (std::is_same_v<T, Variant>) return v;
    else if constexpr (HasEnumInfo<T>) {
      const EnumInfo& names = rtlEnumInfo(static_cast<T*>(nullptr));
      if (v.IsString()) {
        int o = names.ValueOf(v.ToString());
        if (o < 0) throw EVariantError("Invalid enumeration name \"" + v.ToString() + "\"");
        return static_cast<T>(o);
      }
      // Only declared ordinals: code that indexes by the value may rely on it.
      const std::int32_t o = v.ToInt32();
      if (o < 0 || o >= names.Count())
        throw EVariantError("Value " + std::to_string(o) + " out of range of " + names.Name());
      return static_cast<T>(o);
    } else if constexpr (IsSet<T>::value) {
      using E = typename IsSet<T>::Elem;
      if (v.IsString()) return T::FromBits(StringToSet(&rtlEnumInfo(static_cast<E*>(nullptr)), v.ToString()));
      return T::FromBits(static_cast<std::uint64_t>(v.ToInt64()));
    } else if constexpr (std::is_pointer_v<T>) {
      using U = std::remove_cv_t<std::remove_pointer_t<T>>;
      TObject* o = v.ToObject();
      if (!o) return nullptr;
      U* u = dynamic_cast<U*>(o);
      if (!u) ThrowBadCast(U::StaticClass().Name(), o);
      return u;
    } else if constexpr (IsVector<T>::value) {
      using E = typename IsVector<T>::Elem;
      T out;
      if (v.IsEmptyOrNull()) return out;
      for (const Variant& e : v.Elements()) out.push_back(Traits<E>::From(e));
      return out;
    } else if constexpr (IsStrMap<T>::value) {
      using E = typename IsStrMap<T>::Elem;
      T out;
      if (v.IsEmptyOrNull()) return out;
      for (const Variant& e : v.Elements()) {
        std::vector<Variant> kv = e.Elements();
        if (kv.size() != 2) throw EVariantError("Dictionary entry must be a key and a value");
        out[kv[0].ToString()] = Traits<E>::From(kv[1]);
      }
      return out;
    } else if constexpr (IsObjMap<T>::value) {
      using K = typename IsObjMap<T>::Key;
      using E = typename IsObjMap<T>::Elem;
      T out;
      if (v.IsEmptyOrNull()) return out;
      for (const Variant& e : v.Elements()) {
        std::vector<Variant> kv = e.Elements();
        if (kv.size() != 2) throw EVariantError("Dictionary entry must be a key and a value");
        out[Traits<K>::From(kv[0])] = Traits<E>::From(kv[1]);
      }
      return out;
    } else if constexpr (HasRecordInfo<T>) {
      const RecordValue& r = v.ToRecord();
      if (r.Type != &rtlRecordInfo(static_cast<T*>(nullptr)) || !r.Data)
        throw EVariantError("Invalid record type");
      return *static_cast<const T*>(r.Data.get());
    } else {
      static_assert(sizeof(T) == 0, "type not supported by reflection");
    }
  }
};

// Unique pointers and events are not assigned from a variant through Traits.
template <class U, class D>
struct Traits<std::unique_ptr<U, D>> {
  static constexpr bool Settable = false;
  static const TypeInfo& Info() {
    static const TypeInfo ti{TypeKind::Object, "", nullptr, &U::StaticClass, nullptr, nullptr};
    return ti;
  }
  static Variant To(const std::unique_ptr<U, D>& v) { return Variant(static_cast<TObject*>(v.get())); }
};

template <class... A>
struct Traits<TEvent<A...>> {
  static constexpr bool Settable = true;
  static const TypeInfo& Info() { return MakeTypeInfo<TEvent<A...>>(TypeKind::Method, "TMethod"); }
  static Variant To(const TEvent<A...>& v) { return v ? Variant(v.Value()) : Variant::Null(); }
  // Assigns in place: null/empty clears, a method value binds by name.
  static void Assign(TEvent<A...>& ev, const Variant& v) {
    if (v.IsEmptyOrNull()) {
      ev.Clear();
      return;
    }
    MethodValue m = v.ToMethod();
    if (!m.Data) {
      ev.Clear();
      return;
    }
    if (!ev.Bind(m.Data, m.Name))
      throw EReflectionError("Method \"" + m.Name + "\" not found or of another signature");
  }
};

template <class T>
void AssignFromVariant(T& target, const Variant& v) {
  if constexpr (IsEvent<T>::value) Traits<T>::Assign(target, v);
  else target = Traits<T>::From(v);
}

template <class S>
struct SetterArg;
template <class C, class V>
struct SetterArg<void (C::*)(V)> {
  using type = std::remove_cvref_t<V>;
};
template <class C, class V>
struct SetterArg<void (C::*)(V) noexcept> {
  using type = std::remove_cvref_t<V>;
};


template <class Self>
struct MemberFactory {
  // Self::Cast(void*) -> object reference
  template <class G>
  static void SetGetter(MemberInfo& m, G g) {
    using R = std::remove_cvref_t<std::invoke_result_t<G, typename Self::Obj&>>;
    m.Type = Traits<R>::Info();
    m.Getter = [g](const void* p) -> Variant { return Traits<R>::To(std::invoke(g, Self::Cast(p))); };
  }
  template <class F>
  static void SetFieldSetter(MemberInfo& m, F f) {
    using R = std::remove_cvref_t<std::invoke_result_t<F, typename Self::Obj&>>;
    if constexpr (Traits<R>::Settable && !std::is_const_v<std::remove_reference_t<std::invoke_result_t<F, typename Self::Obj&>>>)
    {
      m.Setter = [f](void* p, const Variant& v) { AssignFromVariant(std::invoke(f, Self::Cast(p)), v); };
      if constexpr (std::is_same_v<R, std::string>)
        m.TextSetter = [f](void* p, std::string&& v) { std::invoke(f, Self::Cast(p)) = std::move(v); };
    }
  }
  template <class S>
  static void SetMethodSetter(MemberInfo& m, S s) {
    if constexpr (std::is_member_object_pointer_v<S>) {
      SetFieldSetter(m, s);
    } else {
      using V = typename SetterArg<S>::type;
      m.Setter = [s](void* p, const Variant& v) { std::invoke(s, Self::Cast(p), Traits<V>::From(v)); };
      if constexpr (std::is_same_v<V, std::string>)
        m.TextSetter = [s](void* p, std::string&& v) { std::invoke(s, Self::Cast(p), std::move(v)); };
    }
  }
};

template <class T>
struct ObjSelf {
  using Obj = T;
  static T& Cast(const void* p) {
    return *const_cast<T*>(static_cast<const T*>(static_cast<const TObject*>(p)));
  }
};
template <class R>
struct RecSelf {
  using Obj = R;
  static R& Cast(const void* p) { return *const_cast<R*>(static_cast<const R*>(p)); }
};

}  // namespace detail

namespace detail {
// `.as(kind, typeName)` of a class or record member: the kind, and the given type name or
// the kind's usual one ("TColor", "TDateTime", ...; other kinds keep theirs).
void OverrideKind(MemberInfo& m, TypeKind kind, std::string typeName);
}  // namespace detail

// Chain of declarations for one class; see the comment at the top.
template <class T>
class ClassBuilder {
  using F = detail::MemberFactory<detail::ObjSelf<T>>;

 public:
  explicit ClassBuilder(ClassInfo& ci) : fCi(ci) {}
  ClassBuilder& self() { return *this; }

  // Published property backed by a data member: read and write.
  template <class M>
  ClassBuilder& prop(std::string name, M member) {
    static_assert(std::is_member_object_pointer_v<M>, "prop(name, x): x must be a data member; use readonly() for a getter");
    MemberInfo& m = Add(std::move(name), false, Visibility::Published);
    F::SetGetter(m, member);
    F::SetFieldSetter(m, member);
    return *this;
  }
  // Published property with getter (member function or data member) and setter
  // (member function taking the value, or data member).
  template <class G, class S>
  ClassBuilder& prop(std::string name, G getter, S setter) {
    MemberInfo& m = Add(std::move(name), false, Visibility::Published);
    F::SetGetter(m, getter);
    F::SetMethodSetter(m, setter);
    return *this;
  }
  template <class G>
  ClassBuilder& readonly(std::string name, G getter) {
    MemberInfo& m = Add(std::move(name), false, Visibility::Published);
    F::SetGetter(m, getter);
    return *this;
  }
  // Property without getter; the value type comes from the setter.
  template <class S>
  ClassBuilder& writeonly(std::string name, S setter) {
    MemberInfo& m = Add(std::move(name), false, Visibility::Published);
    if constexpr (std::is_member_object_pointer_v<S>) {
      F::SetGetter(m, setter);
      m.Getter = nullptr;
    } else {
      m.Type = detail::Traits<typename detail::SetterArg<S>::type>::Info();
    }
    F::SetMethodSetter(m, setter);
    return *this;
  }
  // A field with its visibility.
  template <class M>
  ClassBuilder& field(std::string name, M member, Visibility vis) {
    static_assert(std::is_member_object_pointer_v<M>, "field(name, x, vis): x must be a data member");
    MemberInfo& m = Add(std::move(name), true, vis);
    F::SetGetter(m, member);
    F::SetFieldSetter(m, member);
    return *this;
  }
  // A published method.
  template <class C, class... A>
  ClassBuilder& method(std::string name, void (C::*fn)(A...)) {
    auto mi = std::make_unique<MethodInfo>();
    mi->Name = std::move(name);
    mi->Owner = &fCi;
    mi->Signature = &typeid(void(A...));
    mi->Invoker = std::make_shared<const std::function<void(TObject*, A...)>>(
        [fn](TObject* o, A... a) { (detail::ObjSelf<T>::Cast(o).*fn)(std::forward<A>(a)...); });
    fCi.fDeclMethods.push_back(mi.get());
    fCi.fOwnedMethods.push_back(std::move(mi));
    return *this;
  }

  // Modifiers of the last property or field (of the class itself before the first member).
  ClassBuilder& attr(std::string name, std::vector<std::string> args = {}) {
    Attribute a{std::move(name), std::move(args)};
    if (fLast) fLast->Attributes.push_back(std::move(a));
    else fCi.fAttributes.push_back(std::move(a));
    return *this;
  }
  ClassBuilder& as(TypeKind kind, std::string typeName = {}) {
    if (fLast) detail::OverrideKind(*fLast, kind, std::move(typeName));
    return *this;
  }
  ClassBuilder& visibility(Visibility v) {
    if (fLast) fLast->Vis = v;
    return *this;
  }
  ClassBuilder& stored(bool s) {
    if (fLast) fLast->Stored = s;
    return *this;
  }
  ClassBuilder& defaultValue(Variant v) {
    if (fLast) fLast->Default = std::move(v);
    return *this;
  }

 private:
  MemberInfo& Add(std::string name, bool isField, Visibility vis) {
    auto m = std::make_unique<MemberInfo>();
    m->Name = std::move(name);
    m->IsField = isField;
    m->Vis = vis;
    m->Owner = &fCi;
    fLast = m.get();
    (isField ? fCi.fDeclFields : fCi.fDeclProps).push_back(m.get());
    fCi.fOwnedMembers.push_back(std::move(m));
    return *fLast;
  }

  ClassInfo& fCi;
  MemberInfo* fLast = nullptr;
};

template <class R>
class RecordBuilder {
  using F = detail::MemberFactory<detail::RecSelf<R>>;

 public:
  explicit RecordBuilder(RecordInfo& ri) : fRi(ri) {}
  RecordBuilder& self() { return *this; }
  template <class M>
  RecordBuilder& field(std::string name, M member) {
    static_assert(std::is_member_object_pointer_v<M>, "field(name, x): x must be a data member");
    auto m = std::make_unique<MemberInfo>();
    m->Name = std::move(name);
    m->IsField = true;
    m->Vis = Visibility::Public;
    F::SetGetter(*m, member);
    F::SetFieldSetter(*m, member);
    fLast = m.get();
    fRi.fFields.push_back(m.get());
    fRi.fOwned.push_back(std::move(m));
    return *this;
  }
  RecordBuilder& attr(std::string name, std::vector<std::string> args = {}) {
    if (fLast) fLast->Attributes.push_back(Attribute{std::move(name), std::move(args)});
    return *this;
  }
  RecordBuilder& as(TypeKind kind, std::string typeName = {}) {
    if (fLast) detail::OverrideKind(*fLast, kind, std::move(typeName));
    return *this;
  }

 private:
  RecordInfo& fRi;
  MemberInfo* fLast = nullptr;
};

struct creatable {};

namespace detail {

template <class T, class Base, class... Flags>
const ClassInfo& MakeClass(const char* name) {
  static_assert(std::is_base_of_v<TObject, T>, "reflected classes derive from rtl::TObject");
  static_assert(std::is_same_v<typename T::rtlSelf_, T>, "RTL_OBJECT(T) missing in the class body");
  static_assert(std::is_same_v<T, TObject> || std::is_base_of_v<Base, T>, "T must derive from its declared base");
  constexpr bool isCreatable = (std::is_same_v<Flags, creatable> || ...);
  auto* ci = new ClassInfo(name, std::is_same_v<T, Base> ? nullptr : &Base::StaticClass, typeid(T));
  if constexpr (isCreatable) {
    static_assert(std::is_default_constructible_v<T> && !std::is_abstract_v<T>,
                  "a creatable class needs a public parameterless constructor");
    ClassInfoAccessor::SetFactory(*ci, [] { return std::unique_ptr<TObject>(new T()); });
  }
  ClassBuilder<T> b(*ci);
  T::rtlDescribe(b);
  RegisterClassInfo(ci);
  return *ci;
}

template <class R>
const RecordInfo& MakeRecord(const char* name, void (*describe)(RecordBuilder<R>&)) {
  auto* ri = new RecordInfo(name);
  ri->Copy = [](const void* p) -> std::shared_ptr<void> { return std::make_shared<R>(*static_cast<const R*>(p)); };
  ri->New = []() -> std::shared_ptr<void> { return std::make_shared<R>(); };
  RecordBuilder<R> b(*ri);
  describe(b);
  return *ri;
}

}  // namespace detail

template <class V>
V MemberInfo::Get(const TObject* obj) const {
  return detail::Traits<V>::From(GetValue(obj));
}

// Declares a class's reflection entry in one source file; closed by RTL_END.
#define RTL_CLASS(T, Base, ...) RTL_CLASS_NAMED(T, #T, Base __VA_OPT__(, ) __VA_ARGS__)
#define RTL_CLASS_NAMED(T, NameText, Base, ...)                                               \
  const ::rtl::ClassInfo& T::StaticClass() {                                                  \
    static const ::rtl::ClassInfo& ci_ =                                                      \
        ::rtl::detail::MakeClass<T, Base __VA_OPT__(, ) __VA_ARGS__>(NameText);               \
    return ci_;                                                                               \
  }                                                                                           \
  void T::rtlDescribe(::rtl::ClassBuilder<T>& b_) {                                          \
    b_.self()

#define RTL_END \
  ;             \
  }

// Declares a record type's fields next to it (header, namespace scope); closed by RTL_END.
#define RTL_RECORD(R)                                                                      \
  inline void rtlDescribeRecord(::rtl::RecordBuilder<R>& b_);                              \
  inline const ::rtl::RecordInfo& rtlRecordInfo(R*) {                                      \
    static const ::rtl::RecordInfo& ri_ = ::rtl::detail::MakeRecord<R>(#R, &rtlDescribeRecord); \
    return ri_;                                                                            \
  }                                                                                        \
  inline void rtlDescribeRecord(::rtl::RecordBuilder<R>& b_) {                             \
    b_.self()

// ---- GUID -----------------------------------------------------------------------

// The platform's GUID record. Its text form (the registry form) is
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} in upper-case hexadecimal digits: D1, D2, D3,
// then D4 as two and six bytes. D4 has no reflected kind; the record's text form is the
// registry form.
struct TGUID {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0;
  std::uint16_t D3 = 0;
  std::uint8_t D4[8] = {};
  bool operator==(const TGUID&) const = default;
};
std::string GUIDToString(const TGUID& guid);
// The registry form, hexadecimal digits in either case; EConvertError "'x' is not a
// valid GUID value" for any other text.
TGUID StringToGUID(std::string_view text);
// True for the record type of TGUID.
bool IsGUIDRecord(const RecordInfo* type);

// For class templates: RTL_OBJECT's members with the class information made inline
// from a name expression; the template also defines
// `static void rtlDescribe(rtl::ClassBuilder<T>& b)` (its published members).
#define RTL_OBJECT_TEMPLATE(T, Base, NameExpr, ...)                                         \
 public:                                                                                    \
  using rtlSelf_ = T;                                                                       \
  static const ::rtl::ClassInfo& StaticClass() {                                            \
    static const std::string name_ = (NameExpr);                                            \
    static const ::rtl::ClassInfo& ci_ =                                                    \
        ::rtl::detail::MakeClass<T, Base __VA_OPT__(, ) __VA_ARGS__>(name_.c_str());        \
    return ci_;                                                                             \
  }                                                                                         \
  const ::rtl::ClassInfo& ClassType() const override { return StaticClass(); }              \
                                                                                            \
 private:

RTL_RECORD(TGUID)
  .field("D1", &TGUID::D1)
  .field("D2", &TGUID::D2)
  .field("D3", &TGUID::D3)
RTL_END

// What follows from a class's registration alone (its published properties are fixed once
// they are first asked for), made by Make on first use and kept for the process; each thread
// keeps its answers for the last four classes it asked about, so a hot loop takes no lock.
template <class T, T (*Make)(const ClassInfo&)>
const T& KeptPerClass(const ClassInfo& cls) {
  struct Recent {
    const ClassInfo* cls = nullptr;
    const T* value = nullptr;
  };
  thread_local Recent recent[4];
  thread_local unsigned next = 0;
  for (const Recent& r : recent)
    if (r.cls == &cls) return *r.value;
  static std::mutex lock;
  static std::unordered_map<const ClassInfo*, T> values;  // nodes never move
  std::lock_guard<std::mutex> guard(lock);
  auto it = values.find(&cls);
  if (it == values.end()) it = values.emplace(&cls, Make(cls)).first;
  recent[next++ % 4] = {&cls, &it->second};
  return it->second;
}

}  // namespace rtl
