/*
 * Turns an object tree into JSON text on the stream XWriter was made with. Write hands the object
 * to WriteObjectValue, which picks the JSON form by class; a plain object goes on to
 * WriteObjectDescription, whose properties pass through WriteProperty and WritePropertyValue and
 * come back to WriteObjectValue for nested objects. The path kept in JSONWriter (fFullName,
 * fObjName, FDeferredName) is shared state: CheckProp compares it with the wanted paths, so code
 * that renames list elements has to restore it. Each name must be followed by exactly one value.
 */
#include "x.PersistenceWriter.h"

#include <cctype>
#include <sstream>

#include "classes.h"
#include "liblogtest.h"

namespace {

// A generic list of values as an array of its elements. False when obj is not a List.
template <class List, class Write>
bool WriteValueList(rtl::TObject* obj, XJSONWriter& w, Write write) {
  auto* l = dynamic_cast<List*>(obj);
  // Returns before anything is written, so the caller can still try its next form for the object.
  if (!l) return false;
  w.WriteBeginArray();
  for (const auto& v : l->Items) write(v);
  w.WriteEndArray();
  return true;
}

}  // namespace

// ---- construction and settings

XWriter::XWriter(std::ostream& stream)
    : XPersistenceRules("XWriter", true),
      JSONWriter(std::make_unique<XJSONWriter>(stream)),
      LogText(std::make_unique<rtl::TStringList>()),
      PropList(std::make_unique<rtl::TStringList>()) {
  SetExcludeComponents(false);
  SetExcludeEvents(true);
  SetMode(0);
  Log = false;
  DoPropList = true;
}

XWriter::~XWriter() = default;

void XWriter::DoLog(const std::string& line) {
  if (Log && onLog) onLog(line);
}

// ---- rules

std::string XWriter::ChopIndex(const std::string& path, const std::string& cut) {
  return ChopItemIndex(path, cut);
}

bool XWriter::CheckWild(const std::string& path) { return MatchWild(path, true); }

bool XWriter::CheckProp(rtl::TObject* obj, const rtl::PropInfo& prop) {
  return CheckPath(obj, prop, JSONWriter->fFullName, !JSONWriter->fObjName.empty(),
                   {"Writer", Log, LogEvents, LogOnlyExcluded, true, true, DoPropList ? PropList.get() : nullptr});
}

bool XWriter::MayWrite(rtl::TObject* obj, const rtl::PropInfo& prop) {
  if (FMode != 0) return CheckProp(obj, prop);
  return ModeZeroAllows(obj, prop, true);
}

// ---- writing

void XWriter::Write(rtl::TObject* obj) {
  if (FMode != 0) BuildWildIncs("Wildincs");
  WriteObjectValue(obj);
}

void XWriter::WriteArray(const std::string& name, const XObjectArray& objects) {
  JSONWriter->WriteBeginObject();
  JSONWriter->WriteName(name);
  JSONWriter->WriteBeginArray();
  for (rtl::TObject* o : objects) WriteObjectDescription(o);
  JSONWriter->WriteEndArray();
  JSONWriter->WriteEndObject();
}

void XWriter::BeginElement(const std::string& listPath, std::size_t index) {
  // The streaming writer names an element object "root." + fObjName.
  std::string path = listPath + ".Item" + std::to_string(index);
  // The prefix is cut because the streaming writer puts it back: list path "root.Panel.Lines" with
  // index 2 gives "root.Panel.Lines.Item2", stored as "Panel.Lines.Item2". Left in, it would be
  // doubled and spoil the path comparison.
  JSONWriter->fObjName = path.rfind("root.", 0) == 0 ? path.substr(5) : path;
}

void XWriter::WriteElements(const std::vector<rtl::TObject*>& items, bool named) {
  XJSONWriter& w = *JSONWriter;
  const std::string holder = w.fFullName.empty() ? std::string("root") : w.fFullName;
  // Adds the pending name to the holder's path: "Lines" inside "root.Panel" gives
  // "root.Panel.Lines". With both empty, at the top level, the path is plain "root".
  const std::string listPath = w.FDeferredName.empty() ? holder : holder + "." + w.FDeferredName;
  const std::string savedFullName = w.fFullName;
  const std::string savedObjName = w.fObjName;
  w.WriteBeginArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) {
      // A null element keeps its place and its number: in {a, null, b} the last one is still named
      // Item2.
      w.WriteNull();
      continue;
    }
    if (named) BeginElement(listPath, i);
    WriteObjectDescription(items[i]);
  }
  w.WriteEndArray();
  // Properties of the holder that follow the list are checked against fFullName, so the element
  // names must not outlive the loop.
  w.fObjName = savedObjName;
  w.fFullName = savedFullName;
}

