#include "liblogtest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "formatsettings.h"
#include "libVariantText.h"
#include "libloginfo.h"
#include "libxWatch.h"
#include "strutils.h"

xcl::TSpreadCount<std::int32_t> BrelGlobalMsgCount;

namespace {

// Built-in names of the developer machines (upper case, as `cpu` reads).
const char* const kDevMachine1 = "BREL-DEV";
const char* const kDevMachine2 = "BREL-BUILD";

std::mutex gClockLock;
tLogTest::tClock gClock;

std::chrono::steady_clock::time_point TimerNow() {
  std::lock_guard<std::mutex> g(gClockLock);
  return gClock ? gClock() : std::chrono::steady_clock::now();
}

// "%.2f" of a whole number of units, with the process's decimal separator.
std::string TwoDecimals(long long units) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.00", units);
  std::string s(buf);
  const char sep = rtl::GetFormatSettings().DecimalSeparator;
  if (sep != '.') std::replace(s.begin(), s.end(), '.', sep);
  return s;
}

// The text of a variant: the standard conversion, empty and null give "".
std::string ValueText(const rtl::Variant& v) { return rtl::VarToStr(v); }

// ---------------------------------------------------------------- registry state

std::mutex gListLock;
// Both made once under gListLock and never freed; gOLog is published before gLol,
// so a thread that sees gLol also sees the settings.
std::atomic<tLogCFG*> gOLog{nullptr};
std::atomic<tLogList*> gLol{nullptr};

std::mutex gBrelLock;
std::atomic<tLogTest*> gBrel{nullptr};  // made once, never freed

// Loads the settings file into the settings just made.
void LoadLogSettings(tLogCFG& settings) { settings.Load(); }


}  // namespace

// ---------------------------------------------------------------- reflection

// Published properties in declaration order. The info text `InfoStr` (19) is
// defined by the start-up unit (liblogtest.init.cpp).
RTL_CLASS(tLogTest, rtl::TObject)
  .prop("EnableWatches", &tLogTest::EnableWatches, &tLogTest::SetEnableWatches)
  .prop("server", &tLogTest::server)
  .prop("service", &tLogTest::service)
  .prop("watches", &tLogTest::watches)
  .prop("Enabled", &tLogTest::Enabled, &tLogTest::SetEnabled)
  .prop("logtoserver", &tLogTest::logtoserver)
  .prop("loglocal", &tLogTest::loglocal)
  .prop("logtodebug", &tLogTest::logtodebug)
  .prop("LogURI", &tLogTest::LogURI)
  .prop("onWatches", &tLogTest::onWatches)
  .readonly("cpu", &tLogTest::cpu)
  .prop("Dev", &tLogTest::Dev)
  .readonly("isDev", &tLogTest::isDev)
  .prop("OnENabledChange", &tLogTest::OnENabledChange)
  .prop("OwnerClass", &tLogTest::OwnerClass, &tLogTest::SetOwnerClass).attr("TW")
  .readonly("msgcount", &tLogTest::msgcount)
  .prop("MyCFG", &tLogTest::MyCFG, &tLogTest::SetMyCFG)
  .prop("IPs", &tLogTest::IPs)
  .prop("InfoStr", &tLogTest::InfoStr, &tLogTest::SetInfoStr)
  .prop("EnableST", &tLogTest::EnableST)
  .prop("EnableFullSTSend", &tLogTest::EnableFullSTSend)
  .prop("onLogSent", &tLogTest::FonLogSent)
  .prop("onLogSentSimples", &tLogTest::FonLogSentSimples)
  .readonly("Clientid", &tLogTest::Clientid)
  .readonly("Connected", &tLogTest::Connected)
  .readonly("State", &tLogTest::State)
  .readonly("AppVer", &tLogTest::AppVer)
  .prop("onEH", &tLogTest::FonEH)
  .prop("onAppLog", &tLogTest::FonAppLog)
RTL_END

// ---------------------------------------------------------------- levels

