#include "liblogcfg.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "classes.h"
#include "exefolder.h"
#include "jsonmodel.h"
#include "liblogtest.h"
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

// A negative index turns into a huge size_t, so at() raises std::out_of_range for it just as for
// one past the end.
rtl::TObject* tLogClassList::GetItem(int index) const { return Items.at(static_cast<size_t>(index)); }

void tLogClassList::AddObject(std::unique_ptr<rtl::TObject> obj) {
  auto* e = dynamic_cast<tLogClassCFG*>(obj.get());
  // The type is checked before ownership is released, so a misfit object still belongs to obj and
  // is freed when the exception leaves. A null obj also lands here.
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
  // make runs while this non-recursive lock is held, so it must not call back into the dictionary.
  // If it throws, nothing is added.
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
  // The pointers are copied so that the caller can walk them without the lock and without blocking
  // loggers that add entries meanwhile.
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
    // The name is set before the entry enters the map, so no other thread can find it unnamed.
    e->SetOwnerClass(aClass);
    return Keep(std::move(e));
  });
}

tLogClassCFG* tLogCFG::Keep(std::unique_ptr<tLogClassCFG> aEntry) {
  std::lock_guard<std::mutex> g(FKeepLock);
  FKept.push_back(std::move(aEntry));
  // Growth of the vector moves the unique_ptrs, not the entries, so pointers handed out earlier
  // stay valid.
  return FKept.back().get();
}

void tLogCFG::SetClasses(tLogClassList* aList) {
  if (!aList || aList == &classes) return;
  classes.Items = aList->Items;
}

namespace {

// "entry 2 of "classes"", with the entry's class name when it has one.
std::string EntryName(std::size_t index, const rtl::TJSONValue* entry) {
  std::string s = "entry " + std::to_string(index + 1) + " of \"classes\"";
  if (entry && entry->IsObject())
    if (const rtl::TJSONValue* c = entry->AsObject()->Get("OwnerClass", false); c && c->IsString())
      s += " (" + c->AsString()->Text() + ")";
  return s;
}

// Why the reading of the entries stops at this one, or "" for an entry that can be read:
// the reader makes no entry of it, which would leave a gap in the list.
std::string UnfitEntry(const rtl::TJSONValue& item) {
  if (item.IsNull()) return "is null";
  if (!item.IsObject()) return "is not an object";
  if (item.AsObject()->Count() == 0) return "is empty";
  return {};
}

// The serializer's reason without the objects it was raised through.
std::string Innermost(const std::string& aMessage) {
  const std::size_t at = aMessage.rfind(" : ");
  return at == std::string::npos ? aMessage : aMessage.substr(at + 3);
}

// The first member of `aJson` that `aTarget` refuses when it is read alone, as
// "member "port": reason"; "" when each is taken alone.
std::string RefusedMember(TJSerial& sz, rtl::TObject& aTarget, const rtl::TJSONObject& aJson,
                          const std::string& aSkip = {}) {
  for (std::size_t i = 0; i < aJson.Count(); ++i) {
    const rtl::TJSONPair& pair = aJson.Pair(i);
    if (pair.Name() == aSkip) continue;
    rtl::TJSONObject alone;
    alone.Add(pair.Name(), pair.Value()->Clone());
    try {
      sz.LoadobjectJS(&aTarget, alone.ToJSON(), nullptr);
    } catch (const std::exception& e) {
      return "member \"" + pair.Name() + "\": " + Innermost(e.what());
    }
  }
  return {};
}

std::string EntriesTaken(std::size_t n) {
  return n == 1 ? "the 1 entry before it was taken" : "the " + std::to_string(n) + " entries before it were taken";
}

}  // namespace

