// RTTI JSON serializer: an object's published state to JSON by reflection, and JSON
// back into objects. Its JSON is its own (no class-name key; lists as arrays).
//
//   TJsonSerializer sz(slPublishedProperty, true);      // enumerations by name
//   std::string j = sz.ObjectToJson(&obj, false);        // compact, \u-escaped
//   sz.JsonToObject(&obj, j);                            // fills obj in place
//
// Writing visits the object's properties base class first (published ones, and one
// named "List"; or with slPublicProperty every property of a named type), leaves out
// events, the options' excluded names and classes, the names "refcount" (and
// "capacity", "count", "ownsobjects" of list objects) and properties carrying the
// attribute TNotSerializableProperty, and writes a comment member before a property
// carrying TCommentProperty. A property holding no object or an empty array is left
// out. List objects (class names beginning "TObjectList", "TList", "TXList") are written
// as arrays of their items. With the options' Unique each object is written once per
// call; without it an object met again on its own path (a reference cycle) is written
// as null and the cycle is logged to the options' Log. A write that would nest objects
// and arrays deeper than the reader accepts (512 levels) fails with EJsonSerializeError
// as a whole; no property guard turns it into a partial result.
//
// Reading matches member names without letter case (A-Z), makes missing nested objects
// and list items with their class's parameterless constructor, and stops at the first
// failure with EJsonDeserializeError. Objects the reader makes for an object's
// properties, record fields or array elements are handed to that object when it
// implements ISerialOwner; otherwise they are kept alive for the rest of the process
// (as the object cannot own them itself). Items of list objects belong to the list.
//
// Trace and error lines go only to the options' Log (never to the logger), and only
// when LogInfo or LogErrors is set. A serializer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "jsonmodel.h"
#include "reflection.h"
#include "x.Serializeroptions.h"

namespace xserial {
class JsonText;
struct ListAccess;
}  // namespace xserial

enum TSerializeLevel : std::uint8_t { slPublicProperty = 0, slPublishedProperty = 1 };
RTL_ENUM(TSerializeLevel, "slPublicProperty", "slPublishedProperty")

// Property attributes (names for rtl::ClassBuilder::attr):
//   .prop("Port", &T::port).attr(TCommentProperty::Name, {"the listening port"})
struct TNotSerializableProperty {  // not written
  static constexpr const char* Name = "TNotSerializableProperty";
};
struct TCommentProperty {  // argument 0 (fComment): written as "#Comment#-><name>" before the value
  static constexpr const char* Name = "TCommentProperty";
};
struct TCustomNameProperty {  // argument 0 (fName): the member name written and read
  static constexpr const char* Name = "TCustomNameProperty";
};

class EJsonSerializeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EJsonDeserializeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Implemented by classes that take ownership of the objects the reader makes for
// their properties, record fields and array elements.
class ISerialOwner {
 public:
  virtual ~ISerialOwner() = default;
  virtual void AdoptSerialObject(std::unique_ptr<rtl::TObject> obj) = 0;
};

// A set of objects by identity: open addressing in one array, nothing allocated per
// object (a write of a million items holds a million of them).
class TObjectSet {
 public:
  // False when the object is in the set already.
  bool Insert(const rtl::TObject* aObject);
  bool Contains(const rtl::TObject* aObject) const;
  void Clear();
  std::size_t Size() const { return fSize; }
  // Room for aCount objects without growing.
  void Reserve(std::size_t aCount);

 private:
  std::size_t Slot(const rtl::TObject* aObject) const;
  void Grow(std::size_t aSlots);
  std::vector<const rtl::TObject*> fSlots;  // nullptr: free; a power of two in size
  std::size_t fSize = 0;
};

// The engine: the rules that writing and reading share.
class TRTTIJson {
 public:
  enum TGenericListType { gtNone = 0, gtList = 1, gtObjectList = 2, gtXList = 3, gtxlistobject = 4, gtxListString = 5 };

  TRTTIJson(TSerializeLevel aSerializeLevel, bool aUseEnumNames);

  TSerializeLevel fSerializeLevel;
  bool fUseEnumNames;
  bool fUseJsonCaseSense = false;
  TObjectSet ObjDone;                                     // objects written in the current call
  tSerializeroptions* fO = nullptr;                       // the options in force (not owned)
  // The current property path (trace only): extended by the name of each class-typed
  // property visited and cut back when that property is done, so it is never longer
  // than the nesting.
  std::string co;
  // Path of each object when first met (trace only: kept while LogInfo is on).
  std::unordered_map<const rtl::TObject*, std::string> OT;

