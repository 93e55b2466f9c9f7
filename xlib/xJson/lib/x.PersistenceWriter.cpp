#include "x.PersistenceWriter.h"

#include <cctype>
#include <sstream>

#include "classes.h"
#include "liblogtest.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- construction and settings

XWriter::XWriter(std::ostream& stream)
    : JSONWriter(std::make_unique<XJSONWriter>(stream)),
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

void XWriter::LogError(const std::string& label, const std::string& message) {
  brelCFG("XWriter").error(label, message, xError);
}

void XWriter::SetIOReference(rtl::TObject* value) {
  FIOReference = value;
  XPersistence::FIOReference = value;
}

void XWriter::SetRootObject(rtl::TObject* value) {
  FRootObject = value;
  XPersistence::FRootObject = value;
}

void XWriter::SetExcludeProperties(const XExcludePropertyListArray& value) {
  FExcludeProperties = value;
  XPersistence::FExcludeProperties = value;
}

void XWriter::SetExcludeComponents(bool value) {
  FExcludeComponents = value;
  gExcludeComponents = value;
  DoLog(value ? "Exclude Components TRUE" : "Exclude Components FALSE");
}

void XWriter::SetExcludeEvents(bool value) {
  FExcludeEvents = value;
  DoLog(value ? "Exclude Events TRUE" : "Exclude Events FALSE");
}

void XWriter::SetMode(std::int32_t value) {
  FMode = value;
  switch (value) {
    case 0: DoLog("MODE 0 (default)"); break;
    case 1: DoLog("MODE 1 (KX Ex Mode)"); break;
    case 2: DoLog("MODE 2 (KX Inc Mode)"); break;
    default: break;
  }
}

// ---- rules

std::string XWriter::ChopIndex(const std::string& path, const std::string& cut) {
  // Every segment of the form <cut><digits> is dropped: "root.files.Item12.Font.Size"
  // is checked as "root.files.Font.Size".
  std::string out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t at = path.find(cut, pos);
    if (at == std::string::npos) break;
    std::size_t end = at + cut.size();
    std::size_t digits = end;
    while (digits < path.size() && IsDigit(path[digits])) ++digits;
    if (digits > end && (digits == path.size() || path[digits] == '.')) {
      out.append(path, pos, at - pos);
      pos = digits;
    } else {
      out.append(path, pos, end - pos);
      pos = end;
    }
  }
  out.append(path, pos, std::string::npos);
  return out;
}

void XWriter::BuildWildIncs() {
  WildIncs = std::make_unique<rtl::TStringList>();
  WildIncs->SetCaseSensitive(false);
  WildIncs->SetSorted(true);
  WildIncs->Duplicates = rtl::TDuplicates::dupIgnore;
  for (const std::string& e : (FMode == 1 ? ExProps : IncProps))
    if (!e.empty() && e.back() == '*') WildIncs->Add(e.substr(0, e.size() - 1));
  brelCFG("XWriter").Send("Wildincs", WildIncs.get());
}

