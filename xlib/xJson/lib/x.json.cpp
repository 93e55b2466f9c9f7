#include "x.json.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "classes.h"
#include "x.JSerial.h"
#include "strutils.h"
#include "x.AJO.h"
#include "x.Persistence.h"

// ---- process-wide values of the persistence, given back when a call ends

namespace {

// Empties the class-name key for the length of a scope when asked to.
class ClassTypeScope {
 public:
  explicit ClassTypeScope(bool empty) : fSaved(XPersistence::ClassTypeVariable), fActive(empty) {
    if (fActive) XPersistence::ClassTypeVariable.clear();
  }
  ~ClassTypeScope() {
    if (fActive) XPersistence::ClassTypeVariable = fSaved;
  }
  ClassTypeScope(const ClassTypeScope&) = delete;
  ClassTypeScope& operator=(const ClassTypeScope&) = delete;

 private:
  std::string fSaved;
  bool fActive;
};

// What a load changes: the class-name key, the root and reference objects and the
// component switch; all are given back at the end of the scope.
class LoadScope {
 public:
  explicit LoadScope(rtl::TObject* obj)
      : fClassType(XPersistence::ClassTypeVariable),
        fRoot(XPersistence::FRootObject),
        fIORef(XPersistence::FIOReference),
        fExComps(gExcludeComponents) {
    XPersistence::FRootObject = obj;
    XPersistence::FIOReference = obj;
    XPersistence::ClassTypeVariable.clear();
    gExcludeComponents = false;
  }
  ~LoadScope() {
    XPersistence::ClassTypeVariable = fClassType;
    XPersistence::FRootObject = fRoot;
    XPersistence::FIOReference = fIORef;
    gExcludeComponents = fExComps;
  }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

 private:
  std::string fClassType;
  rtl::TObject* fRoot;
  rtl::TObject* fIORef;
  bool fExComps;
};

// Runs a load: every failure is logged as " tXJOps.LoadObject" with its message and
// answered with `failed`.
template <class R, class Load>
R CaughtLoad(const tXJOps& ops, R failed, Load load) {
  try {
    return load();
  } catch (const std::exception& e) {
    ops.brel().error(" tXJOps.LoadObject", e.what(), xError);
  } catch (...) {
    ops.brel().error(" tXJOps.LoadObject", "unknown failure", xError);
  }
  return failed;
}

// One stream over a buffer of kind Buf is kept for the calls that are not nested in
// another (the lock makes them one at a time): a new stream sets up its locale each time,
// the kept one is only reset. A nested call gets a stream of its own.
template <class Buf, class Stream>
class KeptStream {
 public:
  KeptStream() {
    struct Kept {
      Buf buf;
      Stream stream{&buf};
    };
    static Kept* spare = new Kept;  // lives until the process ends
    static bool inUse = false;
    if (!inUse) {
      inUse = true;
      fInUse = &inUse;
      fBuf = &spare->buf;
      fStream = &spare->stream;
      fStream->clear();
    } else {
      fOwnedBuf = std::make_unique<Buf>();
      fOwned = std::make_unique<Stream>(fOwnedBuf.get());
      fBuf = fOwnedBuf.get();
      fStream = fOwned.get();
    }
  }
  ~KeptStream() {
    if (!fInUse) return;
    fStream->clear();
    *fInUse = false;
  }
  KeptStream(const KeptStream&) = delete;
  KeptStream& operator=(const KeptStream&) = delete;
  Stream& operator*() const { return *fStream; }

 protected:
  bool IsKept() const { return fInUse != nullptr; }
  Buf* fBuf = nullptr;

 private:
  Stream* fStream = nullptr;
  std::unique_ptr<Buf> fOwnedBuf;
  std::unique_ptr<Stream> fOwned;
  bool* fInUse = nullptr;
};

// A stream the JSON reader reads in place (it can seek): the text itself, or a copy of it
// that the stream keeps for the length of the load. The kept stream lets the text go
// afterwards and keeps the copy's room for the next load, up to kKeptCopyRoom.
class TextStream : public KeptStream<XJSONTextBuf, std::istream> {
 public:
  // In place only for a text nothing the load calls can reach (a text of the load's own);
  // a copy whenever the setters the load calls may change or free the caller's text.
  TextStream(const std::string& text, bool inPlace) {
    if (inPlace) {
      fBuf->Point(text);
      return;
    }
    static std::string* keptCopy = new std::string;  // lives until the process ends
    fCopy = IsKept() ? keptCopy : &fOwnCopy;
    fCopy->assign(text);
    fBuf->Point(*fCopy);
  }
  ~TextStream() {
    if (!IsKept()) return;
    fBuf->Release();
    if (fCopy && fCopy->capacity() > kKeptCopyRoom) std::string().swap(*fCopy);
  }

