/*
 * Fills objects from JSON by matching member names to published properties, and makes new objects
 * where a list or caller needs them. Control runs from a Read call into ReadObjectValue or
 * ReadNewObject, then through ReadMembers and ReadProperty, which comes back to ReadObjectValue
 * for nested objects. The methods share one JSON reader, whose position and path fields must be
 * correct before the next member is read. ReadProperty therefore notes depth and path first and
 * lets Recover restore them after a failure. Name references are collected during the read, so
 * SolveReferences has to run after it.
 */
#include "x.PersistenceReader.h"

#include <cctype>
#include <cmath>
#include <mutex>
#include <sstream>
#include <typeinfo>
#include <unordered_map>

#include "classes.h"
#include "liblogtest.h"
#include "x.PersistenceWriter.h"

namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for other characters, so the caller must
// test the sign before combining two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Malformed text (as opposed to a value of the wrong type) fails the whole read.
bool IsSyntaxError(const std::exception& e) {
  // A value of the wrong type leaves the text well formed, so the reader can step past it and go
  // on. Malformed text gives no dependable place to resume. Exceptions from outside the JSON
  // reader, such as one raised by a property setter, count as recoverable too.
  return dynamic_cast<const EXJSONError*>(&e) && !dynamic_cast<const XJSONReader::EInvalidStateException*>(&e) &&
         !dynamic_cast<const EXJSONConvertError*>(&e);
}

// A generic list of values: emptied, then every element of the array that is not
// null appended. False when obj is not a List.
template <class List, class Read>
bool ReadValueList(rtl::TObject* obj, XJSONReader& r, Read read) {
  // The cast is the real type test. IsGenericList merely looks for text within the class name, so
  // a list of some class with "String" in its name also gets here; false then sends it on to the
  // later branches of ReadObjectValue, with nothing consumed.
  auto* l = dynamic_cast<List*>(obj);
  if (!l) return false;
  // Emptied before the array is opened, so a read that fails part way leaves the elements appended
  // up to then, not the old contents.
  l->Items.clear();
  r.ReadBeginArray();
  while (r.HasNext()) {
    if (r.IsNull()) r.ReadNull();
    else l->Items.push_back(read());
  }
  r.ReadEndArray();
  return true;
}

// What the reader asks of a class; it follows from the class's chain of names alone, so
// it is worked out once per class and kept.
struct ClassKinds {
  bool stringList, doubleList, integerList, genericList, dictionary, list, collection, bitmap, strings;
};

// The braces fill ClassKinds by position, so these calls must stay in the order in which the
// fields are declared.
ClassKinds MakeClassKinds(const rtl::ClassInfo& cls) {
  return {XPersistence::IsGenericList(cls, "String"),  XPersistence::IsGenericList(cls, "Double"),
          XPersistence::IsGenericList(cls, "Integer"), XPersistence::IsGenericList(cls, ""),
          XPersistence::IsGenericDictionary(cls),      XPersistence::IsList(cls),
          XPersistence::IsCollection(cls),             XPersistence::IsBitmap(cls),
          XPersistence::IsStrings(cls)};
}

// A read asks about a few classes over and over (an object and the declared classes of
// its properties).
const ClassKinds& KindsOf(const rtl::ClassInfo& cls) { return rtl::KeptPerClass<ClassKinds, MakeClassKinds>(cls); }

// dynamic_cast<I*>(obj). The answer follows from the object's most-derived class alone,
// so each thread keeps it (as the offset of the interface in the object) for the last
// class asked about.
template <class I>
I* InterfaceOf(rtl::TObject* obj) {
  // typeid on a dereferenced null pointer throws, so null has to be answered first.
  if (!obj) return nullptr;
  // There is one slot per thread for each interface type I. Asking about objects of two classes in
  // turn still gives right answers but repeats the cast each time.
  thread_local const std::type_info* lastType = nullptr;
  thread_local std::ptrdiff_t lastOffset = -1;  // -1: no such interface
  const std::type_info* type = &typeid(*obj);
  if (type != lastType) {
    I* found = dynamic_cast<I*>(obj);
    lastOffset = found ? reinterpret_cast<char*>(found) - reinterpret_cast<char*>(obj) : -1;
    lastType = type;
  }
  // The cached offset is added to this object's own address, not to that of the object first asked
  // about. It holds for both because objects of one most-derived class share one layout.
  return lastOffset < 0 ? nullptr : reinterpret_cast<I*>(reinterpret_cast<char*>(obj) + lastOffset);
}

}  // namespace

