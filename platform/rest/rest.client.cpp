// The REST client over libcurl (see rest.client.h).
#include "rest.client.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "jsonmodel.h"
#include "strutils.h"

namespace rest {

// Access by property name goes through the same getters and setters as direct calls, so a BaseURL
// set this way also loses its trailing slashes.
RTL_CLASS(TRestClient, rtl::TObject)
  .prop("BaseURL", &TRestClient::BaseURL, &TRestClient::SetBaseURL)
  .prop("ConnectTimeoutMS", &TRestClient::ConnectTimeoutMS, &TRestClient::SetConnectTimeoutMS)
  .prop("TimeoutMS", &TRestClient::TimeoutMS, &TRestClient::SetTimeoutMS)
RTL_END

namespace {

// Redirections a call follows before it fails.
constexpr int kMaxRedirects = 5;

// libcurl wants its global set-up done before handles are used from several threads; call_once
// makes concurrent first calls wait until one of them has done it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets a unique_ptr own the handle, so a throw in the middle of Invoke still cleans it up.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Collects the answer of one transfer. TooLarge tells Invoke that WriteBody itself stopped the
// transfer, which the curl error code alone would not say.
struct Sink {
  std::string Data;
  bool TooLarge = false;
};

// libcurl may deliver a body in many pieces, so the limit is checked against the sum. The test
// comes before the append: Data can reach MaxAnswerBytes (256 << 20 = 268435456) but not pass it.
// Returning fewer bytes than were delivered makes curl_easy_perform fail.
size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  const size_t n = size * nmemb;
  if (s->Data.size() + n > TRestClient::MaxAnswerBytes) {
    s->TooLarge = true;
    return 0;  // ends the transfer
  }
  s->Data.append(ptr, n);
  return n;
}

std::string Escape(CURL* c, const std::string& s) {
  // A length of 0 makes libcurl measure the text with strlen; the terminator behind data() keeps
  // an empty string empty.
  char* e = curl_easy_escape(c, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

std::string DoubleText(double d) {
  // JSON has no form for NaN or infinity, so such a number is refused while Invoke is still
  // building the request, before anything is sent.
  if (!std::isfinite(d)) throw ERestClientError(0, "A number argument is not finite");
  return rtl::TJSONNumber(d).Text();
}

// The argument as query-string text.
std::string ArgText(const TParam& p, const TArgValue& v) {
  // The case numbers are positions in TArgValue (0 string, 1 bool, 2 int32, 3 int64, 4 double, 5
  // Variant, 6 stream). A change of that type's order must be made here, in ArgJSON and in
  // Invoke's stream test too.
  switch (v.index()) {
    case 0: return std::get<std::string>(v);
    case 1: return std::get<bool>(v) ? "true" : "false";
    case 2: return std::to_string(std::get<std::int32_t>(v));
    case 3: return std::to_string(std::get<std::int64_t>(v));
    case 4: return DoubleText(std::get<double>(v));
    case 5: return std::get<rtl::Variant>(v).ToString();
    default: throw ERestClientError(0, "Parameter \"" + p.Name + "\": a stream cannot travel in the query string");
  }
}

// The argument as a JSON value.
std::string ArgJSON(const TParam& p, const TArgValue& v) {
  rtl::TJSONWriteOptions o;
  o.AsciiOnly = true;
  o.EscapeSlash = false;
  switch (v.index()) {
    case 0: return rtl::QuoteJSONString(std::get<std::string>(v), o);
    case 1: return std::get<bool>(v) ? "true" : "false";
    case 2: return std::to_string(std::get<std::int32_t>(v));
    case 3: return std::to_string(std::get<std::int64_t>(v));
    case 4: return DoubleText(std::get<double>(v));
    case 5: {
      const rtl::Variant& x = std::get<rtl::Variant>(v);
      if (x.IsEmptyOrNull()) return "null";
      if (x.IsString()) return rtl::QuoteJSONString(x.ToString(), o);
      // Asked before IsNumeric, so that a boolean is written as true or false and not as a number.
      if (x.VarType() == rtl::varBoolean) return x.ToBool() ? "true" : "false";
      if (x.IsNumeric()) {
        // Whole numbers skip the double path, which would round a value such as 9007199254740993
        // (2^53 + 1).
        if (x.IsOrdinal()) return std::to_string(x.ToInt64());
        return DoubleText(x.ToDouble());
      }
      return rtl::QuoteJSONString(x.ToString(), o);
    }
    default: throw ERestClientError(0, "Parameter \"" + p.Name + "\": a stream is the raw body");
  }
}

// Reads until Read gives 0, so a short read does not end the loop. The whole stream is held in
// memory, under the same limit as an answer.
std::string ReadStream(TStream& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    const size_t n = s.Read(buf, sizeof buf);
    if (n == 0) break;
    if (out.size() + n > TRestClient::MaxAnswerBytes) throw ERestClientError(0, "The stream argument is too large");
    out.append(buf, n);
  }
  return out;
}

// The message of an error answer: its "message" member, else its text.
std::string ErrorMessage(int status, const std::string& body) {
  std::string msg;
  if (auto doc = rtl::TryParseJSONValue(body)) {
    if (const rtl::TJSONObject* o = doc->AsObject())
      if (const rtl::TJSONValue* m = o->Get("message")) msg = m->Value();
  }
  // Reached with an empty msg when the body is not JSON, not an object, or has no "message" text.
  // The cut affects only the message; Invoke passes the full body to the exception. A 404 with
  // {"message":"no item"} reads "HTTP 404: no item", one with an empty body just "HTTP 404".
  if (msg.empty()) msg = body.size() > 512 ? body.substr(0, 512) : body;
  return "HTTP " + std::to_string(status) + (msg.empty() ? std::string() : ": " + msg);
}

rtl::Variant JSONScalar(const rtl::TJSONValue& v) {
  switch (v.Kind()) {
    case rtl::TJSONKind::String: return rtl::Variant(v.AsString()->Text());
    case rtl::TJSONKind::True: return rtl::Variant(true);
    case rtl::TJSONKind::False: return rtl::Variant(false);
    case rtl::TJSONKind::Null: return rtl::Variant::Null();
    case rtl::TJSONKind::Number: {
      const rtl::TJSONNumber* n = v.AsNumber();
      // The integer form is tried first to keep all digits; a number that has none, such as 1.5,
      // becomes a double.
      if (auto i = n->AsInt64()) return rtl::Variant(static_cast<long long>(*i));
      return rtl::Variant(n->AsDouble());
    }
    // Arrays and objects have no scalar form and are handed on as their JSON text.
    default: return rtl::Variant(v.ToJSON());
  }
}

}  // namespace

TRestClient::TRestClient(std::string aBaseURL) { SetBaseURL(aBaseURL); }

// Returns a copy made under the lock, since a reference could be read while another thread is in
// SetBaseURL.
std::string TRestClient::BaseURL() const {
  std::lock_guard<std::mutex> g(FLock);
  return FBaseURL;
}

// Dropping the slashes here lets OperationURL add its own "/" without doubling it. The trimming
// works on a local copy, so the lock is held just for the move.
void TRestClient::SetBaseURL(const std::string& Value) {
  std::string v = Value;
  while (!v.empty() && v.back() == '/') v.pop_back();
  std::lock_guard<std::mutex> g(FLock);
  FBaseURL = std::move(v);
}

std::string TRestClient::OperationURL(const TContract& c, const TOperation& op) const {
  return BaseURL() + "/" + c.Name() + "/" + op.Name;
}

// Compares with exact case, unlike TContract::Find. The reference points into the contract's own
// list and is good for as long as the contract lives.
const TOperation& TRestClient::Find(const TContract& c, std::string_view opName) {
  for (const auto& op : c.Operations())
    if (op->Name == opName) return *op;
  throw ERestClientError(0, "Service \"" + c.Name() + "\" has no operation \"" + std::string(opName) + "\"");
}

TClientAnswer TRestClient::Invoke(const TContract& c, std::string_view opName,
                                  const std::vector<TArgValue>& args) const {
  return Invoke(Find(c, opName), args);
}

TClientAnswer TRestClient::Invoke(const TOperation& op, const std::vector<TArgValue>& args) const {
  // The URL is built from the contract's name, so an operation filled in by hand needs its
  // Contract set as the builder does.
  if (!op.Contract) throw ERestClientError(0, "Operation \"" + op.Name + "\" belongs to no contract");
  // The loop below indexes args by parameter position and relies on equal counts.
  if (args.size() != op.Params.size())
    throw ERestClientError(0, "Operation \"" + op.Name + "\" takes " + std::to_string(op.Params.size()) +
                                  " arguments, not " + std::to_string(args.size()));
  const std::string base = BaseURL();
  if (base.empty()) throw ERestClientError(0, "The REST client has no base URL");
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw ERestClientError(0, "The HTTP client cannot be made");
  CURL* h = curl.get();

  const bool isGet = op.Method == "GET";
  std::string url = OperationURL(*op.Contract, op);
  std::string query, members, raw;
  bool hasStream = false;
  for (std::size_t i = 0; i < op.Params.size(); ++i) {
    const TParam& p = op.Params[i];
    const TArgValue& v = args[i];
    // A Default source is resolved by method: the query string for GET, a JSON member otherwise.
    // With GET, Find(id = 7) of service Demo becomes <base>/Demo/Find?id=7; with POST, Echo(text =
    // "hi") sends {"text":"hi"}.
    const bool inQuery = p.Source == ParamSource::Query || (p.Source == ParamSource::Default && isGet);
    if (p.Source == ParamSource::Stream) {
      TStream* s = v.index() == 6 ? std::get<TStream*>(v) : nullptr;
      if (!s) throw ERestClientError(0, "Parameter \"" + p.Name + "\": a stream is needed");
      raw = ReadStream(*s);
      hasStream = true;
    } else if (inQuery) {
      query += (query.empty() ? "" : "&") + Escape(h, p.Name) + "=" + Escape(h, ArgText(p, v));
    } else {
      members += (members.empty() ? "" : ",") + rtl::QuoteJSONString(p.Name) + ":" + ArgJSON(p, v);
    }
  }
  if (!query.empty()) url += "?" + query;

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // The list must be released before the append: for a non-empty list curl_slist_append returns
  // the same head, and reset would then free the list it had just stored.
  auto addHeader = [&](const char* line) { headers.reset(curl_slist_append(headers.release(), line)); };
  addHeader("Accept: application/json, application/octet-stream");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which is not workable when several threads
  // make calls.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirections are followed, a few at most and to http or https only; a POST stays a
  // POST with its body (301, 302, 307, 308), a 303 becomes a GET as HTTP says.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeoutMS()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(TimeoutMS()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (isGet) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (hasStream) {
      body = std::move(raw);
      addHeader("Content-Type: application/octet-stream");
    } else {
      body = "{" + members + "}";
      addHeader("Content-Type: application/json");
    }
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body is declared outside the branch and must
    // stay unchanged until the transfer ends. The explicit size lets a stream with zero bytes
    // through whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Set after the last addHeader, when the list is complete; it too is borrowed by the handle and
  // must outlive the transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  // Checked before rc, because a transfer stopped by WriteBody also fails with a curl error and
  // would be reported as an unreachable server.
  if (sink.TooLarge) throw ERestClientError(0, "The answer of " + url + " is larger than the client takes");
  if (rc != CURLE_OK)
    throw ERestClientError(0, "Cannot reach " + url + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* ctype = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype);
  TClientAnswer a;
  a.Status = static_cast<int>(status);
  // The pointer belongs to the handle and is null when the answer has no such header, hence the
  // copy into a string.
  a.ContentType = ctype ? ctype : "";
  a.Body = std::move(sink.Data);
  if (a.Status >= 300 && a.Status < 400) {
    // A redirection that could not be followed (no place to go): never an answer.
    char* where = nullptr;
    // After followed redirections this is the last address asked, which may differ from url.
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &where);
    throw ERestClientError(a.Status, "The answer of " + std::string(where ? where : url.c_str()) + " is a redirection (HTTP " +
                                         std::to_string(a.Status) + ") without a place to go", a.Body);
  }
  if (a.Status >= 400 || a.Status < 200) throw ERestClientError(a.Status, ErrorMessage(a.Status, a.Body), a.Body);
  return a;
}

