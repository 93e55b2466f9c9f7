// XPersistenceRules: the property rules that XWriter and XReader share.
//
// Both sides keep the same settings (reference object, root object, mode-0 names,
// component and event switches, mode 1/2 path lists and their "*" prefixes) and run
// the same check of modes 1 and 2 on a property path, logging its lines through the
// side's own log routine (DoLog). What differs is passed in: the side's name in the
// log ("Writer" / "Reader"), the writer's "PFN TO CHECK: " line and property list,
// the reader's leading "PROPP: " line, and how a list element's path is cut.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reflection.h"
#include "stringlist.h"

class tLogTest;

using XExcludePropertyListArray = std::vector<std::string>;  // as in x.Persistence.h

class XPersistenceRules {
 public:
  virtual ~XPersistenceRules() = default;
  XPersistenceRules(const XPersistenceRules&) = delete;
  XPersistenceRules& operator=(const XPersistenceRules&) = delete;

  // The setters also write the class-level value of XPersistence (the component
  // switch: gExcludeComponents) and log their line while logging is on.
  rtl::TObject* IOReference() const { return FIOReference; }
  void SetIOReference(rtl::TObject* value);
  rtl::TObject* RootObject() const { return FRootObject; }
  void SetRootObject(rtl::TObject* value);
  const XExcludePropertyListArray& ExcludeProperties() const { return FExcludeProperties; }
  void SetExcludeProperties(const XExcludePropertyListArray& value);
  bool ExcludeComponents() const { return FExcludeComponents; }
  void SetExcludeComponents(bool value);
  bool ExcludeEvents() const { return FExcludeEvents; }
  void SetExcludeEvents(bool value);

  // path without its first ".Item<digits>" segment: "root.files.Item12.Font.Size"
  // gives "root.files.Font.Size".
  static std::string ChopItemIndex(const std::string& path, const std::string& cut = ".Item");

  XExcludePropertyListArray ExProps;   // mode 1: paths to leave out
  XExcludePropertyListArray IncProps;  // mode 2: paths to keep ("*" at the end: prefix)
  // Prefixes of modes 1 and 2: sorted, ASCII case ignored, no duplicates.
  std::unique_ptr<rtl::TStringList> WildIncs;

 protected:
  // logClass: the per-class logger of the side ("XWriter" / "XReader").
  XPersistenceRules(const char* logClass, bool excludeEvents);

  // The side's log routine (only while its log switch is on and a receiver is set).
  virtual void DoLog(const std::string& line) = 0;
  // The path compared in modes 1 and 2 while a list element is being handled.
  virtual std::string ChopForCheck(const std::string& path) const = 0;

  std::int32_t ModeValue() const { return FMode; }
  void SetModeValue(std::int32_t value);
  // New WildIncs from ExProps (mode 1) or IncProps (mode 2), sent as a string list to
  // the side's logger under the label.
  void BuildWildIncs(const std::string& label);
  // The path starts with one of the prefixes (ASCII case ignored); while the path
  // holds "xmonitor" and traceMonitor is set, every prefix tried is sent as "WILD:".
  bool MatchWild(const std::string& path, bool traceMonitor);

  struct CheckOptions {
    const char* side;            // "Writer" / "Reader"
    bool log, logEvents, logOnlyExcluded;
    bool writerLines;            // "PFN TO CHECK: " (writer) or "PROPP: " first (reader)
    bool traceMonitor;           // the writer's "WILD:" records
    rtl::TStringList* propList;  // paths admitted (writer), or nullptr
  };
  // The check of modes 1 and 2 for the property `name` of obj, whose object has the
  // full name fullName; inElement: a list element is being handled.
  bool CheckPath(rtl::TObject* obj, const rtl::PropInfo& prop, const std::string& fullName, bool inElement,
                 const CheckOptions& options) {
    // No exclusions to compare, nothing to log or collect: the decision needs no path.
    if (FMode == 1 && ExProps.empty() && !options.log && !options.propList)
      return !(FExcludeEvents && prop.Type.Kind == rtl::TypeKind::Method);
    return CheckFullPath(obj, prop, fullName, inElement, options);
  }
  // Mode 0: the bare name against FExcludeProperties; IXPersistence decides when the
  // object offers it (write: CanWriteProperty, read: CanReadProperty).
  bool CheckFullPath(rtl::TObject* obj, const rtl::PropInfo& prop, const std::string& fullName, bool inElement,
                     const CheckOptions& options);
  static bool ModeZeroAllows(rtl::TObject* obj, const rtl::PropInfo& prop, bool writing);

  tLogTest& Logger() const;
  void LogError(const std::string& label, const std::string& message) const;

  rtl::TObject* FIOReference = nullptr;
  rtl::TObject* FRootObject = nullptr;
  XExcludePropertyListArray FExcludeProperties;
  bool FExcludeComponents = false;
  bool FExcludeEvents;
  std::int32_t FMode = 0;

 private:
  std::string fLogClass;
};
