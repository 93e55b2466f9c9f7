// Logging facade: the logger `tLogTest`, the main logger and the per-class loggers.
//
// How to log
// ----------
//   brel()                     the main logger (`flog()` is the same object). Made by
//                              `createbrel` at start-up; made on first use before that.
//   tBCH::brel(this)           the logger of this object's exact class name
//                              (`ClassName()`), made on first use and switched by the
//                              class's entry in the logger settings (liblogcfg.h).
//   brelCFG("XWriter")         the same per-class lookup by a name, exact case.
//
// Every class of the system declares the one-line member
//
//   class TFoo : public rtl::TObject {
//    public:
//     TBCH_BREL()              // tLogTest& brel() const { return tBCH::brel(this); }
//     void Work() { brel().error("TFoo.Work", "could not open", xError); }
//   };
//
// so inside such a class `brel()` is the class's logger and elsewhere the global
// main logger. Typical calls:
//
//   brel().Send("hello", xNormal);              // the text of a value
//   brel().Send("count", 5, xNormal);           // "count = 5"
//   brel().Send(v, someObject, xNormal);        // text plus a dump of the object
//   brel().Send("items", &list);                // "items (3)" plus the comma text
//   brel().error("label", e.what(), xError);    // counts twice
//
// Levels: `TLevel` maps onto the wire levels (xNormal FYI, xError Error, xWarn
// Warning, xinfo Info); a record goes out only when its wire level is at least
// `CloudLog`'s global level (Warning until the main logger's Init sets Info).
//
// Loggers, the registry and the counters may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "x.ReadMostly.h"
#include <string>
#include <vector>

#include "datetime.h"
#include "liblogcfg.h"
#include "reflection.h"
#include "stringlist.h"
#include "variant.h"
#include "x.CloudLogging.h"

// Element names of the transport's connection state, for the logger's `State`.
RTL_ENUM(TZMQState, "Idle", "Bind", "Connect", "Connected", "Disconnect", "Disconnected",
         "Shutdown")

// The facade's level; ordinals 0 to 3.
enum TLevel : std::uint8_t { xNormal = 0, xError = 1, xWarn = 2, xinfo = 3 };

RTL_ENUM(TLevel, "xNormal", "xError", "xWarn", "xinfo")

// The wire level a facade level is sent at.
TxLogLevel TLevelToWire(TLevel aLevel);

// Handler types of the logger's events (each bound to an object's method or to
// any callable).
using tEHEvent = rtl::TEvent<rtl::TObject*, const std::exception&>;
using tAppLogEvent = rtl::TEvent<const rtl::Variant&, const std::string&>;
using tWatchEvent = rtl::TEvent<rtl::TStringList*&>;
using tliblogevent = rtl::TEvent<rtl::TObject*, bool>;
using tLogTestSend = rtl::TEvent<const std::string&, const std::string&, const std::string&,
                                 std::int32_t, const TxByteArray&>;
using tLogTestSendSimples = rtl::TEvent<const std::string&, const std::string&>;

class tLogTest : public rtl::TObject {
  RTL_OBJECT(tLogTest)

 public:
  explicit tLogTest(bool aenabled);
  // Loggers live until the process ends; one that goes away earlier (a test's own)
  // leaves the hooks it installed and its live-watch subscriptions.
  ~tLogTest() override;