 private:
  static constexpr std::size_t kKeptCopyRoom = 64u << 10;
  std::string* fCopy = nullptr;
  std::string fOwnCopy;  // the copy of a load nested in another
};

// A streambuf that collects what is written to it in a text.
class TextOutBuf : public std::streambuf {
 public:
  std::string text;

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char_type* s, std::streamsize n) override {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
};

// A stream that collects what is written to it in a text; the kept stream gives its
// memory back afterwards.
class TextOutStream : public KeptStream<TextOutBuf, std::ostream> {
 public:
  TextOutStream() { fBuf->text.clear(); }
  ~TextOutStream() {
    if (IsKept()) std::string().swap(fBuf->text);
  }
  // What was written, taken out of the stream.
  std::string Take() { return std::move(fBuf->text); }
};

// The persistence object of a load. One is kept for the loads that are not nested in
// another (the lock makes them one at a time): a load uses nothing of it but its log
// lines, which are let go afterwards.
class LoadPersistence {
 public:
  LoadPersistence() {
    static XPersistence* spare = new XPersistence;  // lives until the process ends
    static bool inUse = false;
    if (!inUse) {
      inUse = true;
      fInUse = &inUse;
      fPersistence = spare;
    } else {
      fOwned = std::make_unique<XPersistence>();
      fPersistence = fOwned.get();
    }
  }
  ~LoadPersistence() {
    if (!fInUse) return;
    fPersistence->log = false;
    fPersistence->logtext.reset();
    *fInUse = false;
  }
  LoadPersistence(const LoadPersistence&) = delete;
  LoadPersistence& operator=(const LoadPersistence&) = delete;
  XPersistence* operator->() const { return fPersistence; }

 private:
  XPersistence* fPersistence = nullptr;
  std::unique_ptr<XPersistence> fOwned;
  bool* fInUse = nullptr;
};

std::unique_ptr<rtl::TStringList> NewPathList() {
  auto sl = std::make_unique<rtl::TStringList>();
  sl->SetCaseSensitive(false);
  sl->Duplicates = rtl::TDuplicates::dupIgnore;
  sl->SetSorted(true);
  return sl;
}

std::string WithRoot(const std::string& aPropName) {
  return rtl::LowerCase(aPropName).rfind("root.", 0) == 0 ? aPropName : "root." + aPropName;
}

}  // namespace

// ---- tXJOps

RTL_CLASS(tXJOps, rtl::TObject)
  .prop("aObject", &tXJOps::aObject).visibility(rtl::Visibility::Public)
  .readonly("log", &tXJOps::log).visibility(rtl::Visibility::Public)
  .prop("KeepList", &tXJOps::KeepList)
  .prop("UseMeta", &tXJOps::UseMeta)
  .prop("UIName", &tXJOps::UIName).visibility(rtl::Visibility::Public)
  .readonly("PropList", &tXJOps::PropList)
  .prop("NoClassType", &tXJOps::NoClassType).visibility(rtl::Visibility::Public)
  .readonly("modeS", &tXJOps::modeS).visibility(rtl::Visibility::Public)
RTL_END

tXJOps::tXJOps(const rtl::ClassInfo& aaClass) {
  aClass = &aaClass;
  Setup(nullptr);
}

tXJOps::tXJOps(rtl::TObject* aaObject) { Setup(aaObject); }

tXJOps::~tXJOps() = default;

void tXJOps::Setup(rtl::TObject* aaObject) {
  aObject = aaObject;
  log = std::make_unique<rtl::TStringList>();
  PropList = std::make_unique<rtl::TStringList>();
  slp = NewPathList();
  slpFinal = NewPathList();
}

std::string tXJOps::modeS() const { return rtlEnumInfo(static_cast<tXJMode*>(nullptr)).NameOf(mode); }

