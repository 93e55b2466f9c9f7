// x.Persistence: object persistence to JSON by reflection over published properties.
//
// Format (shared by XWriter and XReader):
//   - an object is a JSON object; when XPersistence::ClassTypeVariable is not empty
//     ("$type" from start-up) its first member names the object's class;
//   - then one member per written published property, in ascending order of the
//     names with ASCII letters folded to upper case;
//   - lists, collections, dictionaries, pictures and string lists take their own
//     forms (see x.PersistenceWriter.h).
//
// Entry points:
//   XPersistence::SaveSettingsToStream(obj, out)   mode 0, appends at out's position
//   XPersistence::LoadSettingsFromStream(obj, in)  mode 0, reads `in` from its start
//   XPersistence p;
//   auto log = p.KXSaveSettingsToStream(obj, 1, {"root.Caption"}, true, false, false,
//                                       true, out);   // mode 1/2 with a check log
//   auto log2 = p.KXLoadSettingsFromStream(obj, 2, {"root.Font*"}, ..., in);
//
// Every entry point forces the decimal separator "." and the thousands separator ","
// for the length of the call and puts back the previous separators, the component
// switch gExcludeComponents and FRootObject afterwards, also when the call fails.
// Failures reach the caller as exceptions (EXReaderException for the persistence's
// own, EXJSONError for the streaming reader and writer). One call at a time per
// process: the class-level settings below are process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reflection.h"
#include "stringlist.h"

class XJSONWriter;
class XJSONReader;
class XWriter;
class XReader;

namespace rtl {
class TCollectionItem;
}

// The exception class of the persistence.
class EXReaderException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using XExcludePropertyListArray = std::vector<std::string>;
// Objects handed to XWriter::WriteArray (observed, not owned).
using XObjectArray = std::vector<rtl::TObject*>;
// Objects made by XReader::ReadArray (owned by the caller).
using XOwnedObjectArray = std::vector<std::unique_ptr<rtl::TObject>>;

// Per-property hooks: the hook may write (read) the value itself and clear the flag.
using XWriterCustomWritePropertyEvent = std::function<void(
    rtl::TObject* obj, const std::string& propName, rtl::TypeKind kind, XJSONWriter& writer, bool& mayWrite)>;
using XReaderCustomReadPropertyEvent = std::function<void(
    rtl::TObject* obj, const std::string& propName, rtl::TypeKind kind, XJSONReader& reader, bool& mayRead)>;
// May overrule whether a class-valued property is handled as a name reference.
using XWriterCustomIsAssignablePropertyEvent =
    std::function<void(rtl::TObject* obj, const std::string& propName, bool& assignable)>;
// Receiver of the check log lines.
using txjLogEvent = std::function<void(const std::string& line)>;

// ---- interfaces application classes may implement (asked with dynamic_cast) ----

// Asked of the object whose property is written or read (mode 0 only).
class IXPersistence {
 public:
  static constexpr const char* IID = "{C8E75362-6F14-4D0A-A09F-93AA554153EA}";
  virtual ~IXPersistence() = default;
  virtual bool CanWriteProperty(rtl::TObject* obj, const std::string& propName, rtl::TypeKind kind) = 0;
  virtual bool CanReadProperty(rtl::TObject* obj, const std::string& propName, rtl::TypeKind kind) = 0;
};

// Asked of a list, collection or dictionary being read.
class IXBaseListIO {
 public:
  static constexpr const char* IID = "{1ED2F62A-1F64-41E6-B3AA-CAD3E054EB2B}";
  virtual ~IXBaseListIO() = default;
  virtual const rtl::ClassInfo* GetItemClass() = 0;
};

// Asked of the reference-handling object (FIOReference).
class IXBasePersistenceIO {
 public:
  static constexpr const char* IID = "{336A7195-B5E9-4C5C-AC5A-4D908FADCF1E}";
  virtual ~IXBasePersistenceIO() = default;
  // A new object of the class, or nullptr to let the persistence make it.
  virtual std::unique_ptr<rtl::TObject> NewObject(const std::string& className, const rtl::ClassInfo* baseClass) = 0;
};

