#include "x.json.h"

// First cut: the persistence entry points are not wired in yet.
std::string xj(rtl::TObject*) { return {}; }
bool xjtoObject(const std::string&, rtl::TObject*) { return false; }
