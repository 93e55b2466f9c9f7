// Classes of the serializer tests; include in exactly one source file per test
// executable (it holds the classes' reflection entries).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "classes.h"
#include "formatsettings.h"
#include "reflection.h"
#include "x.JSerial.h"
#include "x.JsonSerializer.h"
#include "x.Serializeroptions.h"

// Supplies the serializer tests with classes and records, each paired with a reflection entry
// naming the properties the serializer can see. A reflected name may differ from the member behind
// it: "App" reaches app through GetApp. The members' starting values matter, because tests that
// write an object get them as output and tests that read one can tell which values the JSON left
// alone. Write and Read at the end join these classes to a fresh TJsonSerializer for each call.
enum class tSColour { Red, Green, Blue };
RTL_ENUM(tSColour, "Red", "Green", "Blue")

struct tSPoint {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  double m = 0;  // a field name excluded by default
};
// m is listed like the other fields, so when it is absent from the output the exclusion rule is
// the cause, not a gap in the reflection entry.
RTL_RECORD(tSPoint) .field("X", &tSPoint::X) .field("Y", &tSPoint::Y) .field("m", &tSPoint::m) RTL_END

struct tSSkip {
  std::int32_t A = 1;
};
RTL_RECORD(tSSkip) .field("A", &tSSkip::A) RTL_END

struct TXArrayInts {
  std::vector<std::int32_t> fArray;
};
RTL_RECORD(TXArrayInts) .field("fArray", &TXArrayInts::fArray) RTL_END

// A node of object graphs; its constructor gives Name a default.
class tSNode : public rtl::TObject {
  RTL_OBJECT(tSNode)
 public:
  tSNode() = default;
  explicit tSNode(std::string n) : Name(std::move(n)) {}
  // A node built by the default constructor has "made" and 1 here, so after a read these values
  // reveal properties that the JSON did not set.
  std::string Name = "made";
  std::int32_t Size = 1;
  // Nodes may be shared or linked in a circle, since no node deletes another; whoever creates them
  // must keep them alive while the graph is in use.
  tSNode* Left = nullptr;   // not owned
  tSNode* Right = nullptr;  // not owned
};

// Gives tSKinds an inherited property: baseVal is reflected in this class's entry and not repeated
// in the derived one.
class tSBase : public rtl::TObject {
  RTL_OBJECT(tSBase)
 public:
  std::int32_t baseVal = 1;
};

// One property of every value kind.
class tSKinds : public tSBase {
  RTL_OBJECT(tSKinds)
 public:
  std::int32_t port = 7337;
  std::string profile;
  bool Enabled = false;
  std::int8_t i8 = -8;
  std::uint16_t u16 = 16;
  // This is 2 to the power 40, so cutting it to 32 bits would give 0.
  std::int64_t i64 = 1099511627776LL;
  // The largest unsigned 64-bit value: treated as signed it would turn into -1, and a double
  // cannot hold it exactly.
  std::uint64_t u64 = 18446744073709551615ULL;
  double d = 1.5;
  // 0.1 has no exact binary form. Widened to double, this float is about 0.10000000149, so the
  // written text shows whether float precision was respected.
  float f = 0.1f;
  rtl::Currency cur = rtl::Currency::FromScaled(125000);
  char ch = 'x';
  tSColour colour = tSColour::Blue;
  // Leaves out Green, the middle value, so the set cannot pass for a continuous range.
  rtl::TSet<tSColour> set{tSColour::Red, tSColour::Blue};
  // TDateTime counts days, with the time of day as the fraction: 0 is midnight on 1899-12-30 and
  // 1.5 is noon on the following day.
  rtl::TDateTime dt0 = 0;
  rtl::TDateTime dt15 = 1.5;
  // The date and time members share one C++ type; only the .as() calls in the reflection entry
  // tell DateTime, Date and Time apart.
  rtl::TDateTime date = 45351;  // 2024-02-29
  rtl::TDateTime date0 = 0;
  rtl::TDateTime time = 0.5;
  rtl::Variant vInt = rtl::Variant(42);
  rtl::Variant vStr = rtl::Variant("s");
  rtl::Variant vEmpty;
  rtl::Variant vBool = rtl::Variant(true);
  std::vector<std::int32_t> ints{1, 2};
  std::vector<std::int32_t> none;
  tSPoint pt{1, 2, 3.0};
  // Holds U+00E9 in UTF-8, a slash and a quote. JSON requires the quote to be escaped, while the
  // other two may be written either way, so this value separates the escaping styles.
  std::string uni = "\xC3\xA9/\"";
  rtl::TColor colr = 255;
  rtl::TEvent<rtl::TObject*> onX;
};

