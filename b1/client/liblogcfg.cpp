#include "liblogcfg.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "classes.h"
#include "exefolder.h"
#include "jsonmodel.h"
#include "strutils.h"
#include "x.JSerial.h"

// ---------------------------------------------------------------- reflection

// Published properties in declaration order: the members of the settings file.
RTL_CLASS(tLogClassCFG, rtl::TObject, rtl::creatable)
  .prop("enable", &tLogClassCFG::GetEnable, &tLogClassCFG::SetEnable)
  .prop("OwnerClass", &tLogClassCFG::OwnerClass, &tLogClassCFG::SetOwnerClass)
  .readonly("OwnerClassLC", &tLogClassCFG::OwnerClassLC)
  .readonly("AutoCreated", &tLogClassCFG::AutoCreated)
RTL_END

// The name makes it a list object of the serializer.
RTL_CLASS_NAMED(tLogClassList, "TObjectList<tLogClassCFG>", rtl::TGenericObjectList)
RTL_END

RTL_CLASS(tLogCFG, rtl::TObject)
  .prop("server", &tLogCFG::server)
  .prop("profile", &tLogCFG::profile)
  .prop("Enabled", &tLogCFG::Enabled)
  .prop("WatchesEnabled", &tLogCFG::WatchesEnabled)
  .prop("port", &tLogCFG::port)
  .prop("classes", &tLogCFG::GetClasses, &tLogCFG::SetClasses)
  .readonly("loaded", &tLogCFG::loaded)
  .prop("onAfterSend", &tLogCFG::onAfterSend)
RTL_END

// ---------------------------------------------------------------- tLogClassCFG

tLogClassCFG::tLogClassCFG() = default;

std::string tLogClassCFG::OwnerClass() const {
  std::lock_guard<std::mutex> g(FLock);
  return FOwnerClass;
}

void tLogClassCFG::SetOwnerClass(const std::string& aClass) {
  std::lock_guard<std::mutex> g(FLock);
  FOwnerClass = aClass;
}

std::string tLogClassCFG::OwnerClassLC() const { return rtl::LowerCase(OwnerClass()); }

// ---------------------------------------------------------------- tLogClassList

const rtl::ClassInfo& tLogClassList::ItemClass() const { return tLogClassCFG::StaticClass(); }

rtl::TObject* tLogClassList::GetItem(int index) const { return Items.at(static_cast<size_t>(index)); }

void tLogClassList::AddObject(std::unique_ptr<rtl::TObject> obj) {
  auto* e = dynamic_cast<tLogClassCFG*>(obj.get());
  if (!e)
    throw rtl::EListError("Item of class " + (obj ? obj->ClassName() : std::string("nil")) + " does not fit " +
                          ClassName());
  obj.release();
  Items.push_back(FOwner.Keep(std::unique_ptr<tLogClassCFG>(e)));
}

// ---------------------------------------------------------------- tLogClassDic

tLogClassCFG* tLogClassDic::Find(const std::string& aClass) const {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FMap.find(aClass);
  return it == FMap.end() ? nullptr : it->second;
}

bool tLogClassDic::TryAdd(const std::string& aClass, tLogClassCFG* aEntry) {
  std::lock_guard<std::mutex> g(FLock);
  return FMap.emplace(aClass, aEntry).second;
}

tLogClassCFG* tLogClassDic::GetOrAdd(const std::string& aClass,
                                     const std::function<tLogClassCFG*()>& make) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FMap.find(aClass);
  if (it != FMap.end()) return it->second;
  tLogClassCFG* e = make();
  FMap.emplace(aClass, e);
  return e;
}

void tLogClassDic::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FMap.clear();
}

size_t tLogClassDic::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return FMap.size();
}

std::vector<tLogClassCFG*> tLogClassDic::Entries() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<tLogClassCFG*> r;
  r.reserve(FMap.size());
  for (const auto& kv : FMap) r.push_back(kv.second);
  return r;
}

// ---------------------------------------------------------------- tLogCFG

tLogCFG::tLogCFG() { Setup(rtl::ExeFolder()); }

tLogCFG::tLogCFG(const std::string& aExeFolder) { Setup(aExeFolder); }

