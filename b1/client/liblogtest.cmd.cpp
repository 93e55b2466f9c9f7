// The logger's operator commands, send notification, application-wide events, the
// coloured log call, named watch values, device texts, the search for the log client
// program and the live-watch answer.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "exefolder.h"
#include "libloginfo.h"
#include "liblogtest.h"
#include "libxWatch.h"
#include "mainthread.h"
#include "messagebus.h"
#include "strutils.h"
#include "variant.h"
#include "x.CloudLogging.h"

// Connects a logger to the world around it: commands arriving over the CloudLog transport,
// notifications about sent records, handlers for application events, and watch values shown live.
// Callbacks given to the transport hold a shared pointer cell instead of the logger, and the
// destructor empties that cell before it drops the watch subscriptions. Handlers and hooks are
// stored under a lock and mostly copied out before they are called. Event handlers are looked up
// on the main logger, whichever logger reports the event. Watch lines have a recursive lock of
// their own.
const char* const cBrelClientPath = "/opt/brel/brel";

namespace {

std::mutex gHookLock;
std::function<void()> gQuitHook;
std::function<void(const std::string&)> gRunClientHook;

// Returns a copy, so the hook runs without gHookLock held and may itself set a new hook without
// deadlock.
std::function<void()> QuitHook() {
  std::lock_guard<std::mutex> g(gHookLock);
  return gQuitHook;
}

std::function<void(const std::string&)> RunClientHook() {
  std::lock_guard<std::mutex> g(gHookLock);
  return gRunClientHook;
}

// Set by the first "quit": the process is on its way out, and a later "quit" only
// gets its reply.
std::atomic<bool> gQuitting{false};

void ExitNow() {
  std::fflush(nullptr);
  std::quick_exit(0);
}

// Ends this process, and only this one: once the transport has sent what is queued
// (the command's own records and its reply among them) the program leaves its message
// loop through the quit hook, on the main thread, or exits where there is no hook. When
// the loop is gone already (no dispatcher, so the hand-off would run the hook here, off
// the main thread) the process exits as well. Runs off the protocol thread, which the
// transport's close waits for.
void QuitThisProcess() {
  std::thread([] {
    CloudLog::Disconnect();
    auto hook = QuitHook();
    if (!hook) ExitNow();
    rtl::Queue([hook] {
      if (!rtl::IsMainThread()) ExitNow();
      hook();
    });
  }).detach();
}

// A notification that sends a record (its failure record, or a handler that logs)
// would come back into itself on the same thread.
thread_local bool tInSent = false;

// FYI has no name for handlers and reaches them as an empty level.
std::string WireLevelText(TxLogLevel l) {
  switch (l) {
    case TxLogLevel::Info: return "Info";
    case TxLogLevel::Warning: return "Warning";
    case TxLogLevel::Error: return "Error";
    case TxLogLevel::FYI: return std::string();
  }
  return std::string();
}

std::string LevelText(TLevel l) {
  switch (l) {
    case xNormal: return std::string();
    case xWarn: return "Warning";
    case xError: return "Error";
    case xinfo: return "Info";
  }
  return std::string();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a directory of that
  // name does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void SetQuitHook(std::function<void()> aHook) {
  std::lock_guard<std::mutex> g(gHookLock);
  gQuitHook = std::move(aHook);
}

void SetRunClientMessageHook(std::function<void(const std::string&)> aHook) {
  std::lock_guard<std::mutex> g(gHookLock);
  gRunClientHook = std::move(aHook);
}

// ---------------------------------------------------------------- remote commands

tLogTest::~tLogTest() {
  // Cleared first, so a transport callback that starts from here on finds null and does nothing.
  FAlive->store(nullptr);
  SetEnableWatches(false);
}

void tLogTest::InstallTransportHandler() {
  CloudLog::fonLoggerCreate = TxLoggerCreateEvent(
      [alive = FAlive](rtl::TObject* Sender, TxCloudLogger* ALogger) {
        // The lambda owns a share of FAlive, so the cell can still be read after the logger is
        // gone.
        if (tLogTest* self = alive->load()) self->AfterLoggerCreate(Sender, ALogger);
      });
}

void tLogTest::AfterLoggerCreate(rtl::TObject* /*Sender*/, TxCloudLogger* ALogger) {
  if (!ALogger) return;
  // The command handler belongs to the new transport logger, so it has to be attached again each
  // time one is created.
  ALogger->SetonOviCmd([alive = FAlive](TxCloudLogger* s, const std::string& acmd, std::string& r) {
    if (tLogTest* self = alive->load()) self->oviCmdIn(s, acmd, r);
  });
}

void tLogTest::oviCmdIn(TxCloudLogger* /*sender*/, const std::string& acmd, std::string& /*r*/) {
  Send("CommandIn " + acmd, xNormal);
  const std::string cmd = rtl::LowerCase(acmd);
  if (cmd == "quit") {
    if (gQuitting.exchange(true)) return;
    Send("Killing " + rtl::ExeFileName(), xNormal);
    QuitThisProcess();
  } else if (cmd == "init") {
    Send(InfoStr(), xNormal);
  }
}

// ---------------------------------------------------------------- send notification

void tLogTest::InstallSendHook() {
  // The hook is a single assignment made again by both setters, so it points at the logger whose
  // handler was set last.
  CloudLog::fonsend = TxSendEvent([alive = FAlive](const std::string& AMsg, TxLogLevel ALevel,
                                                   const std::string& AService,
                                                   std::int32_t ADataFormat,
                                                   const TxByteArray& AData) {
    if (tLogTest* self = alive->load()) self->gSent(AMsg, ALevel, AService, ADataFormat, AData);
  });
}

void tLogTest::SetonLogSent(tLogTestSend Value) {
  {
    // The inner scope releases FLock before the transport hook is installed.
    std::lock_guard<std::mutex> g(FLock);
    FonLogSent = std::move(Value);
  }
  InstallSendHook();
}

void tLogTest::SetonLogSentSimples(tLogTestSendSimples Value) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FonLogSentSimples = std::move(Value);
  }
  InstallSendHook();
}