// Exclusions by name, by class and by attribute, comments and custom names.
class TApplication : public rtl::TObject {
  RTL_OBJECT(TApplication)
 public:
  std::int32_t Tag = 0;
};

// In the entry, Hidden carries the not-serializable attribute, and port carries a comment and the
// custom name "Port Number". Keep has no attribute and serves as the plain case.
class tSRules : public rtl::TObject {
  RTL_OBJECT(tSRules)
 public:
  std::int32_t Canvas = 1;
  std::int32_t BeginScenesCount = 2;
  std::int32_t RefCount = 3;
  std::int32_t Hidden = 4;
  std::int32_t port = 7337;
  std::int32_t Keep = 5;
  TApplication app;
  TApplication* GetApp() { return &app; }
  // Ignores its argument, so app can never be replaced through the property; its contents can
  // change only through the pointer from GetApp.
  void SetApp(TApplication*) {}
  rtl::TEvent<rtl::TObject*> OnClick;
};

// A getter that fails, and properties around it.
class tSFailing : public rtl::TObject {
  RTL_OBJECT(tSFailing)
 public:
  std::int32_t Good = 1;
  // The entry places Bad between Good and Later, so the output shows whether properties after the
  // failing one are still handled.
  std::int32_t GetBad() const { throw std::runtime_error("getter failed"); }
  std::int32_t Later = 2;
  std::map<std::string, std::int32_t> dict{{"a", 1}};
};

// Object graphs: two properties and an array of references.
class tSGraph : public rtl::TObject {
  RTL_OBJECT(tSGraph)
 public:
  // A and B may point at the same node, and Items may repeat it, which gives repeated references
  // to one object; Missing starts as null.
  tSNode* A = nullptr;
  tSNode* B = nullptr;
  tSNode* Missing = nullptr;
  std::vector<tSNode*> Items;
};

class TListBox : public rtl::TObject {  // a name that merely begins with "TList"
  RTL_OBJECT(TListBox)
 public:
  std::int32_t ItemIndex = 0;
};

class tSLists : public rtl::TObject {
  RTL_OBJECT(tSLists)
 public:
  rtl::TObjectList<tSNode> Files;
  rtl::TObjectList<tSNode>* GetFiles() { return &Files; }
  // Does nothing, so a list assigned through the property is dropped; items have to be added to
  // the list that GetFiles returns.
  void SetFiles(rtl::TObjectList<tSNode>*) {}
  TXListString Strings;
  TXListString* GetStrings() { return &Strings; }
  void SetStrings(TXListString*) {}
  TListBox Box;
  TListBox* GetBox() { return &Box; }
  void SetBox(TListBox*) {}
};

// A list class under a name of its own (not a list object by name).
class tSAppList : public rtl::TObjectList<tSNode> {
  RTL_OBJECT(tSAppList)
 public:
  // A property of the list object itself, next to its items; handling the items alone would lose
  // it.
  std::int32_t Tag = 0;
};

// A list object whose items are its reflected "List" property.
class TXListNodes : public rtl::TObject {
  RTL_OBJECT(TXListNodes)
 public:
  // The entry gives List public visibility, while Write and Read below ask for
  // slPublishedProperty, so it is not among the properties that level names.
  std::vector<tSNode*> List;  // not owned
};

class tSRecords : public rtl::TObject {
  RTL_OBJECT(tSRecords)
 public:
  tSPoint pt{1, 2, 3.0};
  tSSkip skip;
  // The outer braces initialise the record and the inner ones its vector, giving fArray the values
  // 4 and 5. This relies on TXArrayInts staying an aggregate.
  TXArrayInts arr{{4, 5}};
};