  // ---- writing
  // The compact text of an object (EJsonSerializeError for no object and for one
  // already written) or of a value: escaped (ASCII only) or plain.
  std::string RootText(rtl::TObject* aObject, bool aEscaped);
  std::string ValueText(const rtl::TypeInfo& aType, const rtl::Variant& aValue, bool aEscaped);
  // The same writes as trees (they belong to the caller; nullptr is "no result").
  // An object as a JSON object, a list object as a JSON array; nullptr for no object and
  // for an object not written again.
  std::unique_ptr<rtl::TJSONValue> SerializeObject(rtl::TObject* aObject);
  // One value of the given type; JSON null at least.
  std::unique_ptr<rtl::TJSONValue> SerializeValue(const rtl::TypeInfo& aType, const rtl::Variant& aValue);
  // A dynamic array (aType of kind List); aMaxElements -1: every element.
  std::unique_ptr<rtl::TJSONArray> SerializeDynArray(const rtl::TypeInfo& aType, const rtl::Variant& aValue,
                                                     std::int32_t aMaxElements = -1);
  // A record value; nullptr for a type in ExRecs.
  std::unique_ptr<rtl::TJSONValue> SerializeRecord(const rtl::TypeInfo& aType, const rtl::Variant& aValue);

  static bool IsGenericList(const rtl::TObject* aObject);
  static TGenericListType GetGenericListType(const rtl::TObject* aObject);
  static bool IsGenericXArray(const std::string& aClassName);

  rtl::Variant GetPropertyValueFromObject(const rtl::TObject* aObject, const std::string& aName) const;
  // Empty when the record type has no such field.
  rtl::Variant GetFieldValueFromRecord(const rtl::Variant& aRecord, const std::string& aName) const;

  bool IsAllowedProperty(const rtl::TObject* aObject, const std::string& aName) const;
  bool xIsAllowed(const rtl::TObject* aObject, const std::string& aName, const rtl::MemberInfo& aProperty,
                  const std::string& aPath);
  bool xIsFieldAllowed(const rtl::MemberInfo& aField);
  bool XIsRecordAllowed(const rtl::RecordInfo& aRecord);

  void LogE(const std::string& a, const std::string& b);
  void LogI(const std::string& a, const std::string& b);

  // ---- reading
  // Fills aObject from a JSON object (or, for list objects, a JSON array); answers aObject.
  rtl::TObject* DeserializeObject(rtl::TObject* aObject, const rtl::TJSONValue* aJson);
  // A new object of the class filled from aJson; nullptr for none, null or {}.
  std::unique_ptr<rtl::TObject> DeserializeClass(const rtl::ClassInfo& aType, const rtl::TJSONValue* aJson);
  rtl::TObject* DeserializeProperty(rtl::TObject* aObject, const std::string& aName, const rtl::MemberInfo& aProperty,
                                    const rtl::TJSONValue* aJson);
  // One simple value from its text; no value when the kind has no conversion or the
  // text is null where null means "leave unchanged".
  std::optional<rtl::Variant> DeserializeType(const rtl::TObject* aObject, rtl::TypeKind aType,
                                              const rtl::TypeInfo& aTypeInfo, const std::string& aValue);
  // A new array of the given element type (elements of kind Object are made as
  // aElemClass when given, else as the element type's class). The objects made are put
  // into `made`, in order, for the caller to hand on.
  std::optional<rtl::Variant> DeserializeDynArray(const rtl::TypeInfo& aElemType, const rtl::ClassInfo* aElemClass,
                                                  rtl::TObject* aObject, const rtl::TJSONValue* aJsonArray,
                                                  std::vector<std::unique_ptr<rtl::TObject>>& made);
  // A copy of the record value with the members found in aJson read into its fields.
  rtl::Variant DeserializeRecord(const rtl::Variant& aRecord, rtl::TObject* aObject, const rtl::TJSONValue* aJson);
  rtl::TObject* DeserializeList(rtl::TObject* aObject, const std::string& aName, const rtl::TJSONValue* aJson);
  void DeserializeXArray(rtl::TObject* Instance, const rtl::Variant& aRecord, const rtl::MemberInfo& aProperty,
                         const std::string& aPropertyName, const rtl::TJSONValue* aJson);
  // A new object made with the class's parameterless constructor; nullptr when it has none.
  static std::unique_ptr<rtl::TObject> CreateInstance(const rtl::ClassInfo& aType);
  const rtl::TJSONValue* GetJsonPairValueByName(const rtl::TJSONValue* aJson, const std::string& aName) const;
  const rtl::TJSONPair* GetJsonPairByName(const rtl::TJSONValue* aJson, const std::string& aName) const;

