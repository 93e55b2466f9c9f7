// x.server: the host object `txServer` and the process's one instance `xServer`.
//
// The host object owns the REST server (`tXDServer`) and the WebSocket server (`tWSS`),
// makes each one when it is first needed, forwards the WebSocket server's host and TLS
// settings to it at the moment they are written, starts both (REST first) and carries the
// title and description the main window shows.
//
//   xServer = new txServer(false, false);   // no server object yet
//   xServer->Title = "Test Server";
//   xServer->setEnableWSS(true);             // makes the WebSocket server (port 5420)
//   xServer->setEnableXD(true);              // makes the REST server (port 2002, "rest")
//   xServer->XD()->setName("demo");
//   xServer->Start();                        // raises what a server raises
//
// Main thread only; nothing here takes a lock.
#pragma once

#include <memory>
#include <string>

#include "reflection.h"
#include "x.WSS.h"
#include "x.XDServer.h"

class txServer : public rtl::TObject {
  RTL_OBJECT(txServer)
 public:
  using TNotifyEvent = rtl::TEvent<rtl::TObject*>;

  // create(UseRest, UseWebSockets): EnableXD, then EnableWSS, through their setters.
  txServer(bool UseRest, bool UseWebSockets);
  ~txServer() override;
  txServer(const txServer&) = delete;
  txServer& operator=(const txServer&) = delete;

  // ---- properties
  // The REST server, made on first read (port 2002, name "rest").
  tXDServer* XD();
  void setXD(std::unique_ptr<tXDServer> Value) { fXD = std::move(Value); }
  // The WebSocket server, made on first read (port 5420).
  tWSS* wss();
  void setwss(std::unique_ptr<tWSS> Value) { Fwss = std::move(Value); }
  bool EnableXD() const { return FEnableXD; }
  // Stores the value; True makes the REST server object. False stops nothing.
  void setEnableXD(bool Value);
  bool EnableWSS() const { return FEnableWSS; }
  // Stores the value; True makes the WebSocket server object. False stops nothing.
  void setEnableWSS(bool Value);
  // These three reach the WebSocket server only when written while EnableWSS is True.
  bool useSSL() const { return FuseSSL; }
  void setuseSSL(bool Value);
  const std::string& SSLHash() const { return FSSLHash; }
  void setSSLHash(const std::string& Value);
  const std::string& host() const { return Fhost; }
  void sethost(const std::string& Value);
  std::string Title;  // FTitle
  std::string Desc;   // FDesc
  // Folder of ServerEXE, ending with "/".
  std::string ServerDir() const;
  // Full path of the running executable.
  std::string ServerEXE() const;
  TNotifyEvent onCLose;  // FonCLose

  // ---- operations
  // The REST server's start when EnableXD, then the WebSocket server's Start when
  // EnableWSS. Makes nothing; catches nothing.
  void Start();
  // Fires onCLose with this object; stops no server.
  void Stop();

  // The servers as they are, without making one (nullptr when not made yet).
  tXDServer* XDIfMade() const { return fXD.get(); }
  tWSS* wssIfMade() const { return Fwss.get(); }

 private:
  std::unique_ptr<tWSS> Fwss;
  std::unique_ptr<tXDServer> fXD;
  bool FEnableWSS = false;
  bool FEnableXD = false;
  bool FuseSSL = false;
  std::string FSSLHash;
  std::string Fhost;
};

// The host object the program's entry makes; never freed.
extern txServer* xServer;

// Start-up of the server host: the program's setting "log-host" and the start-up of the
// REST framework, the file service and the WebSocket server (their settings and classes).
// Runs once; call it before rtl::settings::ParseArgs so that --help lists every setting.
void xServerStartup();

// The setting that names the log server's host.
inline constexpr const char* kLogHostSetting = "log-host";
