/*
 * Builds the messages that two WebSocket ends exchange and keeps the state of one endpoint. The
 * RTL_CLASS tables publish the properties under the names that appear in the JSON text. An
 * endpoint turns text into a message, and Send stamps the endpoint's GUID on it; incoming events
 * go the other way, through DoEvent to the handlers held in EventBus. WsCurGuid is shared by all
 * endpoints, so the last setGuid wins.
 */
#include "x.ws.shared.h"

#include <algorithm>

#include "datetime.h"
#include "strutils.h"
#include "variant.h"
#include "x.json.h"

std::string WsCurGuid;

// ---- twsMessage

RTL_CLASS(twsMessage, rtl::TObject, rtl::creatable)
  .prop("guid", &twsMessage::guid)
  .prop("Kind", &twsMessage::Kind)
  .prop("fn", &twsMessage::fn)
  .prop("data", &twsMessage::data)
  .prop("DataString", &twsMessage::DataString)
  .prop("MsgGuid", &twsMessage::MsgGuid)
  .prop("ReplyGuid", &twsMessage::ReplyGuid)
RTL_END

std::string twsMessage::NewMsgGuid() { return rtl::FloatToStr(static_cast<double>(rtl::Now())); }

twsMessage::twsMessage() : MsgGuid(NewMsgGuid()) {}

// Delegation runs the default constructor first, so the message already holds a fresh MsgGuid and
// a null data pointer when the text is loaded over it.
twsMessage::twsMessage(const std::string& aFromJson) : twsMessage() { xjtoObject(aFromJson, this); }

std::unique_ptr<twsMessage> twsMessage::New(const std::string& akind, const std::string& afn, rtl::TObject* aData,
                                            const std::string& aDataString) {
  auto m = std::make_unique<twsMessage>();
  m->Kind = akind;
  m->fn = afn;
  // Only the pointer is stored, so the caller must keep aData alive for as long as the message is
  // used.
  m->data = aData;
  m->DataString = aDataString;
  return m;
}

std::unique_ptr<twsMessage> twsMessage::newText(const std::string& atext, rtl::TObject* adata) {
  return New("mktext", "", adata, atext);
}

std::unique_ptr<twsMessage> twsMessage::newFN(const std::string& afn, rtl::TObject* adata,
                                              const std::string& aDataString) {
  return New("mkfn", afn, adata, aDataString);
}

std::string twsMessage::GetJson() { return xj(this); }

// ---- twsClientBase

RTL_CLASS(twsClientBase, rtl::TObject)
  .prop("guid", &twsClientBase::guid, &twsClientBase::setGuid)
  .readonly("guidShort", &twsClientBase::guidShort)
  .prop("onMsgIn", &twsClientBase::onMsgIn)
  .prop("AutoConnect", &twsClientBase::AutoConnect)
  .prop("AutoDisConnect", &twsClientBase::AutoDisConnect)
RTL_END

twsClientBase::twsClientBase() = default;
twsClientBase::~twsClientBase() = default;

void twsClientBase::setGuid(const std::string& Value) {
  Fguid = Value;
  WsCurGuid = Value;
}

std::string twsClientBase::guidShort() const {
  // In pure ASCII one byte is one character, so bytes can be cut directly: "a1b2c3" gives "a1b2".
  // Otherwise a byte cut could split a UTF-8 sequence, hence the detour through UTF-16.
  const bool ascii = std::all_of(Fguid.begin(), Fguid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return Fguid.size() <= 4 ? Fguid : Fguid.substr(0, 4);
  // Characters are counted in UTF-16 code units.
  const std::u16string u = rtl::Utf8ToUtf16(Fguid);
  return u.size() <= 4 ? Fguid : rtl::Utf16ToUtf8(std::u16string_view(u).substr(0, 4));
}

void twsClientBase::Send(twsMessage* aMsg) {
  if (AutoConnect) connect();
  // The stamp comes after connect, so a GUID that an overriding connect assigns through setGuid is
  // the one the message carries.
  aMsg->guid = Fguid;
}

void twsClientBase::sendText(const std::string& atext) {
  std::unique_ptr<twsMessage> m = twsMessage::newText(atext, nullptr);
  // The message is destroyed when this method returns, so an override of Send must not keep the
  // pointer.
  Send(m.get());
}

void twsClientBase::EventWatch(const twcEvent& aProc) {
  if (std::find(EventBus.begin(), EventBus.end(), aProc) == EventBus.end()) EventBus.push_back(aProc);
}

void twsClientBase::EventRemove(const twcEvent& aProc) {
  auto it = std::find(EventBus.begin(), EventBus.end(), aProc);
  if (it != EventBus.end()) EventBus.erase(it);
}

void twsClientBase::DoEvent(twcEventType aEvent, twsMessage* aMsg, const std::string& aString) {
  brel().Send("DoEvent", static_cast<std::int32_t>(EventBus.size()), xNormal);
  // A copy: a handler may watch or remove handlers while the event is delivered.
  const std::vector<twcEvent> handlers = EventBus;
  for (const twcEvent& h : handlers) h(aEvent, aMsg, aString);
}
