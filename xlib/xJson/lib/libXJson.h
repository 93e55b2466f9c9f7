// Application objects: the base class `TAO`, the process-wide list `ao`, the switch
// `DisableList`, the generic list `taObjectList`, `GetGenericListType` and `RDTSC`.
//
// An application object carries an instance id (`AOG`), a display name (`AOName`) and
// an information text (`info`), joins `ao` when it is made, can be made by class name
// (the persistence reader does so) and keeps its published state in a JSON settings
// file of its own ("CFG/<AOName>.json" beside the executable, or `fn`).
//
// Making one: the set-up of a new object (id, joining `ao`, `AfterCreate`) runs once
// the outermost constructor has finished, so objects are made through `TAO::New`:
//
//   class TFoo : public TAO {
//     RTL_OBJECT(TFoo)
//    public:
//     std::string FColour;
//   };
//   TAO_CLASS(TFoo, TAO)                       // source file; creatable by name
//     .prop("Colour", &TFoo::FColour)
//   RTL_END
//
//   std::unique_ptr<TFoo> foo = TAO::New<TFoo>();
//   foo->Save();                               // CFG/(TFoo).json
//
// An object leaves `ao` when it is destroyed, so the list never holds a freed object.
// `ao` may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "classes.h"
#include "liblogtest.h"
#include "reflection.h"

class TAO;

// The list of live application objects in creation order. Objects join it when made
// (unless `DisableList` is set) and leave it when destroyed; it owns none of them.
class tAOList {
 public:
  std::size_t Count() const;
  bool Contains(const TAO* aObject) const;
  // Calls fn with every object's address in creation order, with the list locked (fn
  // must not make or destroy application objects). An object may be in the middle of
  // its destruction on another thread: use the address only for objects known to live.
  void ForEach(const std::function<void(const TAO*)>& fn) const;

 private:
  friend class TAO;
  void Add(TAO* aObject, std::uint64_t& aSeq);
  void Remove(std::uint64_t aSeq);

  mutable std::mutex FLock;
  std::uint64_t FNext = 0;
  std::map<std::uint64_t, TAO*> FItems;
};

// The process-wide list; made by the start-up function, or on first use.
tAOList& ao();

// When true, new application objects do not join `ao` (they still get their id).
extern std::atomic<bool> DisableList;

// The processor's time-stamp counter, low 32 bits (a monotonic nanosecond counter on
// processors without one).
std::uint32_t RDTSC();

// The element type named by a generic list's class name: the text between the first
// "<" and the next ">", without its first dotted segment.
// "taObjectList<x.FileServiceTypes.TbsFile>" gives "FileServiceTypes.TbsFile".
std::string GetGenericListType(const std::string& s);

// Text of a file's bytes: by its byte-order mark (UTF-8, UTF-16 little or big endian);
// without one as UTF-8, where every byte that is not part of a valid UTF-8 sequence is
// read as a Latin-1 character, so no byte is lost.
std::string DecodeTextBytesLatin1Fallback(std::string_view bytes);

class TAO : public rtl::TPersistent {
  RTL_OBJECT(TAO)
 public:
  TBCH_BREL()
  TAO() = default;
  TAO(const TAO&) = delete;
  TAO& operator=(const TAO&) = delete;
  // Takes the object out of `ao`.
  ~TAO() override;

  // Makes an object of class T and completes it (AfterConstruction).
  template <class T>
  static std::unique_ptr<T> New() {
    auto obj = std::make_unique<T>();
    obj->AfterConstruction();
    return obj;
  }

  // Completes a new object once its constructors have run: the id, joining `ao`, the
  // class made known by name, then `AfterCreate`. Runs once; later calls do nothing.
  void AfterConstruction();

  // `info`, or "()" when it is empty.
  virtual std::string GetInfo() const;
  // `AOName`, or "(" + class name + ")" when it is empty.
  virtual std::string GetAOName() const;
  // Hook for descendants at the end of AfterConstruction.
  virtual void AfterCreate() {}

  // Writes the object's JSON (`xj`) to its settings file; true when the file exists
  // afterwards. The file is replaced only when complete. Failures are logged.
  bool Save();
  // Fills the object from its settings file; false for a missing file (not logged), a
  // text that does not load, or a failure (logged).
  bool Load();

