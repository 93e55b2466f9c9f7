#include "x.JsonSerializer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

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
  a.Clear = [l] { l->Items.clear(); };
  a.Append = [l](const Variant& v, std::unique_ptr<rtl::TObject>) {
    // The items of this list are no objects; an item read back is one.
    throw rtl::EReflectionError("Invalid class typecast: " + (v.IsObject() && v.ToObject() ? v.ToObject()->ClassName()
                                                                                         : std::string("nil")) +
                                " is no item of " + l->ClassName());
  };
  return a;
}

}  // namespace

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
    a.Clear = [xl] { xl->Clear(); };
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
    a.Clear = [gl] { gl->Clear(); };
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
    a.Clear = [pl] { pl->Clear(); };
    a.Append = [pl](const Variant&, std::unique_ptr<rtl::TObject> owned) { pl->Add(std::move(owned)); };
    return a;
  }
  if (auto a = ValueListAccess<std::string>(obj)) return a;
  if (auto a = ValueListAccess<std::int32_t>(obj)) return a;
  if (auto a = ValueListAccess<double>(obj)) return a;
  // A reflected "List" property holding a dynamic array.
  const rtl::MemberInfo* lp = obj->ClassType().FindProperty("List");
  if (!lp || lp->Type.Kind != TypeKind::List || !lp->Type.Element() || !lp->IsReadable()) return std::nullopt;
  ListAccess a;
  a.ElemType = lp->Type.Element();
  a.ElemClass = a.ElemType->Kind == TypeKind::Object ? a.ElemType->Class() : nullptr;
  a.Items = [obj, lp] {
    std::vector<Variant> items = lp->GetValue(obj).IsArray() ? lp->GetValue(obj).Elements() : std::vector<Variant>{};
    // A list reports its item count; the array behind it may be longer.
    if (const rtl::MemberInfo* cp = obj->ClassType().FindProperty("Count"); cp && cp->IsReadable()) {
      const std::int64_t n = cp->GetValue(obj).ToInt64();
      if (n >= 0 && static_cast<std::size_t>(n) < items.size()) items.resize(static_cast<std::size_t>(n));
    }
    return items;
  };
  a.Clear = [obj, lp] { lp->SetValue(obj, Variant::ArrayOf(std::vector<Variant>{})); };
  a.Append = [obj, lp](const Variant& v, std::unique_ptr<rtl::TObject> owned) {
    std::vector<Variant> items = lp->GetValue(obj).IsArray() ? lp->GetValue(obj).Elements() : std::vector<Variant>{};
    items.push_back(v);
    lp->SetValue(obj, Variant::ArrayOf(items));
    AdoptMade(obj, std::move(owned));
  };
  return a;
}

bool HasImplicitList(rtl::TObject* obj) {
  if (!obj || obj->ClassType().FindProperty("List")) return false;
  return dynamic_cast<rtl::TGenericObjectList*>(obj) || dynamic_cast<rtl::TList*>(obj) ||
         dynamic_cast<rtl::TValueList<std::string>*>(obj) || dynamic_cast<rtl::TValueList<std::int32_t>*>(obj) ||
         dynamic_cast<rtl::TValueList<double>*>(obj) || dynamic_cast<TXListString*>(obj);
}

}  // namespace xserial

// ---------------------------------------------------------------- engine: shared rules

TRTTIJson::TRTTIJson(TSerializeLevel aSerializeLevel, bool aUseEnumNames)
    : fSerializeLevel(aSerializeLevel), fUseEnumNames(aUseEnumNames) {}

bool TRTTIJson::IsGenericList(const rtl::TObject* aObject) {
  if (!aObject) return false;
  const std::string& n = aObject->ClassName();
  return n.rfind("TObjectList", 0) == 0 || n.rfind("TList", 0) == 0 || n.rfind("TXList", 0) == 0;
}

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

Variant TRTTIJson::GetPropertyValueFromObject(const rtl::TObject* aObject, const std::string& aName) const {
  if (!aObject) throw rtl::EReflectionError("Property \"" + aName + "\": no object");
  const rtl::MemberInfo* p = aObject->ClassType().FindProperty(aName);
  if (!p) throw rtl::EReflectionError("Property \"" + aName + "\" not found in " + aObject->ClassName());
  return p->GetValue(aObject);
}

Variant TRTTIJson::GetFieldValueFromRecord(const Variant& aRecord, const std::string& aName) const {
  if (!aRecord.IsRecord()) return Variant();
  const rtl::RecordValue& r = aRecord.ToRecord();
  if (!r.Type) return Variant();
  return r.Type->FieldValue(r, aName);
}

