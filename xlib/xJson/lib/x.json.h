// x.json: the object-to-JSON front end of the JSON library.
//
//   xj(obj)              renders the published state of obj as compact JSON text: the
//                        persistence format, opened by the class-name key ("$type")
//                        with the class name. Every call renders anew.
//   xjtoObject(j, obj)   fills the existing object obj from the JSON text j; answers
//                        false for an empty text or a load that failed. The class-name
//                        key is not required, and a class named in the text is not
//                        compared with the object's class.
//
// Underneath, a settings object `tXJOps` keeps the persistence mode and the property
// paths of a rendering or load; the registry `xJson()` (`TXjSON`) keeps one per rendered
// object (dropped when the object is destroyed) and one per class on request. Every
// rendering is recorded as a `tXJItem` (x.json.items.h), which a saver can write to files.
//
// All calls are serialized on `xjLock()` (x.json.settings.h): the persistence changes
// process-wide values for the length of each call.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"
#include "x.json.items.h"
#include "x.json.settings.h"

std::string xj(rtl::TObject* aobject);
// Reads a copy of j: the object may hold the text itself, and what its setters do to it
// changes nothing of the load.
bool xjtoObject(const std::string& j, rtl::TObject* aobject);
// Takes the text over (a temporary, or a text moved in) and reads it where it is.
bool xjtoObject(std::string&& j, rtl::TObject* aobject);
// Reads j where it is, for a text that stays as it is until the call returns: one the
// caller holds where neither the object nor anything its setters call can reach it.
bool xjtoObjectInPlace(const std::string& j, rtl::TObject* aobject);

// Persistence mode of a rendering or load; the ordinal is the persistence's mode.
enum tXJMode : std::uint8_t { xjDef = 0, xjEx = 1, xjInc = 2 };
RTL_ENUM(tXJMode, "xjDef", "xjEx", "xjInc")

class tXJOps : public rtl::TObject {
  RTL_OBJECT(tXJOps)
 public:
  TBCH_BREL()
  // Settings for a class (stored in `aClass`), with no object.
  explicit tXJOps(const rtl::ClassInfo& aaClass);
  // Settings for an object (or none).
  explicit tXJOps(rtl::TObject* aaObject = nullptr);
  ~tXJOps() override;

  tXJMode mode = xjEx;
  // Paths handed to the persistence; rebuilt from `slpFinal` at every rendering and load.
  std::vector<std::string> props;
  rtl::TObject* aObject = nullptr;  // not owned
  // One item per object handled through these settings, in the order first met.
  tXJItemList Items;
  // A tXJSaverVCL working on `Items`, made on first use.
  txjSaver* Saver();
  std::unique_ptr<rtl::TStringList> log;
  bool KeepList = true;
  bool UseMeta = true;
  const rtl::ClassInfo* aClass = nullptr;
  std::string UIName;
  // The property list the persistence reported for the last rendering.
  std::unique_ptr<rtl::TStringList> PropList;
  bool NoClassType = false;
  // Collected paths: sorted, compared without letter case, duplicates dropped.
  std::unique_ptr<rtl::TStringList> slp;
  // Paths of the next hand-over, same rules.
  std::unique_ptr<rtl::TStringList> slpFinal;
  std::string fJson;  // text of the last rendering
  // False for the settings that xjtoObject lends to a single load and takes back: a load
  // through them adds no item, since nothing can see their items.
  bool AddsItems = true;
  // The mode's name ("xjDef", "xjEx", "xjInc").
  std::string modeS() const;

  // Collecting paths (each is put under "root." unless it starts with it).
  void ap(const std::string& aPropName);
  void apo(const std::string& aPropName);  // the property and everything below it
  int apd();                               // every non-event property of `aObject`
  std::unique_ptr<rtl::TStringList> ApFrom(const std::string& aPropname, rtl::TObject* aobject);

