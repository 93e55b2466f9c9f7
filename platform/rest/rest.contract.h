// Service contracts of the REST framework: declared next to their interfaces, like the
// reflection registry, and registered by an explicit start-up call.
//
//   // header
//   class IDemo : public rest::IService {
//     REST_INTERFACE(IDemo)                       // first in the body
//    public:
//     virtual std::string Echo(std::string text) = 0;
//     virtual TThing* Find(std::int32_t id) = 0;  // reflected object; nullptr answers 404
//     virtual bool Store(rest::TStream& data, std::string name) = 0;
//   };
//   // one source file
//   REST_CONTRACT(IDemo)                          // service name "Demo"
//     .post("Echo", &IDemo::Echo, {"text"})       // JSON body member
//     .get("Find", &IDemo::Find, {"id"})          // GET: query string
//     .op("Store", &IDemo::Store, {rest::body("data"), rest::query("name")})  // POST
//   REST_END
//   // start-up
//   rest::RegisterService<IDemo, TDemo>();        // or RegisterContract<IDemo>() alone: 501
//
// Parameter types: std::string, bool, std::int32_t, std::int64_t, double, rtl::Variant,
// rest::TStream& (raw body). Result types: void, those scalars, T* of a reflected class
// (a list object becomes an array), std::unique_ptr<rest::TStream>.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "reflection.h"
#include "rest.stream.h"
#include "variant.h"

namespace rest {

class EContractError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Base of every contract interface.
class IService {
 public:
  virtual ~IService();
};

enum class ParamSource : std::uint8_t {
  Default,  // JSON body member for POST, query string for GET (resolved when declared)
  Member,   // member of the JSON object in the request body
  Query,    // query-string parameter
  Stream,   // the raw request body
};
const char* ParamSourceName(ParamSource s);  // "member", "query", "stream"

enum class ValueType : std::uint8_t { String, Boolean, Int32, Int64, Double, Variant, Stream };
const char* ValueTypeName(ValueType t);  // "string", "boolean", ...

enum class ResultKind : std::uint8_t { None, String, Boolean, Int32, Int64, Double, Variant, Object, Stream };

struct ParamSpec {
  std::string Name;
  ParamSource Source = ParamSource::Default;
  ParamSpec(const char* name) : Name(name) {}
  ParamSpec(std::string name, ParamSource source = ParamSource::Default) : Name(std::move(name)), Source(source) {}
};
inline ParamSpec query(std::string name) { return ParamSpec(std::move(name), ParamSource::Query); }
inline ParamSpec body(std::string name) { return ParamSpec(std::move(name), ParamSource::Stream); }
inline ParamSpec member(std::string name) { return ParamSpec(std::move(name), ParamSource::Member); }

struct TParam {
  std::string Name;
  ParamSource Source;
  ValueType Type;
};

// A bound argument.
using TArgValue = std::variant<std::string, bool, std::int32_t, std::int64_t, double, rtl::Variant, TStream*>;

// What an operation gave back.
struct TResult {
  ResultKind Kind = ResultKind::None;
  rtl::Variant Scalar;                  // String .. Variant
  rtl::TObject* Object = nullptr;       // Object (nullptr: not found)
  std::unique_ptr<TStream> Stream;      // Stream (nullptr: empty)
};

class TContract;

struct TOperation {
  std::string Name;
  std::string Method;  // "GET" or "POST"
  std::vector<TParam> Params;
  ResultKind Result = ResultKind::None;
  const rtl::ClassInfo& (*ResultClassFn)() = nullptr;  // Object results
  const TContract* Contract = nullptr;
  std::function<TResult(IService&, std::vector<TArgValue>&)> Invoke;
  // Error answers of its own that the operation may give, for the OpenAPI document.
  std::vector<std::pair<int, std::string>> Errors;

  const rtl::ClassInfo* ResultClass() const { return ResultClassFn ? &ResultClassFn() : nullptr; }
  bool HasStreamParam() const;
};

class TContract {
 public:
  explicit TContract(std::string interfaceName);
  TContract(const TContract&) = delete;
  TContract& operator=(const TContract&) = delete;

  const std::string& InterfaceName() const { return FInterface; }  // "IFileService"
  const std::string& Name() const { return FName; }                 // "FileService"
  const std::vector<std::unique_ptr<TOperation>>& Operations() const { return FOps; }
  // Exact name first, then without regard to ASCII case; nullptr when none.
  const TOperation* Find(std::string_view name) const;