bool TRTTIJson::LevelAllows(const rtl::MemberInfo& p) const {
  if (fSerializeLevel == slPublishedProperty) return p.IsPublished() || p.Name == "List";
  // Public level: properties of a named type that reflection can find.
  if (p.Type.Kind == TypeKind::Unknown) return false;
  if (p.Type.Kind == TypeKind::Object) return p.Type.Class() && rtl::FindClass(p.Type.Class()->Name()) != nullptr;
  return true;
}

bool TRTTIJson::IsAllowedProperty(const rtl::TObject* aObject, const std::string& aName) const {
  const std::string n = rtl::LowerCase(aName);
  if (IsGenericList(aObject)) return n != "capacity" && n != "count" && n != "ownsobjects";
  return n != "refcount";
}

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
      const rtl::TObject* v = aProperty.GetValue(aObject).ToObject();
      if (v && fO->ExClasses->IndexOf(v->ClassName()) >= 0) return false;
    }
    return true;
  } catch (const std::exception& e) {
    LogE("xIsAllowed ERROR " + aName + " " + e.what(), "");
    return false;
  }
}

bool TRTTIJson::xIsFieldAllowed(const rtl::MemberInfo& aField) {
  if (fO->ExFields->IndexOf(aField.Name) < 0) return true;
  LogI("ExcludedRecordField", aField.Name);
  return false;
}

bool TRTTIJson::XIsRecordAllowed(const rtl::RecordInfo& aRecord) {
  if (fO->ExRecs->IndexOf(aRecord.Name()) < 0) return true;
  LogI("ExcludedRecord", aRecord.Name());
  return false;
}

void TRTTIJson::LogI(const std::string& a, const std::string& b) {
  if (fO && fO->LogInfo) fO->d(b.empty() ? a : a + ":  " + b);
}

void TRTTIJson::LogE(const std::string& a, const std::string& b) {
  if (fO && fO->LogErrors) fO->d(b.empty() ? "***ERROR*** " + a : "***ERROR*** " + a + ":  " + b);
}

// ---------------------------------------------------------------- writing

namespace {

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
  int& fDepth;
};

// Cuts a path back to the length it had when the mark was made.
struct PathMark {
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
  if (rtl::TryDecimalToCurrency(shortest, back, true) && back == c) return std::string(shortest);
  rtl::TFormatSettings fs;
  fs.DecimalSeparator = '.';
  return rtl::CurrToStr(c, fs);
}

