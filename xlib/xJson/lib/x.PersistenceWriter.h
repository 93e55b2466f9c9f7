// XWriter: writes the published state of an object as JSON through XJSONWriter.
//
// Object values, chosen by the run-time class of the object, in this order:
//   none -> null; generic string / integer / double list -> array of values; other
//   generic list -> array of object descriptions; generic dictionary -> array of
//   one-member objects {"key": {...}} in key order; plain object list ("TList") and
//   collection ("TCollection") -> array of object descriptions; picture ("TBitmap",
//   "TPicture", "XBitmap") -> hex string of its stream form; string list ("TStrings")
//   -> array of its lines; an object the IOReference wants as a reference -> its id;
//   else the object description.
//
// Elements of lists and collections get the full name <list path>.Item<n> (n from 0),
// which the mode-1/2 check cuts back to <list path> before comparing paths.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "x.JSONWriter.h"
#include "x.Persistence.h"
#include "x.PersistenceRules.h"

class XWriter : public XPersistenceRules {
 public:
  explicit XWriter(std::ostream& stream);
  ~XWriter();
  XWriter(const XWriter&) = delete;
  XWriter& operator=(const XWriter&) = delete;

  // Writes the object value of obj (builds WildIncs first in modes 1 and 2).
  void Write(rtl::TObject* obj);
  // {"name": [description, ...]}
  void WriteArray(const std::string& name, const XObjectArray& objects);

  // The mode-1/2 check of one property of obj (logs and fills PropList).
  bool CheckProp(rtl::TObject* obj, const rtl::PropInfo& prop);
  // path without its first ".Item<digits>" segment.
  static std::string ChopIndex(const std::string& path, const std::string& cut = ".Item");
  // The path starts with one of the WildIncs prefixes (ASCII case ignored).
  bool CheckWild(const std::string& path);

  std::unique_ptr<XJSONWriter> JSONWriter;

  std::int32_t Mode() const { return ModeValue(); }
  void SetMode(std::int32_t value) { SetModeValue(value); }

  XWriterCustomWritePropertyEvent OnCustomWriteProperty;
  XWriterCustomIsAssignablePropertyEvent OnCustomIsAssignableProperty;
  bool Log = false;
  bool LogOnlyExcluded = false;
  bool LogEvents = false;
  std::unique_ptr<rtl::TStringList> LogText;  // made, never filled
  bool DoPropList = true;
  // Paths of the properties that passed the check, each with its object.
  std::unique_ptr<rtl::TStringList> PropList;
  txjLogEvent onLog;

 private:
  void DoLog(const std::string& line) override;
  std::string ChopForCheck(const std::string& path) const override { return ChopIndex(path, ".Item"); }
  void WriteObjectValue(rtl::TObject* obj);
  void WriteObjectDescription(rtl::TObject* obj);
  void WriteProperty(rtl::TObject* obj, const rtl::PropInfo& prop);
  void WritePropertyValue(rtl::TObject* obj, const rtl::PropInfo& prop);
  void WriteClassProperty(rtl::TObject* obj, const rtl::PropInfo& prop);
  void WriteElements(const std::vector<rtl::TObject*>& items, bool named);
  void BeginElement(const std::string& listPath, std::size_t index);
  bool MayWrite(rtl::TObject* obj, const rtl::PropInfo& prop);
};
