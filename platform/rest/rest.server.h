// The REST server of the framework: routes requests of its dispatcher to the registered
// service contracts ("<base path>/<Service>/<Operation>"), binds the arguments, runs
// the operation with one service object per request and a per-request context, and
// writes the answer. It also serves the OpenAPI document ("<base>/openapi.json"), the
// Swagger UI page ("<base>/SwaggerUI") and answers CORS preflight requests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reflection.h"
#include "rest.contract.h"
#include "rest.context.h"
#include "rest.http.h"

namespace rest {

// What the server serves, built at each start from the registered contracts.
class TServerModule : public rtl::TObject {
  RTL_OBJECT(TServerModule)
 public:
  std::string BaseURL;
  std::string BasePath;
  std::vector<TServiceEntry> Services;
  std::string CorsOrigin;  // "" until a CORS layer is added
  bool SwaggerEnabled = true;
  bool SwaggerUIEnabled = true;
  bool TryItOutEnabled = true;

  // Adds the CORS layer admitting `origin`.
  void AddCors(const std::string& origin) { CorsOrigin = origin; }
  std::int32_t ServiceCount() const { return static_cast<std::int32_t>(Services.size()); }
  std::string ServiceNames() const;
  const TServiceEntry* FindService(std::string_view name) const;
  // The OpenAPI 3.0 document (made on first use).
  const std::string& OpenAPI() const;

 private:
  mutable std::once_flag FDocOnce;
  mutable std::string FDoc;
};

// Argument of the module-exception event.
class TModuleException : public rtl::TObject {
  RTL_OBJECT(TModuleException)
 public:
  std::string ExceptionClass;
  std::string Message;
  std::string Service;
  std::string Operation;
  std::int32_t Status = 500;
};

class TRestServer : public rtl::TObject, public IHttpHandler {
  RTL_OBJECT(TRestServer)
 public:
  explicit TRestServer(THttpDispatcher* dispatcher = nullptr);
  ~TRestServer() override;

  void SetDispatcher(THttpDispatcher* dispatcher);
  THttpDispatcher* Dispatcher() const { return FDispatcher; }

  // The base URL ("http://+:2002/demo"); taken by the dispatcher at its next start.
  void SetBaseURL(const std::string& url);
  std::string BaseURL() const;

  // Switches of the OpenAPI document, the Swagger UI page and its try-it-out mode.
  bool SwaggerEnabled = true;
  bool SwaggerUIEnabled = true;
  bool TryItOutEnabled = true;

  // Events. Module created: at each start, before the first request (the handler may
  // add the CORS layer). Module exception: an exception left an operation (worker
  // thread). Manager created: a request's managed-object set was made (worker thread).
  std::function<void(TServerModule&)> OnModuleCreate;
  std::function<void(const std::exception&, TModuleException&)> OnModuleException;
  std::function<void(TObjectManager&)> OnManagerCreate;

  std::shared_ptr<const TServerModule> Module() const;

  // IHttpHandler
  std::string ListenURL() const override;
  void OnStarting() override;
  bool WantsStreamBody(std::string_view method, std::string_view target) const override;
  void Handle(THttpRequest& request, THttpResponse& response) override;
  void Decorate(THttpResponse& response) const override;

 private:
  void HandleOperation(const TServerModule& m, const TServiceEntry& svc, const TOperation& op, THttpRequest& req,
                       THttpResponse& resp);
  void HandleSwagger(const TServerModule& m, const std::string& sub, THttpResponse& resp);

  // The module of the current start, read for every request without a lock: each
  // module made stays until the server goes, so a request never sees one freed.
  const TServerModule* CurrentModule() const { return FCurrent.load(std::memory_order_acquire); }

  THttpDispatcher* FDispatcher = nullptr;
  mutable std::mutex FLock;
  std::string FBaseURL;
  std::shared_ptr<const TServerModule> FModule;
  std::vector<std::shared_ptr<const TServerModule>> FModules;  // every module made (one per start)
  std::atomic<const TServerModule*> FCurrent{nullptr};
};

// Folder of the swagger-ui-dist package: set explicitly, or found beside the executable
// ("swagger-ui/node_modules/swagger-ui-dist" in its folder or up to three above), or
// the build tree's.
void SetSwaggerUIFolder(const std::string& folder);
std::string SwaggerUIFolder();

// Declares the framework's settings (idempotent).
void restStartup();

}  // namespace rest
