// x.WSS: the WebSocket server `tWSS`, its record of a connected client `tWSClient`, and
// the server component underneath (`TWSServerComponent`, `TWSConnection`) on Qt's
// QWebSocketServer.
//
// Threads. The component's socket work runs on threads of its own: one accepts and
// completes the opening handshakes (TLS included), a few others own the open
// connections, read and write their frames and load each text into a `twsMessage`. Every
// connect, message, disconnect and error is queued to the main thread, which runs the
// handlers one after another in the order the notifications arrived. So the registry, the
// clients' `info` lists and the bus live on the main thread only and need no lock. Sends
// made there (`SendText`, `Close`, `Abort`) are handed to the connection's thread and
// return at once. The queue holds loaded messages only (never raw text left to work on)
// and is bounded: while it is full, the connection threads stop reading their sockets
// until the main thread has caught up, so nothing accepted is lost and the clients feel
// the back-pressure through TCP.
//
// What the server does
//   - every new connection gets a GUID (32 upper-case hexadecimal digits), a `tWSClient`
//     in `clients` under that GUID, the bus event seNew and, as its first frame, the
//     message of kind "mkGuid" carrying the GUID in `guid` and `DataString`;
//   - a text that loads as a message of kind "mkinit" adds its name=value lines to the
//     client's `info` (seInit); any other message is announced as seMsg; a text that
//     does not load is dropped without a reply, and the connection stays open;
//   - a departure is announced as seGone while the client is still in `clients`; once
//     the handlers have returned the client record is freed, so a handler that keeps a
//     tWSClient* (or puts something in its `uiData`) must forget it on seGone;
//   - a message larger than the "ws-max-message" setting closes its connection with
//     close code 1009 (message too big); binary frames are ignored (logged once per
//     connection); an introduction adds lines up to "ws-max-info-lines" per client, each
//     at most `kMaxInfoLineLength` bytes.
//
// Usage (tests: port 0 picks a free port; the component reports the bound one):
//   tWSS wss;                        // host "127.0.0.1", port 5420
//   wss.setport(0);
//   wss.EventWatch(twsEvent(this, &TMyForm::wsEvent));
//   wss.Start();                     // raises when it cannot listen
//   int port = wss.Server->Port();   // the bound port while active
//
// TLS: with `useSSL` set, `Start` takes the certificate whose SHA-1 thumbprint equals
// `SSLHash` (hexadecimal, any case; blanks and colons ignored) from the PEM files of the
// folder named by the "ws-cert-folder" setting (relative to the executable's folder),
// together with its private key from the same folder; no such certificate, or no key,
// makes `Start` raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"
#include "x.ws.shared.h"

class QWebSocket;
class tWSS;
class tWSClient;
namespace wsio {
class TAcceptor;
class TWorker;
class TIo;
}  // namespace wsio

// Declares the WebSocket settings and registers the classes; runs once, later calls do
// nothing. tWSS's constructor calls it too.
void wssStartup();

// Longest line an introduction may add to a client's `info`; longer lines are dropped.
constexpr std::size_t kMaxInfoLineLength = 4096;

// Raised by the component and by sends on a connection that is not open.
class EWSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connection of the component. Made when the opening handshake is done; freed after
// the disconnect handlers have returned. Its operations are for the main thread; what
// they send is handed to the connection's own thread.
class TWSConnection : public rtl::TObject, public std::enable_shared_from_this<TWSConnection> {
  RTL_OBJECT(TWSConnection)
 public:
  TBCH_BREL()
  TWSConnection(std::string aPeerAddress, std::int32_t aPeerPort);
  ~TWSConnection() override;

  // 32 upper-case hexadecimal digits, from a random UUID.
  const std::string& Guid() const { return FGuid; }
  std::string PeerAddress() const { return FPeerAddress; }
  std::int32_t PeerPort() const { return FPeerPort; }
  // Open, and neither closed nor asked to close.
  bool Connected() const { return FOpen.load(std::memory_order_acquire); }

