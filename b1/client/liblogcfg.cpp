#include "liblogcfg.h"

#include <filesystem>
#include <system_error>

#include "exefolder.h"
#include "strutils.h"

// ---------------------------------------------------------------- reflection

// Published properties in declaration order: the members of the settings file.
RTL_CLASS(tLogClassCFG, rtl::TObject, rtl::creatable)
  .prop("enable", &tLogClassCFG::GetEnable, &tLogClassCFG::SetEnable)
  .prop("OwnerClass", &tLogClassCFG::OwnerClass, &tLogClassCFG::SetOwnerClass)
  .readonly("OwnerClassLC", &tLogClassCFG::OwnerClassLC)
  .readonly("AutoCreated", &tLogClassCFG::AutoCreated)
RTL_END

RTL_CLASS(tLogCFG, rtl::TObject)
  .prop("server", &tLogCFG::server)
  .prop("profile", &tLogCFG::profile)
  .prop("Enabled", &tLogCFG::Enabled)
  .prop("WatchesEnabled", &tLogCFG::WatchesEnabled)
  .prop("port", &tLogCFG::port)
  .prop("classes", &tLogCFG::classes)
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