// ---- construction and settings

XReader::XReader(std::istream& stream)
    : XPersistenceRules("XReader", false), JSONReader(std::make_unique<XJSONReader>(stream)) {}

XReader::~XReader() = default;

// An empty std::function throws when called, so the receiver is tested as well as the switch.
void XReader::DoLog(const std::string& line) {
  if (log && onlog) onlog(line);
}

// ---- rules

std::string XReader::ChopIndex(const std::string& path, const std::string& cut) {
  // Cutting an index can leave two dots side by side. One dot goes per pass until no pair is left,
  // so "a...b" becomes "a..b" and then "a.b".
  std::string s = ChopItemIndex(path, cut);
  for (std::size_t p; (p = s.find("..")) != std::string::npos;) s.erase(p, 1);
  return s;
}

bool XReader::CheckWild(const std::string& path) { return MatchWild(path, false); }

bool XReader::CheckProp(rtl::TObject* obj, const rtl::PropInfo& prop) {
  return CheckPath(obj, prop, JSONReader->fFullName, !JSONReader->fObjName.empty(),
                   {"Reader", log, logevents, logOnlyExcluded, false, false, nullptr});
}

// Mode 0 decides by the object and property; the other modes decide by the path the JSON reader
// has reached. That is why the reader's name fields must be restored after every nested or failed
// value.
bool XReader::MayRead(rtl::TObject* obj, const rtl::PropInfo& prop) {
  if (FMode != 0) return CheckProp(obj, prop);
  return ModeZeroAllows(obj, prop, false);
}

// ---- reading

void XReader::Read(rtl::TObject* obj) {
  // Modes 1 and 2 prepare their wildcard entries before the first property is checked.
  if (FMode != 0) BuildWildIncs("WildIncs");
  ReadObjectValue(obj);
}

// The caller owns the result, which is null when no object could be made; its members have then
// been consumed all the same.
std::unique_ptr<rtl::TObject> XReader::Read(const rtl::ClassInfo& cls) { return ReadNewObject(&cls); }

// Looks through the outer object for members with the given name and skips the others. Should the
// name occur twice, the elements of both arrays are appended. Null elements and objects that could
// not be made leave no gap, so an index in the result can be lower than the position in the file.
XOwnedObjectArray XReader::ReadArray(const std::string& name) {
  XOwnedObjectArray result;
  XJSONReader& r = *JSONReader;
  r.ReadBeginObject();
  while (r.HasNext()) {
    if (r.ReadName() != name) {
      r.SkipValue();
      continue;
    }
    r.ReadBeginArray();
    while (r.HasNext()) {
      if (r.IsNull()) {
        r.ReadNull();
        continue;
      }
      std::unique_ptr<rtl::TObject> obj = ReadNewObject(&rtl::TObject::StaticClass());
      if (obj) result.push_back(std::move(obj));
    }
    r.ReadEndArray();
  }
  return result;
}