  // Hands the text over to be written as one text frame; EWSError when the connection is
  // not open.
  void SendText(const std::string& aText);
  // Starts the closing handshake with the given close code.
  void Close(std::int32_t aCode = 1000, const std::string& aReason = {});
  // Drops the connection without a closing handshake.
  void Abort();

 private:
  friend class TWSServerComponent;
  friend class wsio::TAcceptor;
  friend class wsio::TWorker;
  friend class wsio::TIo;
  const std::string FGuid;
  const std::string FPeerAddress;
  const std::int32_t FPeerPort;
  std::atomic<bool> FOpen{true};
  wsio::TWorker* FWorker = nullptr;  // the thread that owns the socket
  // Touched on the connection's thread only.
  QWebSocket* FSocket = nullptr;
  bool FBinaryLogged = false;   // a binary frame was logged for this connection
  bool FClosing = false;        // closed or aborted: nothing more is written
  std::uint64_t FCap = 1 << 20; // largest message taken
};

// The server component: listens, accepts, keeps the connections and reports each step to
// its events, which its owner sets; the events run on the main thread (see the top of
// this file). An exception that escapes an event handler is caught here and reported to
// OnException; it never reaches Qt's event loop.
class TWSServerComponent : public rtl::TObject {
  RTL_OBJECT(TWSServerComponent)
 public:
  TBCH_BREL()
  TWSServerComponent();
  ~TWSServerComponent() override;

  std::string Host = "127.0.0.1";
  // The port set, or the port bound while active (a set port 0 binds a free one).
  std::int32_t Port() const;
  void SetPort(std::int32_t aPort) { FPort = aPort; }
  bool SSLEnabled = false;
  std::string CertificateHash;  // SHA-1 thumbprint of the certificate for TLS
  bool Active() const;
  // True: Activate; False: Deactivate.
  void SetActive(bool aValue);
  // "ws://127.0.0.1:5420" (or "wss://...").
  std::string Bindings() const;
  // Connections whose connect has been delivered and whose disconnect has not.
  std::int32_t ConnectionCount() const { return static_cast<std::int32_t>(FConnections.size()); }

  // Listens on Host:Port (with TLS when SSLEnabled); EWSError with the reason when the
  // host is not an address, the port is taken or the certificate cannot be had. Does
  // nothing while active.
  void Activate();
  // Stops listening and closes every connection (close code 1001); their disconnects
  // follow on the event loop.
  void Deactivate();

  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;
  std::function<void(const std::string& aBindings)> OnBeforeBinding;
  std::function<void(TWSConnection* aCon)> OnConnect;
  // The message as loaded from the text on the connection's thread; it lives for the call.
  std::function<void(TWSConnection* aCon, twsMessage* aMsg)> OnMessage;
  std::function<void(TWSConnection* aCon, std::int32_t aCloseCode)> OnDisconnect;
  std::function<void(const std::string& aText)> OnError;
  std::function<void(const std::string& aMessage)> OnException;

 private:
  friend class wsio::TIo;
  // Runs the call; an exception it raises goes to OnException.
  template <class F>
  void Raise(F&& aCall) {
    try {
      aCall();
    } catch (const std::exception& e) {
      Escaped(e.what());
    } catch (...) {
      Escaped(nullptr);
    }
  }
  void Escaped(const char* aWhat);  // null: not a std::exception

  std::int32_t FPort = 5420;
  std::int32_t FBoundPort = 0;  // while active
  bool FActive = false;
  std::unique_ptr<wsio::TIo> FIo;
  std::map<TWSConnection*, std::shared_ptr<TWSConnection>> FConnections;
};

// Bus event kinds (ordinals 0 to 3).
enum class twsEventType : std::uint8_t { seNew = 0, seInit = 1, seGone = 2, seMsg = 3 };
RTL_ENUM(twsEventType, "seNew", "seInit", "seGone", "seMsg")