void tLogTest::gSent(const std::string& AMsg, TxLogLevel ALevel, const std::string& AService,
                     std::int32_t ADataFormat, const TxByteArray& AData) {
  if (tInSent) return;
  tInSent = true;
  // Clears the flag on every way out, including an exception thrown while a failure is being
  // recorded. Without it this thread would get no more notifications.
  struct Reset {
    ~Reset() { tInSent = false; }
  } reset;
  const std::string level = WireLevelText(ALevel);
  try {
    // Each getter returns a copy taken under FLock, so the handler runs unlocked and may replace
    // itself. If the first handler throws, the second is skipped for this record.
    if (tLogTestSend h = onLogSent()) h(AMsg, level, AService, ADataFormat, AData);
    if (tLogTestSendSimples h = onLogSentSimples()) h(AMsg, level);
  } catch (const std::exception& e) {
    tBCH::brel(this).error("gsent", rtl::Variant(std::string(e.what())), xError);
  } catch (...) {
    tBCH::brel(this).error("gsent", rtl::Variant(std::string("unknown failure")), xError);
  }
}

// ---------------------------------------------------------------- application-wide events

void tLogTest::SetonEH(tEHEvent Value) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FonEH = Value;
  }
  // Setting the handler on the main logger also overwrites it in each registered logger; on any
  // other logger it stays local. The own lock is already released, so only one logger's FLock is
  // held at a time.
  if (this == &flog())
    lol().ForEach([&](const std::string&, tLogTest& lg) {
      std::lock_guard<std::mutex> g(lg.FLock);
      lg.FonEH = Value;
    });
}

void tLogTest::SetonAppLog(tAppLogEvent Value) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FonAppLog = Value;
  }
  if (this == &flog())
    lol().ForEach([&](const std::string&, tLogTest& lg) {
      std::lock_guard<std::mutex> g(lg.FLock);
      lg.FonAppLog = Value;
    });
}

void tLogTest::EH(rtl::TObject* sender, const std::exception& E) {
  if (!Enabled()) return;
  std::string text = E.what();
  if (sender) text += "(" + sender->ClassName() + ")";
  Send("UNHANDLED EXCEPTION " + text, xNormal);
  // The handler comes from the main logger, so one set only on this logger is not called here. A
  // disabled logger returns earlier and reports nothing.
  if (tEHEvent h = flog().onEH()) h(sender, E);
}

// Works even when this logger is disabled, since only the handler on the main logger decides
// whether anything happens.
void tLogTest::AppLog(const rtl::Variant& v, TLevel aLevel) {
  if (tAppLogEvent h = flog().onAppLog()) h(v, LevelText(aLevel));
}

// ---------------------------------------------------------------- coloured log call

