// Platform classes that the object persistence recognises by name: plain object list
// ("TList"), collection ("TCollection") and its items ("TCollectionItem"), component
// ("TComponent", owner and owned components, Name), control ("TControl"), font
// ("TFont"), pictures ("TPicture", "TBitmap"), and the generic lists and
// dictionaries ("TObjectList<...>", "TList<System.string>", "TList<System.Integer>",
// "TList<System.Double>", "TObjectDictionary<System.string,...>").
//
// Every list here owns its objects. Adding an object of another class than a typed
// list's element class raises EListError and frees the object.
//
//   class tItem : public rtl::TPersistent { RTL_OBJECT(tItem) ... };
//   rtl::TObjectList<tItem> files;            // class name "TObjectList<tItem>"
//   files.Add(std::make_unique<tItem>());
//
// Call rtl::RegisterPlatformClasses() at start-up so the classes can be found by name.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "reflection.h"

namespace rtl {

class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void RegisterPlatformClasses();

// ---- colours ------------------------------------------------------------------------

using TColor = std::int32_t;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clBlue = 0xFF0000;
// System colours: 0xFF000000 + the index of the system colour.
constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000u);
constexpr TColor clWindowText = clSystemColor | 8;
constexpr TColor clBtnFace = clSystemColor | 15;
constexpr TColor clWindow = clSystemColor | 5;
constexpr TColor clHighlight = clSystemColor | 13;
// RGB value of a colour: system colours become their current value (a fixed light
// theme here), other values keep their low three bytes.
TColor ColorToRGB(TColor color);

// ---- plain object list --------------------------------------------------------------

class TList : public TObject {
  RTL_OBJECT(TList)
 public:
  TList() = default;
  ~TList() override;
  int Count() const { return static_cast<int>(FItems.size()); }
  TObject* Items(int index) const;
  void Add(std::unique_ptr<TObject> obj);
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TObject>> FItems;
};

// ---- collections --------------------------------------------------------------------

class TCollection;

class TCollectionItem : public TPersistent {
  RTL_OBJECT(TCollectionItem)
 public:
  TCollectionItem() = default;
  TCollection* Collection() const { return FCollection; }
  int Index() const;
  // Copies every published property that has a getter and a setter, when source is
  // of this item's class or a descendant (else the TPersistent error).
  void Assign(const TPersistent& source) override;

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
};

class TCollection : public TPersistent {
  RTL_OBJECT(TCollection)
 public:
  // Items of class itemClass (a creatable descendant of TCollectionItem).
  explicit TCollection(const ClassInfo& itemClass = TCollectionItem::StaticClass());
  ~TCollection() override;
  const ClassInfo& ItemClass() const { return *FItemClass; }
  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* Items(int index) const;
  // A new item of ItemClass appended; EListError when it cannot be made.
  TCollectionItem* Add();
  // Appends an item made elsewhere (it must be of ItemClass).
  TCollectionItem* Add(std::unique_ptr<TCollectionItem> item);
  void Clear() { FItems.clear(); }
  // Frees the item at index (nothing for an index out of range).
  void Delete(int index);
  int IndexOf(const TCollectionItem* item) const;

 private:
  const ClassInfo* FItemClass;
  std::vector<std::unique_ptr<TCollectionItem>> FItems;
};

// ---- components ---------------------------------------------------------------------

class TComponent : public TPersistent {
  RTL_OBJECT(TComponent)
 public:
  // The owner (when given) frees the component with itself.
  explicit TComponent(TComponent* owner = nullptr);
  ~TComponent() override;
  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& value) { FName = value; }
  std::int32_t Tag = 0;
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const;
  // Owned component of that name (ASCII case ignored); nullptr for none or "".
  TComponent* FindComponent(std::string_view name) const;
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

 private:
  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TComponent*> FComponents;
};

class TControl : public TComponent {
  RTL_OBJECT(TControl)
 public:
  explicit TControl(TComponent* owner = nullptr) : TComponent(owner) {}
  ~TControl() override;
  TControl* Parent() const { return FParent; }
  void SetParent(TControl* parent);
  std::string Caption;
  bool Visible = true;

 private:
  TControl* FParent = nullptr;
  std::vector<TControl*> FControls;
};

// A tree view control. This stand-in carries no nodes: the one control of the kind in
// the system (the watch object's tree) is never assigned.
class TTreeView : public TControl {
  RTL_OBJECT(TTreeView)
 public:
  explicit TTreeView(TComponent* owner = nullptr) : TControl(owner) {}
};

// ---- font and pictures --------------------------------------------------------------

enum class TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
RTL_ENUM(TFontStyle, "fsBold", "fsItalic", "fsUnderline", "fsStrikeOut")
using TFontStyles = TSet<TFontStyle>;

class TFont : public TPersistent {
  RTL_OBJECT(TFont)
 public:
  TColor Color = clWindowText;
  std::string Name = "Segoe UI";
  std::int32_t Size = 9;
  TFontStyles Style;
  void Assign(const TPersistent& source) override;
};

// Something that saves itself to a stream and loads itself from one.
class IStreamPersist {
 public:
  virtual ~IStreamPersist() = default;
  virtual bool Empty() const = 0;
  virtual void SaveToStream(std::ostream& stream) const = 0;
  // Loads from the stream's current position to its end.
  virtual void LoadFromStream(std::istream& stream) = 0;
};