 private:
  template <class I>
  friend class ContractBuilder;
  std::string FInterface, FName;
  std::vector<std::unique_ptr<TOperation>> FOps;
};

namespace detail {

template <class A>
constexpr ValueType ValueTypeOf() {
  using T = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<T, std::string>) return ValueType::String;
  else if constexpr (std::is_same_v<T, bool>) return ValueType::Boolean;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ValueType::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ValueType::Int64;
  else if constexpr (std::is_same_v<T, double>) return ValueType::Double;
  else if constexpr (std::is_same_v<T, rtl::Variant>) return ValueType::Variant;
  else if constexpr (std::is_same_v<T, TStream>) {
    static_assert(std::is_lvalue_reference_v<A>, "a stream parameter is taken as rest::TStream&");
    return ValueType::Stream;
  } else {
    static_assert(sizeof(T) == 0, "parameter type not supported by the REST framework");
  }
}

template <class A>
decltype(auto) ArgAs(TArgValue& v) {
  using T = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<T, TStream>) return *std::get<TStream*>(v);
  else return std::get<T>(v);
}

template <class R>
TResult MakeResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  TResult out;
  if constexpr (std::is_same_v<T, std::string>) { out.Kind = ResultKind::String; out.Scalar = rtl::Variant(std::string(r)); }
  else if constexpr (std::is_same_v<T, bool>) { out.Kind = ResultKind::Boolean; out.Scalar = rtl::Variant(static_cast<bool>(r)); }
  else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) { out.Kind = ResultKind::Int32; out.Scalar = rtl::Variant(static_cast<std::int32_t>(r)); }
  else if constexpr (std::is_integral_v<T>) { out.Kind = ResultKind::Int64; out.Scalar = rtl::Variant(static_cast<long long>(r)); }
  else if constexpr (std::is_floating_point_v<T>) { out.Kind = ResultKind::Double; out.Scalar = rtl::Variant(static_cast<double>(r)); }
  else if constexpr (std::is_same_v<T, rtl::Variant>) { out.Kind = ResultKind::Variant; out.Scalar = r; }
  else if constexpr (std::is_pointer_v<T>) {
    static_assert(std::is_base_of_v<rtl::TObject, std::remove_cv_t<std::remove_pointer_t<T>>>, "object results are rtl::TObject descendants");
    out.Kind = ResultKind::Object;
    out.Object = const_cast<rtl::TObject*>(static_cast<const rtl::TObject*>(r));
  } else if constexpr (std::is_same_v<T, std::unique_ptr<TStream>>) { out.Kind = ResultKind::Stream; out.Stream = std::move(r); }
  else static_assert(sizeof(T) == 0, "result type not supported by the REST framework");
  return out;
}

template <class R>
constexpr ResultKind ResultKindOf() {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_void_v<T>) return ResultKind::None;
  else if constexpr (std::is_same_v<T, std::string>) return ResultKind::String;
  else if constexpr (std::is_same_v<T, bool>) return ResultKind::Boolean;
  else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) return ResultKind::Int32;
  else if constexpr (std::is_integral_v<T>) return ResultKind::Int64;
  else if constexpr (std::is_floating_point_v<T>) return ResultKind::Double;
  else if constexpr (std::is_same_v<T, rtl::Variant>) return ResultKind::Variant;
  else if constexpr (std::is_pointer_v<T>) return ResultKind::Object;
  else return ResultKind::Stream;
}

template <class R>
auto ResultClassOf() -> const rtl::ClassInfo& (*)() {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_pointer_v<T>) return &std::remove_cv_t<std::remove_pointer_t<T>>::StaticClass;
  else return nullptr;
}

template <class I, class F, class R, class... A, std::size_t... N>
TResult CallWith(I& obj, F fn, std::vector<TArgValue>& args, std::index_sequence<N...>) {
  if constexpr (std::is_void_v<R>) {
    (obj.*fn)(ArgAs<A>(args[N])...);
    return TResult{};
  } else {
    return MakeResult((obj.*fn)(ArgAs<A>(args[N])...));
  }
}

void FinishOperation(TOperation& op, const std::vector<ParamSpec>& specs, const std::vector<ValueType>& types);
void RegisterEntry(const TContract& contract, std::function<std::unique_ptr<IService>()> factory);

}  // namespace detail