TxLogLevel TLevelToWire(TLevel aLevel) {
  switch (aLevel) {
    case xNormal: return TxLogLevel::FYI;
    case xError: return TxLogLevel::Error;
    case xWarn: return TxLogLevel::Warning;
    case xinfo: return TxLogLevel::Info;
  }
  return TxLogLevel::FYI;
}

namespace {
bool LevelPasses(TxLogLevel wire) {
  return static_cast<int>(wire) >= static_cast<int>(CloudLog::GetLogLevel());
}
}  // namespace

// ---------------------------------------------------------------- construction

tLogTest::tLogTest(bool aenabled) {
  FEnabled.store(aenabled);
  watches = std::make_unique<rtl::TStringList>();
  LC = std::make_unique<rtl::TStringList>();
  logtoserver = true;
  Dev = std::make_unique<rtl::TStringList>();
  Dev->Add(kDevMachine1);
  Dev->Add(kDevMachine2);
  EnableST = true;
  EnableFullSTSend = true;
  InstallTransportHandler();
}


// ---------------------------------------------------------------- switch and entry

bool tLogTest::Enabled() const {
  tLogClassCFG* cfg = FMyCFG.load();
  return cfg ? cfg->enable.load() : FEnabled.load();
}

void tLogTest::SetEnabled(bool Value) { FEnabled.store(Value); }

std::string tLogTest::OwnerClass() const {
  std::shared_lock<xcl::TReadMostlyLock> g(FOwnerLock);
  return FOwnerClass;
}

void tLogTest::SetOwnerClass(const std::string& Value) {
  {
    std::lock_guard<xcl::TReadMostlyLock> g(FOwnerLock);
    FOwnerClass = Value;
  }
  SetMyCFG(Value.empty() ? nullptr : oLog().GetClass(Value));
}

void tLogTest::SetMyCFG(tLogClassCFG* Value) {
  FMyCFG.store(Value);
  if (Value) FEnabled.store(Value->enable.load());
}

bool tLogTest::isMine(const rtl::TObject* aObject) const {
  tLogClassCFG* cfg = FMyCFG.load();
  if (!cfg || !aObject) return false;
  return rtl::LowerCase(aObject->ClassName()) == cfg->OwnerClassLC();
}


// The handlers are read as copies, so a handler being replaced on another
// thread is never seen half-written.
tLogTestSend tLogTest::onLogSent() const {
  std::lock_guard<std::mutex> g(FLock);
  return FonLogSent;
}

tLogTestSendSimples tLogTest::onLogSentSimples() const {
  std::lock_guard<std::mutex> g(FLock);
  return FonLogSentSimples;
}

tEHEvent tLogTest::onEH() const {
  std::lock_guard<std::mutex> g(FLock);
  return FonEH;
}

tAppLogEvent tLogTest::onAppLog() const {
  std::lock_guard<std::mutex> g(FLock);
  return FonAppLog;
}


// ---------------------------------------------------------------- read-only state

// The device name as the device information reads it (also the info text's "cpu=").
std::string tLogTest::cpu() const { return rtl::UpperCase(createLogInfo().DeviceName()); }

bool tLogTest::isDev() const {
  const std::string me = cpu();
  for (int i = 0; i < Dev->Count(); ++i)
    if (rtl::SameText(Dev->Get(i), me)) return true;
  return false;
}

double tLogTest::Clientid() const { return CloudLog::GetClientID(); }

bool tLogTest::Connected() const { return CloudLog::HasLogger(); }

TZMQState tLogTest::State() const { return CloudLog::GetState(); }

// ---------------------------------------------------------------- counting

void tLogTest::After() {
  Fmsgcount.CountUp();
  BrelGlobalMsgCount.CountUp();
  AdvanceMessageCounter();
}

void tLogTest::AdvanceMessageCounter() {
  if (TWatch* w = wm.load())
    if (TMsgWatch* m = w->msgwatch()) m->msg();
}

