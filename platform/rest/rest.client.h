// The REST client of the framework: calls an operation of a registered contract on a
// server by the framework's own routing and binding rules, over libcurl.
//
//   rest::TRestClient client("http://127.0.0.1:2002/demo");
//   std::string rows = client.Call<std::string>(IDBService::Contract(), "GetHotTable",
//                                               std::string("items"));
//
// A call goes to <base URL>/<service>/<operation> with the operation's method. GET
// parameters travel in the query string; POST parameters as the members of a JSON
// object in the body, a query parameter in the query string, a stream parameter as the
// raw body. Answers: a scalar result is read from {"value": ...}; an object result is
// its JSON text; a stream result the raw body; 204 is an empty answer. Redirections
// (3xx with a Location) are followed, five at most and to http or https only; a POST keeps
// its method and body except after 303.
//
// Failures raise ERestClientError: the server not reachable (status 0, the transport's
// message), an error status (the answer's "message", or its text), an answer that does
// not fit the result type, an answer larger than MaxAnswerBytes, too many redirections,
// or a 3xx answer without a place to go (never taken as the result).
//
// A client may be used by several threads at once; each call has its own transfer.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "liblogtest.h"
#include "reflection.h"
#include "rest.contract.h"

namespace rest {

class ERestClientError : public std::runtime_error {
 public:
  ERestClientError(int status, const std::string& message, std::string body = {})
      : std::runtime_error(message), FStatus(status), FBody(std::move(body)) {}
  // The HTTP status; 0 when no answer came.
  int Status() const { return FStatus; }
  const std::string& Body() const { return FBody; }

 private:
  int FStatus;
  std::string FBody;
};

struct TClientAnswer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

class TRestClient : public rtl::TObject {
  RTL_OBJECT(TRestClient)
 public:
  TBCH_BREL()
  explicit TRestClient(std::string aBaseURL = {});

  // The server's base URL, e.g. "http://127.0.0.1:2002/demo" (a trailing "/" is dropped).
  std::string BaseURL() const;
  void SetBaseURL(const std::string& Value);
  std::int32_t ConnectTimeoutMS() const { return FConnectTimeoutMS.load(); }
  void SetConnectTimeoutMS(std::int32_t Value) { FConnectTimeoutMS.store(Value); }
  // Longest time a whole call may take.
  std::int32_t TimeoutMS() const { return FTimeoutMS.load(); }
  void SetTimeoutMS(std::int32_t Value) { FTimeoutMS.store(Value); }

  static constexpr std::size_t MaxAnswerBytes = std::size_t{256} << 20;

  // The URL of an operation.
  std::string OperationURL(const TContract& c, const TOperation& op) const;
  // One call; the arguments in the operation's parameter order (a stream argument is read
  // from its current position to its end). Raises ERestClientError for an error status.
  TClientAnswer Invoke(const TOperation& op, const std::vector<TArgValue>& args) const;
  TClientAnswer Invoke(const TContract& c, std::string_view opName, const std::vector<TArgValue>& args) const;

  // A typed call: R is the operation's result type (std::string, bool, std::int32_t,
  // std::int64_t, double, rtl::Variant; std::string also takes an object's JSON text or
  // a stream's bytes; void ignores the answer).
  template <class R, class... A>
  R Call(const TContract& c, std::string_view opName, A&&... args) const {
    std::vector<TArgValue> v;
    v.reserve(sizeof...(A));
    (v.push_back(ToArg(std::forward<A>(args))), ...);
    TClientAnswer a = Invoke(c, opName, v);
    if constexpr (std::is_void_v<R>) {
      (void)a;
    } else {
      return ResultOf<R>(Find(c, opName), a);
    }
  }

  // The result of an answer as the operation gives it.
  static rtl::Variant ScalarOf(const TOperation& op, const TClientAnswer& a);
  static std::string TextOf(const TOperation& op, const TClientAnswer& a);

 private:
  static const TOperation& Find(const TContract& c, std::string_view opName);
  template <class T>
  static TArgValue ToArg(T&& x) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, TStream> || std::is_base_of_v<TStream, U>) return TArgValue(static_cast<TStream*>(&x));
    else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) return TArgValue(std::string(x));
    else return TArgValue(U(std::forward<T>(x)));
  }
  template <class R>
  static R ResultOf(const TOperation& op, const TClientAnswer& a) {
    if constexpr (std::is_same_v<R, std::string>) return TextOf(op, a);
    else if constexpr (std::is_same_v<R, rtl::Variant>) return ScalarOf(op, a);
    else if constexpr (std::is_same_v<R, bool>) return ScalarOf(op, a).ToBool();
    else if constexpr (std::is_same_v<R, std::int32_t>) return ScalarOf(op, a).ToInt32();
    else if constexpr (std::is_same_v<R, std::int64_t>) return ScalarOf(op, a).ToInt64();
    else if constexpr (std::is_same_v<R, double>) return ScalarOf(op, a).ToDouble();
    else static_assert(sizeof(R) == 0, "result type not supported by the REST client");
  }

  mutable std::mutex FLock;
  std::string FBaseURL;
  std::atomic<std::int32_t> FConnectTimeoutMS{10000};
  std::atomic<std::int32_t> FTimeoutMS{60000};
};

}  // namespace rest
