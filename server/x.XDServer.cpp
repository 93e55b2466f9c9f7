/*
 * Runs a REST server on the framework's dispatcher and reports its life cycle. The constructor
 * joins the two and routes their events to the Do... handlers. A start goes through LoadServer,
 * which hands the URL from GetServerURL to the REST server before the dispatcher starts;
 * GetLiveURL later reads that URL back from the REST server. The running state lives in the
 * dispatcher, and Factive only follows its started and stopped events.
 */
#include "x.XDServer.h"

#include "exefolder.h"
#include "libloginfo.h"
#include "strutils.h"

// Writing a property that has a setter runs that setter, so setting active through reflection
// starts or stops the dispatcher.
RTL_CLASS(tXDServer, rtl::TObject)
  .prop("hostname", &tXDServer::hostname, &tXDServer::sethostname)
  .prop("ServerURL", &tXDServer::GetServerURL, &tXDServer::setServerURL)
  .readonly("SwaggerURL", &tXDServer::SwaggerURL)
  .readonly("LiveURL", &tXDServer::GetLiveURL)
  .readonly("LiveSwaggerURL", &tXDServer::LiveSwaggerURL)
  .prop("port", &tXDServer::port, &tXDServer::setport)
  .prop("Name", &tXDServer::Name, &tXDServer::setName)
  .prop("active", &tXDServer::active, &tXDServer::setactive)
  .prop("EnableLog", &tXDServer::EnableLog, &tXDServer::setEnableLog)
  .readonly("IPs", &tXDServer::IPs)
  .readonly("ServerDir", &tXDServer::ServerDir)
  .readonly("ServerEXE", &tXDServer::ServerEXE)
  .readonly("WSGuid", &tXDServer::WSGuid)
  .prop("AutoRegURL", &tXDServer::AutoRegURL, &tXDServer::setAutoRegURL)
  .prop("onActiveChange", &tXDServer::FonActiveChange)
  .field("fServerName", &tXDServer::fServerName, rtl::Visibility::Private)
  .field("Fport", &tXDServer::Fport, rtl::Visibility::Private)
  .field("FName", &tXDServer::FName, rtl::Visibility::Private)
  .field("fServerURL", &tXDServer::fServerURL, rtl::Visibility::Private)
  .field("Factive", &tXDServer::Factive, rtl::Visibility::Private)
  .field("fEnableLog", &tXDServer::fEnableLog, rtl::Visibility::Private)
  .field("Fhostname", &tXDServer::Fhostname, rtl::Visibility::Private)
  .field("FLiveURL", &tXDServer::FLiveURL, rtl::Visibility::Private)
  .field("FLiveSwaggerURL", &tXDServer::FLiveSwaggerURL, rtl::Visibility::Private)
  .field("FIPs", &tXDServer::FIPs, rtl::Visibility::Private)
  .field("FServerDir", &tXDServer::FServerDir, rtl::Visibility::Private)
  .field("FServerEXE", &tXDServer::FServerEXE, rtl::Visibility::Private)
  .field("FonActiveChange", &tXDServer::FonActiveChange, rtl::Visibility::Private)
  .field("FWSGuid", &tXDServer::FWSGuid, rtl::Visibility::Private)
  .field("FAutoRegURL", &tXDServer::FAutoRegURL, rtl::Visibility::Private)
  .field("Pool", &tXDServer::Pool, rtl::Visibility::Private)
  .field("Dispatcher", &tXDServer::Dispatcher, rtl::Visibility::Private)
  .field("RestServer", &tXDServer::RestServer, rtl::Visibility::Private)
RTL_END

tXDServer::tXDServer() {
  rest::restStartup();
  Dispatcher = std::make_unique<rest::THttpDispatcher>();
  // The REST server gets a bare pointer while ownership stays here, so the dispatcher is made
  // first and released last.
  RestServer = std::make_unique<rest::TRestServer>(Dispatcher.get());
  // The handlers capture this, so they are valid only as long as this object lives.
  Dispatcher->OnStarted = [this] { DoStarted(); };
  Dispatcher->OnStopped = [this] { DoStopped(); };
  RestServer->OnModuleCreate = [this](rest::TServerModule& m) { DoModuleCreate(m); };
  RestServer->OnModuleException = [this](const std::exception& e, rest::TModuleException& a) { DoModuleException(e, a); };
  RestServer->OnManagerCreate = [this](rest::TObjectManager& m) { DoManagerCreate(m); };
  RestServer->SwaggerEnabled = true;
  RestServer->SwaggerUIEnabled = true;
  RestServer->TryItOutEnabled = true;
  Fport = 2001;
}