// The reader's target: makes objects for its properties and owns them.
class tSTarget : public rtl::TObject, public ISerialOwner {
  RTL_OBJECT(tSTarget)
 public:
  std::int32_t port = 1;
  std::string name = "old";
  double d = 0;
  float f = 0;
  std::int64_t big = 0;
  bool flag = false;
  tSColour colour = tSColour::Red;
  rtl::TSet<tSColour> set;
  rtl::TDateTime dt = 2;
  rtl::TDateTime date = 3;
  rtl::TDateTime time = 0.25;
  char ch = 'a';
  // Starts with one element, so a read that appended instead of replacing would leave the 7 in
  // front.
  std::vector<std::int32_t> ints{7};
  std::vector<std::string> strs;
  std::vector<tSNode*> nodes;
  tSPoint pt{1, 2, 0};
  // A bare pointer, like the elements of nodes; objects made for these properties are kept alive
  // by adopted, not by the pointers.
  tSNode* child = nullptr;
  tSNode* absent = nullptr;
  rtl::TObjectList<tSNode> Files;
  rtl::TObjectList<tSNode>* GetFiles() { return &Files; }
  void SetFiles(rtl::TObjectList<tSNode>*) {}
  TXListString Strings;
  TXListString* GetStrings() { return &Strings; }
  void SetStrings(TXListString*) {}
  // Registered as read-only, so there is no setter through which JSON naming "loaded" could change
  // it.
  bool loaded() const { return true; }
  std::int32_t renamed = 0;
  rtl::TEvent<rtl::TObject*> onX;
  // Registered with .method, so a handler for onX can be looked up by the name "DoX".
  void DoX(rtl::TObject*) {}

  std::vector<std::unique_ptr<rtl::TObject>> adopted;
  // Takes ownership by move. Adopted objects live as long as the target, even if a later read
  // points the property at another object.
  void AdoptSerialObject(std::unique_ptr<rtl::TObject> obj) override { adopted.push_back(std::move(obj)); }
};

// creatable lets reflection make an instance, which a reader needs for a property such as child,
// whose node does not exist before the read.
RTL_CLASS(tSNode, rtl::TObject, rtl::creatable)
  .prop("Name", &tSNode::Name)
  .prop("Size", &tSNode::Size)
  .prop("Left", &tSNode::Left)
  .prop("Right", &tSNode::Right)
RTL_END

RTL_CLASS(tSBase, rtl::TObject, rtl::creatable)
  .prop("baseVal", &tSBase::baseVal)
RTL_END

RTL_CLASS(tSKinds, tSBase, rtl::creatable)
  .prop("port", &tSKinds::port)
  .prop("profile", &tSKinds::profile)
  .prop("Enabled", &tSKinds::Enabled)
  .prop("i8", &tSKinds::i8)
  .prop("u16", &tSKinds::u16)
  .prop("i64", &tSKinds::i64)
  .prop("u64", &tSKinds::u64)
  .prop("d", &tSKinds::d)
  .prop("f", &tSKinds::f)
  .prop("cur", &tSKinds::cur)
  .prop("ch", &tSKinds::ch)
  .prop("colour", &tSKinds::colour)
  .prop("set", &tSKinds::set)
  .prop("dt0", &tSKinds::dt0).as(rtl::TypeKind::DateTime)
  .prop("dt15", &tSKinds::dt15).as(rtl::TypeKind::DateTime)
  .prop("date", &tSKinds::date).as(rtl::TypeKind::Date)
  .prop("date0", &tSKinds::date0).as(rtl::TypeKind::Date)
  .prop("time", &tSKinds::time).as(rtl::TypeKind::Time)
  .prop("vInt", &tSKinds::vInt)
  .prop("vStr", &tSKinds::vStr)
  .prop("vEmpty", &tSKinds::vEmpty)
  .prop("vBool", &tSKinds::vBool)
  .prop("ints", &tSKinds::ints)
  .prop("none", &tSKinds::none)
  .prop("pt", &tSKinds::pt)
  .prop("uni", &tSKinds::uni)
  .prop("colr", &tSKinds::colr).as(rtl::TypeKind::Colour)
  .prop("onX", &tSKinds::onX)
RTL_END

RTL_CLASS(TApplication, rtl::TObject, rtl::creatable)
  .prop("Tag", &TApplication::Tag)
RTL_END

RTL_CLASS(tSRules, rtl::TObject, rtl::creatable)
  .prop("Canvas", &tSRules::Canvas)
  .prop("BeginScenesCount", &tSRules::BeginScenesCount)
  .prop("RefCount", &tSRules::RefCount)
  .prop("Hidden", &tSRules::Hidden).attr(TNotSerializableProperty::Name)
  .prop("port", &tSRules::port).attr(TCommentProperty::Name, {"the listening port"})
      .attr(TCustomNameProperty::Name, {"Port Number"})
  .prop("Keep", &tSRules::Keep)
  .prop("App", &tSRules::GetApp, &tSRules::SetApp)
  .prop("OnClick", &tSRules::OnClick)