void tLogCFG::Setup(const std::string& aExeFolder) {
  folder = aExeFolder + "/brel";
  // A folder that cannot be made is no failure: the settings then simply
  // have no file.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  fn = folder + "/brel.json";
}

tLogClassCFG* tLogCFG::GetClass(const std::string& aClass) {
  return dic.GetOrAdd(aClass, [&]() {
    auto e = std::make_unique<tLogClassCFG>();
    e->SetOwnerClass(aClass);
    return Keep(std::move(e));
  });
}

tLogClassCFG* tLogCFG::Keep(std::unique_ptr<tLogClassCFG> aEntry) {
  std::lock_guard<std::mutex> g(FKeepLock);
  FKept.push_back(std::move(aEntry));
  return FKept.back().get();
}

void tLogCFG::SetClasses(tLogClassList* aList) {
  if (!aList || aList == &classes) return;
  classes.Items = aList->Items;
}

bool tLogCFG::Load() {
  std::lock_guard<std::mutex> g(FFileLock);
  Floaded = false;
  std::error_code ec;
  if (!std::filesystem::exists(fn, ec)) return false;
  bool ok = true;
  try {
    TJSerial sz;
    sz.Loadobject(this, fn, nullptr);
  } catch (...) {
    ok = false;
    ReadEntriesBeforeFailure();
  }
  try {
    // The entries of the file join the lookup. Where the lookup already has an
    // entry of that name (a logger made while the file was read, or before),
    // that entry takes the file's switch and stays: the logger keeps following
    // the entry the lookup hands out.
    std::vector<std::string> seen;
    for (tLogClassCFG*& e : classes.Items) {
      if (!e) throw std::runtime_error("empty entry");
      const std::string name = e->OwnerClass();
      for (const std::string& s : seen)
        if (s == name) throw std::runtime_error("Duplicates not allowed: " + name);
      seen.push_back(name);
      e->SetAutoCreated(false);
      tLogClassCFG* kept = dic.GetOrAdd(name, [e]() { return e; });
      if (kept != e) {
        kept->enable.store(e->enable.load());
        kept->SetAutoCreated(false);
        e = kept;
      }
    }
  } catch (...) {
    ok = false;
  }
  Floaded = ok;
  return ok;
}

// The serializer reads "classes" as a whole and takes none of it when one entry
// fails, so a bad entry in the middle of the file would lose the entries before it.
// After a failed read the entries are read again one by one, in file order, up to
// the first that fails (an empty entry among them), so those before it reach the
// lookup. Nothing of a text that is not JSON (a truncated file) is read, nor any
// entry when a member read before "classes" is the one that fails.
void tLogCFG::ReadEntriesBeforeFailure() {
  try {
    TJSerial sz;
    auto tree = rtl::TryParseJSONValue(sz.LoadJSFile(fn));
    if (!tree || !tree->IsObject()) return;
    rtl::TJSONObject& root = *tree->AsObject();
    std::unique_ptr<rtl::TJSONPair> list = root.Remove("classes");
    // The members before "classes" again (they were set already): when one of them
    // is the failure, the entries were never reached.
    sz.LoadobjectJS(this, root.ToJSON(), nullptr);
    classes.Clear();
    if (!list || !list->Value() || !list->Value()->IsArray()) return;
    const rtl::TJSONArray& items = *list->Value()->AsArray();
    for (std::size_t i = 0; i < items.Count(); ++i) {
      const rtl::TJSONValue& item = items.Item(i);
      if (!item.IsObject() || item.AsObject()->Count() == 0) return;
      auto entry = std::make_unique<tLogClassCFG>();
      sz.LoadobjectJS(entry.get(), item.ToJSON(), nullptr);
      classes.AddObject(std::move(entry));
    }
  } catch (...) {
    // The entry that failed and those after it stay out.
  }
}

bool tLogCFG::Save() {
  std::lock_guard<std::mutex> g(FFileLock);
  try {
    classes.Clear();
    for (tLogClassCFG* e : dic.Entries()) classes.Add(e);
    return GSZ().SaveObject(this, fn, nullptr);
  } catch (...) {
    return false;
  }
}
