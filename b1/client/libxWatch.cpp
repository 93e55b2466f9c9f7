#include "libxWatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "mainthread.h"
#include "strutils.h"
#include "variant.h"

std::atomic<TWatch*> wm{nullptr};

// ---------------------------------------------------------------- TMsgWatch

RTL_CLASS(TMsgWatch, rtl::TObject)
  .prop("connected", &TMsgWatch::connected, &TMsgWatch::Setconnected).as(rtl::TypeKind::DateTime).attr(TW)
  .readonly("FirstMsg", &TMsgWatch::FirstMsg).as(rtl::TypeKind::DateTime).attr(TW)
  .readonly("LastMsg", &TMsgWatch::LastMsg).as(rtl::TypeKind::DateTime).attr(TW)
  .readonly("count", &TMsgWatch::count).attr(TW)
RTL_END

namespace {
// rtl::Now() for every record, with the local broken-down time looked up once per
// second and thread: localtime_r takes a process-wide lock.
rtl::TDateTime LocalNow() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  thread_local std::time_t cachedSecond = -1;
  thread_local std::tm cached{};
  if (ts.tv_sec != cachedSecond) {
    std::time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &cached);
    if (cached.tm_sec > 59) cached.tm_sec = 59;
    cachedSecond = ts.tv_sec;
  }
  return rtl::EncodeDateTime(cached.tm_year + 1900, cached.tm_mon + 1, cached.tm_mday, cached.tm_hour,
                             cached.tm_min, cached.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}
}  // namespace

void TMsgWatch::msg() {
  // Every sending thread comes here for every record: the shared fields are written
  // only when they change, so they stay in every core's cache meanwhile.
  const rtl::TDateTime now = LocalNow();
  if (!donefirst.load(std::memory_order_relaxed) && !donefirst.exchange(true)) FFirstMsg.store(now);
  if (FLastMsg.load(std::memory_order_relaxed) != now) FLastMsg.store(now);
  Fcount.CountUp();
}

// ---------------------------------------------------------------- shared state
//
// One lock guards the lists of every watch object (in practice there is one, `wm`),
// so the destruction observer, which may run on any thread and inside any other code,
// takes exactly one lock. Property getters of watched objects and log calls run
// outside it. An object whose property is being read is `FReading`; the observer
// waits for that read to end before the object's memory may go.

