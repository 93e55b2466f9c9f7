/*
 * Holds the switches and exclusion lists that steer the JSON serializer, a reflection lister for
 * property names, and a small string list with its own rules. ExAll and ExAllR ask the one lister,
 * aRTTI(), for the names or paths of aObject's class and put them in ExProps; IncP then takes
 * single entries out and isAlllowed tests against what remains. Without aObject set, both bulk
 * calls do nothing.
 */
#include "x.Serializeroptions.h"

#include <algorithm>
#include <functional>
#include <set>

#include "x.JsonSerializer.Internal.h"

// List properties go through accessors, so assigning one by reflection copies the items and leaves
// the owned list object in place.
RTL_CLASS(tSerializeroptions, rtl::TPersistent, rtl::creatable)
  .prop("aObject", &tSerializeroptions::aObject)
  .prop("JS", &tSerializeroptions::JS)
  .prop("Log", &tSerializeroptions::GetLog, &tSerializeroptions::SetLog)
  .prop("ExClasses", &tSerializeroptions::GetExClasses, &tSerializeroptions::SetExClasses)
  .prop("ExRecs", &tSerializeroptions::GetExRecs, &tSerializeroptions::SetExRecs)
  .prop("ExProps", &tSerializeroptions::GetExProps, &tSerializeroptions::SetExProps)
  .prop("ExFields", &tSerializeroptions::GetExFields, &tSerializeroptions::SetExFields)
  .prop("Unique", &tSerializeroptions::Unique)
  .prop("IncErrors", &tSerializeroptions::IncErrors)
  .prop("IncEx", &tSerializeroptions::IncEx)
  .prop("LogErrors", &tSerializeroptions::LogErrors)
  .prop("LogInfo", &tSerializeroptions::LogInfo)
  .prop("LevelPublic", &tSerializeroptions::LevelPublic)
RTL_END

RTL_CLASS(TaRTTI, rtl::TPersistent, rtl::creatable)
RTL_END

RTL_CLASS(TXListString, rtl::TObject, rtl::creatable)
  .prop("List", &TXListString::List).visibility(rtl::Visibility::Public)
  .readonly("Count", &TXListString::Count).visibility(rtl::Visibility::Public)
RTL_END

// ---------------------------------------------------------------- tSerializeroptions

namespace {

std::unique_ptr<rtl::TStringList> ExclusionList(std::initializer_list<const char*> items) {
  auto l = std::make_unique<rtl::TStringList>();
  l->SetSorted(true);
  l->SetCaseSensitive(false);
  l->Duplicates = rtl::TDuplicates::dupIgnore;
  for (const char* s : items) l->Add(s);
  return l;
}

}  // namespace

tSerializeroptions::tSerializeroptions()
    : ExProps(ExclusionList({"beginscenescount", "canvas"})),
      ExRecs(ExclusionList({})),
      ExClasses(ExclusionList({"tapplication", "tobservers", "tcanvas", "tcanvasd2d"})),
      ExFields(ExclusionList({"m", "v"})),
      Log(std::make_unique<rtl::TStringList>()) {}

tSerializeroptions::~tSerializeroptions() = default;

void tSerializeroptions::CopyList(rtl::TStringList& target, const rtl::TStringList* source) {
  // Without the second test, Clear would empty the source before it is read. A null source leaves
  // the target as it was and does not clear it.
  if (!source || source == &target) return;
  target.Clear();
  for (int i = 0; i < source->Count(); ++i) target.Add(source->Get(i));
}

void tSerializeroptions::d(const std::string& s) { Log->Add(s); }

void tSerializeroptions::ExAll() {
  if (!aObject) return;
  // GetProps answers nullptr when aObject is the lister itself; GetPropsR gives an empty list
  // instead, so ExAllR needs no such test.
  if (auto names = aRTTI().GetProps(aObject))
    for (int i = 0; i < names->Count(); ++i) ExProps->Add(names->Get(i));
}

void tSerializeroptions::ExAllR() {
  if (!aObject) return;
  auto paths = aRTTI().GetPropsR(aObject);
  for (int i = 0; i < paths->Count(); ++i) ExProps->Add(paths->Get(i));
}

void tSerializeroptions::IncP(const std::string& apropname) {
  // Only the exact entry goes: after ExAllR, taking out "Font" still leaves "Font.Size" excluded.
  const int i = ExProps->IndexOf(apropname);
  if (i >= 0) ExProps->Delete(i);
}

bool tSerializeroptions::isAlllowed(const std::string& apropname) {
  if (ExProps->IndexOf(apropname) >= 0) return false;
  brel().Send(" allowed", rtl::Variant(apropname), xNormal);
  return true;
}

