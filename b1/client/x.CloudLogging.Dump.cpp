// Object dump and the reflection-based pieces of x.CloudLogging.
#include <algorithm>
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

// Writes the dump as compact JSON text straight into one string, as the JSON model
// would render the same members (strings quoted and escaped by its rules), without
// building a document first.
class TObjectDump {
 public:
  TObjectDump(rtl::Visibility minVis, int maxNesting) : minVis_(minVis), max_(maxNesting) {}

  // Appends the object at `level`; false when nothing is written for it. An object
  // already visited gives the "(class @ address)" string.
  bool WriteObject(std::string& out, int level, const rtl::TObject* obj) {
    if (!obj || level > max_) return false;
    if (std::find(visited_.begin(), visited_.end(), obj) != visited_.end()) {
      AppendString(out, VisitedText(obj));
      return true;
    }
    const rtl::ClassInfo& ci = obj->ClassType();
    out += '{';
    AppendString(out, "@Class");
    out += ':';
    AppendString(out, ci.Name());
    visited_.push_back(obj);
    // Names already written for this object (few: a linear search is the quickest).
    std::vector<const std::string*> written;
    for (const rtl::MemberInfo* f : ci.Fields())
      if (f->Vis >= minVis_) WriteValue(out, written, level, obj, *f);
    for (const rtl::MemberInfo* p : ci.PublishedProperties())
      if (p->IsReadable()) WriteValue(out, written, level, obj, *p);
    out += '}';
    return true;
  }

 private:
  static void AppendString(std::string& out, std::string_view s) {
    // Plain text needs no escaping: most names and values.
    bool plain = true;
    for (char ch : s) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '/') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out += '"';
      out += s;
      out += '"';
    } else {
      out += rtl::QuoteJSONString(s);
    }
  }

  static std::string VisitedText(const rtl::TObject* obj) {
    char addr[32];
    std::snprintf(addr, sizeof(addr), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(obj)));
    return "(" + obj->ClassName() + " @ " + addr + ")";
  }

  // The member's name and value after a comma; nothing when it cannot be read or
  // rendered (the dump goes on with the next member).
  void WriteValue(std::string& out, std::vector<const std::string*>& written, int level,
                  const rtl::TObject* obj, const rtl::MemberInfo& m) {
    for (const std::string* w : written)
      if (*w == m.Name) return;
    written.push_back(&m.Name);
    const std::size_t mark = out.size();
    auto key = [&] {
      out += ',';
      AppendString(out, m.Name);
      out += ':';
    };
    try {
      switch (m.Type.Kind) {
        case rtl::TypeKind::Set: {
          std::string text = m.Type.Enum ? m.GetText(obj) : std::string();
          key();
          AppendString(out, text.empty() ? "[???]" : text);
          return;
        }
        case rtl::TypeKind::Object: {
          rtl::Variant v = m.GetValue(obj);
          const rtl::TObject* child = v.ToObject();
          if (!child) {
            key();
            AppendString(out, "(empty)");
            return;
          }
          if (level >= max_) return;  // at the deepest level the member is left out
          key();
          if (!WriteObject(out, level + 1, child)) out.resize(mark);
          return;
        }
        default: {
          std::string text = m.GetText(obj);
          key();
          AppendString(out, text);
          return;
        }
      }
    } catch (...) {
      out.resize(mark);
    }
  }

  rtl::Visibility minVis_;
  int max_;
  std::vector<const rtl::TObject*> visited_;
};

}  // namespace

std::string CloudLog::ObjectToJson(const rtl::TObject* AObject, TxMemberVisibility AMinVisibility,
                                   std::int32_t AMaxNesting) {
  TObjectDump dump(static_cast<rtl::Visibility>(AMinVisibility), AMaxNesting);
  std::string out;
  dump.WriteObject(out, 1, AObject);
  return out;
}