template <class I>
class ContractBuilder {
 public:
  explicit ContractBuilder(TContract& c) : FC(c) {}
  ContractBuilder& self() { return *this; }

  template <class C, class R, class... A>
  ContractBuilder& get(std::string name, R (C::*fn)(A...), std::vector<ParamSpec> params = {}) {
    return Add("GET", std::move(name), fn, std::move(params));
  }
  template <class C, class R, class... A>
  ContractBuilder& post(std::string name, R (C::*fn)(A...), std::vector<ParamSpec> params = {}) {
    return Add("POST", std::move(name), fn, std::move(params));
  }
  // An operation without a method attribute: POST.
  template <class C, class R, class... A>
  ContractBuilder& op(std::string name, R (C::*fn)(A...), std::vector<ParamSpec> params = {}) {
    return Add("POST", std::move(name), fn, std::move(params));
  }
  // An error answer the operation declared just before may give (listed in the OpenAPI
  // document): .get("Find", &IDemo::Find, {"id"}).error(403, "Refused")
  ContractBuilder& error(int status, std::string description) {
    if (FC.FOps.empty()) throw EContractError("error() follows the operation it belongs to");
    FC.FOps.back()->Errors.emplace_back(status, std::move(description));
    return *this;
  }

 private:
  template <class C, class R, class... A>
  ContractBuilder& Add(const char* method, std::string name, R (C::*fn)(A...), std::vector<ParamSpec> params) {
    using F = R (C::*)(A...);
    static_assert(std::is_base_of_v<C, I> || std::is_same_v<C, I>, "the operation must be a member of the contract");
    auto op = std::make_unique<TOperation>();
    op->Name = std::move(name);
    op->Method = method;
    op->Result = detail::ResultKindOf<R>();
    op->ResultClassFn = detail::ResultClassOf<R>();
    op->Contract = &FC;
    op->Invoke = [fn](IService& svc, std::vector<TArgValue>& args) -> TResult {
      I& obj = dynamic_cast<I&>(svc);
      return detail::CallWith<C, F, R, A...>(obj, fn, args, std::index_sequence_for<A...>{});
    };
    detail::FinishOperation(*op, params, {detail::ValueTypeOf<A>()...});
    FC.FOps.push_back(std::move(op));
    return *this;
  }

  TContract& FC;
};

namespace detail {
template <class I>
const TContract& MakeContract(const char* name, void (*describe)(ContractBuilder<I>&)) {
  auto* c = new TContract(name);  // lives for the process, like class information
  ContractBuilder<I> b(*c);
  describe(b);
  return *c;
}
}  // namespace detail

// In the interface body: declares the contract accessor.
#define REST_INTERFACE(I)                                   \
 public:                                                    \
  static const ::rest::TContract& Contract();               \
  static void restDescribe(::rest::ContractBuilder<I>& b_); \
                                                            \
 private:

// In one source file: the contract's operations, closed by REST_END.
#define REST_CONTRACT(I)                                                               \
  const ::rest::TContract& I::Contract() {                                             \
    static const ::rest::TContract& c_ = ::rest::detail::MakeContract<I>(#I, &I::restDescribe); \
    return c_;                                                                         \
  }                                                                                    \
  void I::restDescribe(::rest::ContractBuilder<I>& b_) {                               \
    b_.self()

#define REST_END \
  ;              \
  }

// Registers a contract with no implementation: every operation answers 501.
template <class I>
void RegisterContract() {
  detail::RegisterEntry(I::Contract(), nullptr);
}
// Registers a contract with its implementation (one T per request).
template <class I, class T>
void RegisterService() {
  static_assert(std::is_base_of_v<I, T> && std::is_default_constructible_v<T>,
                "the implementation derives from the contract and has a default constructor");
  detail::RegisterEntry(I::Contract(), [] { return std::unique_ptr<IService>(new T()); });
}

struct TServiceEntry {
  const TContract* Contract = nullptr;
  std::function<std::unique_ptr<IService>()> Factory;  // empty: no implementation
};
// Every registered contract in order of first registration.
std::vector<TServiceEntry> Services();
std::vector<const TContract*> Contracts();
// By service name ("FileService"), exact case; nullptr when not registered.
const TContract* FindContract(std::string_view name);
// Removes a registration (tests).
void UnregisterContract(const TContract& contract);

}  // namespace rest