std::unique_ptr<TJSONValue> FloatNumber(const rtl::TypeInfo& t, const Variant& v) {
  if (t.Kind == TypeKind::Single) {
    // The shortest text of the single value, not of the double it widens to.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v.ToDouble()));
    return rtl::TJSONNumber::FromText(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  if (t.Kind == TypeKind::Currency) return rtl::TJSONNumber::FromText(CurrencyText(v.ToCurrency()));
  return std::make_unique<rtl::TJSONNumber>(v.ToDouble());
}

}  // namespace

std::unique_ptr<TJSONValue> TRTTIJson::SerializeObject(rtl::TObject* aObject) {
  if (!aObject) return nullptr;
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
  const std::string objPath = tracing ? co : std::string();

  if (fO->Unique) {
    if (ObjDone.count(aObject)) {
      if (tracing) LogI(std::string(125, 'A'), "");
      return nullptr;
    }
    ObjDone[aObject] = true;
  } else if (fOnPath.count(aObject)) {
    // Written in full every time: an object on its own path would never end.
    fO->d("***ERROR*** Reference cycle:  " + aObject->ClassName() + " at " + (co.empty() ? "(root)" : co));
    return std::make_unique<rtl::TJSONNull>();
  }
  struct Leave {
    std::set<const rtl::TObject*>* s;
    const rtl::TObject* o;
    ~Leave() {
      if (s) s->erase(o);
    }
  } leave{fO->Unique ? nullptr : &fOnPath, aObject};
  if (leave.s) leave.s->insert(aObject);

  const rtl::ClassInfo& cls = aObject->ClassType();
  std::string outName;
  bool nameTaken = false;
  try {
    if (tracing) LogI("***** Object **** " + cls.Name(), "");
    if (IsGenericList(aObject)) {
      auto la = xserial::FindListAccess(aObject);
      if (!la) throw rtl::EReflectionError("Property \"List\" not found in " + cls.Name());
      return SerializeItems(*la->ElemType, la->Items(), -1, cls.Name());
    }
    const NestLevel level(fDepth, [&] { return cls.Name(); });
    auto result = std::make_unique<rtl::TJSONObject>();
    // A class derived from one of the platform's lists under a name of its own: its
    // items are its "List", declared by the list base class (so written first).
    if (xserial::HasImplicitList(aObject) && IsAllowedProperty(aObject, "List") && fO->ExProps->IndexOf("List") < 0) {
      outName = "List";
      nameTaken = true;
      if (tracing) LogI("Writing: List", "");
      auto la = xserial::FindListAccess(aObject);
      result->Add("List", SerializeItems(*la->ElemType, la->Items(), -1, cls.Name()));
    }
    for (const rtl::MemberInfo* p : cls.Properties()) {
      // The path of a class-typed property is cut back when the property is done.
      const PathMark mark{co, co.size()};
      try {
        outName = p->Name;
        nameTaken = true;
        std::string comment;
        bool excluded = false;
        if (!p->IsReadable()) continue;
        for (const rtl::Attribute& a : p->Attributes) {
          if (a.Name == TNotSerializableProperty::Name) excluded = true;
          else if (a.Name == TCommentProperty::Name) comment = a.Arg(0);
          else if (a.Name == TCustomNameProperty::Name) outName = a.Arg(0);
        }
        if (!LevelAllows(*p)) continue;
        if (p->IsPublished() && p->Type.Kind == TypeKind::Object) {
          if (!co.empty()) co += '.';
          co += outName;
        }
        if (!IsAllowedProperty(aObject, outName) || excluded || !xIsAllowed(aObject, outName, *p, objPath)) continue;
        if (!comment.empty()) result->AddString("#Comment#->" + outName, comment);
        if (tracing) LogI("Writing: " + outName, "");
        const Variant v = p->GetValue(aObject);
        std::unique_ptr<TJSONValue> jv;
        if (p->Type.Kind == TypeKind::Object || IsEmptyValue(p->Type, v)) {
          jv = SerializeObject(p->Type.Kind == TypeKind::Object ? v.ToObject() : nullptr);
        } else if (p->Type.Kind == TypeKind::Record && IsGenericXArray(p->Type.Name())) {
          const rtl::RecordValue& r = v.ToRecord();
          const rtl::MemberInfo* f = r.Type ? r.Type->FindField("fArray") : nullptr;
          if (!f) throw rtl::EReflectionError("Field \"fArray\" not found in " + p->Type.Name());
          jv = SerializeValue(f->Type, f->GetRecordValue(r.Data.get()));
        } else {
          jv = SerializeValue(p->Type, v);
        }
        if (jv) result->Add(outName, std::move(jv));
      } catch (const EJsonTooDeep&) {
        throw;
      } catch (const std::exception&) {
        LogE(cls.Name(), outName);
        if (fO->IncErrors) result->AddString(outName, "Serial error");
      }
    }
    return result;
  } catch (const EJsonTooDeep&) {
    throw;
  } catch (const std::exception& e) {
    if (nameTaken) throw EJsonSerializeError(Fmt("Serialize Error -> Object property: \"%s\" (%s)", outName, e.what()));
    throw EJsonSerializeError(Fmt("Serialize Error -> Object (%s)", e.what()));
  }
}

std::unique_ptr<TJSONValue> TRTTIJson::SerializeValue(const rtl::TypeInfo& aType, const Variant& aValue) {
  using rtl::TJSONNumber;
  using rtl::TJSONString;
  switch (aType.Kind) {
    case TypeKind::Int8:
    case TypeKind::UInt8:
    case TypeKind::Int16:
    case TypeKind::UInt16:
    case TypeKind::Int32:
    case TypeKind::UInt32:
    case TypeKind::Int64:
    case TypeKind::Colour:
      return std::make_unique<TJSONNumber>(aValue.ToInt64());
    case TypeKind::UInt64:
      return TJSONNumber::FromText(std::to_string(aValue.ToUInt64()));
    case TypeKind::Char:
    case TypeKind::WideChar:
    case TypeKind::String:
    case TypeKind::AnsiString:
    case TypeKind::WideString:
      return std::make_unique<TJSONString>(aValue.ToString());
    case TypeKind::Boolean:
      return std::make_unique<rtl::TJSONBool>(aValue.ToBool());
    case TypeKind::Enumeration: {
      const std::int32_t ord = aValue.ToInt32();
      if (fUseEnumNames && aType.Enum) return std::make_unique<TJSONString>(aType.Enum->NameOf(ord));
      return std::make_unique<TJSONNumber>(static_cast<std::int64_t>(ord));
    }
    case TypeKind::DateTime: {
      const double d = aValue.ToDouble();
      if (d == 0) return std::make_unique<rtl::TJSONNull>();
      const rtl::TDateTimeParts p = rtl::DecodeDateTime(d);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                    p.Second, p.MSec);
      return std::make_unique<TJSONString>(buf);
    }
    case TypeKind::Date: {
      const double d = aValue.ToDouble();
      if (d == 0) return std::make_unique<rtl::TJSONNull>();
      return std::make_unique<TJSONString>(rtl::DateToStr(d));
    }
    case TypeKind::Time:
      return std::make_unique<TJSONString>(rtl::TimeToStr(aValue.ToDouble()));
    case TypeKind::Single:
    case TypeKind::Double:
    case TypeKind::Extended:
    case TypeKind::Currency:
      return FloatNumber(aType, aValue);
    case TypeKind::Set:
      return std::make_unique<TJSONString>(
          rtl::SetToString(aType.Enum, aValue.IsEmptyOrNull() ? 0 : static_cast<std::uint64_t>(aValue.ToInt64())));
    case TypeKind::Object: {
      auto j = SerializeObject(aValue.ToObject());
      if (j) return j;
      return std::make_unique<rtl::TJSONNull>();
    }
    case TypeKind::Variant:
      switch (aValue.VarType()) {
        case rtl::varEmpty: return std::make_unique<TJSONString>("");
        case rtl::varString:
        case rtl::varUString: return std::make_unique<TJSONString>(aValue.ToString());
        case rtl::varInteger:
        case rtl::varInt64: return std::make_unique<TJSONNumber>(aValue.ToInt64());
        case rtl::varDouble: return std::make_unique<TJSONNumber>(aValue.ToDouble());
        default: return std::make_unique<rtl::TJSONNull>();
      }
    case TypeKind::Record: {
      auto j = SerializeRecord(aType, aValue);
      if (j) return j;
      return std::make_unique<rtl::TJSONNull>();
    }
    case TypeKind::List:
      return SerializeDynArray(aType, aValue, -1);
    case TypeKind::Dictionary:
      throw EJsonSerializeError(Fmt("Not supported data type \"%s\"", aType.Name()));
    case TypeKind::Unknown:
    case TypeKind::Method:
      return std::make_unique<rtl::TJSONNull>();
  }
  return std::make_unique<rtl::TJSONNull>();
}