tXDServer::~tXDServer() {
  // Requests in flight finish before the REST server they run on goes away.
  Dispatcher->OnStarted = nullptr;
  // Both handlers are cleared before Shutdown, so a stop it reports cannot reach DoStopped and
  // FonActiveChange while the object is being destroyed.
  Dispatcher->OnStopped = nullptr;
  Dispatcher->Shutdown();
  RestServer.reset();
  Dispatcher.reset();
}

void tXDServer::start() {
  LoadServer();
  // Returns at once when LoadServer has left the dispatcher active.
  setactive(true);
}

void tXDServer::LoadServer() {
  if (FAutoRegURL) RegisterURL();
  // The URL is passed on only here: a new port, name or ServerURL reaches the REST server at the
  // next LoadServer, not through setactive.
  RestServer->SetBaseURL(GetServerURL());
  Dispatcher->Start();
}

void tXDServer::RegisterURL() { brel().Send("Attempting to register URL", rtl::Variant(GetServerURL()), xNormal); }

std::string tXDServer::GetServerURL() const {
  if (!fServerURL.empty()) return fServerURL;
  return std::string(Fport == 443 ? "https://" : "http://") + "+:" + std::to_string(Fport) + "/" + FName;
}

std::string tXDServer::GetLiveURL() const {
  const bool tls = Fport == 443;
  const std::string scheme = tls ? "https://" : "http://";
  const std::string replacement = scheme + (Fhostname.empty() ? std::string("localhost") : Fhostname);
  const std::string pattern = tls ? "https://+" : "http://+";
  std::string base = RestServer->BaseURL();
  // The search runs on a lower-cased copy and the replacement on the original, so the scheme
  // matches in either case and the path keeps its spelling. A URL that already names a host has no
  // match and is returned unchanged.
  std::size_t at = rtl::LowerCase(base).find(pattern);
  if (at == std::string::npos) return base;
  return base.replace(at, pattern.size(), replacement);
}

bool tXDServer::active() const { return Dispatcher->Active(); }

void tXDServer::setactive(bool v) {
  // Compares with the dispatcher's own state, so repeating the current value causes no second
  // start or stop.
  if (v == Dispatcher->Active()) return;
  if (v) Dispatcher->Start();
  else Dispatcher->Stop();
}

std::string tXDServer::IPs() const { return createLogInfo().DeviceIPs(); }

std::string tXDServer::ServerDir() const { return rtl::ExeFolder() + "/"; }

std::string tXDServer::ServerEXE() const { return rtl::ExePath(); }

// Empty unless the dispatcher is active and a request is current. A standard exception is logged
// and also gives an empty string, so a caller cannot tell these cases apart.
std::string tXDServer::WSGuid() const {
  try {
    if (!Dispatcher || !Dispatcher->Active()) return std::string();
    rest::TRequestContext* ctx = rest::CurrentRequest();
    if (!ctx) return std::string();
    return ctx->WSGuid();
  } catch (const std::exception& e) {
    brel().error(rtl::Variant(std::string(e.what())), xError);
    return std::string();
  }
}

std::int32_t tXDServer::BoundPort() const { return Dispatcher->Port(); }

void tXDServer::DoStarted() {
  // Set before the notification, so a handler that reads Factive sees the new state; DoStopped
  // keeps the same order.
  Factive = true;
  brel().Send(rtl::Variant("Server Started"), this, xNormal);
  FonActiveChange(this);
}

void tXDServer::DoStopped() {
  Factive = false;
  brel().Send(rtl::Variant("Server Stopped"), this, xNormal);
  FonActiveChange(this);
}

void tXDServer::DoModuleCreate(rest::TServerModule& module) {
  module.AddCors("*");
  brel().Send(rtl::Variant("ModuleCreate"), &module, xNormal);
  // The logged guid is empty when the module is created outside a request.
  brel().Send(std::string("Guid"), rtl::Variant(WSGuid()), xNormal);
}

void tXDServer::DoModuleException(const std::exception&, rest::TModuleException& arg) {
  // The message with control characters escaped: it may quote a caller's path or text.
  brel().Send(rtl::Variant(std::string("ModuleException ") + arg.Message), &arg, xNormal);
}

void tXDServer::DoManagerCreate(rest::TObjectManager& manager) {
  brel().Send(rtl::Variant("ManagerCreate"), &manager, xNormal);
}