  // Renders the object (none: `aObject`); the item, or nullptr when there is no object.
  // Failures of the persistence reach the caller.
  tXJItem* json(rtl::TObject* aaObject, const std::string& aname = {});
  // Fills the object from the text; the text, or empty after a logged failure.
  std::string LoadFromJson(rtl::TObject* aaObject, const std::string& j);
  // The same load, answering whether the text was loaded. Both loads read a copy of the
  // text, so the object may hold the text itself: what its setters do to it changes
  // nothing of the load.
  bool Load(rtl::TObject* aaObject, const std::string& j);
  // Load without the copy, for a text that stays as it is until the call returns: one the
  // caller holds where neither the object nor anything its setters call can reach it.
  bool LoadInPlace(rtl::TObject* aaObject, const std::string& j);

  // Through the saver.
  std::string LoadObject(rtl::TObject* aaObject, const std::string& afn, const std::string& aname);
  // Renders and saves; the saved text, or empty when the save failed.
  std::string SaveObject(rtl::TObject* aaObject, const std::string& afn, const std::string& aname);
  // Renders every item again and saves them all; the saver's answer.
  std::int32_t SaveAll(const std::string& afn);
  std::int32_t LoadMeta(const std::string& afn);

  void clear();
  void reset();

  void LogBefore(const std::string& ainfo);
  void LogAfter(const std::string& ainfo);
  // The class's logger (brel), looked up once.
  tLogTest& Logger() const;

  // Called with every item a rendering fills.
  virtual void AfterAdd(tXJItem* aItem);

  tXJItem* GetItem(rtl::TObject* aObj);
  tXJItem* AddItem(const std::string& atext, rtl::TObject* aObj, const std::string& aname);

 private:
  void Setup(rtl::TObject* aaObject);
  void checklist();
  void MakeArray();
  // checklist, then MakeArray.
  void PreparePaths();
  // Load and LoadInPlace: the text read where it is, or a copy of it.
  bool LoadText(rtl::TObject* aaObject, const std::string& j, bool inPlace);
  std::unique_ptr<txjSaver> FSaver;
  mutable std::atomic<tLogTest*> FLogger{nullptr};
};

// Registry of settings objects (global `xJson()`).
class TXjSON : public rtl::TObject {
  RTL_OBJECT(TXjSON)
 public:
  TBCH_BREL()
  TXjSON() = default;
  ~TXjSON() override;

  // The class's settings, made on first request (the class is not stored in them).
  tXJOps& GetOps(const rtl::ClassInfo& aClass);
  // The object's settings, made on first request; dropped when the object is destroyed.
  tXJOps& GetOps(rtl::TObject* aObject);
  // New settings with no object, entered nowhere.
  std::unique_ptr<tXJOps> GetOps();

  // Published: the settings of each class (keyed by class name) and of each object
  // (keyed by the object's address), as they are at the call.
  std::map<std::string, tXJOps*> OpsClasses() const;
  std::map<std::string, tXJOps*> OpsObjects() const;
  size_t OpsObjectsCount() const;
  size_t OpsClassesCount() const;
  bool HasOps(const rtl::TObject* aObject) const;

  // Called for every object that is destroyed.
  void ObjectDestroyed(const rtl::TObject* aObject);

 private:
  mutable std::mutex FLock;
  std::map<const rtl::ClassInfo*, std::unique_ptr<tXJOps>> FOpsClasses;
  std::map<const rtl::TObject*, std::unique_ptr<tXJOps>> FOpsObjects;
  std::atomic<size_t> FObjectCount{0};  // lets most destructions pass without the lock
};

TXjSON& xJson();

// Dotted paths.
class txStr {
 public:
  static std::unique_ptr<rtl::TStringList> sep(const std::string& s, char delim);
  static std::string chop(rtl::TStringList& sl, int aIndex);
  static std::string chop(const std::string& s, char delim, int aIndex);
  static std::unique_ptr<rtl::TStringList> Spider(const rtl::TStringList& sl);
};

// Start-up of the JSON library, in the order of the program's start-up: the class-name
// key, the first settings object (logger switches on, then off), the registry `xJson`
// and the second settings object. Runs once; later calls do nothing.
void xjsonStartup();
// Shut-down of the JSON library: the persistence's finalization (the class-name key
// and the excluded property names cleared). The start-up has it run at process exit;
// calling it earlier is harmless.
void xjsonShutdown();