// Runs after the read, when objects that appear later in the JSON than the references to them
// exist. The recorded instances are plain pointers, so those objects must still be alive. An id
// that finds nothing sets the property to null; an object of an unsuitable class leaves the
// property as it was.
void XReader::SolveReferences() {
  auto* io = InterfaceOf<IXPersistenceIO>(FIOReference);
  if (!io) return;
  for (const auto& ref : FReferences) {
    try {
      rtl::TObject* found = io->FindReference(ref->Id);
      const rtl::ClassInfo* declared = ref->Prop->Type.Class();
      if (!found || !declared || found->InheritsFrom(*declared))
        ref->Prop->SetValue(ref->Instance, rtl::Variant(found));
    } catch (const std::exception& e) {
      // one reference that cannot be set does not undo the load
      DoLog("FAIL " + ref->Prop->Name + " (" + e.what() + ")  xreader.solvereferences");
    }
  }
}

// The class name must be the first member, because the object has to exist before its other
// members can be stored. With an empty key no member is read and the empty result makes
// ReadNewObject use the base class's name.
std::string XReader::ReadClassName() {
  const std::string& key = XPersistence::ClassTypeVariable;
  if (key.empty()) return std::string();
  XJSONReader& r = *JSONReader;
  if (!r.HasNext() || r.ReadName() != key)
    throw EXReaderException("\"" + key + "\" property not found in Object descriptor.");
  return r.ReadString();
}

// Reads one whole JSON object, from its opening to its closing brace. With FIOReference set, that
// object gets the first chance to make the instance and CreateObject is not used; if it makes
// none, the base class is constructed, whatever class the file named. Without FIOReference,
// CreateObject raises for an unusable name.
std::unique_ptr<rtl::TObject> XReader::ReadNewObject(const rtl::ClassInfo* baseClass) {
  XJSONReader& r = *JSONReader;
  r.ReadBeginObject();
  std::string className = ReadClassName();
  if (className.empty()) className = baseClass->Name();
  std::unique_ptr<rtl::TObject> obj;
  if (FIOReference) {
    if (auto* io = dynamic_cast<IXBasePersistenceIO*>(FIOReference)) {
      obj = io->NewObject(className, baseClass);
      if (obj && !obj->InheritsFrom(*baseClass))
        throw EXReaderException("Type \"" + obj->ClassName() + "\" does not inherit from " + baseClass->Name());
    }
  } else {
    obj = XPersistence::CreateObject(className, baseClass);
  }
  if (!obj) {
    // The base class's own construction; without one, or when it fails, there is no
    // object and its members are skipped.
    try {
      obj = baseClass->Create();
      if (!obj) LogError("ReadSingleObject", "Type \"" + baseClass->Name() + "\" not supported");
    } catch (const std::exception& e) {
      LogError("ReadSingleObject", e.what());
    }
  }
  // Called with null as well: the members must still be consumed, or ReadEndObject would not find
  // the closing brace.
  ReadMembers(obj.get());
  r.ReadEndObject();
  return obj;
}

// Reads members up to the closing brace, which it leaves to the caller. Names without a published
// property are skipped, so files with additional members still load.
void XReader::ReadMembers(rtl::TObject* obj) {
  XJSONReader& r = *JSONReader;
  FFontSizePending = false;
  while (r.HasNext()) {
    const std::string name = r.ReadName();
    // The flag is taken and cleared for each member, so "IsFMX" has its special meaning just when
    // it directly follows a font's "Size". Anywhere else it is looked up like other names.
    const bool fontSize = FFontSizePending;
    FFontSizePending = false;
    if (!obj) {
      r.SkipValue();
      continue;
    }
    if (fontSize && name == "IsFMX") {
      const int depth = r.StackSize();
      const std::string fullName = r.fFullName, objName = r.fObjName;
      try {
        const rtl::PropInfo* size = XPersistence::FindPublishedProperty(obj->ClassType(), "Size");
        // The boolean is read first so that the token is consumed even when the class has no
        // "Size" property.
        if (r.ReadBoolean() && size) {
          // Rescales the size that was just stored: 16 / 96 * 72 gives 12, and 13 gives 9.75,
          // which is rounded to 10.
          const double points = std::nearbyint(size->GetValue(obj).ToDouble() / 96.0 * 72.0);
          size->SetValue(obj, rtl::Variant(static_cast<std::int32_t>(points)));
        }
      } catch (const std::exception& e) {
        if (IsSyntaxError(e)) throw;
        DoLog("SET FAIL IsFMX (" + std::string(e.what()) + ")  xreader.readpropinfovalue");
        Recover(depth, fullName, objName);
      }
      continue;
    }
    const rtl::PropInfo* prop = XPersistence::FindPublishedProperty(obj->ClassType(), name);
    if (!prop) {
      r.SkipValue();
      continue;
    }
    ReadProperty(obj, *prop);
  }
  FFontSizePending = false;
}

