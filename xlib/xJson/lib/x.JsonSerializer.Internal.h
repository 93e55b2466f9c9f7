// Shared by the writing and reading halves of the serializer (and the options' property
// lister): uniform access to the items of the list objects it knows, the properties of a
// class, empty values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reflection.h"

namespace xserial {

struct ListAccess {
  const rtl::TypeInfo* ElemType = nullptr;    // type of the items
  const rtl::ClassInfo* ElemClass = nullptr;  // class of object items, when known
  std::function<std::vector<rtl::Variant>()> Items;
  // The items one at a time, without a copy of the whole list (not set for a list
  // whose items are a "List" property: use Items).
  std::function<std::size_t()> Count;
  std::function<rtl::Variant(std::size_t)> At;
  std::function<void()> Clear;
  // Appends one item: an object (owned is the object itself when the reader made it;
  // nullptr with an empty value appends no object where the list allows it), or a text
  // for string lists.
  std::function<void(const rtl::Variant& value, std::unique_ptr<rtl::TObject> owned)> Append;
  bool TextItems = false;  // Append takes the item's text (TXListString)
};

// How to reach the items of a list object: its "List" property of a dynamic-array type,
// or the platform's lists and TXListString; nothing for any other class.
std::optional<ListAccess> FindListAccess(rtl::TObject* obj);
// True for a descendant of the platform's lists (or TXListString) that declares no
// "List" property of its own: the list's items stand for that property.
bool HasImplicitList(rtl::TObject* obj);

// Hands an object the reader made to the object that receives it: to its
// ISerialOwner side when it has one, else to a process-wide keep list.
void AdoptMade(rtl::TObject* owner, std::unique_ptr<rtl::TObject> obj);

// Public and published properties, the class's own first, then each ancestor's.
inline std::vector<const rtl::MemberInfo*> PropsOwnFirst(const rtl::ClassInfo& cls) {
  std::vector<const rtl::MemberInfo*> out;
  for (const rtl::ClassInfo* c = &cls; c; c = c->Parent())
    out.insert(out.end(), c->DeclaredProperties().begin(), c->DeclaredProperties().end());
  return out;
}

// No object, an empty dynamic array, an unassigned event.
inline bool IsEmptyValue(const rtl::TypeInfo& t, const rtl::Variant& v) {
  switch (t.Kind) {
    case rtl::TypeKind::Object: return v.IsEmptyOrNull() || v.ToObject() == nullptr;
    case rtl::TypeKind::List: return v.IsEmptyOrNull() || (v.IsArray() && v.Elements().empty());
    case rtl::TypeKind::Method: return v.IsEmptyOrNull() || v.ToMethod().Data == nullptr;
    default: return false;
  }
}

// The pattern with its first "%s" replaced by a and its second by b.
inline std::string Fmt(const std::string& pattern, const std::string& a, const std::string& b = {}) {
  std::string out;
  std::size_t pos = 0;
  int n = 0;
  for (;;) {
    const std::size_t q = pattern.find("%s", pos);
    if (q == std::string::npos) break;
    out.append(pattern, pos, q - pos);
    out += n++ == 0 ? a : b;
    pos = q + 2;
  }
  out.append(pattern, pos, std::string::npos);
  return out;
}

}  // namespace xserial