txjSaver* tXJOps::Saver() {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  if (!FSaver) {
    auto saver = std::make_unique<tXJSaverVCL>();
    saver->Setitems(&Items);
    FSaver = std::move(saver);
    brel().Send(rtl::Variant("Created VCL saver"), static_cast<const rtl::TObject*>(FSaver.get()), xNormal);
  }
  return FSaver.get();
}

void tXJOps::ap(const std::string& aPropName) { slp->Add(WithRoot(aPropName)); }

void tXJOps::apo(const std::string& aPropName) { slp->Add(WithRoot(aPropName + "*")); }

int tXJOps::apd() {
  if (!aObject) return 0;
  int added = 0;
  for (const rtl::MemberInfo* p : aObject->ClassType().Properties()) {
    if (p->Type.Kind == rtl::TypeKind::Method) continue;
    ap(p->Name);
    ++added;
  }
  return added;
}

std::unique_ptr<rtl::TStringList> tXJOps::ApFrom(const std::string& aPropname, rtl::TObject* aobject) {
  auto result = std::make_unique<rtl::TStringList>();
  if (!aobject) return result;
  for (const rtl::MemberInfo* p : aobject->ClassType().Properties()) {
    if (p->Type.Kind == rtl::TypeKind::Method) continue;
    const std::string path = aPropname + "." + p->Name;
    ap(path);
    result->Add(path);
  }
  return result;
}

void tXJOps::checklist() {
  slpFinal->Clear();
  for (int i = 0; i < slp->Count(); ++i) slpFinal->Add(slp->Get(i));
  if (mode == xjInc) {
    slp->Delimiter = dot;
    auto parents = txStr::Spider(*slp);
    for (int i = 0; i < parents->Count(); ++i) slpFinal->Add(parents->Get(i));
  }
  int at = -1;
  if (slpFinal->Find("root", at)) slpFinal->Delete(at);
}

void tXJOps::MakeArray() { props = slpFinal->ToVector(); }

void tXJOps::PreparePaths() {
  // Nothing collected and nothing left from before, outside the inclusion mode (whose
  // checklist also sets the list's delimiter): checklist and MakeArray would give an
  // empty list.
  if (mode != xjInc && slp->Count() == 0 && slpFinal->Count() == 0) {
    props.clear();
    return;
  }
  checklist();
  MakeArray();
}

// A switched-off logger sends and counts nothing: the records are only put together
// while it is on.
tLogTest& tXJOps::Logger() const {
  // An object's class, and so its logger, stays the same for its life; the loggers live
  // until the process ends.
  tLogTest* logger = FLogger.load(std::memory_order_acquire);
  if (!logger) {
    logger = &brel();
    FLogger.store(logger, std::memory_order_release);
  }
  return *logger;
}

void tXJOps::LogBefore(const std::string& ainfo) {
  tLogTest& logger = Logger();
  if (!logger.Enabled()) return;
  logger.Send("START OPERATION " + ainfo, xNormal);
  logger.Send("mode", modeS(), xNormal);
  std::vector<rtl::Variant> items(props.begin(), props.end());
  logger.Send("Props", rtl::Variant::ArrayOf(items), xNormal);
}

void tXJOps::LogAfter(const std::string& ainfo) {
  tLogTest& logger = Logger();
  if (logger.Enabled()) logger.Send("END OPERATION " + ainfo, xNormal);
}

void tXJOps::AfterAdd(tXJItem*) {}

tXJItem* tXJOps::GetItem(rtl::TObject* aObj) {
  for (tXJItem* item : Items)
    if (item->FaObject == aObj) return item;
  auto item = std::make_unique<tXJItem>();
  item->FaObject = aObj;
  return Items.Add(std::move(item));
}

tXJItem* tXJOps::AddItem(const std::string& atext, rtl::TObject* aObj, const std::string& aname) {
  tXJItem* item = GetItem(aObj);
  item->Fjson = atext;
  if (!aname.empty()) item->Fname = aname;
  item->FaObject = aObj;
  item->FXJO = this;
  auto* control = dynamic_cast<rtl::TControl*>(aObj);
  item->FIsComp = control != nullptr;
  item->Fclassname = aObj ? aObj->ClassName() : std::string();
  if (control) {
    if (item->Fname.empty()) item->Fname = control->Name();
    if (control->Parent()) item->FParentName = control->Parent()->Name();
    if (control->Owner()) item->FownerName = control->Owner()->Name();
  }
  AfterAdd(item);
  return item;
}

