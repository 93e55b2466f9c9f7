// x.json: the object-to-JSON front end of the JSON library.
//
//   xj(obj)              renders the published state of obj as compact JSON text
//                        (persistence format, opened by "$type" with the class name).
//   xjtoObject(j, obj)   fills the existing object obj from the JSON text j; answers
//                        false for an empty text or a load that failed.
//
// Both serialize on one process-wide lock: the persistence changes process-wide values
// for the length of each call.
#pragma once

#include <string>

namespace rtl {
class TObject;
}

std::string xj(rtl::TObject* aobject);
bool xjtoObject(const std::string& j, rtl::TObject* aobject);