// depth, fullName and objName must be those noted before the value was touched. The loop first
// leaves the scopes opened inside the value; the tests after it decide whether the value itself is
// still waiting.
void XReader::Recover(int depth, const std::string& fullName, const std::string& objName) {
  // Consumes what is left of the failed value, so the next member can be read.
  XJSONReader& r = *JSONReader;
  while (r.StackSize() > depth) r.SkipValue();
  // A peeked name or closing brace belongs to what follows the value, so skipping here would lose
  // the next member. Another peeked token is the unread value itself. With nothing peeked, a
  // dangling name means that the name was read but its value was not.
  const XJSONReader::XJSONState peeked = r.PeekedState();
  if (peeked == XJSONReader::jstDoubleQuotedName || peeked == XJSONReader::jstEndObject) {
    // the value was consumed; the next token is already peeked
  } else if (peeked != XJSONReader::jstNone) {
    r.SkipValue();
  } else if (r.TopScope() == jscDanglingName) {
    r.SkipValue();
  }
  // Nested objects and list elements change these fields. Left as they are, the next member would
  // be checked and logged under the failed value's path.
  r.fFullName = fullName;
  r.fObjName = objName;
  r.fDeferredName.clear();
}

// Confines a failure to one property: it is logged, the rest of its value is skipped and reading
// goes on with the next member. Malformed text is passed on and ends the read. The inner handler
// covers plain values ("SET FAIL"), the outer one the rules, the hook and class-valued properties
// ("FAIL").
void XReader::ReadProperty(rtl::TObject* obj, const rtl::PropInfo& prop) {
  XJSONReader& r = *JSONReader;
  const int depth = r.StackSize();
  const std::string fullName = r.fFullName, objName = r.fObjName;
  try {
    if (!MayRead(obj, prop)) {
      r.SkipValue();
      return;
    }
    bool mayRead = true;
    if (OnCustomReadProperty) OnCustomReadProperty(obj, prop.Name, prop.Type.Kind, r, mayRead);
    if (!mayRead) {
      Recover(depth, fullName, objName);  // whatever the hook left unread
      return;
    }
    if (prop.Type.Kind == rtl::TypeKind::Object) {
      ReadClassProperty(obj, prop);
    } else {
      try {
        ReadPropertyValue(obj, prop);
      } catch (const std::exception& e) {
        if (IsSyntaxError(e)) throw;
        DoLog("SET FAIL " + prop.Name + " (" + e.what() + ")  xreader.readpropinfovalue");
        Recover(depth, fullName, objName);
        return;
      }
      static const std::string kSize = "Size";
      // Reached after the value was read without an exception, so a size that failed to set is not
      // rescaled by a following "IsFMX".
      if (prop.Name == kSize && XPersistence::IsDescendingClass(obj->ClassType(), {"TFont"}))
        FFontSizePending = true;
    }
  } catch (const std::exception& e) {
    if (IsSyntaxError(e)) throw;
    DoLog("FAIL " + prop.Name + " (" + e.what() + ")  xreader.readproperty");
    Recover(depth, fullName, objName);
  }
}