bool XWriter::CheckWild(const std::string& path) {
  if (!WildIncs) return false;
  const std::string lp = Lower(path);
  const bool monitor = path.find("xmonitor") != std::string::npos;
  for (int i = 0; i < WildIncs->Count(); ++i) {
    const std::string prefix = Lower(WildIncs->Get(i));
    if (monitor) brelCFG("XWriter").Send("WILD:" + path, prefix, xNormal);
    if (lp.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool XWriter::CheckProp(rtl::TObject* obj, const rtl::PropInfo& prop) {
  const std::string path = JSONWriter->fFullName + "." + prop.Name;
  bool allowed = true;
  bool isEvent = false;
  bool decided = false;
  std::string toCheck = path;
  std::string exclusion;
  try {
    if (FExcludeEvents && prop.Type.Kind == rtl::TypeKind::Method) {
      allowed = false;
      isEvent = true;
      exclusion = "   '{EXCLUDED}: exEvents " + path + "',";
    }
    if (allowed) {
      if (!JSONWriter->fObjName.empty()) toCheck = ChopIndex(path, ".Item");
      if (FMode == 1) {
        allowed = !XPersistence::InList(ExProps, toCheck);
        if (!allowed) exclusion = "   '{EXCLUDED}: ISin ExProps " + toCheck + "',";
      } else if (FMode == 2) {
        allowed = XPersistence::InList(IncProps, toCheck) || CheckWild(toCheck);
        if (!allowed) exclusion = "   '{EXCLUDED}: NOTin IncProps " + toCheck + "',";
      }
    }
    decided = true;
    if (DoPropList && allowed) PropList->AddObject(path, obj);
    bool dolog = Log;
    if (dolog && isEvent) dolog = LogEvents;
    if (dolog && LogOnlyExcluded) dolog = !allowed;
    if (dolog) {
      DoLog("");
      DoLog("PFN TO CHECK: " + toCheck);
      DoLog("Full Name: \"" + path + "\"");
      if (!exclusion.empty()) DoLog(exclusion);
      DoLog("   Writer ffullname: " + JSONWriter->fFullName);
      DoLog("   pname: " + prop.Name);
      if (!JSONWriter->fObjName.empty()) DoLog("   **CHOPPEDLSIT: " + ChopIndex(path, ".Item"));
    }
  } catch (const std::exception& e) {
    LogError("CheckProp", e.what());
    DoLog(std::string("   ERROR - ") + e.what());
    if (!decided) allowed = false;
  }
  return allowed;
}

bool XWriter::MayWrite(rtl::TObject* obj, const rtl::PropInfo& prop) {
  if (FMode != 0) return CheckProp(obj, prop);
  bool allowed = !XPersistence::InList(XPersistence::FExcludeProperties, prop.Name);
  if (auto* p = dynamic_cast<IXPersistence*>(obj)) allowed = p->CanWriteProperty(obj, prop.Name, prop.Type.Kind);
  return allowed;
}

// ---- writing

void XWriter::Write(rtl::TObject* obj) {
  if (FMode != 0) BuildWildIncs();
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
  JSONWriter->fObjName = path.rfind("root.", 0) == 0 ? path.substr(5) : path;
}

void XWriter::WriteElements(const std::vector<rtl::TObject*>& items, bool named) {
  XJSONWriter& w = *JSONWriter;
  const std::string holder = w.fFullName.empty() ? std::string("root") : w.fFullName;
  const std::string listPath = w.FDeferredName.empty() ? holder : holder + "." + w.FDeferredName;
  const std::string savedFullName = w.fFullName;
  const std::string savedObjName = w.fObjName;
  w.WriteBeginArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) {
      w.WriteNull();
      continue;
    }
    if (named) BeginElement(listPath, i);
    WriteObjectDescription(items[i]);
  }
  w.WriteEndArray();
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
  if (XPersistence::IsGenericList(cls, "String")) {
    if (auto* l = dynamic_cast<rtl::TStringValueList*>(obj)) {
      w.WriteBeginArray();
      for (const std::string& s : l->Items) w.WriteString(s);
      w.WriteEndArray();
      return;
    }
  }
  if (XPersistence::IsGenericList(cls, "Integer")) {
    if (auto* l = dynamic_cast<rtl::TIntegerList*>(obj)) {
      w.WriteBeginArray();
      for (std::int32_t v : l->Items) w.WriteInteger(v);
      w.WriteEndArray();
      return;
    }
  }
  if (XPersistence::IsGenericList(cls, "Double")) {
    if (auto* l = dynamic_cast<rtl::TDoubleList*>(obj)) {
      w.WriteBeginArray();
      for (double v : l->Items) w.WriteDouble(v);
      w.WriteEndArray();
      return;
    }
  }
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
  const bool allowed = MayWrite(obj, prop);
  if (!allowed) DoLog("   Skipped " + prop.Name);
  else if (!LogOnlyExcluded) DoLog("   Writing " + prop.Name);
  if (!allowed) return;
  bool mayWrite = true;
  if (OnCustomWriteProperty) OnCustomWriteProperty(obj, prop.Name, prop.Type.Kind, *JSONWriter, mayWrite);
  if (!mayWrite) return;
  JSONWriter->WriteName(prop.Name);
  WritePropertyValue(obj, prop);
  if (prop.Name == "Size" && XPersistence::IsDescendingClass(obj->ClassType(), {"TFont"})) {
    JSONWriter->WriteName("IsFMX");
    JSONWriter->WriteBoolean(false);
  }
}

void XWriter::WriteClassProperty(rtl::TObject* obj, const rtl::PropInfo& prop) {
  bool assignable = XPersistence::IsAssignableProperty(obj, prop);
  if (OnCustomIsAssignableProperty) OnCustomIsAssignableProperty(obj, prop.Name, assignable);
  rtl::TObject* value = prop.GetValue(obj).ToObject();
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
    case K::Single: case K::Double: case K::Extended: case K::Currency:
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