std::unique_ptr<rtl::TJSONArray> TRTTIJson::SerializeDynArray(const rtl::TypeInfo& aType, const Variant& aValue,
                                                              std::int32_t aMaxElements) {
  const rtl::TypeInfo* elem = aType.Element();
  if (!elem) throw EJsonSerializeError(Fmt("Serialize Error -> Array (%s)", "no element type"));
  static const std::vector<Variant> kNone;
  return SerializeItems(*elem, aValue.IsArray() ? aValue.Elements() : kNone, aMaxElements, aType.Name());
}

std::unique_ptr<rtl::TJSONArray> TRTTIJson::SerializeItems(const rtl::TypeInfo& aElemType,
                                                           const std::vector<Variant>& items,
                                                           std::int32_t aMaxElements, const std::string& aWhat) {
  const NestLevel level(fDepth, [&] { return aWhat; });
  auto arr = std::make_unique<rtl::TJSONArray>();
  long index = -1;
  try {
    std::size_t n = items.size();
    if (aMaxElements != -1) n = std::min(n, static_cast<std::size_t>(std::max<std::int32_t>(aMaxElements, 0)));
    for (std::size_t i = 0; i < n; ++i) {
      const Variant& e = items[i];
      // Empty elements are left out: the array closes up.
      if ((aElemType.Kind == TypeKind::Object || aElemType.Kind == TypeKind::List) && IsEmptyValue(aElemType, e))
        continue;
      index = static_cast<long>(i);
      auto jv = SerializeValue(aElemType, e);
      arr->Add(jv ? std::move(jv) : std::make_unique<rtl::TJSONNull>());
    }
  } catch (const EJsonTooDeep&) {
    throw;
  } catch (const std::exception& e) {
    if (index >= 0) throw EJsonSerializeError(Fmt("Serialize Error -> Array[%s] (%s)", std::to_string(index), e.what()));
    throw EJsonSerializeError(Fmt("Serialize Error -> Array (%s)", e.what()));
  }
  return arr;
}