// Picks one of three forms by the declared class and the object held now: contents read into the
// existing object, a reference id kept for SolveReferences, or a component name looked up at once.
void XReader::ReadClassProperty(rtl::TObject* obj, const rtl::PropInfo& prop) {
  XJSONReader& r = *JSONReader;
  const rtl::ClassInfo* declared = prop.Type.Class();
  if (!declared) throw EXReaderException("Property \"" + prop.Name + "\" has no declared class");
  rtl::TObject* current = prop.IsReadable() ? prop.GetValue(obj).ToObject() : nullptr;
  const rtl::ClassInfo& d = *declared;
  const ClassKinds& dk = KindsOf(d);
  if (dk.genericList || dk.dictionary || dk.list || dk.collection || dk.bitmap || dk.strings) {
    // Containers, pictures and string lists are filled in place and not created here, so the owner
    // must already hold one. The exception is logged by ReadProperty, which then skips the value.
    if (!current) throw EXReaderException("Property \"" + prop.Name + "\" holds no object");
    ReadObjectValue(current);
    return;
  }
  if (auto* io = InterfaceOf<IXPersistenceIO>(FIOReference)) {
    if (io->NeedsReference(d)) {
      if (r.IsNull()) {
        r.ReadNull();
        prop.SetValue(obj, rtl::Variant(static_cast<rtl::TObject*>(nullptr)));
      } else {
        // The id is just recorded, since its target may not have been read yet. A null needs no
        // lookup and is set straight away.
        FReferences.push_back(std::make_unique<XObjectReference>(obj, &prop, r.ReadString()));
      }
      return;
    }
  }
  // XPersistence::IsAssignableProperty, with the value already read.
  bool assignable = !current || (gExcludeComponents && XPersistence::IsComponent(current->ClassType()));
  if (OnCustomIsAssignableProperty) OnCustomIsAssignableProperty(obj, prop.Name, assignable);
  if (!assignable) {
    ReadObjectValue(current);
    return;
  }
  // Unlike the reference form above, null leaves the property unchanged here.
  if (r.IsNull()) {
    r.ReadNull();
    return;
  }
  // The name is read before the writable test, so the reader has moved past the value on either
  // way out.
  const std::string name = r.ReadString();
  if (!prop.IsWritable()) return;
  if (auto* root = InterfaceOf<rtl::TComponent>(FRootObject)) {
    rtl::TComponent* found = root->FindComponent(name);
    // A component of an unsuitable class is treated like one not found: the property becomes null.
    // When the root object is not a component, no lookup takes place and the property keeps its
    // value.
    if (found && !found->InheritsFrom(d)) found = nullptr;
    prop.SetValue(obj, rtl::Variant(static_cast<rtl::TObject*>(found)));
  }
}