  // ---- properties
  std::string AOName() const { return GetAOName(); }
  void SetAOName(const std::string& v) { fAOName = v; }
  const std::string& AOIcon() const { return FAOIcon; }
  void SetAOIcon(const std::string& v) { FAOIcon = v; }
  // The settings file: `fn` when set, else CFG/<GetAOName>.json in the executable's
  // folder (the folder CFG is made when missing).
  std::string fn() const;
  void Setfn(const std::string& v) { Ffn = v; }
  const std::string& AOG() const { return FAOG; }
  const std::string& AOGS() const { return FAOG; }
  void SetAOGS(const std::string& v) { FAOG = v; }
  std::string info() const { return GetInfo(); }
  void Setinfo(const std::string& v) { Finfo = v; }

  std::string Finfo;

 private:
  // The settings file; raises when the default name would leave the folder CFG.
  std::string SettingsFile() const;

  std::string fAOName;
  std::string FAOIcon;
  std::string Ffn;
  std::string FAOG;
  std::string FAOGS;
  std::string LastJson;

  bool FConstructed = false;
  bool FInList = false;
  std::uint64_t FListSeq = 0;
};

// Unit name that qualifies a class name inside a generic list's name; classes of
// another unit declare theirs with TAO_UNIT(Class, "unit") next to the class.
template <class T>
struct tAOUnitName {
  static constexpr const char* value = "";
};
#define TAO_UNIT(T, UnitText)                        \
  template <>                                        \
  struct tAOUnitName<T> {                            \
    static constexpr const char* value = UnitText;   \
  };

template <class T>
std::string AOQualifiedName() {
  const std::string unit = tAOUnitName<T>::value;
  return unit.empty() ? T::StaticClass().Name() : unit + "." + T::StaticClass().Name();
}

namespace aodetail {
// Class information of an application-object class whose objects, made by name, are
// completed like those made by TAO::New.
template <class T, class Base>
const rtl::ClassInfo& MakeAOClass(const char* name) {
  const rtl::ClassInfo& ci = rtl::detail::MakeClass<T, Base>(name);
  rtl::detail::ClassInfoAccessor::SetFactory(const_cast<rtl::ClassInfo&>(ci), [] {
    return std::unique_ptr<rtl::TObject>(TAO::New<T>().release());
  });
  return ci;
}
}  // namespace aodetail

// RTL_CLASS for application objects (always creatable by name); closed by RTL_END.
#define TAO_CLASS(T, Base)                                                        \
  const ::rtl::ClassInfo& T::StaticClass() {                                      \
    static const ::rtl::ClassInfo& ci_ = ::aodetail::MakeAOClass<T, Base>(#T);     \
    return ci_;                                                                   \
  }                                                                               \
  void T::rtlDescribe(::rtl::ClassBuilder<T>& b_) {                              \
    b_.self()

// The loading road of a list of application objects: the database service client's
// GetHotTable on `xddb` for the table aName (empty: GetGenericListType of the list's
// class name). Defined by the server host's database service unit (x.DBService).
std::string aoLoadFromServer(rtl::TObject* alist, std::string aName, bool useAJO);

// Generic list of application objects; owns its elements. Its class name qualifies
// the element class by its unit: "taObjectList<x.FileServiceTypes.TbsFile>".
template <class T>
class taObjectList : public rtl::TObjectList<T> {
  RTL_OBJECT_TEMPLATE(taObjectList, rtl::TObjectList<T>, "taObjectList<" + AOQualifiedName<T>() + ">",
                      rtl::creatable)
 public:
  TBCH_BREL()
  static void rtlDescribe(rtl::ClassBuilder<taObjectList>&) {}

  // ---- loading from the database service
  // Fills the list from the table's JSON (the loader's answer; "" after a logged failure).
  std::string LoadFromServer(std::string aName) { return aoLoadFromServer(this, std::move(aName), false); }
  // The same with the table's text passed through the annotated-JSON reader first.
  std::string LoadFromServerAJO(std::string aName) { return aoLoadFromServer(this, std::move(aName), true); }
};

// Start-up of the application objects: makes `ao`. Runs once.
void libXJsonStartup();