// An empty answer gives an empty Variant without parsing. Otherwise {"value": 5} gives 5 and
// {"value": null} gives Null, while an object without "value", or JSON that is no object, raises.
rtl::Variant TRestClient::ScalarOf(const TOperation& op, const TClientAnswer& a) {
  if (a.Status == 204 || a.Body.empty()) return rtl::Variant();
  std::unique_ptr<rtl::TJSONValue> doc;
  try {
    doc = rtl::ParseJSONValue(a.Body);
  } catch (const std::exception& e) {
    throw ERestClientError(a.Status, "The answer of \"" + op.Name + "\" is not JSON: " + e.what(), a.Body);
  }
  const rtl::TJSONObject* o = doc->AsObject();
  const rtl::TJSONValue* v = o ? o->Get("value") : nullptr;
  if (!v) throw ERestClientError(a.Status, "The answer of \"" + op.Name + "\" has no value", a.Body);
  return JSONScalar(*v);
}

// Object, stream and void results pass the body through unparsed; the scalar kinds are unwrapped
// by ScalarOf, with null and an empty answer both becoming "".
std::string TRestClient::TextOf(const TOperation& op, const TClientAnswer& a) {
  switch (op.Result) {
    case ResultKind::Object:
    case ResultKind::Stream:
    case ResultKind::None:
      return a.Body;
    default: {
      const rtl::Variant v = ScalarOf(op, a);
      return v.IsEmptyOrNull() ? std::string() : v.ToString();
    }
  }
}

}  // namespace rest