void XReader::ReadPropertyValue(rtl::TObject* obj, const rtl::PropInfo& prop) {
  XJSONReader& r = *JSONReader;
  using K = rtl::TypeKind;
  const K kind = prop.Type.Kind;
  if (!prop.IsReadable()) {  // write-only: only null is accepted
    r.ReadNull();
    return;
  }
  // Null leaves a property unchanged, except that an event handler is cleared.
  if (r.IsNull()) {
    r.ReadNull();
    if (kind == K::Method && prop.IsWritable()) prop.SetValue(obj, rtl::Variant::Null());
    return;
  }
  if (!prop.IsWritable()) {
    r.SkipValue();
    return;
  }
  // Colours are tested ahead of the switch because an integer property whose type name is a
  // colour's holds text in the file, which ReadInteger is not meant for.
  if (kind == K::Colour || (rtl::IsIntegerKind(kind) && XPersistence::IsColor(prop.Type.TypeName))) {
    const std::string text = r.ReadString();
    prop.SetValue(obj, rtl::Variant(text == "gcNull" ? std::int32_t{-1} : HTMLToColorEx(text)));
    return;
  }
  switch (kind) {
    case K::Int8: case K::UInt8: case K::Int16: case K::UInt16: case K::Int32:
      prop.SetValue(obj, rtl::Variant(r.ReadInteger()));
      return;
    case K::UInt32: case K::Int64:
      prop.SetValue(obj, rtl::Variant(static_cast<long long>(r.ReadInt64())));
      return;
    case K::UInt64:
      // The number passes through a signed 64-bit value, so a stored -1 becomes
      // 18446744073709551615.
      prop.SetValue(obj, rtl::Variant(static_cast<unsigned long long>(r.ReadInt64())));
      return;
    case K::Char: case K::WideChar: {
      // "" (what older files hold for characters) leaves the property unchanged.
      const std::string s = r.ReadString();
      if (!s.empty()) prop.SetValue(obj, rtl::Variant(s));
      return;
    }
    case K::String: case K::AnsiString: case K::WideString:
      prop.SetText(obj, r.ReadString());
      return;
    case K::Boolean:
      prop.SetValue(obj, rtl::Variant(r.ReadBoolean()));
      return;
    case K::Enumeration: {
      const std::int32_t v = r.ReadInteger();
      // An enumeration of 3 values accepts 0 to 2. Without type data the number is set unchecked.
      if (prop.Type.Enum && (v < 0 || v >= prop.Type.Enum->Count()))
        throw EXReaderException(std::to_string(v) + " is not a value of " + prop.Type.Name());
      prop.SetValue(obj, rtl::Variant(v));
      return;
    }
    case K::Set: {
      const std::int64_t v = r.ReadInt64();
      // Each member of the set takes one bit. With 3 members, 7 passes because 7 >> 3 is 0, while
      // 8 is refused because 8 >> 3 is 1. The test for fewer than 64 members comes first, since
      // shifting a 64-bit value by 64 or more is undefined.
      if (prop.Type.Enum && prop.Type.Enum->Count() < 64 &&
          (v < 0 || (static_cast<std::uint64_t>(v) >> prop.Type.Enum->Count()) != 0))
        throw EXReaderException(std::to_string(v) + " is not a value of " + prop.Type.Name());
      prop.SetValue(obj, rtl::Variant(static_cast<long long>(v)));
      return;
    }
    case K::Currency: {
      // The number's text read exactly (its 19 digits do not fit a double); what
      // earlier files hold in the double's form reads as before.
      rtl::Currency c;
      // Peek looks at the token without consuming it, so either branch can still read the value.
      if (r.Peek() != jstoNumber) {
        prop.SetValue(obj, rtl::Variant(r.ReadDouble()));
      } else if (const std::string text = r.ReadString(); rtl::TryDecimalToCurrency(text, c)) {
        prop.SetValue(obj, rtl::Variant(c));
      } else {
        throw EXReaderException("'" + text + "' is not a value of " + prop.Type.Name());
      }
      return;
    }
    case K::Single: case K::Double: case K::Extended:
    case K::DateTime: case K::Date: case K::Time:
      prop.SetValue(obj, rtl::Variant(r.ReadDouble()));
      return;
    case K::Method: {
      const std::string name = r.ReadString();
      rtl::TObject* root = XPersistence::FRootObject;
      // The handler is stored as root object plus method name. A name the root's class does not
      // publish clears the event instead of failing.
      if (!root) throw EXReaderException("No root object to bind \"" + name + "\"");
      // Only a published method of the root object's class is bound.
      if (!root->ClassType().FindMethod(name)) prop.SetValue(obj, rtl::Variant::Null());
      else prop.SetValue(obj, rtl::Variant(rtl::MethodValue{root, name}));
      return;
    }
    default:
      r.ReadNull();  // no other kind has a value form
      return;
  }
}

// Sets the path for one element without the leading "root.": list path "root.Panel.Items" and
// index 2 give "Panel.Items.Item2".
void XReader::BeginElement(const std::string& listPath, std::size_t index) {
  std::string path = listPath + ".Item" + std::to_string(index);
  JSONReader->fObjName = path.rfind("root.", 0) == 0 ? path.substr(5) : path;
}