  // ---- published state, in declaration order
  bool EnableWatches() const { return FEnableWatches; }
  void SetEnableWatches(bool Value);
  std::string server;
  std::string service;
  std::unique_ptr<rtl::TStringList> watches;
  bool Enabled() const;
  void SetEnabled(bool Value);
  bool logtoserver = false;
  bool loglocal = false;
  bool logtodebug = false;
  std::string LogURI;
  tWatchEvent onWatches;
  std::string cpu() const;
  std::unique_ptr<rtl::TStringList> Dev;
  bool isDev() const;
  tliblogevent OnENabledChange;
  std::string OwnerClass() const;
  void SetOwnerClass(const std::string& Value);
  std::int64_t msgcount() const { return Fmsgcount.load(); }
  tLogClassCFG* MyCFG() const { return FMyCFG.load(); }
  void SetMyCFG(tLogClassCFG* Value);
  std::unique_ptr<rtl::TStringList> IPs;  // never assigned
  // The info text: the stored text when one was written, else computed (liblogtest.init.cpp).
  std::string InfoStr();
  void SetInfoStr(const std::string& Value);
  bool EnableST = false;
  bool EnableFullSTSend = false;
  tLogTestSend onLogSent() const;
  void SetonLogSent(tLogTestSend Value);
  tLogTestSendSimples onLogSentSimples() const;
  void SetonLogSentSimples(tLogTestSendSimples Value);
  double Clientid() const;
  bool Connected() const;
  TZMQState State() const;
  std::string AppVer() const { return std::string(); }
  tEHEvent onEH() const;
  void SetonEH(tEHEvent Value);
  tAppLogEvent onAppLog() const;
  void SetonAppLog(tAppLogEvent Value);

  // ---- public, not published
  std::unique_ptr<rtl::TStringList> LC;
  // Start of this logger's timer (wall clock). EndTimer measures on the monotonic
  // clock from StartTimer, unless DefaultTimer was written since: then it measures
  // on the wall clock from the value written.
  std::atomic<rtl::TDateTime> DefaultTimer{0};

  // True when the settings entry is assigned and aObject's class name in lower
  // case equals the entry's `OwnerClassLC`.
  bool isMine(const rtl::TObject* aObject) const;

  // ---- sending
  // A disabled logger sends and counts nothing. An enabled one counts each call
  // (error, warn and info twice), also when the level test stops the record: the
  // record goes out when its wire level is at least CloudLog's level.
  //   Send(v, level)          the text of v ("" for empty and null)
  //   Send(v, obj, level)     the text of v with a dump of obj (published, depth 5);
  //                           nothing without obj
  //   Send(s, v, level)       s + " = " + VariantToStr(v)  ("n = 5", "n = #EMPTY")
  //   Send(s, list)           s + " (count)" with the list's comma text, at Info;
  //                           nothing without a list
  //   SendBig(v, obj)         the text of v with a full dump of obj (private, depth 10),
  //                           at Info
  //   error / warn            as the matching Send, at the level given
  //   info(v)                 as Send(v, xinfo);  vs(v) as Send(v, xNormal)
  //   vo(obj)                 SendBig(obj's class name, obj); nothing (and no count)
  //                           without obj
  void Send(const rtl::Variant& v, TLevel aLevel = xNormal);
  void Send(const rtl::Variant& v, const rtl::TObject* aobject, TLevel aLevel = xNormal);
  void Send(const std::string& s, const rtl::Variant& v, TLevel aLevel = xNormal);
  void Send(const std::string& s, const rtl::TStrings* v);
  void SendBig(const rtl::Variant& v, const rtl::TObject* aobject);

  void error(const rtl::Variant& v, TLevel aLevel = xError);
  void error(const rtl::Variant& v, const rtl::TObject* aobject, TLevel aLevel = xError);
  void error(const std::string& s, const rtl::Variant& v, TLevel aLevel = xError);
  void warn(const rtl::Variant& v, TLevel aLevel = xWarn);
  void warn(const rtl::Variant& v, const rtl::TObject* aobject, TLevel aLevel = xWarn);
  void warn(const std::string& s, const rtl::Variant& v, TLevel aLevel = xWarn);
  void info(const rtl::Variant& v);
  // A text with a level: the plain form. Without these, a std::string text would
  // match the named-value form too (the level converts to a Variant).
  void Send(const std::string& v, TLevel aLevel) { Send(rtl::Variant(v), aLevel); }
  void Send(const char* v, TLevel aLevel) { Send(rtl::Variant(v), aLevel); }
  void error(const std::string& v, TLevel aLevel) { error(rtl::Variant(v), aLevel); }
  void error(const char* v, TLevel aLevel) { error(rtl::Variant(v), aLevel); }
  void warn(const std::string& v, TLevel aLevel) { warn(rtl::Variant(v), aLevel); }
  void warn(const char* v, TLevel aLevel) { warn(rtl::Variant(v), aLevel); }
  void vs(const rtl::Variant& v);
  void vo(const rtl::TObject* aobject);