tXJItem* tXJOps::json(rtl::TObject* aaObject, const std::string& aname) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  rtl::TObject* obj = aaObject ? aaObject : aObject;
  if (!obj) return nullptr;
  TextOutStream stream;
  auto persistence = std::make_unique<XPersistence>();
  ClassTypeScope classType(NoClassType);
  XPersistence::FExcludeProperties.clear();
  PreparePaths();
  LogBefore("json");
  std::unique_ptr<rtl::TStringList> parseLog(persistence->KXSaveSettingsToStream(
      obj, static_cast<std::int32_t>(mode), props, xJsonLog, xJsonLogOnlyExcluded, xJsonLogEvents,
      xJsonExComps, *stream));
  if (xJsonLog) brel().Send("XJWRITERlog", parseLog.get());
  PropList->Assign(*persistence->proplist);
  fJson = stream.Take();
  const std::string name = aname.empty() ? std::to_string(Items.Count()) : aname;
  tXJItem* item = AddItem(fJson, obj, name);
  // The persistence object ends here: its fresh list goes to the item as it is.
  item->Fproplist = std::move(persistence->proplist);
  item->FParseLog = std::move(parseLog);
  LogAfter("json");
  return item;
}

std::string tXJOps::LoadFromJson(rtl::TObject* aaObject, const std::string& j) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  // The answer is a copy of the text as it was given; the load reads that copy.
  std::string text = j;
  return LoadText(aaObject, text, true) ? text : std::string();
}

bool tXJOps::Load(rtl::TObject* aaObject, const std::string& j) { return LoadText(aaObject, j, false); }

bool tXJOps::LoadInPlace(rtl::TObject* aaObject, const std::string& j) { return LoadText(aaObject, j, true); }

bool tXJOps::LoadText(rtl::TObject* aaObject, const std::string& j, bool inPlace) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  if (j.empty()) {
    brel().error(" tXJOps.LoadObject - no json", xError);
    return false;
  }
  rtl::TObject* obj = aaObject ? aaObject : aObject;
  LoadPersistence persistence;
  LoadScope scope(obj);
  return CaughtLoad(*this, false, [&] {
    if (!obj) throw std::invalid_argument("No object to load into");
    if (AddsItems) GetItem(obj)->Fjson = j;
    XPersistence::FExcludeProperties.clear();
    PreparePaths();
    LogBefore("LoadFromJson");
    TextStream stream(j, inPlace);
    if (xJsonLog) {
      std::unique_ptr<rtl::TStringList> readLog(persistence->KXLoadSettingsFromStream(
          obj, static_cast<std::int32_t>(mode), props, xJsonLog, xJsonLogOnlyExcluded, xJsonLogEvents,
          xJsonExComps, *stream));
      brel().Send("xjREADERlog", readLog.get());
    } else {
      persistence->KXLoadFromStream(obj, static_cast<std::int32_t>(mode), props, false, xJsonExComps, *stream);
    }
    LogAfter("LoadFromJson");
    return true;
  });
}

std::string tXJOps::LoadObject(rtl::TObject* aaObject, const std::string& afn, const std::string& aname) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  return CaughtLoad(*this, std::string(), [&]() -> std::string {
    const std::string text = Saver()->LoadItemFromFile(afn, aname);
    if (text.empty()) {
      brel().error(" tXJOps.LoadObject - no json", xError);
      return {};
    }
    rtl::TObject* obj = aaObject ? aaObject : aObject;
    if (!obj) throw std::invalid_argument("No object to load into");
    GetItem(obj)->Fjson = text;
    ClassTypeScope classType(NoClassType);
    std::stringstream stream(text);
    XPersistence::LoadSettingsFromStream(obj, stream);
    return text;
  });
}

std::string tXJOps::SaveObject(rtl::TObject* aaObject, const std::string& afn, const std::string& aname) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  tXJItem* item = json(aaObject, aname);
  if (!item) return {};
  return Saver()->SaveItemToFile(item, afn, aname) == 0 ? item->Fjson : std::string();
}

