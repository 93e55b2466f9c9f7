/*
 * Answers each HTTP request from an immutable-after-start snapshot of the registered services.
 * OnStarting builds that snapshot, lets OnModuleCreate adjust it and publishes it through an
 * atomic pointer, which WantsStreamBody, Decorate and Handle then read without locking. Handle
 * strips the query and base path, deals with preflight, the OpenAPI document and the Swagger UI,
 * and passes what is left, "<Service>/<Operation>", to HandleOperation. There the arguments are
 * bound, a new service object is invoked and its result becomes JSON, a stream or an empty 204.
 * Until the first OnStarting there is no snapshot, and Handle throws a 503.
 */
#include "rest.server.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "exefolder.h"
#include "rest.json.h"
#include "settings.h"
#include "strutils.h"

namespace rest {

// Services is exposed to reflection as the comma-joined string of ServiceNames, not as the entries
// themselves.
RTL_CLASS(TServerModule, rtl::TObject)
  .prop("BaseURL", &TServerModule::BaseURL)
  .prop("BasePath", &TServerModule::BasePath)
  .readonly("ServiceCount", &TServerModule::ServiceCount)
  .readonly("Services", &TServerModule::ServiceNames)
  .prop("CorsOrigin", &TServerModule::CorsOrigin)
  .prop("SwaggerEnabled", &TServerModule::SwaggerEnabled)
  .prop("SwaggerUIEnabled", &TServerModule::SwaggerUIEnabled)
  .prop("TryItOutEnabled", &TServerModule::TryItOutEnabled)
RTL_END

RTL_CLASS(TModuleException, rtl::TObject)
  .prop("ExceptionClass", &TModuleException::ExceptionClass)
  .prop("Message", &TModuleException::Message)
  .prop("Service", &TModuleException::Service)
  .prop("Operation", &TModuleException::Operation)
  .prop("Status", &TModuleException::Status)
RTL_END

RTL_CLASS(TRestServer, rtl::TObject)
  .readonly("BaseURL", &TRestServer::BaseURL)
  .prop("SwaggerEnabled", &TRestServer::SwaggerEnabled)
  .prop("SwaggerUIEnabled", &TRestServer::SwaggerUIEnabled)
  .prop("TryItOutEnabled", &TRestServer::TryItOutEnabled)
RTL_END

void restStartup() {
  namespace s = rtl::settings;
  using F = rtl::SettingForm;
  // The constants are 64-bit because the limits outgrow 32 bits: 4 * G is 4294967296.
  constexpr std::int64_t k = 1024, M = k * k, G = M * k;
  s::Declare("rest-json-limit", "TS_REST_JSON_LIMIT", "16M", "largest JSON request body of the REST server",
             F::Size(0, 4 * G));
  s::Declare("rest-stream-limit", "TS_REST_STREAM_LIMIT", "1G", "largest raw-stream request body (uploads) of the REST server",
             F::Size(0, 1024 * G));
  s::Declare("rest-header-limit", "TS_REST_HEADER_LIMIT", "16k", "largest request header block of the REST server",
             F::Size(512, 16 * M));
  s::Declare("rest-idle-timeout", "TS_REST_IDLE_TIMEOUT", "30", "seconds a silent REST connection stays open",
             F::Seconds(1, 86400));
  s::Declare("rest-tls-cert", "TS_REST_TLS_CERT", "", "PEM certificate (chain) of the REST server for https (port 443)",
             F::Path());
  s::Declare("rest-tls-key", "TS_REST_TLS_KEY", "", "PEM private key of the REST server for https (port 443)", F::Path());
}

// ---- module ---------------------------------------------------------------------------

std::string TServerModule::ServiceNames() const {
  std::string out;
  for (const auto& e : Services) {
    if (!out.empty()) out += ",";
    out += e.Contract->Name();
  }
  return out;
}


// The result points into Services, so it holds only as long as that vector is left unchanged;
// nullptr means no match.
const TServiceEntry* TServerModule::FindService(std::string_view name) const {
  // Exact equality gets a full pass of its own, so an exactly named service wins even over an
  // earlier entry that only SameText would accept.
  for (const auto& e : Services)
    if (e.Contract->Name() == name) return &e;
  for (const auto& e : Services)
    if (rtl::SameText(e.Contract->Name(), name)) return &e;
  return nullptr;
}

std::string BuildOpenAPI(const TServerModule& m);  // rest.openapi.cpp

const std::string& TServerModule::OpenAPI() const {
  // The first caller builds the text and concurrent callers wait for it. Later changes to the
  // module no longer reach the document. If BuildOpenAPI throws, the flag stays unset and the next
  // call tries again.
  std::call_once(FDocOnce, [this] { FDoc = BuildOpenAPI(*this); });
  return FDoc;
}

// ---- server ---------------------------------------------------------------------------

TRestServer::TRestServer(THttpDispatcher* dispatcher) {
  restStartup();
  SetDispatcher(dispatcher);
}

// The dispatcher is not owned, yet it is used here, so it must outlive the server. Shutdown comes
// first so that the dispatcher still has its handler while it stops.
TRestServer::~TRestServer() {
  if (FDispatcher) {
    FDispatcher->Shutdown();
    FDispatcher->SetHandler(nullptr);
  }
}

// Passing nullptr detaches the server. A previous, different dispatcher loses its handler first,
// so it keeps no pointer to this object.
void TRestServer::SetDispatcher(THttpDispatcher* dispatcher) {
  if (FDispatcher && FDispatcher != dispatcher) FDispatcher->SetHandler(nullptr);
  FDispatcher = dispatcher;
  if (FDispatcher) FDispatcher->SetHandler(this);
}

// A running module keeps its own copy of the URL, so a change here shows up only in the module
// built by the next OnStarting.
void TRestServer::SetBaseURL(const std::string& url) {
  std::lock_guard<std::mutex> g(FLock);
  FBaseURL = url;
}

std::string TRestServer::BaseURL() const {
  std::lock_guard<std::mutex> g(FLock);
  return FBaseURL;
}

std::string TRestServer::ListenURL() const { return BaseURL(); }

std::shared_ptr<const TServerModule> TRestServer::Module() const {
  std::lock_guard<std::mutex> g(FLock);
  return FModule;
}

void TRestServer::OnStarting() {
  auto m = std::make_shared<TServerModule>();
  m->BaseURL = BaseURL();
  // Derived once, before OnModuleCreate runs: a handler that changes BaseURL has to set BasePath
  // as well, since routing compares against BasePath.
  m->BasePath = ParseBaseURL(m->BaseURL).Path;
  m->Services = Services();
  m->SwaggerEnabled = SwaggerEnabled;
  m->SwaggerUIEnabled = SwaggerUIEnabled;
  m->TryItOutEnabled = TryItOutEnabled;
  // Runs before the lock is taken, so the handler may call BaseURL() or Module(), which lock the
  // same non-recursive mutex. The module is not yet visible to requests, so it can be changed
  // freely here and must not be changed afterwards.
  if (OnModuleCreate) OnModuleCreate(*m);
  std::lock_guard<std::mutex> g(FLock);
  FModule = std::move(m);
  // Stored before the pointer is published: requests hold a raw pointer, and this list is what
  // keeps an older module alive after a restart.
  FModules.push_back(FModule);
  // The release store pairs with the acquire load in CurrentModule, so a request that sees the
  // pointer also sees the finished module.
  FCurrent.store(FModule.get(), std::memory_order_release);
}

namespace {

// Path of the target without the query, percent-decoded.
std::string TargetPath(std::string_view target) {
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path. Without a
  // '?', q is npos and substr takes the whole target.
  std::size_t q = target.find('?');
  return UrlDecode(target.substr(0, q), false);
}

// The part of `path` below the base path ("" for the base itself); false when outside.
bool BelowBase(const std::string& path, const std::string& base, std::string& sub) {
  // With base "/demo", the path "/demo/Calc/Add" gives "Calc/Add" and "/demo" gives "". "/demos"
  // passes this prefix test but is turned away below, because the next character is not '/'.
  if (path.compare(0, base.size(), base) != 0) return false;
  if (path.size() == base.size()) {
    sub.clear();
    return true;
  }
  if (path[base.size()] != '/') return false;
  sub = path.substr(base.size() + 1);
  return true;
}

// Drops a stream that was already set, so the JSON body is the only content. Headers stay, which
// lets callers add Allow before calling this.
void SetError(THttpResponse& r, int status, const std::string& message) {
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = ErrorJSON(status, message);
  r.Stream.reset();
}

}  // namespace

// Decides from method and target alone, with the same base path and lookup as Handle. Anything
// that cannot be routed yields false, and the error answer is left to Handle.
bool TRestServer::WantsStreamBody(std::string_view method, std::string_view target) const {
  if (method != "POST") return false;
  const TServerModule* m = CurrentModule();
  if (!m) return false;
  std::string sub;
  if (!BelowBase(TargetPath(target), m->BasePath, sub)) return false;
  std::size_t slash = sub.find('/');
  if (slash == std::string::npos) return false;
  const TServiceEntry* e = m->FindService(std::string_view(sub).substr(0, slash));
  if (!e) return false;
  const TOperation* op = e->Contract->Find(std::string_view(sub).substr(slash + 1));
  return op && op->HasStreamParam();
}

void TRestServer::Decorate(THttpResponse& r) const {
  const TServerModule* m = CurrentModule();
  // Appends without replacing, so calling this on a response that Handle has already filled would
  // repeat the header.
  if (m && !m->CorsOrigin.empty()) r.Headers.emplace_back("Access-Control-Allow-Origin", m->CorsOrigin);
}

void TRestServer::Handle(THttpRequest& req, THttpResponse& resp) {
  const TServerModule* m = CurrentModule();
  if (!m) throw EHttpError(503, "Server not started");
  // Added ahead of all routing so that the error answers below carry it too; a browser page could
  // not read them otherwise.
  if (!m->CorsOrigin.empty()) resp.Headers.emplace_back("Access-Control-Allow-Origin", m->CorsOrigin);
  const std::string path = TargetPath(req.Target);
  std::string sub;
  if (!BelowBase(path, m->BasePath, sub)) return SetError(resp, 404, "No resource at \"" + path + "\"");

  // Answered before any service lookup, so every path below the base gets the 204, even one that
  // names no known service.
  if (req.Method == "OPTIONS") {
    // CORS preflight: the methods the server has, and whatever headers the page asks for.
    resp.Status = 204;
    resp.Headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    std::string asked;
    // The loop does not stop at a match, so the last such header wins; its value is echoed back as
    // the allowed list.
    for (const auto& [k, v] : req.Headers)
      if (rtl::SameText(k, "Access-Control-Request-Headers")) asked = v;
    resp.Headers.emplace_back("Access-Control-Allow-Headers", asked.empty() ? std::string("Content-Type, wsg") : asked);
    resp.Headers.emplace_back("Access-Control-Max-Age", "86400");
    resp.Headers.emplace_back("Allow", "GET, POST, OPTIONS");
    return;
  }

  // When the document is switched off, the request falls through and ends as a 404, because
  // "openapi.json" has no slash.
  if (sub == "openapi.json" && m->SwaggerEnabled) {
    if (req.Method != "GET" && req.Method != "HEAD") {
      resp.Headers.emplace_back("Allow", "GET");
      return SetError(resp, 405, "Method " + req.Method + " not allowed for the OpenAPI document");
    }
    resp.ContentType = "application/json";
    resp.Body = m->OpenAPI();
    return;
  }
  // rfind with position 0 is a prefix test. The page needs the document switch as well, since its
  // script loads openapi.json.
  if ((sub == "SwaggerUI" || sub.rfind("SwaggerUI/", 0) == 0) && m->SwaggerUIEnabled && m->SwaggerEnabled) {
    if (req.Method != "GET" && req.Method != "HEAD") {
      resp.Headers.emplace_back("Allow", "GET");
      return SetError(resp, 405, "Method " + req.Method + " not allowed for the Swagger UI page");
    }
    return HandleSwagger(*m, sub, resp);
  }

  std::size_t slash = sub.find('/');
  // Exactly one slash is accepted: "Calc/Add" goes on, while "Calc" and "Calc/Add/" get a 404.
  if (sub.empty() || slash == std::string::npos || sub.find('/', slash + 1) != std::string::npos)
    return SetError(resp, 404, "No resource at \"" + path + "\"");
  const std::string service = sub.substr(0, slash), operation = sub.substr(slash + 1);
  const TServiceEntry* e = m->FindService(service);
  if (!e) return SetError(resp, 404, "Unknown service \"" + service + "\"");
  const TOperation* op = e->Contract->Find(operation);
  if (!op) return SetError(resp, 404, "Unknown operation \"" + operation + "\" of service \"" + e->Contract->Name() + "\"");
  // HEAD is answered as the GET would be (the HTTP layer leaves the body out).
  if (req.Method != op->Method && !(req.Method == "HEAD" && op->Method == "GET")) {
    resp.Headers.emplace_back("Allow", op->Method + ", OPTIONS");
    return SetError(resp, 405, "Method " + req.Method + " not allowed for " + e->Contract->Name() + "/" + op->Name +
                                   " (use " + op->Method + ")");
  }
  if (!e->Factory)
    return SetError(resp, 501, "Service \"" + e->Contract->Name() + "\" has no implementation on this server");
  HandleOperation(*m, *e, *op, req, resp);
}

namespace {
// What lives until the answer is out: the service object, the managed objects, the body.
struct TRequestKeep {
  std::shared_ptr<TObjectManager> Manager;
  std::unique_ptr<IService> Service;
  std::unique_ptr<TStream> Body;
  ~TRequestKeep() {
    // The service goes first, then the managed objects, and the body last through its own
    // destructor, so a service can still use the others while it is destroyed. Default member
    // destruction would release the body first.
    Service.reset();
    Manager.reset();
  }
};

std::string ExceptionClassName(const std::exception& e) {
  // The cast also matches derived classes, so they are all reported under this one name; the
  // spelling of the others depends on the compiler.
  if (dynamic_cast<const EHttpError*>(&e)) return "rest::EHttpError";
  return typeid(e).name();
}
}  // namespace

void TRestServer::HandleOperation(const TServerModule&, const TServiceEntry& svc, const TOperation& op,
                                  THttpRequest& req, THttpResponse& resp) {
  auto keep = std::make_shared<TRequestKeep>();
  // The headers are moved into the context, so req.Headers must not be read from here on.
  TRequestContext ctx(req.Method, req.Target, std::move(req.Headers), req.Remote);
  keep->Manager = ctx.SharedManager();
  keep->Body = std::move(req.BodyStream);
  // The response shares ownership, so the service, managed objects and body outlive this function,
  // as a result stream may still depend on them.
  resp.Keep = keep;
  TRequestScope scope(ctx);
  if (OnManagerCreate) OnManagerCreate(ctx.Manager());

  std::vector<TArgValue> args;
  // Binding errors are the caller's, so they are answered directly and do not raise
  // OnModuleException.
  try {
    args = BindArguments(op, req.Body, ctx.QueryPairs(), keep->Body.get());
  } catch (const EHttpError& e) {
    return SetError(resp, e.Status(), e.what());
  }

  TResult result;
  try {
    keep->Service = svc.Factory();
    result = op.Invoke(*keep->Service, args);
    // Registered before ResultJSON runs, so the object belongs to the request even if writing it
    // as JSON throws.
    if (result.Kind == ResultKind::Object && result.Object) ctx.Manager().Add(result.Object);
    switch (result.Kind) {
      case ResultKind::None:
        resp.Status = 204;
        return;
      case ResultKind::Object:
        if (!result.Object) return SetError(resp, 404, "Requested entity does not exist");
        resp.ContentType = "application/json";
        resp.Body = ResultJSON(result);
        return;
      case ResultKind::Stream:
        // What counts is the rest from the current position: size 10 at position 4 leaves 6 bytes
        // to send, while position 10 leaves none and gives a 204. An operation that has just
        // written its stream must rewind it.
        if (!result.Stream || result.Stream->Size() - result.Stream->Position() <= 0) {
          resp.Status = 204;
          return;
        }
        resp.ContentType = "application/octet-stream";
        resp.Stream = std::move(result.Stream);
        return;
      default:
        resp.ContentType = "application/json";
        resp.Body = ResultJSON(result);
        return;
    }
  } catch (const std::exception& e) {
    const EHttpError* he = dynamic_cast<const EHttpError*>(&e);
    const int status = he ? he->Status() : 500;
    // Only error codes pass through: an EHttpError with 404 stays 404, one with 302 becomes 500.
    SetError(resp, status >= 400 && status <= 599 ? status : 500, e.what());
    if (OnModuleException) {
      TModuleException arg;
      arg.ExceptionClass = ExceptionClassName(e);
      arg.Message = EscapeControls(e.what());  // for the log: it may quote a caller's text
      arg.Service = svc.Contract->Name();
      arg.Operation = op.Name;
      arg.Status = resp.Status;
      // The answer is already complete, so a failing handler must not disturb it; changes the
      // handler makes to arg are not copied back either.
      try {
        OnModuleException(e, arg);
      } catch (...) {
      }
    }
  }
}

// ---- Swagger UI ---------------------------------------------------------------------------

namespace {
// Guards gSwaggerFolder, which may be set while worker threads read it.
std::mutex gSwaggerLock;
std::string gSwaggerFolder;

const char* MimeOf(const std::string& name) {
  // The comparison is case-sensitive and looks only at the end, so "swagger-ui.js.map" counts as
  // ".map", not ".js".
  auto ends = [&](const char* s) {
    std::size_t n = std::strlen(s);
    return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript; charset=utf-8";
  if (ends(".map") || ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}
}  // namespace

void SetSwaggerUIFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(gSwaggerLock);
  gSwaggerFolder = folder;
}

std::string SwaggerUIFolder() {
  {
    std::lock_guard<std::mutex> g(gSwaggerLock);
    if (!gSwaggerFolder.empty()) return gSwaggerFolder;
  }
  namespace fs = std::filesystem;
  // With an error code, exists reports a failed lookup as false and does not throw.
  std::error_code ec;
  fs::path dir = rtl::ExeFolder();
  // From "/a/b/c/d" this tries that folder, then "/a/b/c", "/a/b" and "/a". The counter is needed
  // because the parent of the root is the root itself, so the path never becomes empty there.
  for (int up = 0; up <= 3 && !dir.empty(); ++up) {
    fs::path cand = dir / "swagger-ui" / "node_modules" / "swagger-ui-dist";
    if (fs::exists(cand / "swagger-ui-bundle.js", ec)) return cand.string();
    dir = dir.parent_path();
  }
#ifdef TS_SWAGGER_UI_DIR
  return TS_SWAGGER_UI_DIR;
#else
  return std::string();
#endif
}

void TRestServer::HandleSwagger(const TServerModule& m, const std::string& sub, THttpResponse& resp) {
  // Links are absolute because the page is also served at "/SwaggerUI" without a trailing slash,
  // where relative names would resolve one level too high.
  const std::string base = m.BasePath + "/SwaggerUI/";
  if (sub == "SwaggerUI" || sub == "SwaggerUI/" || sub == "SwaggerUI/index.html") {
    resp.ContentType = "text/html; charset=utf-8";
    resp.Body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<title>TestServer API</title>\n"
        "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + base + "swagger-ui.css\">\n"
        "<link rel=\"icon\" type=\"image/png\" href=\"" + base + "favicon-32x32.png\" sizes=\"32x32\">\n"
        "</head>\n<body>\n<div id=\"swagger-ui\"></div>\n"
        "<script src=\"" + base + "swagger-ui-bundle.js\" charset=\"UTF-8\"></script>\n"
        "<script src=\"" + base + "swagger-ui-standalone-preset.js\" charset=\"UTF-8\"></script>\n"
        "<script src=\"" + base + "swagger-initializer.js\" charset=\"UTF-8\"></script>\n"
        "</body>\n</html>\n";
    // The policy allows scripts from this server only and no inline ones, which is why the
    // start-up code is a separate file.
    resp.Headers.emplace_back("Content-Security-Policy",
                              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
    return;
  }
  // Caught before the folder lookup, so a file of the same name in the package is never served.
  if (sub == "SwaggerUI/swagger-initializer.js") {
    // Our own initializer: the document of this server, try-it-out on, no online validator.
    resp.ContentType = "application/javascript; charset=utf-8";
    resp.Body = std::string("window.onload = function() {\n  window.ui = SwaggerUIBundle({\n    url: \"") + m.BasePath +
                "/openapi.json\",\n    dom_id: '#swagger-ui',\n    deepLinking: true,\n    tryItOutEnabled: " +
                (m.TryItOutEnabled ? "true" : "false") +
                ",\n    validatorUrl: null,\n    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],\n"
                "    plugins: [SwaggerUIBundle.plugins.DownloadUrl],\n    layout: \"StandaloneLayout\"\n  });\n};\n";
    return;
  }
  // The prefix is certain here: Handle admits only "SwaggerUI" or "SwaggerUI/...", and the bare
  // form has returned above; substr would throw on it.
  std::string name = sub.substr(std::strlen("SwaggerUI/"));
  // Only a plain file name passes: "swagger-ui.css" does, while "..", "a/b" and an empty name get
  // a 404, which keeps the lookup inside the folder.
  bool safe = !name.empty() && name[0] != '.';
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) safe = false;
  if (!safe) return SetError(resp, 404, "No resource at \"" + m.BasePath + "/" + sub + "\"");
  const std::string folder = SwaggerUIFolder();
  if (folder.empty()) return SetError(resp, 404, "The Swagger UI files are not installed");
  try {
    // Opened before the type and cache headers are set, so a missing file leaves a 404 without
    // Cache-Control.
    resp.Stream = std::make_unique<TFileStream>(folder + "/" + name);
  } catch (const EStreamError&) {
    return SetError(resp, 404, "No resource at \"" + m.BasePath + "/" + sub + "\"");
  }
  resp.ContentType = MimeOf(name);
  resp.Headers.emplace_back("Cache-Control", "max-age=3600");
}

}  // namespace rest