  // ---- timer: one per logger; the names only label the texts
  void StartTimer(const std::string& aName);
  void EndTimer(const std::string& aname);

  // The name of an enumeration value as its type information (RTL_ENUM) gives it.
  template <class T>
  static std::string Enum(T x);

  // Monotonic clock the timers measure with; tests install their own.
  using tClock = std::function<std::chrono::steady_clock::time_point()>;
  static void SetTimerClock(tClock aClock);

  // ---- connection to the log server (liblogtest.init.cpp)
  // Connects CloudLog to "tcp://" + aserver + ":" + aport under the service, opens
  // every level, switches this logger on and sends the info text.
  void Init(const std::string& aserver, const std::string& aservice, std::int32_t aport);
  void init();                              // the default host, "test", 7337
  void init(const std::string& aserver);    // "test", 7337
  // Frees the transport, forgets the stored info text and switches this logger off.
  void disConnect();

  // ---- operator commands, events and auxiliary outputs (liblogtest.cmd.cpp)
  // Hooked into every transport made after this logger (the last logger constructed
  // before the transport answers its operator commands).
  void AfterLoggerCreate(rtl::TObject* Sender, TxCloudLogger* ALogger);
  // "CommandIn <cmd>"; the first "quit" (any case) also sends "Killing <executable>"
  // and ends this process once the records are out (see SetQuitHook), a later one
  // only gets its reply; "init" sends the info text. The reply stays the transport's
  // default.
  void oviCmdIn(TxCloudLogger* sender, const std::string& acmd, std::string& r);
  // Called after every record sent: the level text ("Info", "Warning", "Error", ""
  // for FYI) goes to onLogSent and onLogSentSimples. A failing handler is logged as
  // "gsent"; records sent from inside the notification are not notified again.
  void gSent(const std::string& AMsg, TxLogLevel ALevel, const std::string& AService,
             std::int32_t ADataFormat, const TxByteArray& AData);
  // "UNHANDLED EXCEPTION " + message (+ "(" + sender's class + ")"), then flog's onEH.
  void EH(rtl::TObject* sender, const std::exception& E);
  // Hands v and the level text to flog's onAppLog; sends nothing.
  void AppLog(const rtl::Variant& v, TLevel aLevel);
  // The coloured call: "red" is sent at Error, "blue" at Warning, any other colour at
  // Info (each only when CloudLog's level lets it pass); with logtodebug the text also
  // goes to standard error. aobject is not used.
  void Log(const std::string& adesc, const rtl::Variant& aval, const std::string& acol,
           const rtl::TObject* aobject = nullptr);
  // Named watch values: the line aname=aval in `watches`, replaced or appended.
  void W(const std::string& aname, const std::string& aval);
  void W(const std::string& aname, const char* aval) { W(aname, std::string(aval ? aval : "")); }
  void W(const std::string& aname, bool aval);
  void W(const std::string& aname, std::int32_t aval);
  void W(const std::string& aname, double aval);
  // A copy of `watches` (taken under its lock).
  std::vector<std::string> WatchLines() const;
  // "Ver: " + AppVer + " " + user name + " " + device summary.
  std::string GetDeviceInfo();
  void SendDeviceInfo();
  // Gathers the device information again and sends its JSON text; "" as result.
  std::string NewInfo();
  // Looks for the log client program ("brel" beside the executable, then
  // cBrelClientPath); reports "Cannot find client" when neither exists.
  void RunClient();
  // Answers the transport's live-watch request (on the main thread) with the watch
  // object's current values, after handing `watches` to onWatches.
  void HandleLiveWatches(rtl::TObject* sender, TxLiveWatchesMessage& M);

 private:
  // The count step that runs after every sending operation.
  void After();
  // Third count step: advances the process's message counter object.
  void AdvanceMessageCounter();
  // Last construction step: installs this logger's transport-creation handler.
  void InstallTransportHandler();
  // Makes this logger's gSent CloudLog's send notification.
  void InstallSendHook();