namespace {

std::recursive_mutex gWatchLock;
std::condition_variable_any gReadDone;
thread_local int tLockDepth = 0;
std::vector<TWatch*> gWatches;  // guarded by gWatchLock

struct Guard {
  Guard() : l(gWatchLock) { ++tLockDepth; }
  ~Guard() { --tLockDepth; }
  std::unique_lock<std::recursive_mutex> l;
};

// Addresses ever watched, as bits: the observer's quick answer for the (nearly all)
// objects that were never watched. Bits are only set, never cleared.
constexpr unsigned kBloomBits = 4096;
std::atomic<std::uint64_t> gBloom[kBloomBits / 64];

unsigned BloomIndex(const void* p) {
  const auto v = reinterpret_cast<std::uintptr_t>(p);
  return static_cast<unsigned>(((v >> 4) * 0x9E3779B97F4A7C15ull) >> 52) % kBloomBits;
}
void BloomAdd(const void* p) {
  const unsigned i = BloomIndex(p);
  gBloom[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_release);
}
bool BloomHas(const void* p) {
  const unsigned i = BloomIndex(p);
  return (gBloom[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1u;
}

std::mutex gWatchClockLock;
std::function<rtl::TDateTime()> gWatchClock;

rtl::TDateTime WatchNow() {
  std::function<rtl::TDateTime()> c;
  {
    std::lock_guard<std::mutex> g(gWatchClockLock);
    c = gWatchClock;
  }
  return c ? c() : rtl::Now();
}

// Sets the line name=value: replaces the value of the first line of that name, or
// adds the line; the object (when given) is attached to the line.
void SetLine(rtl::TStrings& list, const std::string& name, const std::string& value,
             rtl::TObject* object, bool attach) {
  const std::string line = name + "=" + value;
  const int i = list.IndexOfName(name);
  if (i < 0) {
    if (attach)
      list.AddObject(line, object);
    else
      list.Add(line);
  } else {
    list.Put(i, line);
    if (attach) list.PutObject(i, object);
  }
}

}  // namespace

struct TWatch::Entry {
  rtl::TObject* obj = nullptr;
  std::unique_ptr<rtl::TStringList> lines;
};

void TWatch::SetClock(std::function<rtl::TDateTime()> aClock) {
  std::lock_guard<std::mutex> g(gWatchClockLock);
  gWatchClock = std::move(aClock);
}

// ---------------------------------------------------------------- TWatch

RTL_CLASS(TWatch, TThread)
  .readonly("objects", &TWatch::objects)
  .readonly("classes", &TWatch::classes)
  .prop("Enabled", &TWatch::Enabled, &TWatch::SetEnabled)
  .prop("interval", &TWatch::interval, &TWatch::Setinterval)
  .readonly("allvalues", &TWatch::allvalues)
  .readonly("LastUpdate", &TWatch::LastUpdate).as(rtl::TypeKind::DateTime)
  .readonly("counts", &TWatch::counts)
  .readonly("nilcount", &TWatch::nilcount)
  .readonly("ex", &TWatch::ex)
  .readonly("working", &TWatch::working)
  .prop("tv", &TWatch::tv)
  .prop("EnableTV", &TWatch::EnableTV)
  .prop("CatTV", &TWatch::CatTV)
  .prop("onUpdate", &TWatch::FonUpdate)
  .prop("msgwatch", &TWatch::msgwatch, &TWatch::Setmsgwatch)
  .prop("kill", &TWatch::kill, &TWatch::Setkill).visibility(rtl::Visibility::Public)
RTL_END

TWatch::TWatch() : TThread(true) {
  Fallvalues = std::make_unique<rtl::TStringList>();
  Fex = std::make_unique<rtl::TStringList>();
  Fex->Add("tIPCHecker");
  {
    Guard g;
    gWatches.push_back(this);
  }
  rtl::AddObjectDestroyObserver(&TWatch::OnObjectDestroyed);
  brel().Send("Watches created", xNormal);
}

TWatch::~TWatch() {
  Setkill(true);
  Terminate();
  // The loop may be waiting for the main thread (onUpdate); this may be it.
  while (Started() && !Finished()) {
    rtl::ProcessMainThreadCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  WaitFor();
  std::vector<std::unique_ptr<Entry>> objects;
  std::vector<std::unique_ptr<rtl::TStringList>> spares;
  std::map<std::string, std::unique_ptr<rtl::TStringList>> classes;
  std::unique_ptr<rtl::TStringList> allvalues, ex;
  {
    Guard g;
    gWatches.erase(std::remove(gWatches.begin(), gWatches.end(), this), gWatches.end());
    objects.swap(FObjects);
    spares.swap(FSpareLines);
    classes.swap(FClasses);
    allvalues.swap(Fallvalues);
    ex.swap(Fex);
  }
}

std::map<rtl::TObject*, rtl::TStringList*> TWatch::objects() const {
  Guard g;
  std::map<rtl::TObject*, rtl::TStringList*> out;
  for (const auto& e : FObjects) out[e->obj] = e->lines.get();
  return out;
}

void TWatch::Retire(std::vector<std::unique_ptr<Entry>>& gone) {
  for (auto& e : gone) {
    if (!e || !e->lines) continue;
    e->lines->Clear();
    FSpareLines.push_back(std::move(e->lines));
  }
}

std::map<std::string, rtl::TStringList*> TWatch::classes() const {
  Guard g;
  std::map<std::string, rtl::TStringList*> out;
  for (const auto& [name, list] : FClasses) out[name] = list.get();
  return out;
}

std::vector<std::string> TWatch::AllValueLines() const {
  Guard g;
  return Fallvalues ? Fallvalues->ToVector() : std::vector<std::string>();
}

std::map<std::string, std::int32_t> TWatch::counts() const {
  Guard g;
  return Fcounts;
}

std::vector<std::string> TWatch::ExcludedClasses() const {
  Guard g;
  return Fex ? Fex->ToVector() : std::vector<std::string>();
}

void TWatch::AddExcluded(const std::string& aclass) {
  Guard g;
  if (Fex) Fex->Add(aclass);
}

TNotifyEvent TWatch::onUpdate() const {
  Guard g;
  return FonUpdate;
}

void TWatch::SetonUpdate(TNotifyEvent Value) {
  Guard g;
  FonUpdate = std::move(Value);
}

void TWatch::SetEnabled(bool Value) {
  brel().Send("Watches", rtl::Variant(Value), xNormal);
  if (FEnabled.exchange(Value) == Value) return;
  if (Value) {
    if (!Started()) Start();
  } else {
    WakeUp();
  }
}

void TWatch::Setinterval(std::int32_t Value) { Finterval.store(Value); }

void TWatch::Setkill(bool Value) {
  Fkill.store(Value);
  if (Value) WakeUp();
}

bool TWatch::Watches(const rtl::TObject* aobject) const {
  Guard g;
  for (const auto& e : FObjects)
    if (e->obj == aobject) return true;
  return false;
}

std::vector<rtl::TObject*> TWatch::Objects() const {
  Guard g;
  std::vector<rtl::TObject*> out;
  for (const auto& e : FObjects) out.push_back(e->obj);
  return out;
}

std::vector<std::string> TWatch::ObjectLines(const rtl::TObject* aobject) const {
  Guard g;
  for (const auto& e : FObjects)
    if (e->obj == aobject) return e->lines->ToVector();
  return {};
}

const rtl::TObject* TWatch::AllValuesObject(const std::string& aname) const {
  Guard g;
  const int i = Fallvalues ? Fallvalues->IndexOfName(aname) : -1;
  return i < 0 ? nullptr : Fallvalues->Objects(i);
}

void TWatch::AddObject(rtl::TObject* aobject) {
  try {
    if (!aobject) throw std::invalid_argument("no object");
    const std::string cls = aobject->ClassName();
    {
      Guard g;
      for (int i = 0; i < Fex->Count(); ++i)
        if (rtl::SameText(Fex->Get(i), cls)) return;
    }
    AddClass(aobject);
    Guard g;
    for (const auto& e : FObjects)
      if (e->obj == aobject) return;
    auto e = std::make_unique<Entry>();
    e->obj = aobject;
    if (!FSpareLines.empty()) {
      e->lines = std::move(FSpareLines.back());
      FSpareLines.pop_back();
    } else {
      e->lines = std::make_unique<rtl::TStringList>();
    }
    BloomAdd(aobject);
    FObjects.push_back(std::move(e));
  } catch (const std::exception& e) {
    brel().error("twatch.addobject exception", rtl::Variant(std::string(e.what())), xError);
  }
}

void TWatch::AddClass(const rtl::TObject* aobject) {
  if (!aobject) return;
  const rtl::ClassInfo& ci = aobject->ClassType();
  {
    Guard g;
    if (FClasses.count(ci.Name())) return;
  }
  auto names = std::make_unique<rtl::TStringList>();
  for (const rtl::MemberInfo* p : ci.Properties())
    for (const rtl::Attribute& a : p->Attributes)
      if (a.Name == TW) names->Add(p->Name);
  Guard g;
  FClasses.emplace(ci.Name(), std::move(names));  // an existing entry stays
}

// Returns once no pass reads the object any more, so the caller may destroy it.
bool TWatch::RemoveObject(const rtl::TObject* aobject) {
  std::vector<std::unique_ptr<Entry>> gone;
  {
    Guard g;
    auto it = std::find_if(FObjects.begin(), FObjects.end(),
                           [&](const auto& e) { return e->obj == aobject; });
    if (it == FObjects.end()) return false;
    gone.push_back(std::move(*it));
    FObjects.erase(it);
    Retire(gone);
    WaitReadDone(aobject);
  }
  return true;
}

// Called with the watch lock held once: waits (releasing it) while the watch thread
// reads a property of obj. Not on the watch thread itself, whose getter may be the
// caller.
void TWatch::WaitReadDone(const rtl::TObject* obj) {
  if (FReading != obj || IsCurrentThread() || tLockDepth != 1) return;
  std::unique_lock<std::recursive_mutex> l(gWatchLock, std::adopt_lock);
  gReadDone.wait(l, [&] { return FReading != obj; });
  l.release();
}

void TWatch::clear(bool adisable) {
  const rtl::TDateTime start = WatchNow();
  while (working()) {
    rtl::ProcessMainThreadCalls();
    const double seconds = std::trunc((WatchNow() - start) * 86400.0 + 1e-9);
    if (seconds > 3) {
      brel().error(rtl::Variant("twatch.clear had to stop waiting"), xError);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (adisable) SetEnabled(false);
  std::vector<std::unique_ptr<Entry>> objects;
  {
    Guard g;
    objects.swap(FObjects);
    Retire(objects);
    // The lines' objects are only observed; the list is emptied in place.
    Fallvalues->Clear();
  }
}

// The object leaves every list before its memory goes; a read of one of its
// properties that is under way on the watch thread is waited for.
void TWatch::OnObjectDestroyed(const rtl::TObject* obj) {
  if (!BloomHas(obj)) return;
  Guard g;
  for (TWatch* w : gWatches) w->ObjectDestroyed(obj);
}

void TWatch::ObjectDestroyed(const rtl::TObject* obj) {
  std::vector<std::unique_ptr<Entry>> gone;
  for (auto& e : FObjects)
    if (e->obj == obj) gone.push_back(std::move(e));
  if (!gone.empty()) {
    FObjects.erase(std::remove(FObjects.begin(), FObjects.end(), nullptr), FObjects.end());
    Retire(gone);
  }
  if (Fallvalues)
    for (int i = 0; i < Fallvalues->Count(); ++i)
      if (Fallvalues->Objects(i) == obj) Fallvalues->PutObject(i, nullptr);
  WaitReadDone(obj);
  gone.clear();
}

std::string TWatch::GetObjName(const rtl::TObject* aobject) {
  if (!aobject) return std::string();
  const rtl::ClassInfo& ci = aobject->ClassType();
  if (const rtl::MemberInfo* np = ci.FindPropertyCI("name")) {
    if (np->IsReadable() && rtl::IsStringKind(np->Type.Kind)) {
      try {
        const std::string n = np->GetValue(aobject).ToString();
        if (!n.empty()) return n;
      } catch (const std::exception& e) {
        brel().error("Watches get name", rtl::Variant(std::string(e.what())), xError);
      }
    }
  }
  const std::string key = rtl::LowerCase(ci.Name());
  std::int32_t n = 0;
  {
    Guard g;
    n = ++Fcounts[key];
  }
  return n == 1 ? ci.Name() : ci.Name() + std::to_string(n - 1);
}

std::string TWatch::Valstr(const TWatchValue& v, const std::string& typename_) {
  const rtl::Variant& x = v.Value;
  std::string text;
  if (x.IsEmptyOrNull() || (x.IsObject() && !x.ToObject())) {
    text.clear();
  } else if (!v.Type) {
    text = rtl::VarToStr(x);
  } else {
    const rtl::TypeKind k = v.Type->Kind;
    using K = rtl::TypeKind;
    if (rtl::IsStringKind(k) || k == K::Char || k == K::WideChar || k == K::Variant) {
      text = rtl::VarToStr(x);
    } else if (k == K::Object) {
      const rtl::TObject* o = x.ToObject();
      if (const auto* sl = dynamic_cast<const rtl::TStrings*>(o))
        text = sl->Text();
      else
        text = "<" + o->ClassName() + ">";
    } else if (k == K::UInt64) {
      text = std::to_string(x.ToUInt64());
    } else if (rtl::IsIntegerKind(k)) {
      // The full value, also beyond 32 bits.
      text = std::to_string(x.ToInt64());
    } else if (k == K::Boolean) {
      text = x.ToBool() ? "True" : "False";
    } else if (k == K::Enumeration) {
      text = v.Type->Enum ? v.Type->Enum->NameOf(x.ToInt32()) : std::to_string(x.ToInt32());
    } else if (rtl::IsFloatKind(k) || k == K::Currency) {
      text = rtl::FloatToStr(x.ToDouble());
    } else {
      text.clear();  // sets, records, lists, dictionaries, methods
    }
  }
  if (!typename_.empty()) {
    if (typename_.find("tdatetime") != std::string::npos && x.IsNumeric())
      text = rtl::TimeToStr(x.ToDouble());
    if (text.empty()) text = "(blank)";
  }
  return text;
}

bool TWatch::SetVal(rtl::TObject* aobject, const std::string& aprop, const rtl::Variant& aval) {
  try {
    if (!aobject) throw std::invalid_argument("no object");
    const rtl::MemberInfo* p = aobject->ClassType().FindProperty(aprop);
    if (!p) throw rtl::EReflectionError("Property \"" + aprop + "\" not found");
    p->SetValue(aobject, aval);
    return true;
  } catch (const std::exception&) {
    brel().error(rtl::Variant("Cannot set val for " + aprop), xError);
    return false;
  }
}

bool TWatch::ResetVal(rtl::TObject* aobject, const std::string& aprop) {
  try {
    if (!aobject) throw std::invalid_argument("no object");
    const rtl::MemberInfo* p = aobject->ClassType().FindProperty(aprop);
    if (!p) throw rtl::EReflectionError("Property \"" + aprop + "\" not found");
    const rtl::TypeKind k = p->Type.Kind;
    // Integers of every width and floating-point values (dates included) become 0;
    // this platform has no fixed-length string kind, so strings stay as they are.
    if (rtl::IsIntegerKind(k) || rtl::IsFloatKind(k) || k == rtl::TypeKind::Currency)
      return SetVal(aobject, aprop, rtl::Variant(std::int32_t{0}));
    return false;
  } catch (const std::exception&) {
    brel().error(rtl::Variant("Cannot reset val for " + aprop), xError);
    return false;
  }
}

void TWatch::Execute() {
  while (Enabled() && !kill() && !Terminated()) {
    Pass();
    FPasses.fetch_add(1);
    if (TNotifyEvent h = onUpdate()) {
      try {
        rtl::Synchronize([&] { h(this); });
      } catch (const std::exception& e) {
        brel().error("twatch.onupdate", rtl::Variant(std::string(e.what())), xError);
      }
    }
    const std::int32_t pause = interval();
    if (pause != 0 && Enabled() && !kill()) SleepFor(pause);
  }
}

namespace {

// Reads one property of a watched object; nullopt when the object has left the watch.
// While the getter runs the object is marked, so its destruction waits for the read.
struct ReadMark {
  ReadMark(const rtl::TObject*& slot, const rtl::TObject* obj) : slot_(slot) {
    slot_ = obj;
  }
  ~ReadMark() {
    {
      Guard g;
      slot_ = nullptr;
    }
    gReadDone.notify_all();
  }
  const rtl::TObject*& slot_;
};

}  // namespace

void TWatch::Pass() {
  std::vector<rtl::TObject*> snapshot;
  {
    Guard g;
    if (FObjects.empty()) return;
    Fworking.store(true);
    Fcounts.clear();
    for (const auto& e : FObjects) snapshot.push_back(e->obj);
  }
  auto contains = [this](const rtl::TObject* o) {
    for (const auto& e : FObjects)
      if (e->obj == o) return true;
    return false;
  };
  std::vector<rtl::TObject*> removals;
  try {
    for (rtl::TObject* obj : snapshot) {
      if (!obj) {
        Fnilcount.fetch_add(1);
        continue;
      }
      try {
        std::optional<ReadMark> mark;
        const rtl::ClassInfo* ci = nullptr;
        std::vector<std::string> props;
        {
          Guard g;
          if (!contains(obj)) continue;  // removed or destroyed meanwhile
          mark.emplace(FReading, obj);
          ci = &obj->ClassType();
          auto it = FClasses.find(ci->Name());
          if (it != FClasses.end()) props = it->second->ToVector();
        }
        const std::string name = GetObjName(obj);
        if (name.empty() || props.empty()) continue;
        for (const std::string& p : props) {
          const rtl::MemberInfo* mi = ci->FindProperty(p);
          if (!mi) throw rtl::EReflectionError("Property \"" + p + "\" not found");
          TWatchValue v{&mi->Type, mi->GetValue(obj)};
          const std::string text = Valstr(v, rtl::LowerCase(mi->Type.Name()));
          Guard g;
          if (!contains(obj)) break;  // destroyed or removed during the read
          for (const auto& e : FObjects)
            if (e->obj == obj) SetLine(*e->lines, p, text, nullptr, false);
          SetLine(*Fallvalues, name + "." + p, text, obj, true);
        }
      } catch (const std::exception& e) {
        brel().error("twatche.execute", rtl::Variant(std::string(e.what())), xError);
        removals.push_back(obj);
      }
    }
    if (!removals.empty()) {
      brel().Send("Removals", rtl::Variant(static_cast<std::int32_t>(removals.size())), xNormal);
      for (rtl::TObject* o : removals) RemoveObject(o);
      brel().Send("Done Removals", xNormal);
    }
  } catch (...) {
    FLastUpdate.store(WatchNow());
    Fworking.store(false);
    throw;
  }
  FLastUpdate.store(WatchNow());
  Fworking.store(false);
}

// ---------------------------------------------------------------- start-up

void CreateWatchObject() {
  static std::mutex once;
  // What the watch logs while it is made must not come back here on this thread.
  thread_local bool making = false;
  if (making || wm.load()) return;
  std::lock_guard<std::mutex> g(once);
  if (wm.load()) return;
  making = true;
  struct Done {
    ~Done() { making = false; }
  } done;
  auto* w = new TWatch();  // never freed
  auto* counter = new TMsgWatch();
  w->Setmsgwatch(counter);
  w->AddObject(counter);
  wm.store(w);
}