// Reads an array of objects and hands each new one, possibly null, to add, which takes ownership.
// The names are put back at the end; after an exception, Recover does that for a property being
// read.
template <class Add>
void XReader::ReadElements(const rtl::ClassInfo* baseClass, bool named, Add add) {
  XJSONReader& r = *JSONReader;
  const std::string holder = r.fFullName.empty() ? std::string("root") : r.fFullName;
  // The array's own name may still be deferred and not yet part of the full name. "root.Panel"
  // with "Items" deferred gives "root.Panel.Items".
  const std::string listPath = r.fDeferredName.empty() ? holder : holder + "." + r.fDeferredName;
  const std::string savedFullName = r.fFullName;
  const std::string savedObjName = r.fObjName;
  r.fDeferredName.clear();
  r.ReadBeginArray();
  std::size_t index = 0;
  while (r.HasNext()) {
    // Null elements count towards the position, so in [null, {...}] the object is checked as Item1
    // although it is the first one added.
    const std::size_t position = index++;
    if (r.IsNull()) {
      r.ReadNull();
      continue;
    }
    if (named) BeginElement(listPath, position);
    add(ReadNewObject(baseClass));
  }
  r.ReadEndArray();
  r.fObjName = savedObjName;
  r.fFullName = savedFullName;
}

