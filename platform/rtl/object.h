// Root class of every reflected class: rtl::TObject (see reflection.h for how a
// class declares itself), and the thin persistent base rtl::TPersistent.
#pragma once

#include <string>
#include <string_view>

namespace rtl {

class ClassInfo;
class Variant;

// Put first inside a reflected class body: declares the class's reflection entry
// and overrides ClassType(). Leaves the access at private.
#define RTL_OBJECT(T)                                           \
 public:                                                        \
  using rtlSelf_ = T;                                           \
  static const ::rtl::ClassInfo& StaticClass();                 \
  const ::rtl::ClassInfo& ClassType() const override { return StaticClass(); } \
  static void rtlDescribe(::rtl::ClassBuilder<T>& b_);          \
                                                                \
 private:

template <class T>
class ClassBuilder;

class TObject {
 public:
  using rtlSelf_ = TObject;
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject();

  static const ClassInfo& StaticClass();
  // The class information of the object's run-time class.
  virtual const ClassInfo& ClassType() const;
  // The exact registered class name.
  const std::string& ClassName() const;
  bool InheritsFrom(const ClassInfo& cls) const;
  // The class or one of its ancestors has exactly this name.
  bool InheritsFrom(std::string_view className) const;

  // Reflective access to a property by name (exact case, most derived first);
  // throws rtl::EReflectionError for an unknown, unreadable or unwritable property.
  Variant GetPropValue(std::string_view name) const;
  void SetPropValue(std::string_view name, const Variant& value);

  static void rtlDescribe(ClassBuilder<TObject>& b_);
};

// Called at the end of every TObject's life, after the derived parts are gone, with the
// object's address (only to compare, never to use). One observer per process: the JSON
// front end drops the settings it keeps for the object. nullptr: none.
using TObjectDestroyHook = void (*)(const TObject* obj);
void SetObjectDestroyHook(TObjectDestroyHook hook);

// Base of classes that copy state from one another.
class TPersistent : public TObject {
  RTL_OBJECT(TPersistent)
 public:
  // Copies the state of source; the default raises rtl::EConvertError
  // "Cannot assign a <source class> to a <this class>".
  virtual void Assign(const TPersistent& source);
};

}  // namespace rtl
