// XReader: reads the JSON of XWriter through XJSONReader into existing objects, or
// into new objects made by class name.
//
// A property that fails to read is logged ("SET FAIL ..." for the value itself,
// "FAIL ..." for anything else around it), its value is consumed whatever state the
// failure left, and reading goes on with the next member. New objects are made only
// from classes registered for creation that descend from the declared class of the
// list, dictionary, collection or property.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "x.JSONReader.h"
#include "x.Persistence.h"
#include "x.PersistenceRules.h"

class XReader : public XPersistenceRules {
 public:
  explicit XReader(std::istream& stream);
  ~XReader();
  XReader(const XReader&) = delete;
  XReader& operator=(const XReader&) = delete;

  // Reads an object value into the existing object (builds WildIncs first in modes
  // 1 and 2).
  void Read(rtl::TObject* obj);
  // Reads one object description and makes its object: of the class its class-name
  // member names (which must descend from cls), or of cls.
  std::unique_ptr<rtl::TObject> Read(const rtl::ClassInfo& cls);
  // In an object: the elements of the array member `name` as new objects; every
  // other member is skipped. The closing brace is left for the caller.
  XOwnedObjectArray ReadArray(const std::string& name);
  // Sets the recorded references through IXPersistenceIO::FindReference.
  void SolveReferences();

  bool CheckProp(rtl::TObject* obj, const rtl::PropInfo& prop);
  static std::string ChopIndex(const std::string& path, const std::string& cut = ".Item");
  bool CheckWild(const std::string& path);

  std::vector<std::unique_ptr<XObjectReference>> FReferences;
  std::unique_ptr<XJSONReader> JSONReader;

  std::int32_t mode() const { return ModeValue(); }
  void setmode(std::int32_t value) { SetModeValue(value); }

  XReaderCustomReadPropertyEvent OnCustomReadProperty;
  XWriterCustomIsAssignablePropertyEvent OnCustomIsAssignableProperty;
  txjLogEvent onlog;
  bool log = false;
  bool logOnlyExcluded = false;
  bool logevents = false;

 private:
  void DoLog(const std::string& line) override;
  std::string ChopForCheck(const std::string& path) const override { return ChopIndex(path, ".Item"); }
  void ReadObjectValue(rtl::TObject* obj);
  void ReadMembers(rtl::TObject* obj);
  void ReadProperty(rtl::TObject* obj, const rtl::PropInfo& prop);
  void ReadPropertyValue(rtl::TObject* obj, const rtl::PropInfo& prop);
  void ReadClassProperty(rtl::TObject* obj, const rtl::PropInfo& prop);
  bool MayRead(rtl::TObject* obj, const rtl::PropInfo& prop);
  std::string ReadClassName();
  std::unique_ptr<rtl::TObject> ReadNewObject(const rtl::ClassInfo* baseClass);
  template <class Add>
  void ReadElements(const rtl::ClassInfo* baseClass, bool named, Add add);
  void BeginElement(const std::string& listPath, std::size_t index);
  void Recover(int depth, const std::string& fullName, const std::string& objName);

  bool FFontSizePending = false;  // the member just read was a font's "Size"
};