std::int32_t tXJOps::SaveAll(const std::string& afn) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  const std::vector<tXJItem*> items = Items.items;
  for (tXJItem* item : items)
    if (item->FaObject) json(item->FaObject, item->Fname);
  return afn.empty() ? Saver()->SaveAllToFiles() : Saver()->SaveAllToSingleFile(afn);
}

std::int32_t tXJOps::LoadMeta(const std::string& afn) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  return Saver()->LoadMeta(afn);
}

void tXJOps::clear() { Items.clear(); }

void tXJOps::reset() {
  clear();
  slp->Clear();
  props.clear();
}

// ---- TXjSON

RTL_CLASS(TXjSON, rtl::TObject)
  .readonly("OpsClasses", &TXjSON::OpsClasses)
  .readonly("OpsObjects", &TXjSON::OpsObjects)
RTL_END

TXjSON::~TXjSON() = default;

std::map<std::string, tXJOps*> TXjSON::OpsClasses() const {
  std::map<std::string, tXJOps*> out;
  std::lock_guard<std::mutex> guard(FLock);
  for (const auto& [cls, ops] : FOpsClasses) out[cls->Name()] = ops.get();
  return out;
}

std::map<std::string, tXJOps*> TXjSON::OpsObjects() const {
  std::map<std::string, tXJOps*> out;
  std::lock_guard<std::mutex> guard(FLock);
  for (const auto& [obj, ops] : FOpsObjects) {
    char key[32];
    std::snprintf(key, sizeof key, "%p", static_cast<const void*>(obj));
    out[key] = ops.get();
  }
  return out;
}

tXJOps& TXjSON::GetOps(const rtl::ClassInfo& aClass) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FOpsClasses.find(&aClass);
    if (it != FOpsClasses.end()) return *it->second;
  }
  // Made outside the lock, which is never held while objects are made or freed.
  auto made = std::make_unique<tXJOps>(nullptr);
  std::lock_guard<std::mutex> guard(FLock);
  auto& slot = FOpsClasses[&aClass];
  if (!slot) slot = std::move(made);
  return *slot;
}

tXJOps& TXjSON::GetOps(rtl::TObject* aObject) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FOpsObjects.find(aObject);
    if (it != FOpsObjects.end()) return *it->second;
  }
  auto made = std::make_unique<tXJOps>(aObject);
  std::unique_lock<std::mutex> guard(FLock);
  auto& slot = FOpsObjects[aObject];
  if (!slot) slot = std::move(made);
  FObjectCount = FOpsObjects.size();
  tXJOps& ops = *slot;
  guard.unlock();
  return ops;  // an unused `made` is freed after the lock is given back
}

std::unique_ptr<tXJOps> TXjSON::GetOps() { return std::make_unique<tXJOps>(nullptr); }

size_t TXjSON::OpsObjectsCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FOpsObjects.size();
}

size_t TXjSON::OpsClassesCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FOpsClasses.size();
}

bool TXjSON::HasOps(const rtl::TObject* aObject) const {
  std::lock_guard<std::mutex> guard(FLock);
  return FOpsObjects.count(aObject) != 0;
}

void TXjSON::ObjectDestroyed(const rtl::TObject* aObject) {
  if (FObjectCount.load(std::memory_order_acquire) == 0) return;
  std::unique_ptr<tXJOps> dropped;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FOpsObjects.find(aObject);
    if (it == FOpsObjects.end()) return;
    dropped = std::move(it->second);
    FOpsObjects.erase(it);
    FObjectCount = FOpsObjects.size();
  }
  // Freed outside the lock: the settings' own items and saver end here and come back
  // through this function.
}

namespace {
TXjSON* gRegistry = nullptr;
void RegistryObjectDestroyed(const rtl::TObject* obj) { gRegistry->ObjectDestroyed(obj); }
}  // namespace

TXjSON& xJson() {
  static TXjSON* registry = [] {
    gRegistry = new TXjSON();  // lives until the process ends
    rtl::SetObjectDestroyHook(&RegistryObjectDestroyed);
    return gRegistry;
  }();
  return *registry;
}

// ---- txStr