  std::atomic<bool> FEnableWatches{false};
  std::atomic<bool> FEnabled{false};
  mutable std::mutex FLock;  // guards the event handlers
  mutable xcl::TReadMostlyLock FOwnerLock;  // guards FOwnerClass (read for every record)
  std::string FOwnerClass;
  std::atomic<tLogClassCFG*> FMyCFG{nullptr};
  // Counted by every thread for every record, each thread on a share of its own.
  xcl::TSpreadCount<std::int64_t> Fmsgcount;
  tLogTestSend FonLogSent;
  tLogTestSendSimples FonLogSentSimples;
  tEHEvent FonEH;
  tAppLogEvent FonAppLog;
  std::atomic<std::chrono::steady_clock::time_point> FTimerStart{};
  std::atomic<rtl::TDateTime> FTimerStartWall{0};  // what StartTimer put into DefaultTimer
  std::string FInfoStr;  // the stored info text (guarded by FLock)
  // `watches` is written by W on any thread and read by the live-watch answer.
  mutable std::recursive_mutex FWatchesLock;
  std::vector<rtl::TSubscriptionId> FWatchSubscriptions;  // guarded by FWatchesLock
  // This logger while it lives: the hooks it installs reach it through this.
  std::shared_ptr<std::atomic<tLogTest*>> FAlive =
      std::make_shared<std::atomic<tLogTest*>>(this);
};

// ---- globals of the facade

// The main logger; made by `createbrel`, or on first use before start-up.
tLogTest& brel();
// The same object as `brel()`.
tLogTest& flog();
// Makes the logger registry and settings (when missing), then the main logger.
void createbrel();
// Makes the per-class logger registry `lol` and the settings `oLog` once.
void createLogList();

// The per-class logger registry `lol`: class name (exact case) to logger.
class tLogList {
 public:
  // The logger registered under that exact name; made, registered and
  // attached to its settings entry when missing. Two threads asking at once
  // for a missing name get the same logger.
  tLogTest& Get(const std::string& aclass);
  // The logger under that name, or nullptr.
  tLogTest* Find(const std::string& aclass) const;
  size_t Count() const;
  void ForEach(const std::function<void(const std::string&, tLogTest&)>& fn) const;

 private:
  mutable xcl::TReadMostlyLock FLock;  // loggers are looked up for every record, made rarely
  std::map<std::string, std::unique_ptr<tLogTest>> FMap;
};

tLogList& lol();
// The logger settings (`oLog`).
tLogCFG& oLog();

// The class helper on every object: the logger of the object's class name
// (the main logger for no object).
struct tBCH {
  static tLogTest& brel(const rtl::TObject* self);
};

// The per-class logger by name, exact case.
tLogTest& brelCFG(const std::string& aclass);

// Calls counted by all loggers together (load() and store() as an atomic's; it stops at
// the maximum instead of wrapping).
extern xcl::TSpreadCount<std::int32_t> BrelGlobalMsgCount;

// How the program leaves its message loop when the log server's operator sends
// "quit": the program's main sets it to end the loop as "Shutdown Server" does. It
// runs once per process, on the main thread (through the main-thread hand-off), after
// the transport has sent the records queued before it; later "quit"s do not run it
// again. Without a hook, or when no main-thread dispatcher is installed any more (the
// loop has gone), the process flushes its output and exits at once with code 0
// (quick_exit: no destructors run).
void SetQuitHook(std::function<void()> aHook);
// How the window shows `RunClient`'s message; without one it goes to standard error.
void SetRunClientMessageHook(std::function<void(const std::string& text)> aHook);
// The fixed place of the log client program on this platform.
extern const char* const cBrelClientPath;

// The member every system class declares to reach its own logger.
#define TBCH_BREL() \
  tLogTest& brel() const { return ::tBCH::brel(this); }

template <class T>
std::string tLogTest::Enum(T x) {
  // The ordinal is taken as one byte, as the type information stores it.
  return rtlEnumInfo(static_cast<T*>(nullptr)).NameOf(static_cast<std::uint8_t>(x));
}
