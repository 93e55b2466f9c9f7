// Fuzz entry for the REST framework's argument binding.
//
// Input: the first byte picks an operation of a small contract (every parameter type
// and source); the bytes up to the first line break are the query string, the rest is
// the JSON request body. Binding either gives one argument of the declared type per
// parameter or raises rest::EHttpError with status 400; anything else aborts. Bound
// strings are written back as an answer, which must be JSON that reads back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jsonmodel.h"
#include "rest.h"

namespace {

class IFuzz : public rest::IService {
  REST_INTERFACE(IFuzz)
 public:
  virtual std::string Text(std::string a, std::string b) = 0;
  virtual bool Types(bool b, std::int32_t i, std::int64_t l, double d, rtl::Variant v) = 0;
  virtual std::string Query(std::string q, bool b, std::int32_t i, double d) = 0;
  virtual std::string Mixed(std::string a, std::string q) = 0;
  virtual bool Stream(rest::TStream& s, std::string name) = 0;
  virtual double Get(double A, double B) = 0;
};

}  // namespace

REST_CONTRACT(IFuzz)
  .post("Text", &IFuzz::Text, {"a", "b"})
  .post("Types", &IFuzz::Types, {"b", "i", "l", "d", "v"})
  .post("Query", &IFuzz::Query, {rest::query("q"), rest::query("b"), rest::query("i"), rest::query("d")})
  .post("Mixed", &IFuzz::Mixed, {"a", rest::query("q")})
  .op("Stream", &IFuzz::Stream, {rest::body("s"), rest::query("name")})
  .get("Get", &IFuzz::Get, {"A", "B"})
REST_END

namespace {

bool Ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

void CheckString(const std::string& s) {
  rest::TResult r;
  r.Kind = rest::ResultKind::String;
  r.Scalar = rtl::Variant(s);
  const std::string json = rest::ResultJSON(r);
  auto v = rtl::TryParseJSONValue(json);
  if (!v || !v->AsObject()) std::abort();  // the answer is not JSON
  const rtl::TJSONValue* value = v->AsObject()->Get("value");
  if (!value || !value->AsString()) std::abort();
  if (Ascii(s) && value->AsString()->Text() != s) std::abort();  // lost or changed text
  for (unsigned char c : json)
    if (c >= 0x80) std::abort();  // answers are ASCII JSON
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& ops = IFuzz::Contract().Operations();
  const rest::TOperation& op = *ops[data[0] % ops.size()];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nl = rest.find('\n');
  const std::string query = nl == std::string::npos ? std::string() : rest.substr(0, nl);
  const std::string body = nl == std::string::npos ? rest : rest.substr(nl + 1);
  rest::TMemoryStream stream(body);
  try {
    auto args = rest::BindArguments(op, body, rest::ParseQuery(query), &stream);
    if (args.size() != op.Params.size()) std::abort();
    for (std::size_t i = 0; i < args.size(); ++i) {
      const rest::ValueType t = op.Params[i].Type;
      const std::size_t want = t == rest::ValueType::String    ? 0
                               : t == rest::ValueType::Boolean ? 1
                               : t == rest::ValueType::Int32   ? 2
                               : t == rest::ValueType::Int64   ? 3
                               : t == rest::ValueType::Double  ? 4
                               : t == rest::ValueType::Variant ? 5
                                                               : 6;
      if (args[i].index() != want) std::abort();
      if (const auto* s = std::get_if<std::string>(&args[i])) CheckString(*s);
      if (const auto* v = std::get_if<rtl::Variant>(&args[i])) {
        rest::TResult r;
        r.Kind = rest::ResultKind::Variant;
        r.Scalar = *v;
        if (!rtl::TryParseJSONValue(rest::ResultJSON(r))) std::abort();
      }
    }
  } catch (const rest::EHttpError& e) {
    if (e.Status() != 400) std::abort();
  }
  return 0;
}