class IXPersistenceIO : public IXBasePersistenceIO {
 public:
  static constexpr const char* IID = "{2EAA9D3E-4AC0-4B62-ADD7-AB9558BD5874}";
  virtual bool NeedsReference(const rtl::ClassInfo& cls) = 0;
  virtual std::string GetReferenceId(rtl::TObject* obj) = 0;
  virtual rtl::TObject* FindReference(const std::string& id) = 0;
  virtual void FixOwner(rtl::TObject* obj, rtl::TObject* list) = 0;
};

// Asked of a collection being read.
class IXBaseCollectionIO {
 public:
  static constexpr const char* IID = "{30E849FE-8E67-4313-A3F2-1619E215E2A2}";
  virtual ~IXBaseCollectionIO() = default;
  // A new item of the collection for the object read (the item copies its state).
  virtual rtl::TCollectionItem* AddCollectionItem(rtl::TObject* obj) = 0;
};

// A reference recorded by the reader for XReader::SolveReferences.
class XObjectReference {
 public:
  XObjectReference(rtl::TObject* instance, const rtl::PropInfo* prop, std::string id)
      : Instance(instance), Prop(prop), Id(std::move(id)) {}
  rtl::TObject* Instance;
  const rtl::PropInfo* Prop;
  std::string Id;
};

// ---- process-wide values ----------------------------------------------------------

// Component switch: class-valued properties holding components are written and read
// as name references while it is on. False at start.
extern bool gExcludeComponents;

// The constant table of control property names (no reader in this system).
extern const std::vector<std::string> ExcludePropertyList;

// "TObjectList<x.ao.TAO>" -> "TAO"; "" for a name without "<".
std::string kxCleanClass(std::string_view className);
// "#RRGGBB" of a colour (system colours mapped to their current RGB value first).
std::string ColorToHTMLEx(std::int32_t color);
// The colour of "#RRGGBB" (hex digits in either case); EXReaderException for any
// other text.
std::int32_t HTMLToColorEx(std::string_view text);

// The one lock of the process-wide values above and of XPersistence's class-level
// settings: every entry point holds it for its call, and the front end (x.json) holds
// it while it changes those values around a call.
std::recursive_mutex& XPersistenceLock();

// ---- XPersistence ----------------------------------------------------------------

class XPersistence {
 public:
  // Class-level settings (process-wide).
  static std::string ClassTypeVariable;  // "$type"; empty: no class-name member
  static rtl::TObject* FRootObject;      // event names and component lookup
  static rtl::TObject* FIOReference;     // reference-handling object
  static XExcludePropertyListArray FExcludeProperties;  // mode-0 names to skip
  static XWriterCustomWritePropertyEvent FOnCustomWriteProperty;
  static XReaderCustomReadPropertyEvent FOnCustomReadProperty;

  XPersistence();
  ~XPersistence();
  XPersistence(const XPersistence&) = delete;
  XPersistence& operator=(const XPersistence&) = delete;

  // Paths of the properties the last KXSaveSettingsToStream wrote, each with its
  // object attached (observed).
  std::unique_ptr<rtl::TStringList> proplist;
  // Whether dolog keeps lines; set by each KX call from its log argument.
  bool log = false;
  // Every line kept through this instance, in order (made on first use).
  std::unique_ptr<rtl::TStringList> logtext;

  // Mode 0 (default rules). The save appends at the stream's current position; the
  // load rewinds the stream to its start. Failures are raised.
  static void SaveSettingsToStream(rtl::TObject* obj, std::ostream& stream);
  static void LoadSettingsFromStream(rtl::TObject* obj, std::istream& stream);
  // Through a memory copy of the file (the save replaces the file).
  static void SaveSettingsToFile(rtl::TObject* obj, const std::string& fileName);
  static void LoadSettingsFromFile(rtl::TObject* obj, const std::string& fileName);

  // One write or read in `mode` (0, 1 or 2) with the path list (mode 1: excluded
  // paths, mode 2: included paths, "*" at the end for a prefix). Returns a new list
  // with a copy of every line kept so far through this instance (empty with log
  // off). logOnlyExcluded is not used; logEvents only by the save.
  std::unique_ptr<rtl::TStringList> KXSaveSettingsToStream(rtl::TObject* obj, std::int32_t mode,
                                                           const XExcludePropertyListArray& props, bool log,
                                                           bool logOnlyExcluded, bool logEvents,
                                                           bool excludeComponents, std::ostream& stream);
  std::unique_ptr<rtl::TStringList> KXLoadSettingsFromStream(rtl::TObject* obj, std::int32_t mode,
                                                             const XExcludePropertyListArray& props, bool log,
                                                             bool logOnlyExcluded, bool logEvents,
                                                             bool excludeComponents, std::istream& stream);
  // The read of KXLoadSettingsFromStream without the copy of the kept lines.
  void KXLoadFromStream(rtl::TObject* obj, std::int32_t mode, const XExcludePropertyListArray& props, bool log,
                        bool excludeComponents, std::istream& stream);