RTL_END

RTL_CLASS(tSFailing, rtl::TObject, rtl::creatable)
  .prop("Good", &tSFailing::Good)
  .readonly("Bad", &tSFailing::GetBad)
  .prop("Later", &tSFailing::Later)
  .prop("dict", &tSFailing::dict)
RTL_END

RTL_CLASS(tSGraph, rtl::TObject, rtl::creatable)
  .prop("A", &tSGraph::A)
  .prop("B", &tSGraph::B)
  .prop("Missing", &tSGraph::Missing)
  .prop("Items", &tSGraph::Items)
RTL_END

RTL_CLASS(TListBox, rtl::TObject, rtl::creatable)
  .prop("ItemIndex", &TListBox::ItemIndex)
RTL_END

RTL_CLASS(tSLists, rtl::TObject, rtl::creatable)
  .prop("Files", &tSLists::GetFiles, &tSLists::SetFiles)
  .prop("Strings", &tSLists::GetStrings, &tSLists::SetStrings)
RTL_END

RTL_CLASS(tSAppList, rtl::TObjectList<tSNode>, rtl::creatable)
  .prop("Tag", &tSAppList::Tag)
RTL_END

RTL_CLASS(TXListNodes, rtl::TObject, rtl::creatable)
  .prop("List", &TXListNodes::List).visibility(rtl::Visibility::Public)
RTL_END

RTL_CLASS(tSRecords, rtl::TObject, rtl::creatable)
  .prop("pt", &tSRecords::pt)
  .prop("skip", &tSRecords::skip)
  .prop("arr", &tSRecords::arr)
RTL_END

RTL_CLASS(tSTarget, rtl::TObject, rtl::creatable)
  .prop("port", &tSTarget::port)
  .prop("name", &tSTarget::name)
  .prop("d", &tSTarget::d)
  .prop("f", &tSTarget::f)
  .prop("big", &tSTarget::big)
  .prop("flag", &tSTarget::flag)
  .prop("colour", &tSTarget::colour)
  .prop("set", &tSTarget::set)
  .prop("dt", &tSTarget::dt).as(rtl::TypeKind::DateTime)
  .prop("date", &tSTarget::date).as(rtl::TypeKind::Date)
  .prop("time", &tSTarget::time).as(rtl::TypeKind::Time)
  .prop("ch", &tSTarget::ch)
  .prop("ints", &tSTarget::ints)
  .prop("strs", &tSTarget::strs)
  .prop("nodes", &tSTarget::nodes)
  .prop("pt", &tSTarget::pt)
  .prop("child", &tSTarget::child)
  .prop("absent", &tSTarget::absent)
  .prop("Files", &tSTarget::GetFiles, &tSTarget::SetFiles)
  .prop("Strings", &tSTarget::GetStrings, &tSTarget::SetStrings)
  .readonly("loaded", &tSTarget::loaded)
  .prop("renamed", &tSTarget::renamed).attr(TCustomNameProperty::Name, {"Other"})
  .prop("onX", &tSTarget::onX)
  .method("DoX", &tSTarget::DoX)
RTL_END

namespace serialtest {

// Writes with a fresh serializer (enumerations by name) and the given options.
inline std::string Write(rtl::TObject* obj, tSerializeroptions* o = nullptr, bool escaped = false,
                         bool enumNames = true) {
  TJsonSerializer sz(slPublishedProperty, enumNames);
  // A null o leaves the serializer with the options it was constructed with.
  if (o) sz.SetO(o);
  // escaped chooses which of the serializer's two text forms is returned for the same object, so a
  // test can compare them.
  return escaped ? sz.ObjectToJson(obj, false) : sz.ObjectToJsonString(obj, false);
}

// Fills an existing object in place. Enumerations go by name, matching Write's default, so text
// from a plain Write call can be read back here.
inline void Read(rtl::TObject* obj, const std::string& json, tSerializeroptions* o = nullptr) {
  TJsonSerializer sz(slPublishedProperty, true);
  if (o) sz.SetO(o);
  sz.JsonToObject(obj, json);
}

inline std::vector<std::string> Lines(const rtl::TStringList& l) { return l.ToVector(); }

}  // namespace serialtest