// (event kind, client, code, message): code is -1 for every event the server raises;
// the message is null for seNew and seGone and lives only for the call.
using twsEvent = tBoundHandler<twsEventType, tWSClient*, std::int32_t, twsMessage*>;

using TWssNewClientEvent = rtl::TEvent<tWSClient*>;
using TWssClientGoneEvent = rtl::TEvent<tWSClient*, std::int32_t>;
using TwsMessageInEvent = rtl::TEvent<tWSClient*, twsMessage*>;
using twssServerStatusEvent = rtl::TEvent<tWSS*>;
using twssServerErrorEvent = rtl::TEvent<tWSS*, const std::string&>;

// The server's record of one connection.
class tWSClient : public twsClientBase {
  RTL_OBJECT(tWSClient)
 public:
  TBCH_BREL()
  tWSClient();
  ~tWSClient() override;

  // The base's Send (stamps the client's guid), then the message's JSON as one text
  // frame; EWSError when the connection is gone.
  void Send(twsMessage* aMsg) override;
  // new("mkGuid") with DataString = guid, through Send.
  void SendGuid();
  // The value of the first info line whose name equals aname (case ignored), or "".
  std::string ival(const std::string& aname) const;

  TWSConnection* Connection = nullptr;  // the component's connection, not owned
  // Lines name=value of the introductions: sorted, case-insensitive, no duplicates.
  std::unique_ptr<rtl::TStringList> info;
  tWSS* server = nullptr;
  void* uiData = nullptr;  // the user interface's own slot (public)
};

class tWSS : public rtl::TObject {
  RTL_OBJECT(tWSS)
 public:
  TBCH_BREL()
  tWSS();  // create
  ~tWSS() override;
  tWSS(const tWSS&) = delete;
  tWSS& operator=(const tWSS&) = delete;

  std::unique_ptr<TWSServerComponent> Server;
  std::string SSLHash;
  bool useSSL = false;
  std::string Host;
  std::int32_t port() const { return Fport; }
  void setport(std::int32_t Value);
  // The registry, keyed by connection GUID (exact case); owns the records.
  std::map<std::string, std::unique_ptr<tWSClient>> clients;
  TWssNewClientEvent onNewClient;
  TWssClientGoneEvent onClientGone;
  TWssNewClientEvent onClientInit;
  TwsMessageInEvent OnMsgIn;
  twssServerStatusEvent onStatus;
  twssServerErrorEvent onError;
  std::vector<twsEvent> eventBus;  // public

  // SSL on (with SSLHash) or off, Host when not empty, then the component activated.
  // Raises what the component raises.
  void Start();
  // The registered client of the connection, or null.
  tWSClient* Client(const TWSConnection* aCon) const;
  // The message loaded from the text, or null when it does not load.
  std::unique_ptr<twsMessage> Msg(const std::string& aText);
  void EventWatch(const twsEvent& aProc);
  void EventRemove(const twsEvent& aProc);
  void DoEvent(twsEventType aEvent, tWSClient* ac, std::int32_t acode, twsMessage* aMsg);
  // Sends to every registered client; how many took it. A failing client is logged as
  // "twss.send" and the others still get the message.
  std::int32_t SendToAll(twsMessage* aMsg);

 private:
  void ServerStartup();
  void ServerShutdown();
  void ServerBeforeBinding(const std::string& aBindings);
  void ServerError(const std::string& aText);
  void ServerException(const std::string& aMessage);
  void ServerConnect(TWSConnection* aCon);
  void ServerMessage(TWSConnection* aCon, twsMessage* aMsg);
  void ServerDisconnect(TWSConnection* aCon, std::int32_t aCloseCode);
  void AddInfo(tWSClient& aClient, const std::string& aText);

  std::int32_t Fport = 0;  // what was set through port (the component starts at 5420)
};
