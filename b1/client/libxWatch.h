// Property watches: a background thread that reads the published properties marked
// with the attribute `TW` of chosen objects every few seconds, keeps their values as
// text and hands them to the log server when it asks for live watches.
//
//   RTL_CLASS(TFoo, rtl::TObject)
//     .prop("Count", &TFoo::Count).attr(TW)    // watched
//   RTL_END
//
//   wm->AddObject(&foo);          // the process's watch object (made at start-up)
//   wm->SetEnabled(true);         // starts the thread (once); nothing in the system does
//   brel().SetEnableWatches(true) // the main logger answers the log server's request
//
// The watch thread, callers adding and removing objects and the live-watch answer may
// meet at any time: every list of the watch is guarded. A watched object that is
// destroyed leaves the watch on its own (the destruction observer of the reflection
// registry), and a pass never reads an object after that; an owner that destroys a
// watched object while the watch runs should still call `RemoveObject` first, since the
// derived parts of an object are gone before the observer hears of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classes.h"
#include "datetime.h"
#include "libxThread.h"
#include "x.ReadMostly.h"
#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"

// The attribute that marks a published property as watched: `.attr(TW)`.
inline constexpr const char* TW = "TW";

// The message counter that every logger advances.
class TMsgWatch : public rtl::TObject {
  RTL_OBJECT(TMsgWatch)

 public:
  TBCH_BREL()

  // ---- published, each marked TW
  rtl::TDateTime connected() const { return Fconnected.load(); }
  void Setconnected(rtl::TDateTime Value) { Fconnected.store(Value); }
  rtl::TDateTime FirstMsg() const { return FFirstMsg.load(); }
  rtl::TDateTime LastMsg() const { return FLastMsg.load(); }
  std::int64_t count() const { return Fcount.load(); }

  // The first call was seen.
  std::atomic<bool> donefirst{false};

  // One counted call: the first sets FirstMsg; every call sets LastMsg and adds one to
  // count (which stops at its maximum instead of wrapping).
  void msg();

 private:
  std::atomic<rtl::TDateTime> Fconnected{0};
  std::atomic<rtl::TDateTime> FFirstMsg{0};
  std::atomic<rtl::TDateTime> FLastMsg{0};
  xcl::TSpreadCount<std::int64_t> Fcount;  // counted by every sending thread
};

// A value read by reflection: its type and the value.
struct TWatchValue {
  const rtl::TypeInfo* Type = nullptr;
  rtl::Variant Value;
};

// The property-watch thread object.
class TWatch : public TThread {
  RTL_OBJECT(TWatch)

 public:
  // Made suspended (not started); interval 4000; sends "Watches created".
  TWatch();
  // Ends the loop and waits for it.
  ~TWatch() override;

  // ---- published, in declaration order
  // The watched objects, each with its property=value lines. The watch owns neither the
  // objects nor, for the caller, the lists; a list stays a live list for the watch's
  // whole life (a removed object's list is emptied and kept for reuse), so a value read
  // here never points at a freed list. The lines change with every pass.
  std::map<rtl::TObject*, rtl::TStringList*> objects() const;
  // Per class name (exact case): the names of its TW properties, in reflection order.
  std::map<std::string, rtl::TStringList*> classes() const;
  bool Enabled() const { return FEnabled.load(); }
  // Sends the named value "Watches"; a change is stored, and the first True starts
  // the thread.
  void SetEnabled(bool Value);
  std::int32_t interval() const { return Finterval.load(); }
  void Setinterval(std::int32_t Value);
  // All current values, one objectname.property=value line per watched property, each
  // line carrying its object. The list itself is for reflection; read it through
  // AllValueLines (a copy taken under the watch's lock).
  rtl::TStringList* allvalues() const { return Fallvalues.get(); }
  std::vector<std::string> AllValueLines() const;
  rtl::TDateTime LastUpdate() const { return FLastUpdate.load(); }
  // Per lower-case class name, the objects of that class named after it in this pass.
  std::map<std::string, std::int32_t> counts() const;
  std::int32_t nilcount() const { return Fnilcount.load(); }
  // Class names never watched (any letter case); starts with "tIPCHecker". Read and
  // extend it through ExcludedClasses and AddExcluded.
  rtl::TStringList* ex() const { return Fex.get(); }
  std::vector<std::string> ExcludedClasses() const;
  void AddExcluded(const std::string& aclass);
  bool working() const { return Fworking.load(); }
  rtl::TTreeView* tv = nullptr;  // a tree to show the values in; nothing assigns it
  bool EnableTV = false;  // nothing consults it
  bool CatTV = false;
  // Run on the main thread, with the watch as sender, once per turn of the loop.
  TNotifyEvent onUpdate() const;
  void SetonUpdate(TNotifyEvent Value);
  TMsgWatch* msgwatch() const { return Fmsgwatch.load(); }
  void Setmsgwatch(TMsgWatch* Value) { Fmsgwatch.store(Value); }