void tLogTest::Log(const std::string& adesc, const rtl::Variant& aval, const std::string& acol,
                   const rtl::TObject* /*aobject*/) {
  if (!Enabled()) return;
  const std::string value = rtl::VarToStr(aval);
  if (logtoserver) {
    // Colour selects the level: "red" is Error, "blue" is Warning, and any other text, including
    // "Red", stays Info.
    TxLogLevel level = TxLogLevel::Info;
    if (acol == "red")
      level = TxLogLevel::Error;
    else if (acol == "blue")
      level = TxLogLevel::Warning;
    // Records below the transport's current level are dropped here. This path does not call After,
    // so the message counters stay as they are.
    if (static_cast<int>(CloudLog::GetLogLevel()) <= static_cast<int>(level))
      CloudLog::Send(adesc + " = " + value, level, "", LOG_FORMAT_NONE, TxByteArray(),
                     OwnerClass(), TxByteArray());
  }
  if (logtodebug) {
    const std::string line = adesc + " " + value + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// ---------------------------------------------------------------- named watch values

void tLogTest::W(const std::string& aname, const std::string& aval) {
  const std::string line = aname + "=" + aval;
  std::lock_guard<std::recursive_mutex> g(FWatchesLock);
  // A known name is overwritten in place, so W("a", 1) and then W("a", 2) leave the single line
  // "a=2" at its old position.
  const int i = watches->IndexOfName(aname);
  if (i < 0)
    watches->Add(line);
  else
    watches->Put(i, line);
}

// The explicit std::string matters: a bare literal would convert to bool first and this overload
// would call itself without end.
void tLogTest::W(const std::string& aname, bool aval) { W(aname, std::string(aval ? "True" : "False")); }

void tLogTest::W(const std::string& aname, std::int32_t aval) { W(aname, std::to_string(aval)); }

void tLogTest::W(const std::string& aname, double aval) { W(aname, rtl::FloatToStr(aval)); }

// Returns a copy made under the lock, so the caller can walk it while other threads change
// watches.
std::vector<std::string> tLogTest::WatchLines() const {
  std::lock_guard<std::recursive_mutex> g(FWatchesLock);
  return watches->ToVector();
}

// ---------------------------------------------------------------- device texts

std::string tLogTest::GetDeviceInfo() {
  tLogInfo& li = createLogInfo();
  std::string summary = li.DeviceOS();
  // Empty parts are skipped and a space is added only after existing text, so a missing version
  // leaves no double space.
  for (const std::string& part : {li.DeviceOSVersion(), li.DeviceModel()})
    if (!part.empty()) summary += (summary.empty() ? "" : " ") + part;
  return "Ver: " + AppVer() + " " + li.DeviceUser() + " " + summary;
}

void tLogTest::SendDeviceInfo() {
  if (!Enabled()) return;
  Send(GetDeviceInfo(), xNormal);
}

std::string tLogTest::NewInfo() {
  try {
    tLogInfo& li = createLogInfo();
    // GetInfo runs before Json so that the text is built from the collected data. A failure in
    // either is logged as an error, and the caller gets an empty string in both cases.
    li.GetInfo();
    Send(li.Json(), xNormal);
  } catch (const std::exception& e) {
    error(rtl::Variant(std::string(e.what())), xError);
  }
  return std::string();
}

void tLogTest::RunClient() {
  // The folder of the program is tried before the installed path, and finding either ends the call
  // without a message.
  if (FileExists(rtl::JoinPath(rtl::ExeFolder(), "brel"))) return;
  if (FileExists(cBrelClientPath)) return;
  const std::string text = "Cannot find client";
  if (auto hook = RunClientHook())
    hook(text);
  else
    std::cerr << text << std::endl;
}

// ---------------------------------------------------------------- live watches

// True subscribes the answer (twice when written twice); False takes every
// subscription of this logger away at once.
void tLogTest::SetEnableWatches(bool Value) {
  auto& bus = rtl::TMessageManager::DefaultManager();
  // Ids are moved here under the lock and unsubscribed after it is released. Holding the lock
  // there would deadlock with an answer waiting for it in HandleLiveWatches.
  std::vector<rtl::TSubscriptionId> gone;
  {
    std::lock_guard<std::recursive_mutex> g(FWatchesLock);
    FEnableWatches.store(Value);
    if (Value)
      FWatchSubscriptions.push_back(bus.SubscribeToMessage<TxLiveWatchesMessage>(
          [this](rtl::TObject* sender, TxLiveWatchesMessage& M) { HandleLiveWatches(sender, M); }));
    else
      gone.swap(FWatchSubscriptions);
  }
  // Outside the lock: unsubscribing waits for a running answer, which takes it.
  for (rtl::TSubscriptionId id : gone) bus.Unsubscribe(id);
}

void tLogTest::HandleLiveWatches(rtl::TObject* /*sender*/, TxLiveWatchesMessage& M) {
  TWatch* w = wm.load();
  // The watch object may not exist yet or may not be started; the message then gets no lines from
  // this logger.
  if (!Enabled() || !w || !w->Started()) return;
  {
    std::lock_guard<std::recursive_mutex> g(FWatchesLock);
    // The handler can refresh the list just before it is read. It runs with the lock held, and as
    // the lock is recursive it may call W on the same thread.
    if (onWatches) {
      rtl::TStringList* list = watches.get();
      onWatches(list);
    }
  }
  for (const std::string& line : w->AllValueLines()) {
    // Only the first '=' splits, so "a=b=c" becomes name "a" and value "b=c". A line without one
    // is sent as a name with an empty value.
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      M.Add(line, std::string(), TxWatchAlign::Left);
    else
      M.Add(line.substr(0, eq), line.substr(eq + 1), TxWatchAlign::Left);
  }
}