// ---------------------------------------------------------------- sending
//
// Every record goes to CloudLog with an empty service (CloudLog uses its own),
// this logger's OwnerClass as LogClass and no message data. A disabled logger
// neither sends nor counts; an enabled one counts also when the level test
// stops the record.

void tLogTest::Send(const rtl::Variant& v, TLevel aLevel) {
  if (!Enabled()) return;
  const TxLogLevel wire = TLevelToWire(aLevel);
  if (LevelPasses(wire))
    CloudLog::Send(ValueText(v), wire, "", LOG_FORMAT_NONE, TxByteArray(), OwnerClass(),
                   TxByteArray());
  After();
}

void tLogTest::Send(const rtl::Variant& v, const rtl::TObject* aobject, TLevel aLevel) {
  if (!Enabled()) return;
  CloudLog::Send(ValueText(v), aobject, TxMemberVisibility::mvPublished, 5, TLevelToWire(aLevel),
                 "", OwnerClass(), TxByteArray());
  After();
}

void tLogTest::Send(const std::string& s, const rtl::Variant& v, TLevel aLevel) {
  if (!Enabled()) return;
  const TxLogLevel wire = TLevelToWire(aLevel);
  if (LevelPasses(wire))
    CloudLog::Send(s + " = " + VariantToStr(v, false), wire, "", LOG_FORMAT_NONE, TxByteArray(),
                   OwnerClass(), TxByteArray());
  After();
}

void tLogTest::Send(const std::string& s, const rtl::TStrings* v) {
  if (!Enabled()) return;
  // Without a list there is no count for the text and nothing to send.
  if (v)
    CloudLog::Send(s + " (" + std::to_string(v->Count()) + ")", v, TxLogLevel::Info, "",
                   OwnerClass(), TxByteArray());
  After();
}

void tLogTest::SendBig(const rtl::Variant& v, const rtl::TObject* aobject) {
  if (!Enabled()) return;
  CloudLog::Send(ValueText(v), aobject, TxMemberVisibility::mvPrivate, 10, TxLogLevel::Info, "",
                 OwnerClass(), TxByteArray());
  After();
}

void tLogTest::error(const rtl::Variant& v, TLevel aLevel) {
  if (!Enabled()) return;
  Send(v, aLevel);
  After();
}

void tLogTest::error(const rtl::Variant& v, const rtl::TObject* aobject, TLevel aLevel) {
  if (!Enabled()) return;
  Send(v, aobject, aLevel);
  After();
}

void tLogTest::error(const std::string& s, const rtl::Variant& v, TLevel aLevel) {
  if (!Enabled()) return;
  Send(s, v, aLevel);
  After();
}

void tLogTest::warn(const rtl::Variant& v, TLevel aLevel) { error(v, aLevel); }

void tLogTest::warn(const rtl::Variant& v, const rtl::TObject* aobject, TLevel aLevel) {
  error(v, aobject, aLevel);
}

void tLogTest::warn(const std::string& s, const rtl::Variant& v, TLevel aLevel) {
  error(s, v, aLevel);
}

void tLogTest::info(const rtl::Variant& v) { error(v, xinfo); }

void tLogTest::vs(const rtl::Variant& v) { Send(v, xNormal); }

void tLogTest::vo(const rtl::TObject* aobject) {
  if (aobject) SendBig(rtl::Variant(aobject->ClassName()), aobject);
}

// ---------------------------------------------------------------- timers

void tLogTest::SetTimerClock(tClock aClock) {
  std::lock_guard<std::mutex> g(gClockLock);
  gClock = std::move(aClock);
}

void tLogTest::StartTimer(const std::string& aName) {
  const rtl::TDateTime now = rtl::Now();
  FTimerStartWall = now;
  DefaultTimer = now;
  FTimerStart = TimerNow();
  Send(rtl::Variant("Timer Started [" + aName + "]"), xNormal);
}