bool tLogCFG::Load() {
  std::string problem;  // what the record about a failed load says after the file name
  bool ok = true;
  {
    std::lock_guard<std::mutex> g(FFileLock);
    Floaded = false;
    std::error_code ec;
    if (!std::filesystem::exists(fn, ec)) return false;
    try {
      TJSerial sz;
      sz.Loadobject(this, fn, nullptr);
    } catch (const std::exception& e) {
      ok = false;
      problem = ReadAfterFailure(e.what());
    } catch (...) {
      ok = false;
      problem = ReadAfterFailure("unknown failure");
    }
    // The entries of the file join the lookup. Where the lookup already has an entry of
    // that name (a logger made while the file was read, or before), that entry takes the
    // file's switch and stays: the logger keeps following the entry the lookup hands out.
    // The second entry of one class stops the reading.
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < classes.Items.size(); ++i) {
      tLogClassCFG*& e = classes.Items[i];
      const std::string name = e->OwnerClass();
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        ok = false;
        problem = "entry " + std::to_string(i + 1) + " of \"classes\" (" + name +
                  ") repeats the class of an earlier entry; " + EntriesTaken(i);
        break;
      }
      seen.push_back(name);
      e->SetAutoCreated(false);
      tLogClassCFG* kept = dic.GetOrAdd(name, [e]() { return e; });
      if (kept != e) {
        kept->enable.store(e->enable.load());
        kept->SetAutoCreated(false);
        e = kept;
      }
    }
    Floaded = ok;
  }
  // Outside the lock: the record may make this class's logger, which reads the settings.
  if (!ok) tBCH::brel(this).error("Logger settings not loaded", rtl::Variant(fn + ": " + problem), xError);
  return ok;
}

// The serializer reads "classes" as a whole: a value it refuses (in an entry or in another
// member) takes none of the entries. An entry it makes nothing of (null, empty, not an
// object) is where the reading of the entries stops, as at the second entry of one class:
// when every value of the file fits, the entries before it are taken. Answers what the
// record of the failure says.
std::string tLogCFG::ReadAfterFailure(const std::string& aReason) {
  classes.Clear();
  const std::string none = "; no entry of the file was taken";
  try {
    TJSerial sz;
    auto tree = rtl::TryParseJSONValue(sz.LoadJSFile(fn));
    if (!tree || !tree->IsObject()) return Innermost(aReason) + none;
    rtl::TJSONObject& root = *tree->AsObject();
    const long at = root.IndexOf("classes", true);
    const rtl::TJSONValue* list = at < 0 ? nullptr : root.Pair(static_cast<std::size_t>(at)).Value();
    if (list && !list->IsNull() && !list->IsArray()) return "\"classes\" is not an array" + none;
    if (list && list->IsArray()) {
      const rtl::TJSONArray& items = *list->AsArray();
      // The first entry that stops the reading, and the entries without such ones.
      std::size_t stop = items.Count();
      std::string why;
      auto fit = std::make_unique<rtl::TJSONArray>();
      for (std::size_t i = 0; i < items.Count(); ++i) {
        const std::string unfit = UnfitEntry(items.Item(i));
        if (unfit.empty())
          fit->Add(items.Item(i).Clone());
        else if (stop == items.Count()) {
          stop = i;
          why = EntryName(i, &items.Item(i)) + " " + unfit;
        }
      }
      if (stop < items.Count()) {
        std::unique_ptr<rtl::TJSONValue> rest = tree->Clone();
        rtl::TJSONObject& restRoot = *rest->AsObject();
        restRoot.Remove(static_cast<std::size_t>(at));
        restRoot.Insert(static_cast<std::size_t>(at), "classes", std::move(fit));
        try {
          sz.LoadobjectJS(this, restRoot.ToJSON(), nullptr);
          classes.Items.resize(stop);
          return why + "; " + EntriesTaken(stop);
        } catch (...) {
          classes.Clear();  // a value refused elsewhere: named below
        }
      }
      // The entry whose value was refused, its members read alone.
      for (std::size_t i = 0; i < items.Count(); ++i) {
        if (!UnfitEntry(items.Item(i)).empty()) continue;
        tLogClassCFG probe;
        const std::string member = RefusedMember(sz, probe, *items.Item(i).AsObject());
        if (!member.empty()) return EntryName(i, &items.Item(i)) + ", " + member + none;
      }
    }
    // Else a member beside the entries.
    tLogCFG probe(std::filesystem::path(folder).parent_path().string());
    const std::string member = RefusedMember(sz, probe, root, "classes");
    if (!member.empty()) return member + none;
  } catch (...) {
  }
  return Innermost(aReason) + none;
}

bool tLogCFG::Save() {
  std::lock_guard<std::mutex> g(FFileLock);
  try {
    classes.Clear();
    // Entries made on demand are written too, in the map's case-sensitive key order, so a saved
    // file can be longer and ordered differently than the one loaded.
    for (tLogClassCFG* e : dic.Entries()) classes.Add(e);
    return GSZ().SaveObject(this, fn, nullptr);
  } catch (...) {
    return false;
  }
}
