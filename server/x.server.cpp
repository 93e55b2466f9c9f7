/*
 * Holds the two servers of the host behind one object and starts them together. The enable setters
 * and the accessors XD and wss share one path: the first use makes the server with its default
 * port, and later uses return the same object. Start only looks at what has been made and enabled
 * by then. xServerStartup separately prepares the settings, services and classes, once per
 * process.
 */
#include "x.server.h"

#include <mutex>

#include "exefolder.h"
#include "rest.h"
#include "settings.h"
#include "x.DBService.h"
#include "x.FileService.h"
#include "x.TableReader.h"

// The enable flags and the TLS and host values go through their setters, so writing them by
// reflection can make a server or forward a value just as a direct call does.
RTL_CLASS(txServer, rtl::TObject)
  .prop("EnableXD", &txServer::EnableXD, &txServer::setEnableXD).visibility(rtl::Visibility::Public)
  .prop("EnableWSS", &txServer::EnableWSS, &txServer::setEnableWSS).visibility(rtl::Visibility::Public)
  .prop("useSSL", &txServer::useSSL, &txServer::setuseSSL).visibility(rtl::Visibility::Public)
  .prop("SSLHash", &txServer::SSLHash, &txServer::setSSLHash).visibility(rtl::Visibility::Public)
  .prop("host", &txServer::host, &txServer::sethost).visibility(rtl::Visibility::Public)
  .prop("Title", &txServer::Title).visibility(rtl::Visibility::Public)
  .prop("Desc", &txServer::Desc).visibility(rtl::Visibility::Public)
  .readonly("ServerDir", &txServer::ServerDir).visibility(rtl::Visibility::Public)
  .readonly("ServerEXE", &txServer::ServerEXE).visibility(rtl::Visibility::Public)
  .prop("onCLose", &txServer::onCLose).visibility(rtl::Visibility::Public)
  .field("FEnableWSS", &txServer::FEnableWSS, rtl::Visibility::Private)
  .field("FEnableXD", &txServer::FEnableXD, rtl::Visibility::Private)
  .field("FuseSSL", &txServer::FuseSSL, rtl::Visibility::Private)
  .field("FSSLHash", &txServer::FSSLHash, rtl::Visibility::Private)
  .field("FTitle", &txServer::Title, rtl::Visibility::Private)
  .field("FDesc", &txServer::Desc, rtl::Visibility::Private)
  .field("Fhost", &txServer::Fhost, rtl::Visibility::Private)
  .field("FonCLose", &txServer::onCLose, rtl::Visibility::Private)
RTL_END

txServer* xServer = nullptr;

txServer::txServer(bool UseRest, bool UseWebSockets) {
  Fwss.reset();
  fXD.reset();
  // Goes through the setter, so true makes the server object already here; nothing is started yet.
  setEnableXD(UseRest);
  setEnableWSS(UseWebSockets);
}

// Members are destroyed in reverse order of declaration, so the REST server goes before the
// WebSocket server.
txServer::~txServer() = default;

// Reading is enough to make the server, even while EnableXD is false; Start then still skips it.
// The pointer stays owned here and is invalid once setXD replaces the server.
tXDServer* txServer::XD() {
  if (!fXD) {
    fXD = std::make_unique<tXDServer>();
    // Replaces the 2001 that tXDServer sets for itself.
    fXD->setport(2002);
    fXD->setName("rest");
  }
  return fXD.get();
}

tWSS* txServer::wss() {
  if (!Fwss) {
    Fwss = std::make_unique<tWSS>();
    Fwss->setport(5420);
  }
  return Fwss.get();
}

void txServer::setEnableXD(bool Value) {
  FEnableXD = Value;
  if (Value) XD();
}

void txServer::setEnableWSS(bool Value) {
  FEnableWSS = Value;
  if (Value) wss();
}

void txServer::setuseSSL(bool Value) {
  FuseSSL = Value;
  // wss() makes the server again if setwss had emptied it while the flag stayed true.
  if (FEnableWSS) wss()->useSSL = Value;
}

void txServer::setSSLHash(const std::string& Value) {
  FSSLHash = Value;
  if (FEnableWSS) wss()->SSLHash = Value;
}

void txServer::sethost(const std::string& Value) {
  Fhost = Value;
  if (FEnableWSS) wss()->Host = Value;
}

std::string txServer::ServerEXE() const { return rtl::ExePath(); }

std::string txServer::ServerDir() const { return rtl::ExeFolder() + "/"; }

void txServer::Start() {
  // Tests the pointer as well as the flag and avoids XD(), which would make a server. An exception
  // here leaves the WebSocket server unstarted.
  if (FEnableXD && fXD) fXD->start();
  if (FEnableWSS && Fwss) Fwss->Start();
}

void txServer::Stop() {
  if (onCLose) onCLose(this);
}

void xServerStartup() {
  static std::once_flag once;
  // If a step throws, the flag stays unset and the next call runs the whole sequence again.
  std::call_once(once, [] {
    rtl::settings::Declare(kLogHostSetting, "TS_LOG_HOST", "localhost",
                           "host name of the log server the program reports to (port 7337)",
                           rtl::SettingForm::Host());
    // In the order of the units: the database service contract, the database layer and
    // its table readers, then the file service.
    rest::restStartup();
    DBServiceStartup();
    TableReaderStartup();
    FileServiceStartup();
    wssStartup();
    rtl::RegisterClasses<txServer>();
  });
}