  // Ends the thread's loop.
  bool kill() const { return Fkill.load(); }
  void Setkill(bool Value);

  // ---- operations
  void AddObject(rtl::TObject* aobject);
  void AddClass(const rtl::TObject* aobject);
  // True when the object was watched; returns once no pass reads it any more.
  bool RemoveObject(const rtl::TObject* aobject);
  // Waits while a pass runs (processing the main thread's pending calls), giving up
  // once more than 3 whole seconds have passed; then, when adisable, Enabled := False;
  // then empties allvalues and objects.
  void clear(bool adisable);
  std::string GetObjName(const rtl::TObject* aobject);
  static std::string Valstr(const TWatchValue& v, const std::string& typename_);
  bool SetVal(rtl::TObject* aobject, const std::string& aprop, const rtl::Variant& aval);
  bool ResetVal(rtl::TObject* aobject, const std::string& aprop);

  // ---- inspection
  bool Watches(const rtl::TObject* aobject) const;
  std::vector<rtl::TObject*> Objects() const;
  // The property=value lines of a watched object (empty when it is not watched).
  std::vector<std::string> ObjectLines(const rtl::TObject* aobject) const;
  // The object attached to the allvalues line of that name, or nullptr.
  const rtl::TObject* AllValuesObject(const std::string& aname) const;
  // Passes finished so far.
  std::uint64_t Passes() const { return FPasses.load(); }

  // The clock of LastUpdate and of clear's wait, for tests; empty restores Now.
  static void SetClock(std::function<rtl::TDateTime()> aClock);

 protected:
  void Execute() override;

 private:
  struct Entry;
  void Pass();
  void ObjectDestroyed(const rtl::TObject* obj);
  // Keeps the lists of entries that leave the watch for reuse; with the lock held.
  void Retire(std::vector<std::unique_ptr<Entry>>& gone);
  void WaitReadDone(const rtl::TObject* obj);
  static void OnObjectDestroyed(const rtl::TObject* obj);

  std::vector<std::unique_ptr<Entry>> FObjects;                     // guarded
  std::vector<std::unique_ptr<rtl::TStringList>> FSpareLines;       // guarded
  std::map<std::string, std::unique_ptr<rtl::TStringList>> FClasses;  // guarded
  std::unique_ptr<rtl::TStringList> Fallvalues;                     // guarded
  std::map<std::string, std::int32_t> Fcounts;                      // guarded
  std::unique_ptr<rtl::TStringList> Fex;                            // guarded
  const rtl::TObject* FReading = nullptr;  // the object whose property is being read
  std::atomic<bool> FEnabled{false};
  std::atomic<std::int32_t> Finterval{4000};
  std::atomic<rtl::TDateTime> FLastUpdate{0};
  std::atomic<std::int32_t> Fnilcount{0};
  std::atomic<bool> Fworking{false};
  std::atomic<TMsgWatch*> Fmsgwatch{nullptr};
  std::atomic<bool> Fkill{false};
  std::atomic<std::uint64_t> FPasses{0};
  TNotifyEvent FonUpdate;  // guarded
};

// The process's watch object: made (suspended, with its message counter) by the
// logging client's start-up, never freed; nullptr before that.
extern std::atomic<TWatch*> wm;
// Makes `wm` and its message counter once.
void CreateWatchObject();
