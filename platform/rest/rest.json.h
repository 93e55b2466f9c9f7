// JSON of the REST framework: argument binding from a request and the answer bodies.
//
// Answers: an object is written as its reflected fields (base class first, each named
// after the field with one leading capital "F" dropped); a list object
// (rtl::TGenericObjectList, rtl::TList) as an array of such objects; scalars as
// {"value": ...}; errors as {"status": n, "error": reason, "message": text}.
// Strings come out as ASCII JSON (\uXXXX for every character of code 128 or more).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reflection.h"
#include "rest.contract.h"

namespace rest {

// The arguments of `op` in parameter order. JSON members come from `jsonBody` (an
// object; empty text counts as {}), query parameters from `query`, the stream
// parameter is `body`. Failures raise EHttpError 400 naming the parameter.
std::vector<TArgValue> BindArguments(const TOperation& op, std::string_view jsonBody,
                                     const std::vector<std::pair<std::string, std::string>>& query,
                                     TStream* body);

// JSON member name of a field: one leading capital "F" dropped.
std::string FieldMemberName(const std::string& fieldName);

// Appends `text` as a JSON string literal.
void AppendJSONString(std::string& out, std::string_view text);
// Appends an object's fields as a JSON object (a list object as an array); null for none.
void AppendObjectJSON(std::string& out, const rtl::TObject* obj);
// Appends a value of a reflected type.
void AppendValueJSON(std::string& out, const rtl::TypeInfo& type, const rtl::Variant& value);
// A variant by its own type (arrays as JSON arrays, empty and null as null).
void AppendVariantJSON(std::string& out, const rtl::Variant& value);

// The JSON body of a scalar, variant or object result (not for streams).
std::string ResultJSON(const TResult& result);
// {"status":404,"error":"Not Found","message":"..."}
std::string ErrorJSON(int status, std::string_view message);
// "yyyy-mm-ddThh:nn:ss.zzz" of the stored value.
std::string DateTimeISO(rtl::TDateTime dt);
// True for list objects, which are written as arrays.
bool IsListObject(const rtl::TObject* obj);
bool IsListClass(const rtl::ClassInfo& cls);
// The element class of a list class when it can be told from the class: its attribute
// "ItemClass" (argument: the class name), an object of it when it is creatable, or its
// name ("TObjectList<X>" names X); nullptr otherwise.
const rtl::ClassInfo* ListItemClass(const rtl::ClassInfo& cls);

}  // namespace rest
