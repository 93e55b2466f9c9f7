// Object dump and the reflection-based pieces of x.CloudLogging.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "jsonmodel.h"
#include "reflection.h"
#include "x.CloudLogging.Internal.h"
#include "x.CloudLogging.h"

// The handle is the address of the registry's class record, so it means something only inside this
// process and only while that record exists.
std::uint64_t ClassHandleOf(const rtl::ClassInfo& AClass) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&AClass));
}

// A handle is only compared with those of registered classes and never turned back into a pointer,
// so a stale or invented number is skipped without touching memory. The result keeps the order of
// AHandles, and a handle given twice puts its class in twice.
void TxGetInstancesMessage::SetClassesFromHandles(const std::vector<std::uint64_t>& AHandles) {
  Classes.clear();
  // One lookup per handle: a long list from the network costs no more than its length.
  std::unordered_map<std::uint64_t, const rtl::ClassInfo*> known;
  for (const rtl::ClassInfo* ci : rtl::RegisteredClasses()) known.emplace(ClassHandleOf(*ci), ci);
  for (std::uint64_t h : AHandles)
    if (auto it = known.find(h); it != known.end()) Classes.push_back(it->second);
}

namespace xcl {

std::string MethodText(const rtl::TObject* instance, const std::string& method) {
  if (!instance) return method;
  const rtl::ClassInfo& ci = instance->ClassType();
  if (ci.InheritsFrom("TComponent")) {
    std::string name;
    if (const rtl::MemberInfo* p = ci.FindProperty("Name"); p && p->IsReadable()) {
      try {
        // A Name that throws must not stop the log call: the name stays empty and the text
        // becomes, for example, "TFoo().Run".
        name = p->GetText(instance);
      } catch (...) {
      }
    }
    return ci.Name() + "(" + name + ")." + method;
  }
  return ci.Name() + "." + method;
}

}  // namespace xcl

namespace {

// Walks an object graph depth first into JSON. One instance serves one dump, because visited_ is
// shared by the whole recursion and is never cleared.
class TObjectDump {
 public:
  TObjectDump(rtl::Visibility minVis, int maxNesting) : minVis_(minVis), max_(maxNesting) {}

  // The object at `level`, or nullptr when nothing is written for it; a value
  // already visited gives the "(class @ address)" string.
  std::unique_ptr<rtl::TJSONValue> WriteObject(int level, const rtl::TObject* obj) {
    if (!obj || level > max_) return nullptr;
    if (visited_.count(obj)) return std::make_unique<rtl::TJSONString>(VisitedText(obj));
    auto out = std::make_unique<rtl::TJSONObject>();
    const rtl::ClassInfo& ci = obj->ClassType();
    out->AddString("@Class", ci.Name());
    // Marked before its members are read, so a cycle back to this object ends in the "(class @
    // address)" text. The mark stays, so a second reference from a sibling gives that text too.
    visited_.insert(obj);
    std::set<std::string> written;
    // Fields come first and must reach minVis_; published properties follow without that test. A
    // property named like a written field is skipped by WriteValue.
    for (const rtl::MemberInfo* f : ci.Fields())
      if (f->Vis >= minVis_) WriteValue(*out, written, level, obj, *f);
    for (const rtl::MemberInfo* p : ci.PublishedProperties())
      if (p->IsReadable()) WriteValue(*out, written, level, obj, *p);
    return out;
  }

 private:
  static std::string VisitedText(const rtl::TObject* obj) {
    char addr[32];
    std::snprintf(addr, sizeof(addr), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(obj)));
    return "(" + obj->ClassName() + " @ " + addr + ")";
  }

  void WriteValue(rtl::TJSONObject& out, std::set<std::string>& written, int level,
                  const rtl::TObject* obj, const rtl::MemberInfo& m) {
    // The name is claimed before the read, so a member that then throws or is left out still
    // blocks a later one of the same name.
    if (!written.insert(m.Name).second) return;
    // A member that cannot be read or rendered is left out; the dump goes on.
    try {
      switch (m.Type.Kind) {
        case rtl::TypeKind::Set: {
          std::string text = m.Type.Enum ? m.GetText(obj) : std::string();
          out.AddString(m.Name, text.empty() ? "[???]" : text);
          return;
        }
        case rtl::TypeKind::Object: {
          rtl::Variant v = m.GetValue(obj);
          const rtl::TObject* child = v.ToObject();
          if (!child) {
            out.AddString(m.Name, "(empty)");
            return;
          }
          // With a nesting of 1 the root's non-null object members are omitted, while null ones
          // have already been written as "(empty)". With 2, the children appear but not their own
          // objects.
          if (level >= max_) return;  // at the deepest level the member is left out
          auto nested = WriteObject(level + 1, child);
          if (nested) out.Add(m.Name, std::move(nested));
          return;
        }
        default:
          out.AddString(m.Name, m.GetText(obj));
          return;
      }
    } catch (...) {
    }
  }

  rtl::Visibility minVis_;
  int max_;
  std::unordered_set<const rtl::TObject*> visited_;
};

}  // namespace

std::string CloudLog::ObjectToJson(const rtl::TObject* AObject, TxMemberVisibility AMinVisibility,
                                   std::int32_t AMaxNesting) {
  // The cast carries the number over unchanged, so both visibility enumerations must keep the same
  // order. A nesting below 1 yields an empty string.
  TObjectDump dump(static_cast<rtl::Visibility>(AMinVisibility), AMaxNesting);
  auto root = dump.WriteObject(1, AObject);
  return root ? root->ToJSON() : std::string();
}