std::unique_ptr<TJSONValue> TRTTIJson::SerializeRecord(const rtl::TypeInfo& aType, const Variant& aValue) {
  const rtl::RecordInfo* ri = aType.Record();
  if (!ri && aValue.IsRecord()) ri = aValue.ToRecord().Type;
  const std::string typeName = ri ? ri->Name() : aType.Name();
  const bool tracing = Tracing();
  if (tracing) LogI("Record " + typeName, "");
  if (ri && !XIsRecordAllowed(*ri)) return nullptr;
  std::string field;
  bool reached = false;
  try {
    if (!ri) throw rtl::EReflectionError("Record type " + typeName + " has no fields");
    const rtl::RecordValue& r = aValue.ToRecord();
    if (!r.Data) throw rtl::EReflectionError("Record of type " + typeName + " holds no data");
    // A GUID is written in its registry form.
    if (rtl::IsGUIDRecord(ri))
      return std::make_unique<rtl::TJSONString>(rtl::GUIDToString(*static_cast<const rtl::TGUID*>(r.Data.get())));
    auto obj = std::make_unique<rtl::TJSONObject>();
    const NestLevel level(fDepth, [&] { return typeName; });
    for (const rtl::MemberInfo* f : ri->Fields()) {
      field = f->Name;
      reached = true;
      try {
        if (tracing) LogI("record field " + f->Name, "");
        if (xIsFieldAllowed(*f)) obj->Add(f->Name, SerializeValue(f->Type, f->GetRecordValue(r.Data.get())));
      } catch (const EJsonTooDeep&) {
        throw;
      } catch (const std::exception&) {
        LogE(typeName, f->Name);
        if (fO->IncErrors) obj->AddString(f->Name, "Serial Error");
      }
    }
    return obj;
  } catch (const EJsonTooDeep&) {
    throw;
  } catch (const std::exception& e) {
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
  fRTTIJson->fUseJsonCaseSense = fUseJsonCaseSense;
  fRTTIJson->fO = fOwnO.get();
}

TJsonSerializer::~TJsonSerializer() = default;

void TJsonSerializer::SetO(tSerializeroptions* aOptions) { fRTTIJson->fO = aOptions ? aOptions : fOwnO.get(); }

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

std::string SerialText(const rtl::TJSONValue& aJson, bool aEscaped, bool aIndent) {
  rtl::TJSONWriteOptions o;
  o.AsciiOnly = aEscaped;
  o.EscapeSlash = true;
  o.LineBreak = "\r\n";
  return aIndent ? aJson.Format(4, o) : aJson.ToJSON(o);
}

namespace {

std::unique_ptr<TJSONValue> RootTree(TRTTIJson& e, rtl::TObject* aObject) {
  if (!aObject) throw EJsonSerializeError("Serialize Error -> Object (no object)");
  auto tree = e.SerializeObject(aObject);
  if (!tree) throw EJsonSerializeError("Serialize Error -> Object (" + aObject->ClassName() + " already written)");
  return tree;
}

}  // namespace

std::string TJsonSerializer::ObjectToJson(rtl::TObject* aObject, bool aIndent) {
  fRTTIJson->ObjDone.clear();
  auto tree = RootTree(*fRTTIJson, aObject);
  GetO()->JS = SerialText(*tree, true, false);
  return aIndent ? SerialText(*tree, true, true) : GetO()->JS;
}

std::unique_ptr<rtl::TJSONValue> TJsonSerializer::ObjectToJsonObject(rtl::TObject* aObject) {
  fRTTIJson->ObjDone.clear();
  return fRTTIJson->SerializeObject(aObject);
}

std::string TJsonSerializer::ObjectToJsonString(rtl::TObject* aObject, bool aIndent) {
  auto tree = RootTree(*fRTTIJson, aObject);
  return SerialText(*tree, false, aIndent);
}

std::string TJsonSerializer::ValueToJson(const rtl::TypeInfo& aType, const Variant& aValue, bool aIndent) {
  return SerialText(*fRTTIJson->SerializeValue(aType, aValue), true, aIndent);
}

std::string TJsonSerializer::ValueToJsonString(const rtl::TypeInfo& aType, const Variant& aValue, bool aIndent) {
  return SerialText(*fRTTIJson->SerializeValue(aType, aValue), false, aIndent);
}
