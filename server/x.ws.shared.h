// x.ws.shared: what both ends of a WebSocket conversation share.
//
//   twsMessage     the one kind of object on the wire; its seven published properties
//                  are the JSON text of a text frame (written with `xj`, read with
//                  `xjtoObject`), for example
//                    {"$type":"twsMessage","data":null,"DataString":"hi","fn":"",
//                     "guid":"","Kind":"mktext","MsgGuid":"46012.5","ReplyGuid":""}
//   twsClientBase  one endpoint: its GUID, stamped on every message it sends, and a
//                  small event bus of its own (`EventBus`, `EventWatch`, `DoEvent`).
//   WsCurGuid      the GUID most recently given to any endpoint.
//
// Handlers on the buses are `tBoundHandler`s: a routine bound to an object. Two handlers
// are the same handler when they name the same routine on the same object, so a handler
// is held at most once however often it is watched:
//
//   bus.EventWatch(twcEvent(this, &TMyForm::OnClientEvent));
//   bus.EventRemove(twcEvent(this, &TMyForm::OnClientEvent));
//
// Everything here runs on the thread of its caller (the main thread in this system).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "liblogtest.h"
#include "reflection.h"

// A handler bound to an object: a member function of an object, or any callable under an
// identity (object and tag) that the caller chooses. Copies share the routine and its
// identity (a bus copies its handlers for every event it delivers).
template <class... A>
class tBoundHandler {
 public:
  tBoundHandler() = default;
  template <class O, class C, class = std::enable_if_t<std::is_base_of_v<C, O>>>
  tBoundHandler(O* object, void (C::*fn)(A...)) {
    C* obj = object;
    fObj = obj;
    using Pmf = void (C::*)(A...);
    static_assert(std::is_trivially_copyable_v<Pmf>);
    std::string key(typeid(C).name());
    key.push_back('\0');
    char bytes[sizeof(Pmf)];
    std::memcpy(bytes, &fn, sizeof(Pmf));
    key.append(bytes, sizeof(Pmf));
    fBound = std::make_shared<const Bound>(
        Bound{std::move(key), [obj, fn](A... a) { (obj->*fn)(std::forward<A>(a)...); }});
  }
  tBoundHandler(const void* obj, std::string tag, std::function<void(A...)> code) : fObj(obj) {
    fBound = std::make_shared<const Bound>(Bound{std::string("tag", 4) + std::move(tag), std::move(code)});
  }

  explicit operator bool() const { return fBound && static_cast<bool>(fBound->code); }
  void operator()(A... a) const {
    if (fBound && fBound->code) fBound->code(std::forward<A>(a)...);
  }
  // The same routine on the same object.
  bool operator==(const tBoundHandler& o) const {
    if (fObj != o.fObj) return false;
    if (fBound == o.fBound) return true;
    return (fBound ? fBound->key : std::string()) == (o.fBound ? o.fBound->key : std::string());
  }
  const void* Object() const { return fObj; }

 private:
  struct Bound {
    std::string key;
    std::function<void(A...)> code;
  };
  const void* fObj = nullptr;
  std::shared_ptr<const Bound> fBound;
};

class twsMessage;

// Event kinds of a client endpoint (ordinals 0 to 4).
enum class twcEventType : std::uint8_t { CeCon = 0, ceDisCon = 1, ceError = 2, ceMsg = 3, ceGotGuid = 4 };
RTL_ENUM(twcEventType, "CeCon", "ceDisCon", "ceError", "ceMsg", "ceGotGuid")

// (event kind, message, text)
using twcEvent = tBoundHandler<twcEventType, twsMessage*, const std::string&>;
// (message)
using twsClientMessageEvent = rtl::TEvent<twsMessage*>;

class twsMessage : public rtl::TObject {
  RTL_OBJECT(twsMessage)
 public:
  TBCH_BREL()
  // create: MsgGuid set, every other property empty or null.
  twsMessage();
  // create(aFromJson): create, then the text loaded into the message; whether it loaded
  // is not reported (tWSS::Msg reports it).
  explicit twsMessage(const std::string& aFromJson);

  // new(akind, afn, aData, aDataString); aData is not owned.
  static std::unique_ptr<twsMessage> New(const std::string& akind, const std::string& afn = {},
                                         rtl::TObject* aData = nullptr, const std::string& aDataString = {});
  // new("mktext", "", adata, atext)
  static std::unique_ptr<twsMessage> newText(const std::string& atext, rtl::TObject* adata = nullptr);
  // new("mkfn", afn, adata, aDataString)
  static std::unique_ptr<twsMessage> newFN(const std::string& afn, rtl::TObject* adata = nullptr,
                                           const std::string& aDataString = {});

  // The message's JSON text, xj(self).
  std::string GetJson();

  // Published, in declaration order.
  std::string guid;
  std::string Kind;
  std::string fn;
  rtl::TObject* data = nullptr;  // travels with the message, not owned
  std::string DataString;
  std::string MsgGuid;
  std::string ReplyGuid;

  // The current local date-time as days since 1899-12-30 in general format (15
  // significant digits, the process's decimal separator).
  static std::string NewMsgGuid();
};

// The GUID most recently given to any endpoint through setGuid.
extern std::string WsCurGuid;

class twsClientBase : public rtl::TObject {
  RTL_OBJECT(twsClientBase)
 public:
  TBCH_BREL()
  twsClientBase();
  ~twsClientBase() override;

  // Virtual operations, in this order.
  virtual void doInit() {}
  // Calls connect first when AutoConnect is set, then stamps the endpoint's guid on the
  // message. The base transmits nothing; it neither takes nor releases the message.
  virtual void Send(twsMessage* aMsg);
  virtual void connect() {}
  virtual void disConnect() {}

  const std::string& guid() const { return Fguid; }
  // guid := Value, then WsCurGuid := Value.
  void setGuid(const std::string& Value);
  // The first 4 characters of guid (all of it when it is shorter).
  std::string guidShort() const;

  // Makes newText(atext, null) and passes it to the virtual Send.
  void sendText(const std::string& atext);

  // Appends the handler unless the same handler is already held.
  void EventWatch(const twcEvent& aProc);
  // Removes the handler when it is held.
  void EventRemove(const twcEvent& aProc);
  // Logs "DoEvent" with the number of handlers, then calls each in list order.
  void DoEvent(twcEventType aEvent, twsMessage* aMsg, const std::string& aString);

  twsClientMessageEvent onMsgIn;  // published; raised by nothing here
  bool AutoConnect = false;
  bool AutoDisConnect = false;
  std::vector<twcEvent> EventBus;  // public

 private:
  std::string Fguid;
};