void XWriter::WriteObjectValue(rtl::TObject* obj) {
  XJSONWriter& w = *JSONWriter;
  if (!obj) {
    w.WriteNull();
    return;
  }
  const rtl::ClassInfo& cls = obj->ClassType();
  // The three value lists are tested before the general generic list, which would otherwise take
  // them. A class that matches by name but fails its dynamic_cast falls through to the later
  // tests.
  if (XPersistence::IsGenericList(cls, "String") &&
      WriteValueList<rtl::TStringValueList>(obj, w, [&](const std::string& v) { w.WriteString(v); }))
    return;
  if (XPersistence::IsGenericList(cls, "Integer") &&
      WriteValueList<rtl::TIntegerList>(obj, w, [&](std::int32_t v) { w.WriteInteger(v); }))
    return;
  if (XPersistence::IsGenericList(cls, "Double") &&
      WriteValueList<rtl::TDoubleList>(obj, w, [&](double v) { w.WriteDouble(v); }))
    return;
  if (XPersistence::IsGenericList(cls, "")) {
    if (auto* l = dynamic_cast<rtl::TGenericObjectList*>(obj)) {
      std::vector<rtl::TObject*> items;
      for (int i = 0; i < l->Count(); ++i) items.push_back(l->GetItem(i));
      WriteElements(items, true);
      return;
    }
  }
  if (XPersistence::IsGenericDictionary(cls)) {
    if (auto* d = dynamic_cast<rtl::TGenericObjectDictionary*>(obj)) {
      const std::string holder = w.fFullName.empty() ? std::string("root") : w.fFullName;
      const std::string listPath = w.FDeferredName.empty() ? holder : holder + "." + w.FDeferredName;
      const std::string savedFullName = w.fFullName;
      const std::string savedObjName = w.fObjName;
      w.WriteBeginArray();
      std::size_t i = 0;
      for (const std::string& key : d->Keys()) {
        // Names the wrapper object around the key; the number advances for null values as well.
        BeginElement(listPath, i++);
        w.WriteBeginObject();
        w.WriteName(key);
        rtl::TObject* value = d->Get(key);
        if (value) WriteObjectDescription(value);
        else w.WriteNull();
        w.WriteEndObject();
      }
      w.WriteEndArray();
      w.fObjName = savedObjName;
      w.fFullName = savedFullName;
      return;
    }
  }
  if (XPersistence::IsList(cls)) {
    if (auto* l = dynamic_cast<rtl::TList*>(obj)) {
      std::vector<rtl::TObject*> items;
      for (int i = 0; i < l->Count(); ++i) items.push_back(l->Items(i));
      WriteElements(items, true);
      return;
    }
  }
  if (XPersistence::IsCollection(cls)) {
    if (auto* c = dynamic_cast<rtl::TCollection*>(obj)) {
      std::vector<rtl::TObject*> items;
      for (int i = 0; i < c->Count(); ++i) items.push_back(c->Items(i));
      WriteElements(items, true);
      return;
    }
  }
  if (XPersistence::IsBitmap(cls)) {
    if (auto* p = dynamic_cast<rtl::IStreamPersist*>(obj)) {
      std::string hex;
      if (!p->Empty()) {
        std::ostringstream mem;
        p->SaveToStream(mem);
        static const char* const digits = "0123456789ABCDEF";
        // Reading bytes as unsigned keeps both indexes within 0 to 15; a signed 0xF0 would shift
        // to a negative index. The byte 0x3F becomes "3F".
        for (unsigned char b : mem.str()) {
          hex += digits[b >> 4];
          hex += digits[b & 0xF];
        }
      }
      w.WriteString(hex);
      return;
    }
  }
  if (XPersistence::IsStrings(cls)) {
    if (auto* s = dynamic_cast<rtl::TStrings*>(obj)) {
      w.WriteBeginArray();
      for (int i = 0; i < s->Count(); ++i) w.WriteString(s->Get(i));
      w.WriteEndArray();
      return;
    }
  }
  // Asked only after the list, picture and string forms, so those are written out in full.
  // Elements of lists never get here, since WriteElements goes directly to WriteObjectDescription.
  if (auto* io = dynamic_cast<IXPersistenceIO*>(FIOReference)) {
    if (io->NeedsReference(cls)) {
      w.WriteString(io->GetReferenceId(obj));
      return;
    }
  }
  WriteObjectDescription(obj);
}

void XWriter::WriteObjectDescription(rtl::TObject* obj) {
  XJSONWriter& w = *JSONWriter;
  if (!obj) {
    w.WriteNull();
    return;
  }
  w.WriteBeginObject();
  if (!XPersistence::ClassTypeVariable.empty()) {
    w.WriteName(XPersistence::ClassTypeVariable);
    w.WriteString(obj->ClassName());
  }
  for (const rtl::PropInfo* p : XPersistence::SortedProperties(obj->ClassType())) WriteProperty(obj, *p);
  w.WriteEndObject();
}