void tLogTest::EndTimer(const std::string& aname) {
  using namespace std::chrono;
  long long ms, s, m;
  const rtl::TDateTime start = DefaultTimer.load();
  if (start != FTimerStartWall.load()) {
    // DefaultTimer was written by a caller: measure from its value.
    const double days = rtl::Now() - start;
    ms = static_cast<long long>(std::trunc(days * 86400000.0));
    s = static_cast<long long>(std::trunc(days * 86400.0));
    m = static_cast<long long>(std::trunc(days * 1440.0));
  } else {
    const auto elapsed = TimerNow() - FTimerStart.load();
    ms = duration_cast<milliseconds>(elapsed).count();
    s = duration_cast<seconds>(elapsed).count();
    m = duration_cast<minutes>(elapsed).count();
  }
  Send(rtl::Variant("TIMER ENDED [" + aname + "] ms: " + TwoDecimals(ms) +
                    " s: " + TwoDecimals(s) + " m: " + TwoDecimals(m)),
       xNormal);
}

// ---------------------------------------------------------------- registry

tLogTest& tLogList::Get(const std::string& aclass) {
  {
    std::shared_lock<xcl::TReadMostlyLock> g(FLock);
    auto it = FMap.find(aclass);
    if (it != FMap.end()) return *it->second;
  }
  tLogTest* made = nullptr;
  {
    std::lock_guard<xcl::TReadMostlyLock> g(FLock);
    auto it = FMap.find(aclass);
    if (it != FMap.end()) return *it->second;
    auto lg = std::make_unique<tLogTest>(false);
    made = lg.get();
    FMap.emplace(aclass, std::move(lg));
    // Attached while the lock is held, so no other thread sees the logger
    // before it follows its settings entry.
    made->SetOwnerClass(aclass);
  }
  return *made;
}

tLogTest* tLogList::Find(const std::string& aclass) const {
  std::shared_lock<xcl::TReadMostlyLock> g(FLock);
  auto it = FMap.find(aclass);
  return it == FMap.end() ? nullptr : it->second.get();
}

size_t tLogList::Count() const {
  std::shared_lock<xcl::TReadMostlyLock> g(FLock);
  return FMap.size();
}

void tLogList::ForEach(const std::function<void(const std::string&, tLogTest&)>& fn) const {
  std::vector<std::pair<std::string, tLogTest*>> snapshot;
  {
    std::lock_guard<xcl::TReadMostlyLock> g(FLock);
    for (const auto& kv : FMap) snapshot.emplace_back(kv.first, kv.second.get());
  }
  for (auto& [name, lg] : snapshot) fn(name, *lg);
}

void createLogList() {
  if (gLol.load(std::memory_order_acquire)) return;
  tLogCFG* made = nullptr;
  {
    std::lock_guard<std::mutex> g(gListLock);
    if (gLol.load(std::memory_order_acquire)) return;
    made = new tLogCFG();
    gOLog.store(made, std::memory_order_release);
    gLol.store(new tLogList(), std::memory_order_release);
  }
  // Outside the lock: loading may itself make loggers.
  LoadLogSettings(*made);
}

tLogList& lol() {
  createLogList();
  return *gLol.load(std::memory_order_acquire);
}

tLogCFG& oLog() {
  createLogList();
  return *gOLog.load(std::memory_order_acquire);
}

tLogTest& tBCH::brel(const rtl::TObject* self) {
  if (!self) return ::brel();
  return lol().Get(self->ClassName());
}

tLogTest& brelCFG(const std::string& aclass) { return lol().Get(aclass); }

void createbrel() {
  createLogList();
  // Outside the lock below: what it makes may log through the main logger.
  CreateWatchObject();
  std::lock_guard<std::mutex> g(gBrelLock);
  if (!gBrel.load()) gBrel.store(new tLogTest(true));
}

tLogTest& brel() {
  tLogTest* b = gBrel.load();
  if (b) return *b;
  createbrel();
  return *gBrel.load();
}

tLogTest& flog() { return brel(); }