std::unique_ptr<rtl::TStringList> txStr::sep(const std::string& s, char delim) {
  auto sl = std::make_unique<rtl::TStringList>();
  sl->Delimiter = delim;
  sl->StrictDelimiter = false;
  sl->SetDelimitedText(s);
  return sl;
}

std::string txStr::chop(rtl::TStringList& sl, int aIndex) {
  const int index = aIndex == -1 ? sl.Count() - 1 : aIndex;
  if (index >= 0 && index < sl.Count()) sl.Delete(index);
  return sl.DelimitedText();
}

std::string txStr::chop(const std::string& s, char delim, int aIndex) {
  auto sl = sep(s, delim);
  return chop(*sl, aIndex);
}

std::unique_ptr<rtl::TStringList> txStr::Spider(const rtl::TStringList& sl) {
  auto result = std::make_unique<rtl::TStringList>();
  for (int i = 0; i < sl.Count(); ++i) {
    std::string entry = sl.Get(i);
    while (entry.find(sl.Delimiter) != std::string::npos) {
      entry = chop(entry, sl.Delimiter, -1);
      result->Add(entry);
    }
  }
  return result;
}

// ---- unit functions

std::string xj(rtl::TObject* aobject) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  if (!aobject) return {};
  tXJItem* item = xJson().GetOps(aobject).json(aobject);
  return item ? item->Fjson : std::string();
}

namespace {

// The settings a load from xjtoObject runs with: fresh ones each time. One set is kept
// for the calls that are not nested in another (the lock makes them one at a time) and
// given back as fresh after each; a load started inside a load gets a set of its own.
// Nothing outside sees these settings, so their loads add no item.
class LoadOps {
 public:
  explicit LoadOps(rtl::TObject* aobject) {
    static tXJOps* spare = [] {
      auto* ops = new tXJOps(nullptr);  // lives until the process ends
      ops->AddsItems = false;
      return ops;
    }();
    static bool inUse = false;
    if (!inUse) {
      fOps = spare;
      fInUse = &inUse;
      inUse = true;
    } else {
      fOwned = xJson().GetOps();
      fOwned->AddsItems = false;
      fOps = fOwned.get();
    }
    fOps->aObject = aobject;
  }
  ~LoadOps() {
    if (!fInUse) return;
    // Back to what a fresh set holds: a load only copies the (empty) path list.
    fOps->aObject = nullptr;
    *fInUse = false;
  }
  LoadOps(const LoadOps&) = delete;
  LoadOps& operator=(const LoadOps&) = delete;
  tXJOps* operator->() const { return fOps; }

 private:
  tXJOps* fOps = nullptr;
  std::unique_ptr<tXJOps> fOwned;
  bool* fInUse = nullptr;
};

}  // namespace

namespace {

bool LoadNew(const std::string& j, rtl::TObject* aobject, bool inPlace) {
  std::lock_guard<std::recursive_mutex> guard(xjLock());
  try {
    LoadOps ops(aobject);
    return inPlace ? ops->LoadInPlace(aobject, j) : ops->Load(aobject, j);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool xjtoObject(const std::string& j, rtl::TObject* aobject) { return LoadNew(j, aobject, false); }

bool xjtoObject(std::string&& j, rtl::TObject* aobject) {
  // Moved out of the caller's string: nothing but this load holds the text now.
  const std::string text = std::move(j);
  return LoadNew(text, aobject, true);
}

bool xjtoObjectInPlace(const std::string& j, rtl::TObject* aobject) { return LoadNew(j, aobject, true); }

// ---- start-up

void xjsonStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtl::RegisterClasses<tXJItem, txjSaver, tXJSaverVCL, tXJOps, TXjSON, tXJGlobalSettings>();
    // Serializer, annotated JSON and application objects make their singletons here,
    // before the class-name key.
    SerializerStartup();
    AJOStartup();
    XPersistenceInitialize();
    // The settings unit: the first settings object switches the loggers on (its
    // creation is the first use of the logging client), then off.
    xjGlobals().setlog(false);
    // The front end: the registry and a second settings object in place of the first.
    xJson();
    ReplaceXJGlobals();
    // The shut-down runs at the end of the process, after what main leaves behind.
    std::atexit(xjsonShutdown);
  });
}

void xjsonShutdown() { XPersistenceFinalize(); }