void XWriter::WriteProperty(rtl::TObject* obj, const rtl::PropInfo& prop) {
  // Asked once and kept, since in modes 1 and 2 the check also logs and adds to PropList.
  const bool allowed = MayWrite(obj, prop);
  if (!allowed) DoLog("   Skipped " + prop.Name);
  else if (!LogOnlyExcluded) DoLog("   Writing " + prop.Name);
  if (!allowed) return;
  bool mayWrite = true;
  // To replace the output, the handler must write both name and value and set mayWrite to false;
  // if it writes and leaves mayWrite true, the normal output follows as well. False without
  // writing drops the property.
  if (OnCustomWriteProperty) OnCustomWriteProperty(obj, prop.Name, prop.Type.Kind, *JSONWriter, mayWrite);
  if (!mayWrite) return;
  JSONWriter->WriteName(prop.Name);
  WritePropertyValue(obj, prop);
  // The extra member hangs on Size being written: a font whose Size is refused gets no IsFMX
  // either.
  if (prop.Name == "Size" && XPersistence::IsDescendingClass(obj->ClassType(), {"TFont"})) {
    JSONWriter->WriteName("IsFMX");
    JSONWriter->WriteBoolean(false);
  }
}

void XWriter::WriteClassProperty(rtl::TObject* obj, const rtl::PropInfo& prop) {
  bool assignable = XPersistence::IsAssignableProperty(obj, prop);
  if (OnCustomIsAssignableProperty) OnCustomIsAssignableProperty(obj, prop.Name, assignable);
  rtl::TObject* value = prop.GetValue(obj).ToObject();
  // An assignable property is a link: a component is written as its name and a missing object as
  // an empty string, whereas a missing object in a non-assignable property becomes null.
  if (assignable) {
    if (!value) {
      JSONWriter->WriteString("");
      return;
    }
    if (auto* c = dynamic_cast<rtl::TComponent*>(value)) {
      JSONWriter->WriteString(c->Name());
      return;
    }
  }
  WriteObjectValue(value);
}

void XWriter::WritePropertyValue(rtl::TObject* obj, const rtl::PropInfo& prop) {
  XJSONWriter& w = *JSONWriter;
  using K = rtl::TypeKind;
  if (!prop.IsReadable()) {
    w.WriteNull();
    return;
  }
  const K kind = prop.Type.Kind;
  if (kind == K::Object) {
    WriteClassProperty(obj, prop);
    return;
  }
  const rtl::Variant v = prop.GetValue(obj);
  // Must come before the switch, where a colour held in an integer type would be written as a
  // plain number. The value -1 becomes "gcNull".
  if (kind == K::Colour || (rtl::IsIntegerKind(kind) && XPersistence::IsColor(prop.Type.TypeName))) {
    const std::int64_t c = v.ToInt64();
    w.WriteString(c == -1 ? std::string("gcNull") : ColorToHTMLEx(static_cast<std::int32_t>(c)));
    return;
  }
  switch (kind) {
    case K::Int8: case K::UInt8: case K::Int16: case K::UInt16: case K::Int32: case K::UInt32:
    case K::Int64:
      w.WriteInteger(v.ToInt64());
      return;
    case K::UInt64:  // the 64-bit pattern; read back the same way
      // The largest value, 18446744073709551615, therefore appears as -1.
      w.WriteInteger(static_cast<std::int64_t>(v.ToUInt64()));
      return;
    case K::Char: case K::WideChar: case K::String: case K::AnsiString: case K::WideString:
      w.WriteString(v.ToString());
      return;
    case K::Boolean:
      w.WriteBoolean(v.ToBool());
      return;
    case K::Enumeration:
      w.WriteInteger(v.ToInt32());
      return;
    case K::Set:
      w.WriteInteger(v.ToInt64());
      return;
    case K::Currency: {
      // Exact, with its four decimals: a double keeps only 15 of its 19 digits.
      rtl::TFormatSettings fs;
      // JSON allows only a point here; a decimal comma would yield text such as 1,5000, which is
      // no JSON number.
      fs.DecimalSeparator = '.';
      w.WriteNumber(rtl::CurrToStr(v.ToCurrency(), fs));
      return;
    }
    case K::Single: case K::Double: case K::Extended:
    case K::DateTime: case K::Date: case K::Time:
      w.WriteDouble(v.ToDouble());
      return;
    case K::Method: {
      const rtl::MethodValue m = v.ToMethod();
      rtl::TObject* root = XPersistence::FRootObject;
      if (!root || v.IsEmptyOrNull()) {
        w.WriteNull();
        return;
      }
      // The name of the root class's published method that the event calls.
      std::string name;
      if (m.Data && !m.Name.empty()) {
        const rtl::MethodInfo* own = m.Data->ClassType().FindMethod(m.Name);
        const rtl::MethodInfo* rootMethod = root->ClassType().FindMethod(m.Name);
        // Both lookups must yield the same method record, so a method of the same name in an
        // unrelated class does not count. A mismatch writes an empty string, while an empty event
        // value or a missing root object writes null.
        if (own && rootMethod == own) name = m.Name;
      }
      w.WriteString(name);
      return;
    }
    default:
      w.WriteNull();
      return;
  }
}