// ---------------------------------------------------------------- TaRTTI

using xserial::PropsOwnFirst;

namespace {

bool IsEventType(const rtl::MemberInfo& p) { return p.Type.Kind == rtl::TypeKind::Method; }

}  // namespace

std::unique_ptr<rtl::TStringList> TaRTTI::GetProps(const rtl::TObject* CheckObject) const {
  if (!CheckObject || CheckObject == this) return nullptr;
  auto out = std::make_unique<rtl::TStringList>();
  // Nothing is filtered here, so events and unreadable properties are listed too, unlike in
  // GetPropsR.
  for (const rtl::MemberInfo* p : PropsOwnFirst(CheckObject->ClassType())) out->Add(p->Name);
  return out;
}

std::unique_ptr<rtl::TStringList> TaRTTI::GetPropsR(const rtl::TObject* CheckObject) const {
  auto out = std::make_unique<rtl::TStringList>();
  if (!CheckObject || CheckObject == this) return out;
  // Classes being listed on the current path: a class that reaches itself again
  // through its properties is listed once per path, not without end.
  std::vector<const rtl::ClassInfo*> path{&CheckObject->ClassType()};
  // Walks declared types, not live objects, so a null property value does not cut the listing
  // short. If TOuter has a property Inner whose class has a property Owner of type TOuter, the
  // result is "Inner" and "Inner.Owner"; it stops there because TOuter is already in path.
  std::function<void(const rtl::ClassInfo&, const std::string&)> listType =
      [&](const rtl::ClassInfo& cls, const std::string& prefix) {
        brel().Send("DoType " + prefix, rtl::Variant(cls.Name()), xNormal);
        path.push_back(&cls);
        for (const rtl::MemberInfo* p : cls.DeclaredProperties()) {
          if (!p->IsPublished() || !p->IsReadable()) continue;
          const std::string name = prefix + "." + p->Name;
          if (!IsEventType(*p)) out->Add(name);
          const rtl::ClassInfo* sub = p->Type.Kind == rtl::TypeKind::Object ? p->Type.Class() : nullptr;
          if (sub && std::find(path.begin(), path.end(), sub) == path.end()) listType(*sub, name);
        }
        // Taking the class off again lets a sibling property of the same class, say TitleFont
        // beside Font, get its own sub-paths.
        path.pop_back();
      };
  for (const rtl::MemberInfo* p : PropsOwnFirst(CheckObject->ClassType())) {
    if (!p->IsPublished() || !p->IsReadable()) continue;
    if (!IsEventType(*p)) out->Add(p->Name);
    const rtl::ClassInfo* sub = p->Type.Kind == rtl::TypeKind::Object ? p->Type.Class() : nullptr;
    if (sub && std::find(path.begin(), path.end(), sub) == path.end()) listType(*sub, p->Name);
  }
  return out;
}

std::string TaRTTI::GetPropVal(const rtl::TObject* aobject, const std::string& aPropname) const {
  if (!aobject || aobject == this) return {};
  const rtl::MemberInfo* p = aobject->ClassType().FindProperty(aPropname);
  // Visibility is not tested, so a public property can be read too; a write-only one gives an
  // empty string.
  if (!p || !p->IsReadable()) return {};
  return p->GetText(aobject);
}

TaRTTI& aRTTI() {
  static TaRTTI* const instance = new TaRTTI();  // lives for the whole run
  return *instance;
}

// ---------------------------------------------------------------- TXListString

std::string TXListString::cs(const std::string& s) const { return fcasesensitive ? rtl::LowerCase(s) : s; }

int TXListString::Indexof(const std::string& s) const {
  const std::string key = cs(s);
  for (std::size_t i = 0; i < List.size(); ++i)
    if (cs(List[i]) == key) return static_cast<int>(i);
  return -1;
}

int TXListString::Add(const std::string& Value) {
  if (fduplicates != rtl::TDuplicates::dupAccept && Indexof(Value) != -1) return -1;
  List.push_back(Value);
  if (fsorted) std::stable_sort(List.begin(), List.end());
  // Searched after the sort, which may move the item: adding "c" to a sorted {"b", "d"} gives 1.
  // With dupAccept the first equal item is answered, so a second "a" appended to an unsorted {"a",
  // "b"} yields 0, not 2.
  return Indexof(Value);
}

void SerializeroptionsStartup() {
  rtl::RegisterClasses<tSerializeroptions, TaRTTI, TXListString>();
  // Makes the lister at start-up, once its class is registered, unless an earlier call already
  // did.
  aRTTI();
}
