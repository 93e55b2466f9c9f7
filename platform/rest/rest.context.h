// Per-request state of the REST framework, seen from inside an operation.
//
//   rest::CurrentRequest()       the request of the calling worker thread (nullptr outside)
//   rest::Manage(obj)            the request's managed-object set takes the object; it is
//                                freed after the answer is written (a set: an object added
//                                twice is freed once)
//   throw rest::EHttpError(403, "...")   answers with that status and message
//   rest::TRequestScope scope;   a context of its own on the stack, for code that runs
//                                service operations outside a server (tests)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "object.h"
#include "reflection.h"

namespace rest {

// An error with an HTTP status; any other exception leaving an operation answers 500.
class EHttpError : public std::runtime_error {
 public:
  EHttpError(int status, const std::string& message) : std::runtime_error(message), FStatus(status) {}
  int Status() const { return FStatus; }

 private:
  int FStatus;
};

// The reason phrase of a status ("Not Found"); "" for an unknown one.
const char* StatusText(int status);

// The managed-object set of one request; frees its objects when it is destroyed.
class TObjectManager : public rtl::TObject {
  RTL_OBJECT(TObjectManager)
 public:
  TObjectManager() = default;
  ~TObjectManager() override;
  // Takes ownership; an object already in the set is not added again. nullptr: nothing.
  void Add(rtl::TObject* obj);
  bool Contains(const rtl::TObject* obj) const;
  std::int32_t Count() const;
  // Frees every object now (in reverse order of adding).
  void FreeAll();

 private:
  mutable std::mutex FLock;
  std::vector<rtl::TObject*> FOrder;
  std::unordered_set<const rtl::TObject*> FSet;
};

using THeaderList = std::vector<std::pair<std::string, std::string>>;

class TRequestContext {
 public:
  TRequestContext();
  TRequestContext(std::string method, std::string target, THeaderList headers, std::string remote);
  virtual ~TRequestContext();

  const std::string& Method() const { return FMethod; }
  const std::string& Target() const { return FTarget; }        // path and query as sent
  const std::string& RemoteAddress() const { return FRemote; }
  // Header value (name without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const THeaderList& Headers() const { return FHeaders; }
  // Query-string value (percent-decoded); "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const { return FQuery; }
  // The "wsg" header, cut to 256 bytes, control characters removed.
  std::string WSGuid() const;

  TObjectManager& Manager() { return *FManager; }
  std::shared_ptr<TObjectManager> SharedManager() const { return FManager; }

 private:
  std::string FMethod, FTarget, FRemote;
  THeaderList FHeaders;
  std::vector<std::pair<std::string, std::string>> FQuery;
  std::shared_ptr<TObjectManager> FManager;
};

// The request of the calling thread, or nullptr.
TRequestContext* CurrentRequest();

// Makes `ctx` the calling thread's request for the scope's life (the previous one comes
// back afterwards). The default form holds a context of its own.
class TRequestScope {
 public:
  TRequestScope();
  explicit TRequestScope(TRequestContext& ctx);
  ~TRequestScope();
  TRequestScope(const TRequestScope&) = delete;
  TRequestScope& operator=(const TRequestScope&) = delete;
  TRequestContext& Context() { return *FCtx; }

 private:
  std::unique_ptr<TRequestContext> FOwn;
  TRequestContext* FCtx;
  TRequestContext* FPrevious;
};

// Adds to the current request's managed objects and returns the object. Outside a
// request the object cannot be owned by anyone: rest::EHttpError 500 (the object freed).
rtl::TObject* ManageObject(rtl::TObject* obj);
template <class T>
T* Manage(T* obj) {
  ManageObject(obj);
  return obj;
}
template <class T>
T* Manage(std::unique_ptr<T> obj) {
  return Manage(obj.release());
}

// Percent-decoding of a URL component ('+' is a blank when plusIsSpace); invalid escapes
// stay as they are.
std::string UrlDecode(std::string_view text, bool plusIsSpace);
// "a=1&b=x%20y" to pairs, decoded.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// A text from a caller as it may go into a log record: control characters written as
// escapes ("\n", "\r", "\t", "\x00" .. "\x1F", "\x7F", and "\u0080" .. "\u009F" for the
// UTF-8 forms of the C1 controls), everything else as it is. A record then holds no line
// break or terminal control that a caller put there.
std::string EscapeControls(std::string_view text);

}  // namespace rest