  // Keeps the line in logtext while `log` is on.
  void dolog(const std::string& line);

  // Route a property through the class-level hooks (flag unchanged when unassigned).
  static void DoCustomWriteProperty(rtl::TObject* obj, const std::string& propName, rtl::TypeKind kind,
                                    XJSONWriter& writer, bool& mayWrite);
  static void DoCustomReadProperty(rtl::TObject* obj, const std::string& propName, rtl::TypeKind kind,
                                   XJSONReader& reader, bool& mayRead);

  // ---- class functions shared by writer and reader
  static rtl::TypeKind GetPropInfoType(const rtl::PropInfo& prop);
  static const std::string& GetPropInfoName(const rtl::PropInfo& prop);
  static std::string GetPropInfoTypeName(const rtl::PropInfo& prop);
  // Declared class of a class-valued property (nullptr for other kinds).
  static const rtl::ClassInfo* GetPropInfoDataTypeInfoClassType(const rtl::PropInfo& prop);
  static bool IsWriteOnly(const rtl::PropInfo& prop);
  static bool IsReadOnly(const rtl::PropInfo& prop);
  // A class-valued property handled as a name reference: true when it holds no
  // object, or while gExcludeComponents is on and it holds a component.
  static bool IsAssignableProperty(const rtl::TObject* obj, const rtl::PropInfo& prop);
  static bool IsColor(std::string_view typeName);
  static bool IsStrokeKind(std::string_view typeName);
  static bool IsFillKind(std::string_view typeName);
  static bool IsDate(std::string_view typeName);
  static bool IsDateTime(std::string_view typeName);
  static bool IsTime(std::string_view typeName);
  // The class or an ancestor is named "TList<..." or "TObjectList<..." and that name
  // holds typeText (ASCII case ignored; empty accepts any element type).
  static bool IsGenericList(const rtl::ClassInfo& cls, std::string_view typeText);
  static bool IsGenericDictionary(const rtl::ClassInfo& cls);
  static bool IsCollection(const rtl::ClassInfo& cls);
  static bool IsComponent(const rtl::ClassInfo& cls);
  static bool IsControl(const rtl::ClassInfo& cls);
  static bool IsList(const rtl::ClassInfo& cls);
  static bool IsDescendingClass(const rtl::ClassInfo& cls, std::initializer_list<std::string_view> names);
  static bool IsBitmap(const rtl::ClassInfo& cls);
  static bool IsStrings(const rtl::ClassInfo& cls);
  static std::string GetEnumName(const rtl::EnumInfo& type, int value);
  static void GetEnumValues(rtl::TStrings& list, const rtl::PropInfo& prop);
  // A new object of the class registered under the name, which must descend from
  // baseClass (when given) and be registered for creation. EXReaderException:
  //   Type "X" not found / Type "X" does not inherit from B / Type "X" not supported
  static std::unique_ptr<rtl::TObject> CreateObject(std::string_view className, const rtl::ClassInfo* baseClass);

  // The published properties of a class in the written order (names compared with
  // ASCII letters folded to upper case, a prefix first); a property declared again
  // in a descendant appears once, as its most derived declaration. Worked out once per
  // class and kept.
  static const std::vector<const rtl::PropInfo*>& SortedProperties(const rtl::ClassInfo& cls);
  // The published property of that name, ASCII case ignored (most derived).
  static const rtl::PropInfo* FindPublishedProperty(const rtl::ClassInfo& cls, std::string_view name);
  static bool InList(const XExcludePropertyListArray& list, std::string_view name);
};

// Start-up of the persistence unit: "$type" as class-name key and the platform
// classes the persistence makes by name registered. The finalization clears the
// class-level lists and the key.
void XPersistenceInitialize();
void XPersistenceFinalize();

#include "x.PersistenceReader.h"
#include "x.PersistenceWriter.h"
