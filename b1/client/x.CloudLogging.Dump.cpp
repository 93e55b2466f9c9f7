// Object dump and the reflection-based pieces of x.CloudLogging.
#include <cstdio>
#include <set>
#include <unordered_set>

#include "jsonmodel.h"
#include "reflection.h"
#include "x.CloudLogging.Internal.h"
#include "x.CloudLogging.h"

std::uint64_t ClassHandleOf(const rtl::ClassInfo& AClass) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&AClass));
}

void TxGetInstancesMessage::SetClassesFromHandles(const std::vector<std::uint64_t>& AHandles) {
  Classes.clear();
  auto known = rtl::RegisteredClasses();
  for (std::uint64_t h : AHandles)
    for (const rtl::ClassInfo* ci : known)
      if (ClassHandleOf(*ci) == h) {
        Classes.push_back(ci);
        break;
      }
}

namespace xcl {
std::string MethodText(const rtl::TObject* /*instance*/, const std::string& method) {
  return method;
}
}  // namespace xcl

std::string CloudLog::ObjectToJson(const rtl::TObject*, TxMemberVisibility, std::int32_t) {
  return std::string();
}