// A picture container; its stream form is the bytes of the graphic it holds.
class TPicture : public TPersistent, public IStreamPersist {
  RTL_OBJECT(TPicture)
 public:
  std::string Data;  // the graphic's bytes
  bool Empty() const override { return Data.empty(); }
  void SaveToStream(std::ostream& stream) const override;
  void LoadFromStream(std::istream& stream) override;
  void Assign(const TPersistent& source) override;
};

// A bare graphic; its stream form is its bytes.
class TBitmap : public TPersistent, public IStreamPersist {
  RTL_OBJECT(TBitmap)
 public:
  std::string Data;
  bool Empty() const override { return Data.empty(); }
  void SaveToStream(std::ostream& stream) const override;
  void LoadFromStream(std::istream& stream) override;
  void Assign(const TPersistent& source) override;
};

// ---- generic lists and dictionaries -------------------------------------------------

// Base of the generic object lists.
class TGenericObjectList : public TObject {
  RTL_OBJECT(TGenericObjectList)
 public:
  virtual const ClassInfo& ItemClass() const = 0;
  virtual int Count() const = 0;
  virtual TObject* GetItem(int index) const = 0;
  virtual void Clear() = 0;
  // Takes the object (none: an empty item); EListError (object freed) when it is not of
  // the element class.
  virtual void AddObject(std::unique_ptr<TObject> obj) = 0;
};

template <class T>
class TObjectList : public TGenericObjectList {
  RTL_OBJECT_TEMPLATE(TObjectList, TGenericObjectList, "TObjectList<" + T::StaticClass().Name() + ">")
 public:
  static void rtlDescribe(ClassBuilder<TObjectList>&) {}
  const ClassInfo& ItemClass() const override { return T::StaticClass(); }
  int Count() const override { return static_cast<int>(Items.size()); }
  TObject* GetItem(int index) const override { return Items.at(static_cast<std::size_t>(index)).get(); }
  void Clear() override { Items.clear(); }
  void AddObject(std::unique_ptr<TObject> obj) override {
    if (!obj) {
      Items.emplace_back();
      return;
    }
    T* t = dynamic_cast<T*>(obj.get());
    if (!t) throw EListError("Item of class " + (obj ? obj->ClassName() : std::string("nil")) +
                             " does not fit " + ClassName());
    obj.release();
    Items.emplace_back(t);
  }
  T* Add(std::unique_ptr<T> item) {
    Items.push_back(std::move(item));
    return Items.back().get();
  }
  std::vector<std::unique_ptr<T>> Items;
};

template <class V>
struct TValueListName;
template <>
struct TValueListName<std::string> {
  static std::string Name() { return "TList<System.string>"; }
};
template <>
struct TValueListName<std::int32_t> {
  static std::string Name() { return "TList<System.Integer>"; }
};
template <>
struct TValueListName<double> {
  static std::string Name() { return "TList<System.Double>"; }
};

// Generic list of strings, 32-bit integers or doubles.
template <class V>
class TValueList : public TObject {
  RTL_OBJECT_TEMPLATE(TValueList, TObject, TValueListName<V>::Name())
 public:
  static void rtlDescribe(ClassBuilder<TValueList>&) {}
  std::vector<V> Items;
};
using TStringValueList = TValueList<std::string>;
using TIntegerList = TValueList<std::int32_t>;
using TDoubleList = TValueList<double>;

// Base of the generic dictionaries with string keys and object values.
class TGenericObjectDictionary : public TObject {
  RTL_OBJECT(TGenericObjectDictionary)
 public:
  virtual const ClassInfo& ItemClass() const = 0;
  virtual int Count() const = 0;
  // Keys in enumeration order (ascending, ordinal).
  virtual std::vector<std::string> Keys() const = 0;
  virtual TObject* Get(const std::string& key) const = 0;
  virtual void Clear() = 0;
  // Takes the object; EListError (object freed) for a duplicate key or an object not
  // of the element class.
  virtual void AddObject(const std::string& key, std::unique_ptr<TObject> obj) = 0;
};

template <class T>
class TObjectDictionary : public TGenericObjectDictionary {
  RTL_OBJECT_TEMPLATE(TObjectDictionary, TGenericObjectDictionary,
                      "TObjectDictionary<System.string," + T::StaticClass().Name() + ">")
 public:
  static void rtlDescribe(ClassBuilder<TObjectDictionary>&) {}
  const ClassInfo& ItemClass() const override { return T::StaticClass(); }
  int Count() const override { return static_cast<int>(Items.size()); }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& kv : Items) keys.push_back(kv.first);
    return keys;
  }
  TObject* Get(const std::string& key) const override {
    auto it = Items.find(key);
    return it == Items.end() ? nullptr : it->second.get();
  }
  void Clear() override { Items.clear(); }
  void AddObject(const std::string& key, std::unique_ptr<TObject> obj) override {
    T* t = dynamic_cast<T*>(obj.get());
    if (!t) throw EListError("Item of class " + (obj ? obj->ClassName() : std::string("nil")) +
                             " does not fit " + ClassName());
    if (Items.count(key)) throw EListError("Duplicates not allowed");
    obj.release();
    Items.emplace(key, std::unique_ptr<T>(t));
  }
  std::map<std::string, std::unique_ptr<T>> Items;
};

}  // namespace rtl