// Reads into an existing object in the form its actual class calls for. The specific forms come
// first and a plain object last; a branch whose cast fails consumes nothing and falls through to
// the next.
void XReader::ReadObjectValue(rtl::TObject* obj) {
  XJSONReader& r = *JSONReader;
  if (!obj) {
    r.ReadNull();
    return;
  }
  const rtl::ClassInfo& cls = obj->ClassType();
  auto* listIO = InterfaceOf<IXBaseListIO>(obj);
  // The list's own answer wins over the declared element class, which serves when the interface is
  // absent or returns null.
  auto elementClass = [&](const rtl::ClassInfo& declared) -> const rtl::ClassInfo* {
    if (listIO)
      if (const rtl::ClassInfo* c = listIO->GetItemClass()) return c;
    return &declared;
  };

  const ClassKinds& kinds = KindsOf(cls);
  if (kinds.stringList &&
      ReadValueList<rtl::TStringValueList>(obj, r, [&] { return r.ReadString(); }))
    return;
  if (kinds.doubleList &&
      ReadValueList<rtl::TDoubleList>(obj, r, [&] { return r.ReadDouble(); }))
    return;
  if (kinds.integerList &&
      ReadValueList<rtl::TIntegerList>(obj, r, [&] { return r.ReadInteger(); }))
    return;
  if (kinds.genericList) {
    if (auto* l = dynamic_cast<rtl::TGenericObjectList*>(obj)) {
      const rtl::ClassInfo* base = nullptr;
      // The element class comes from the list's own answer, then from the registered class named
      // between the angle brackets, and last from the list's ItemClass.
      if (listIO) base = listIO->GetItemClass();
      if (!base) {
        const std::string itemName = kxCleanClass(cls.Name());
        base = rtl::FindClass(itemName);
        if (!base) {
          LogError("ReadGenericObjectList", "Type \"" + itemName + "\" not found");
          base = &l->ItemClass();
        }
      }
      auto* io = dynamic_cast<IXPersistenceIO*>(FIOReference);
      l->Clear();
      ReadElements(base, true, [&](std::unique_ptr<rtl::TObject> e) {
        if (!e) return;
        // The owner is fixed before the move, because e is empty once the list has taken the
        // object.
        if (io) io->FixOwner(e.get(), l);
        l->AddObject(std::move(e));
      });
      return;
    }
  }
  // Each entry is an object of its own with a single member, the key as name and the element as
  // value. ReadEndObject therefore has to follow directly after one name and value.
  if (kinds.dictionary) {
    if (auto* d = dynamic_cast<rtl::TGenericObjectDictionary*>(obj)) {
      const rtl::ClassInfo* base = elementClass(d->ItemClass());
      const std::string holder = r.fFullName.empty() ? std::string("root") : r.fFullName;
      const std::string listPath = r.fDeferredName.empty() ? holder : holder + "." + r.fDeferredName;
      const std::string savedFullName = r.fFullName;
      const std::string savedObjName = r.fObjName;
      r.fDeferredName.clear();
      d->Clear();
      r.ReadBeginArray();
      std::size_t index = 0;
      while (r.HasNext()) {
        const std::size_t position = index++;
        if (r.IsNull()) {
          r.ReadNull();
          continue;
        }
        BeginElement(listPath, position);
        r.ReadBeginObject();
        const std::string key = r.ReadName();
        if (key.empty()) {
          // An entry no save could write back is refused like a value that fails to set.
          r.SkipValue();
          DoLog("SET FAIL " + r.fObjName + " (Empty key not allowed)  xreader.readobjectvalue");
        } else if (r.IsNull()) {
          r.ReadNull();
        } else {
          std::unique_ptr<rtl::TObject> value = ReadNewObject(base);
          if (value) d->AddObject(key, std::move(value));
        }
        r.ReadEndObject();
      }
      r.ReadEndArray();
      r.fObjName = savedObjName;
      r.fFullName = savedFullName;
      return;
    }
  }
  if (kinds.list) {
    if (auto* l = dynamic_cast<rtl::TList*>(obj)) {
      const rtl::ClassInfo* base = elementClass(rtl::TObject::StaticClass());
      auto* io = dynamic_cast<IXPersistenceIO*>(FIOReference);
      l->Clear();
      ReadElements(base, true, [&](std::unique_ptr<rtl::TObject> e) {
        if (!e) return;
        if (io) io->FixOwner(e.get(), l);
        l->Add(std::move(e));
      });
      return;
    }
  }
  if (kinds.collection) {
    if (auto* c = dynamic_cast<rtl::TCollection*>(obj)) {
      const rtl::ClassInfo* base = elementClass(c->ItemClass());
      auto* collIO = dynamic_cast<IXBaseCollectionIO*>(obj);
      c->Clear();
      // The element is read into a temporary object and then assigned to an item made by the
      // collection, since a collection creates its own items. The temporary is freed when the
      // lambda returns, so the item must copy what it needs.
      ReadElements(base, true, [&](std::unique_ptr<rtl::TObject> e) {
        auto* source = dynamic_cast<rtl::TPersistent*>(e.get());
        if (!source) return;  // freed
        rtl::TCollectionItem* item = collIO ? collIO->AddCollectionItem(e.get()) : c->Add();
        if (!item) return;
        try {
          item->Assign(*source);
        } catch (...) {
          c->Delete(c->IndexOf(item));  // an item that cannot take the state is not kept
          throw;
        }
      });
      return;
    }
  }
  if (kinds.bitmap) {
    if (auto* p = dynamic_cast<rtl::IStreamPersist*>(obj)) {
      if (r.IsNull()) {
        r.ReadNull();
        return;
      }
      const std::string hex = r.ReadString();
      // Empty text leaves the picture as it is.
      if (hex.empty()) return;
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) throw EXReaderException("'" + hex.substr(i, 2) + "' is not a valid hexadecimal byte");
        // Two digits make one byte: "4D" gives 4 * 16 + 13 = 77.
        bytes += static_cast<char>(hi * 16 + lo);
      }
      std::istringstream mem(bytes);
      p->LoadFromStream(mem);
      return;
    }
  }
  if (kinds.strings) {
    if (auto* s = dynamic_cast<rtl::TStrings*>(obj)) {
      s->Clear();
      r.ReadBeginArray();
      while (r.HasNext()) {
        if (r.IsNull()) r.ReadNull();
        else s->Add(r.ReadString());
      }
      r.ReadEndArray();
      return;
    }
  }
  r.ReadBeginObject();
  // The object exists already, so the name is read just to move past it and is not compared with
  // the object's class. When a key is set, its absence still raises an exception.
  ReadClassName();
  ReadMembers(obj);
  r.ReadEndObject();
}