 private:
  bool LevelAllows(const rtl::MemberInfo& p) const;
  // IsAllowedProperty for an object that IsGenericList accepts (aList) or not.
  static bool NameAllowed(bool aList, const std::string& aName);
  // Writing: each puts its JSON into fOut as it goes; false is "no result" (nothing
  // written).
  template <class Write>
  bool WriteText(std::string& aText, bool aEscaped, Write write);
  bool WriteObject(rtl::TObject* aObject);
  void WriteValue(const rtl::TypeInfo& aType, const rtl::Variant& aValue);
  void WriteDynArray(const rtl::TypeInfo& aType, const rtl::Variant& aValue, std::int32_t aMaxElements);
  bool WriteRecord(const rtl::TypeInfo& aType, const rtl::Variant& aValue);
  // aWhat names the list or array type in the error of a write nested too deep.
  void WriteList(const xserial::ListAccess& aList, const std::string& aWhat);
  // After the first aDone of aCount items of an array begun at aBegin: room in the text
  // (and the table of written objects) for the rest.
  static constexpr std::size_t kSample = 64;
  void ExpectItems(std::size_t aBegin, std::size_t aDone, std::size_t aCount, bool aObjects);
  template <class Get>
  void WriteItems(const rtl::TypeInfo& aElemType, std::size_t aCount, Get aGet, std::int32_t aMaxElements,
                  const std::string& aWhat);
  // xserial::HasImplicitList, once per class of object.
  bool HasImplicitListCached(rtl::TObject* aObject);
  // Hands an object made by the reader to the object that receives it.
  static void Adopt(rtl::TObject* aOwner, std::unique_ptr<rtl::TObject> obj);
  // True when the options' LogInfo asks for trace lines (texts are built only then).
  bool Tracing() const { return fO && fO->LogInfo; }
  std::set<const rtl::TObject*> fOnPath;  // objects being written without Unique (reference cycles)
  int fDepth = 0;                         // JSON objects and arrays open in the current write
  xserial::JsonText* fOut = nullptr;      // the text of the current write
  std::unordered_map<std::type_index, bool> fImplicitList;
  const std::type_info* fLastType = nullptr;  // the class HasImplicitListCached saw last
  bool fLastImplicit = false;
};

// The platform's serializer interface.
class ISerializer {
 public:
  virtual ~ISerializer() = default;
  virtual std::unique_ptr<rtl::TObject> JsonToObject(const rtl::ClassInfo& aType, const std::string& aJson) = 0;
  virtual rtl::TObject* JsonToObject(rtl::TObject* aObject, const std::string& aJson) = 0;
  virtual std::string ObjectToJson(rtl::TObject* aObject, bool aIndent = false) = 0;
  virtual std::string ValueToJson(const rtl::TypeInfo& aType, const rtl::Variant& aValue, bool aIndent = false) = 0;
};

class TJsonSerializer : public ISerializer {
 public:
  // Makes its engine and a fresh options object with the defaults.
  explicit TJsonSerializer(TSerializeLevel aSerializeLevel = slPublishedProperty, bool aUseEnumNames = true);
  ~TJsonSerializer() override;

  // Escaped text (every character beyond ASCII as \uXXXX), also stored in the options'
  // JS (compact); pretty-printed when aIndent. No object raises EJsonSerializeError.
  std::string ObjectToJson(rtl::TObject* aObject, bool aIndent = false) override;
  std::unique_ptr<rtl::TJSONValue> ObjectToJsonObject(rtl::TObject* aObject);
  // Plain text (UTF-8 as it is); does not empty the table of written objects.
  std::string ObjectToJsonString(rtl::TObject* aObject, bool aIndent = false);
  std::string ValueToJson(const rtl::TypeInfo& aType, const rtl::Variant& aValue, bool aIndent = false) override;
  std::string ValueToJsonString(const rtl::TypeInfo& aType, const rtl::Variant& aValue, bool aIndent = false);

  // Fills aObject ("Object param cannot be null!" for none; "Not a valid Json" for text
  // that is not a JSON object or array).
  rtl::TObject* JsonToObject(rtl::TObject* aObject, const std::string& aJson) override;
  // A new object of the class (the caller owns it); nullptr for null or {}.
  std::unique_ptr<rtl::TObject> JsonToObject(const rtl::ClassInfo& aType, const std::string& aJson) override;
  // Checks that the text is a JSON object; there is no record type to read it into, so
  // the value is empty.
  rtl::Variant JsonToValue(const std::string& aJson);

  tSerializeroptions* GetO() const { return fRTTIJson->fO; }
  // The caller keeps ownership of the options it passes.
  void SetO(tSerializeroptions* aOptions);
  TSerializeLevel SerializeLevel() const { return fSerializeLevel; }
  void SetSerializeLevel(TSerializeLevel v);
  bool UseEnumNames() const { return fUseEnumNames; }
  void SetUseEnumNames(bool v);
  bool UseJsonCaseSense() const { return fUseJsonCaseSense; }
  void SetUseJsonCaseSense(bool v);

  TRTTIJson& Engine() { return *fRTTIJson; }

 private:
  TSerializeLevel fSerializeLevel;
  bool fUseEnumNames;
  bool fUseJsonCaseSense = false;
  std::unique_ptr<TRTTIJson> fRTTIJson;
  std::unique_ptr<tSerializeroptions> fOwnO;  // the options made by the constructor
};

// Text forms of a finished tree: escaped (ASCII only) or plain, compact or pretty (four
// blanks an indent level, CRLF line breaks).
std::string SerialText(const rtl::TJSONValue& aJson, bool aEscaped, bool aIndent);
