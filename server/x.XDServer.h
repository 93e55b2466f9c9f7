// tXDServer: the REST server of the host. It builds the base URL from a port and a
// name, starts and stops the framework's dispatcher, derives the URLs shown to the
// operator, turns on the OpenAPI document and the Swagger UI page, puts a CORS layer
// admitting every origin on the server module, and logs the framework's life-cycle
// events through its per-class logger. It serves every contract registered with the
// framework (rest::RegisterService / rest::RegisterContract) at the moment it starts.
//
// This platform has no URL reservation: RegisterURL only logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "liblogtest.h"
#include "reflection.h"
#include "rest.h"

class tXDServer : public rtl::TObject {
  RTL_OBJECT(tXDServer)

 public:
  using TNotifyEvent = rtl::TEvent<rtl::TObject*>;

  // create: the dispatcher and the REST server wired together, OpenAPI document, Swagger
  // UI and try-it-out on, port 2001.
  tXDServer();
  ~tXDServer() override;
  TBCH_BREL()

  // ---- public operations
  // LoadServer, then active := True. Raises rest::EServerError (port taken, bad URL, TLS).
  void start();
  // RegisterURL when AutoRegURL; the framework's base URL := ServerURL; dispatcher started.
  void LoadServer();
  // Logs "Attempting to register URL" with ServerURL; reserves nothing on this platform.
  void RegisterURL();

  // ---- published properties (in this order)
  std::string hostname() const { return Fhostname; }
  void sethostname(const std::string& v) { Fhostname = v; }
  std::string GetServerURL() const;
  void setServerURL(const std::string& v) { fServerURL = v; }
  std::string SwaggerURL() const { return GetServerURL() + "/SwaggerUI"; }
  std::string GetLiveURL() const;
  std::string LiveSwaggerURL() const { return GetLiveURL() + "/SwaggerUI"; }
  std::int32_t port() const { return Fport; }
  void setport(std::int32_t v) { Fport = v; }
  std::string Name() const { return FName; }
  void setName(const std::string& v) { FName = v; }
  bool active() const;
  void setactive(bool v);
  bool EnableLog() const { return fEnableLog; }
  void setEnableLog(bool v) { fEnableLog = v; }
  std::string IPs() const;
  std::string ServerDir() const;
  std::string ServerEXE() const;
  std::string WSGuid() const;
  bool AutoRegURL() const { return FAutoRegURL; }
  void setAutoRegURL(bool v) { FAutoRegURL = v; }
  TNotifyEvent onActiveChange() const { return FonActiveChange; }
  void setonActiveChange(TNotifyEvent v) { FonActiveChange = std::move(v); }

  // Shorter names the window and the host object use.
  std::string ServerURL() const { return GetServerURL(); }
  std::string LiveURL() const { return GetLiveURL(); }
  // The port the dispatcher is bound to (the chosen one for port 0); 0 when stopped.
  std::int32_t BoundPort() const;

  // ---- fields, in declaration order
  std::string fServerName;  // not used
  std::int32_t Fport = 2001;
  std::string FName;
  std::string fServerURL;
  bool Factive = false;
  bool fEnableLog = false;
  std::string Fhostname;
  std::string FLiveURL, FLiveSwaggerURL, FIPs, FServerDir, FServerEXE;  // not used
  TNotifyEvent FonActiveChange;
  std::string FWSGuid;  // not used
  bool FAutoRegURL = false;
  rtl::TObject* Pool = nullptr;  // no connection pool
  std::unique_ptr<rest::THttpDispatcher> Dispatcher;
  std::unique_ptr<rest::TRestServer> RestServer;

 private:
  void DoStarted();
  void DoStopped();
  void DoModuleCreate(rest::TServerModule& module);
  void DoModuleException(const std::exception& e, rest::TModuleException& arg);
  void DoManagerCreate(rest::TObjectManager& manager);
};
