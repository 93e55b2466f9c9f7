/*
 * Holds what an operation can learn about its request and owns the objects it hands over for later
 * freeing. A context parses the query string once, when it is built, and shares a TObjectManager.
 * TRequestScope puts a context into a thread-local pointer, CurrentRequest reads that pointer, and
 * ManageObject uses it to find the manager, so a scope must be open on the same thread first. The
 * URL and escaping helpers are plain functions without state.
 */
#include "rest.context.h"

#include <algorithm>
#include "strutils.h"

namespace rest {

RTL_CLASS(TObjectManager, rtl::TObject)
  .readonly("Count", &TObjectManager::Count)
RTL_END

const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

TObjectManager::~TObjectManager() { FreeAll(); }

// FSet decides whether the object is new, FOrder remembers when it came; both change under one
// lock so that they hold the same objects.
void TObjectManager::Add(rtl::TObject* obj) {
  if (!obj) return;
  std::lock_guard<std::mutex> g(FLock);
  if (FSet.insert(obj).second) FOrder.push_back(obj);
}

bool TObjectManager::Contains(const rtl::TObject* obj) const {
  std::lock_guard<std::mutex> g(FLock);
  return FSet.count(obj) != 0;
}

std::int32_t TObjectManager::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<std::int32_t>(FOrder.size());
}

void TObjectManager::FreeAll() {
  std::vector<rtl::TObject*> items;
  {
    std::lock_guard<std::mutex> g(FLock);
    // The list is taken out under the lock and deleted after it is released, so a destructor that
    // calls back into this manager does not deadlock on FLock.
    items.swap(FOrder);
    FSet.clear();
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) delete *it;
}

// ---- URL helpers ------------------------------------------------------------------


std::string UrlDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both hex digits must be present: "a%20b" gives 2 * 16 + 0 = 32, a blank, while "100%" and
    // "%zz" are copied as they stand. Decoded bytes are not looked at again, so "%2541" ends as
    // "%41".
    if (c == '%' && i + 2 < text.size()) {
      int h = rtl::HexDigitValue(text[i + 1]), l = rtl::HexDigitValue(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. "a=1&&b" gives (a, 1)
// and (b, ""); only the first "=" of a part separates, so "a=b=c" gives the value "b=c".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace_back(UrlDecode(part, true), std::string());
      else out.emplace_back(UrlDecode(part.substr(0, eq), true), UrlDecode(part.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// ---- context ----------------------------------------------------------------------

TRequestContext::TRequestContext() : FManager(std::make_shared<TObjectManager>()) {}

TRequestContext::TRequestContext(std::string method, std::string target, THeaderList headers, std::string remote)
    : FMethod(std::move(method)),
      FTarget(std::move(target)),
      FRemote(std::move(remote)),
      FHeaders(std::move(headers)),
      FManager(std::make_shared<TObjectManager>()) {
  // Reads FTarget, because the parameter target has already been moved from.
  std::size_t q = FTarget.find('?');
  if (q != std::string::npos) FQuery = ParseQuery(std::string_view(FTarget).substr(q + 1));
}

// The managed objects go with the last holder of the manager, so a caller keeping SharedManager()
// keeps them alive past the context.
TRequestContext::~TRequestContext() = default;

std::string TRequestContext::Header(std::string_view name) const {
  for (const auto& [k, v] : FHeaders)
    if (rtl::SameText(k, name)) return v;
  return std::string();
}

bool TRequestContext::HasHeader(std::string_view name) const {
  return std::any_of(FHeaders.begin(), FHeaders.end(), [&](const auto& kv) { return rtl::SameText(kv.first, name); });
}

// Names are compared with exact case, unlike headers; of repeated names the first wins.
std::string TRequestContext::Query(std::string_view name) const {
  for (const auto& [k, v] : FQuery)
    if (k == name) return v;
  return std::string();
}

bool TRequestContext::HasQuery(std::string_view name) const {
  return std::any_of(FQuery.begin(), FQuery.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string TRequestContext::WSGuid() const {
  std::string v = Header("wsg");
  // The cut comes before the removal, so the result can be shorter than 256 bytes. The unsigned
  // cast below keeps UTF-8 bytes, which would be negative, and so under 32, where char is signed.
  if (v.size() > 256) v.resize(256);
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }),
          v.end());
  return v;
}

namespace {
thread_local TRequestContext* tCurrent = nullptr;
}

TRequestContext* CurrentRequest() { return tCurrent; }

// The previous pointer is saved before the body replaces it, which lets scopes nest; they must end
// in reverse order on the thread that opened them.
TRequestScope::TRequestScope() : FOwn(std::make_unique<TRequestContext>()), FCtx(FOwn.get()), FPrevious(tCurrent) {
  tCurrent = FCtx;
}

TRequestScope::TRequestScope(TRequestContext& ctx) : FCtx(&ctx), FPrevious(tCurrent) { tCurrent = FCtx; }

// Runs before FOwn is destroyed, so objects freed with an owned context already see the previous
// request as current.
TRequestScope::~TRequestScope() { tCurrent = FPrevious; }

rtl::TObject* ManageObject(rtl::TObject* obj) {
  TRequestContext* ctx = CurrentRequest();
  if (!ctx) {
    // Freed before the throw, so the caller must not touch the object after this exception.
    delete obj;
    throw EHttpError(500, "Managed object outside a request");
  }
  ctx->Manager().Add(obj);
  return obj;
}

std::string EscapeControls(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const unsigned char c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 15];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace rest
