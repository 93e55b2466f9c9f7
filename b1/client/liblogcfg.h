// Logger settings: the per-class switch of every logger.
//
// `tLogCFG` (one per process, the global `oLog` of liblogtest.h) keeps one
// `tLogClassCFG` entry per class name. A logger follows the entry of its class
// name and reads `enable` on every call, so switching an entry takes effect on
// the next call of that class's logger.
//
// Entries are never freed while the process runs (loggers keep pointing at
// them). `dic` is the lookup the loggers use; `classes` mirrors the settings
// file "brel/brel.json" beside the executable and is rebuilt from `dic` only
// when the settings are saved.
//
// The file is JSON of the serializer (x.JSerial.h): the published properties of
// `tLogCFG`, with "classes" an array of the published properties of each entry.
// `Load` reads it once, when the logger registry is made; an entry of the file
// for a class whose logger already exists (one made while the file was read, say)
// is merged into the entry that logger follows, so logger and lookup agree.
//
// Every part of this unit may be used from several threads at once: the lookup
// is guarded by a lock and `enable` is an atomic flag.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "classes.h"
#include "reflection.h"

// One class entry of the logger settings.
class tLogClassCFG : public rtl::TObject {
  RTL_OBJECT(tLogClassCFG)

 public:
  tLogClassCFG();

  // The switch of the class's logger; True for an entry made on demand.
  std::atomic<bool> enable{true};
  bool GetEnable() const { return enable.load(); }
  void SetEnable(bool Value) { enable.store(Value); }

  // The class name, exact case: the entry's key.
  std::string OwnerClass() const;
  void SetOwnerClass(const std::string& aClass);
  // `OwnerClass` in lower case, computed on each read.
  std::string OwnerClassLC() const;
  // True for an entry made on demand, False for an entry read from the file.
  bool AutoCreated() const { return FAutoCreated.load(); }
  // Used by the settings loader when it adopts an entry read from the file.
  void SetAutoCreated(bool a) { FAutoCreated.store(a); }


 private:
  mutable std::mutex FLock;
  std::string FOwnerClass;
  std::atomic<bool> FAutoCreated{true};
};

class tLogCFG;

// The entries of the settings file, in file order: a list object of the
// serializer (written as a JSON array, refilled item by item). It owns nothing:
// entries it is given by a reader are kept alive by the settings.
class tLogClassList : public rtl::TGenericObjectList {
  RTL_OBJECT(tLogClassList)

 public:
  explicit tLogClassList(tLogCFG& aOwner) : FOwner(aOwner) {}

  const rtl::ClassInfo& ItemClass() const override;
  int Count() const override { return static_cast<int>(Items.size()); }
  rtl::TObject* GetItem(int index) const override;
  // Empties the list; the entries are not freed.
  void Clear() override { Items.clear(); }
  // Takes an entry made by a reader: the settings keep it alive.
  void AddObject(std::unique_ptr<rtl::TObject> obj) override;
  void Add(tLogClassCFG* aEntry) { Items.push_back(aEntry); }
  bool empty() const { return Items.empty(); }

  std::vector<tLogClassCFG*> Items;

 private:
  tLogCFG& FOwner;
};

// Lookup from class name (exact, case-sensitive) to entry. Owns nothing.
class tLogClassDic {
 public:
  // The entry of that exact name, or nullptr.
  tLogClassCFG* Find(const std::string& aClass) const;
  // Adds an entry; False (and nothing changed) when the name is taken.
  bool TryAdd(const std::string& aClass, tLogClassCFG* aEntry);
  // The entry of that name; when there is none, the one `make` returns is
  // added and returned. Lookup and insertion are one step under the lock.
  tLogClassCFG* GetOrAdd(const std::string& aClass,
                         const std::function<tLogClassCFG*()>& make);
  void Clear();
  size_t Count() const;
  // A copy of the entries, in key order.
  std::vector<tLogClassCFG*> Entries() const;

 private:
  mutable std::mutex FLock;
  std::map<std::string, tLogClassCFG*> FMap;
};

// The logger settings.
class tLogCFG : public rtl::TObject {
  RTL_OBJECT(tLogCFG)

 public:
  using TNotifyEvent = rtl::TEvent<rtl::TObject*>;

  // Settings beside the running executable: folder "<exe folder>/brel".
  tLogCFG();
  // Settings beside the given executable folder (tests, tools).
  explicit tLogCFG(const std::string& aExeFolder);

  std::string server;
  std::string profile;
  bool Enabled = false;
  bool WatchesEnabled = false;
  int32_t port = 0;
  // The class entries as the settings file holds them (not owned).
  tLogClassList classes{*this};
  tLogClassList* GetClasses() { return &classes; }
  // Takes over the entries of another list (not the list itself).
  void SetClasses(tLogClassList* aList);
  // True after a successful load of the settings file.
  bool loaded() const { return Floaded; }
  TNotifyEvent onAfterSend;

  // The settings folder and file.
  std::string folder;
  std::string fn;
  // The lookup the loggers use.
  tLogClassDic dic;

  // The entry of exactly that name; made (switched on, AutoCreated) and added
  // to `dic` (not to `classes`) when missing. Never fails.
  tLogClassCFG* GetClass(const std::string& aClass);
  tLogClassCFG* AddClass(const std::string& aClass) { return GetClass(aClass); }

  // Keeps an entry alive for the rest of the process (entries made by a
  // reader of the settings file) and returns it.
  tLogClassCFG* Keep(std::unique_ptr<tLogClassCFG> aEntry);

  // Reads the settings file `fn` into these settings and adopts its entries into the
  // lookup. False when there is no file or the file cannot be read; never raises.
  // - A text that is not JSON, or a value that does not fit its member (in an entry or
  //   elsewhere): no entry of the file joins the lookup; the members read before the
  //   failure stay set.
  // - An entry that is null, empty or not an object, or the second entry of one class,
  //   stops the reading of the entries: when every value fits, the entries before it
  //   join the lookup, with their switches.
  // A failed read of an existing file is reported in one record of this class's logger
  // (error level), naming the file, the entry or member and the reason.
  bool Load();
  // Writes these settings, with "classes" rebuilt from the lookup, to `fn`
  // (compact JSON). True when the file was written.
  bool Save();


 private:
  void Setup(const std::string& aExeFolder);
  // After a failed read of the file: sets `classes` to the entries that may still be
  // taken and answers what the record of the failure says.
  std::string ReadAfterFailure(const std::string& aReason);

  bool Floaded = false;
  std::mutex FFileLock;  // one Load or Save at a time
  std::mutex FKeepLock;
  std::vector<std::unique_ptr<tLogClassCFG>> FKept;
};
