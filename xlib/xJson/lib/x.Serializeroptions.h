// Options of the RTTI JSON serializer (x.JsonSerializer.h), the reflection lister
// `aRTTI()` that feeds the "exclude every property of an object" operations, and the
// string list `TXListString` that the reader fills from a JSON array.
//
//   auto o = std::make_unique<tSerializeroptions>();
//   o->ExProps->Add("secret");        // never written nor read, in any object
//   o->LogErrors = true;              // error lines go to o->Log
//
// The four exclusion lists are sorted, compare without letter case and ignore
// duplicates. `Log` keeps every line in the order written. An options object is used
// by one serializer on one thread at a time; none of these objects takes a lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"

class tSerializeroptions : public rtl::TPersistent {
  RTL_OBJECT(tSerializeroptions)
 public:
  TBCH_BREL()
  tSerializeroptions();
  ~tSerializeroptions() override;

  // Switches and texts (the published properties of the same names).
  bool LogErrors = false;  // error lines of the serializer go to Log
  bool LogInfo = false;    // trace lines of the serializer go to Log
  bool IncEx = false;      // kept; nothing reads it
  bool IncErrors = false;  // a value that fails is written as an error text
  bool Unique = true;      // each object is written once per call
  bool LevelPublic = false;  // public and published properties instead of published only
  std::string JS;          // compact escaped text of the last ObjectToJson
  rtl::TObject* aObject = nullptr;  // not owned; ExAll/ExAllR list its properties

  // The lists (owned).
  std::unique_ptr<rtl::TStringList> ExProps;    // property names: "beginscenescount", "canvas"
  std::unique_ptr<rtl::TStringList> ExRecs;     // record type names (writing only)
  std::unique_ptr<rtl::TStringList> ExClasses;  // exact class names of property values
  std::unique_ptr<rtl::TStringList> ExFields;   // record field names: "m", "v" (writing only)
  std::unique_ptr<rtl::TStringList> Log;        // the serializer's lines

  // Appends s to Log.
  void d(const std::string& s);
  // Adds every property name of aObject's class (aRTTI().GetProps) to ExProps.
  void ExAll();
  // Adds every property path of aObject (aRTTI().GetPropsR) to ExProps.
  void ExAllR();
  // Removes apropname (any letter case) from ExProps.
  void IncP(const std::string& apropname);
  // True when ExProps does not hold apropname; then logs " allowed" with the name.
  bool isAlllowed(const std::string& apropname);

  // Property accessors of reflection (the setters copy the given list's items).
  rtl::TStringList* GetLog() const { return Log.get(); }
  void SetLog(rtl::TStringList* v) { CopyList(*Log, v); }
  rtl::TStringList* GetExProps() const { return ExProps.get(); }
  void SetExProps(rtl::TStringList* v) { CopyList(*ExProps, v); }
  rtl::TStringList* GetExRecs() const { return ExRecs.get(); }
  void SetExRecs(rtl::TStringList* v) { CopyList(*ExRecs, v); }
  rtl::TStringList* GetExClasses() const { return ExClasses.get(); }
  void SetExClasses(rtl::TStringList* v) { CopyList(*ExClasses, v); }
  rtl::TStringList* GetExFields() const { return ExFields.get(); }
  void SetExFields(rtl::TStringList* v) { CopyList(*ExFields, v); }

 private:
  static void CopyList(rtl::TStringList& target, const rtl::TStringList* source);
};

// Lists the properties of an object by reflection. One instance, `aRTTI()`, lives for
// the whole run.
class TaRTTI : public rtl::TPersistent {
  RTL_OBJECT(TaRTTI)
 public:
  TBCH_BREL()
  // Names of every public and published property of the object's class: the class's
  // own first, then each ancestor's. nullptr for no object (or the lister itself).
  std::unique_ptr<rtl::TStringList> GetProps(const rtl::TObject* CheckObject) const;
  // Paths of the published, readable properties: each name (events left out)
  // followed by the paths below it when its type is a class ("Font", "Font.Size").
  // Below the top level only the properties a class declares itself are walked; a
  // class already being listed on the current path is not listed again. Empty list
  // for no object.
  std::unique_ptr<rtl::TStringList> GetPropsR(const rtl::TObject* CheckObject) const;
  // Text of the named property's current value ("" for no object, the lister itself
  // or a name the class lacks).
  std::string GetPropVal(const rtl::TObject* aobject, const std::string& aPropname) const;
};

TaRTTI& aRTTI();

// A list of strings with its own sort, case and duplicate settings. A list object of
// the serializer: written as a JSON array of its items, refilled item by item through
// Add when read.
class TXListString : public rtl::TObject {
  RTL_OBJECT(TXListString)
 public:
  TXListString() = default;

  bool fsorted = false;         // sorts itself (ordinal comparison) after every Add
  bool fcasesensitive = false;  // True: comparisons ignore letter case (see cs)
  rtl::TDuplicates fduplicates = rtl::TDuplicates::dupIgnore;  // all but dupAccept refuse a present item

  // s lower-cased when fcasesensitive is True, else unchanged.
  std::string cs(const std::string& s) const;
  // Index of the first item equal to s once cs is applied to both; -1 when none.
  int Indexof(const std::string& s) const;
  // Appends Value (refused with -1 when present and duplicates are not accepted), sorts
  // when fsorted, and answers Indexof(Value).
  int Add(const std::string& Value);

  int Count() const { return static_cast<int>(List.size()); }
  const std::string& Get(int index) const { return List.at(static_cast<std::size_t>(index)); }
  void Clear() { List.clear(); }

  std::vector<std::string> List;  // the items, indexed from 0
};

void SerializeroptionsStartup();
