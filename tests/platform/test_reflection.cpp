// Reflection registry: declaration order with a base class, kinds deduced and
// overridden, values through variants, enum and set names, read-only and write-only
// properties, fields by visibility, attributes, events bound to published methods,
// create-by-name refusals and concurrent first use.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "reflection.h"

using rtl::TypeKind;
using rtl::Variant;
using rtl::Visibility;

// The ordinals run 0, 1, 2 in declaration order, and the tests use them as numbers: 2 is set as
// Plum, and bit 0 of a set stands for Apple. Reordering the elements changes what those cases
// mean.
enum class tFruit { Apple, Pear, Plum };
// Names pair with ordinals by position, so this list must keep the order and length of the enum.
// With three names, 3 is the first ordinal that a property of this type refuses.
RTL_ENUM(tFruit, "Apple", "Pear", "Plum")

struct tSpot {
  // Both defaults matter to NewRecordValues, which expects a fresh record to hold 0 and an empty
  // label.
  int X = 0;
  std::string Label;
};
// The order of the fields here is the order of the record's text form: a spot of 5 and "here"
// prints as "(X: 5; Label: here)".
RTL_RECORD(tSpot)
  .field("X", &tSpot::X)
  .field("Label", &tSpot::Label)
RTL_END

// A record field takes a kind override as a class member does.
struct tStamp {
  double When = 0;
  int Shade = 0;
};
// Without the overrides these would be an ordinary double and int. With them the types are named
// TDateTime and TColor, and When is read as a date variant.
RTL_RECORD(tStamp)
  .field("When", &tStamp::When).as(TypeKind::DateTime)
  .field("Shade", &tStamp::Shade).as(TypeKind::Colour)
RTL_END

class tAnimal : public rtl::TObject {
  RTL_OBJECT(tAnimal)
 public:
  std::string FName;
  int FLegs = 4;
  // One string behind three properties: Password writes it through a setter, while Note and Hidden
  // reach it directly.
  std::string FNote;
  int getLegs() const { return FLegs; }
  void setLegs(int v) { FLegs = v; }
  // The "pw:" prefix proves that a write went through this setter: setting "secret" must leave
  // "pw:secret" in FNote.
  void setPassword(const std::string& v) { FNote = "pw:" + v; }
  // There is no matching setter, so the value can only be published with readonly().
  double getCpu() const { return 0.5; }

 protected:
  int FAge = 3;

 private:
  // The registration further down names &tAnimal::FSecret from outside the class body, which
  // compiles only because RTL_OBJECT gives it access to the private section.
  int FSecret = 42;
};

// Carries a member for each kind that the tables below check. The initial values are part of the
// tests: refused writes are detected by finding -3, 0.5 or 'c' still in place.
class tDog : public tAnimal {
  RTL_OBJECT(tDog)
 public:
  std::int8_t F8 = -1;
  std::uint8_t FU8 = 1;
  std::int16_t F16 = -2;
  std::uint16_t FU16 = 2;
  std::int32_t F32 = -3;
  std::uint32_t FU32 = 3;
  std::int64_t F64 = -4;
  std::uint64_t FU64 = 4;
  float FSingle = 0.5f;
  double FDouble = 1.25;
  long double FExt = 2.5;
  // The scale is 10000, as the round trip of -12345 to "-1.2345" shows, so 15000 is 1.5.
  rtl::Currency FCur = rtl::Currency::FromScaled(15000);
  // Published twice, as "born" and as "day", to show that the kind belongs to the property and not
  // to the member's C++ type.
  rtl::TDateTime FBorn = 45306.5;
  // Also published twice; "alpha" keeps the Colour kind but replaces the type name with
  // TAlphaColor.
  std::int32_t FColour = 0x0000FF;
  std::string FStr = "s";
  std::u16string FWide = u"w\u00e9";
  char FChar = 'c';
  char16_t FWChar = u'\u00fc';
  bool FBool = true;
  tFruit FFruit = tFruit::Pear;
  rtl::TSet<tFruit> FBasket{tFruit::Apple, tFruit::Plum};
  // A plain pointer that does not own its target, so reflection may replace it. FOwned below has
  // the same declared class but is registered read-only.
  tAnimal* FFriend = nullptr;
  std::unique_ptr<tAnimal> FOwned = std::make_unique<tAnimal>();
  // The argument list decides which published methods can be bound: DoBark matches it, DoCount
  // does not.
  rtl::TEvent<rtl::TObject*> FOnBark;
  Variant FAny = Variant(7);
  std::vector<int> FList{1, 2};
  std::map<std::string, std::string> FTags{{"k", "v"}};
  tSpot FSpot{5, "here"};
  // Registered under "Name", which the base class already uses for FName. The different values
  // show which of the two declarations a lookup has reached.
  std::string FName2 = "dog";

  int Barks = 0;
  rtl::TObject* LastSender = nullptr;
  // Records the call and its argument, so a test can tell on which object the event landed and
  // what it passed.
  void DoBark(rtl::TObject* sender) {
    ++Barks;
    LastSender = sender;
  }
  // Published only to be refused: its int parameter does not fit the signature of FOnBark.
  void DoCount(int) {}
};

// Holds lists of its own class: its information must build without recursion.
class tNode : public rtl::TObject {
  RTL_OBJECT(tNode)
 public:
  tNode* FParent = nullptr;
  std::vector<tNode*> FLinks;
  // The elements are owned by the vector through unique_ptr, which makes the "Children" property
  // read-only although it is registered with prop(), just like "Links".
  std::vector<std::unique_ptr<tNode>> FChildren;
};

// A class template names each instantiation after its element class.
template <class T>
class tBox : public rtl::TObject {
  // The name is put together from the element's own class information, so T must be a class with a
  // StaticClass(). For tNode the result is "tBox<tNode>".
  RTL_OBJECT_TEMPLATE(tBox, rtl::TObject, "tBox<" + T::StaticClass().Name() + ">", rtl::creatable)
 public:
  // Describes the members from inside the template, since no RTL_CLASS block below lists them for
  // the instantiations.
  static void rtlDescribe(rtl::ClassBuilder<tBox>& b) { b.prop("Item", &tBox::FItem); }
  T* FItem = nullptr;
};

// Not registered for creation.
class tShy : public rtl::TObject {
  RTL_OBJECT(tShy)
 public:
  // A usable default constructor is there on purpose: creation by name is then refused because the
  // registration lacks rtl::creatable, not because the class cannot be constructed.
  tShy() = default;
};

// Its constructor fails.
class tFragile : public rtl::TObject {
  RTL_OBJECT(tFragile)
 public:
  // The exception text must come back to the caller at the end of the refusal: "constructor
  // failed: no memory for the cache".
  tFragile() { throw std::runtime_error("no memory for the cache"); }
};

// A dictionary keyed by objects.
class tOwnerMap : public rtl::TObject {
  RTL_OBJECT(tOwnerMap)
 public:
  // Entries are ordered by pointer, that is by where the objects happen to lie, so tests must not
  // rely on the order of the pairs.
  std::map<tAnimal*, std::string> FNames;
};

// Only touched by the concurrency test.
class tLateComer : public tAnimal {
  RTL_OBJECT(tLateComer)
 public:
  // The one property that this class adds to those of tAnimal; the concurrency test counts on
  // exactly one and on the value 1.
  int FValue = 1;
};

// Each modifier applies to what was declared just before it. ClassNote comes ahead of the first
// member and so belongs to the class, the two TW after "Legs" both stay on Legs, and visibility()
// takes only "Hidden" out of the published set. The order of the properties is checked as well.
RTL_CLASS(tAnimal, rtl::TObject, rtl::creatable)
  .attr("ClassNote", {"animals"})
  .prop("Name", &tAnimal::FName)
  .prop("Legs", &tAnimal::getLegs, &tAnimal::setLegs).attr("TW").attr("TW")
  .readonly("cpu", &tAnimal::getCpu).attr("TW")
  .writeonly("Password", &tAnimal::setPassword)
  .prop("Note", &tAnimal::FNote).attr("TCustomNameProperty", {"remark"}).attr("TCommentProperty", {"free text"})
  .prop("Hidden", &tAnimal::FNote).visibility(Visibility::Public)
  .field("FName", &tAnimal::FName, Visibility::Public)
  .field("FAge", &tAnimal::FAge, Visibility::Protected)
  .field("FSecret", &tAnimal::FSecret, Visibility::Private)
RTL_END

RTL_CLASS(tDog, tAnimal, rtl::creatable)
  .prop("i8", &tDog::F8).prop("u8", &tDog::FU8).prop("i16", &tDog::F16).prop("u16", &tDog::FU16)
  .prop("i32", &tDog::F32).prop("u32", &tDog::FU32).prop("i64", &tDog::F64).prop("u64", &tDog::FU64)
  .prop("single", &tDog::FSingle).prop("double", &tDog::FDouble).prop("ext", &tDog::FExt)
  .prop("cur", &tDog::FCur)
  .prop("born", &tDog::FBorn).as(TypeKind::DateTime)
  .prop("day", &tDog::FBorn).as(TypeKind::Date)
  .prop("colour", &tDog::FColour).as(TypeKind::Colour)
  .prop("alpha", &tDog::FColour).as(TypeKind::Colour, "TAlphaColor")
  .prop("str", &tDog::FStr).prop("wide", &tDog::FWide).prop("ch", &tDog::FChar).prop("wch", &tDog::FWChar)
  .prop("flag", &tDog::FBool).prop("fruit", &tDog::FFruit).prop("basket", &tDog::FBasket)
  .prop("friend", &tDog::FFriend).readonly("owned", &tDog::FOwned)
  .prop("OnBark", &tDog::FOnBark)
  .prop("any", &tDog::FAny).prop("list", &tDog::FList).prop("tags", &tDog::FTags).prop("spot", &tDog::FSpot)
  .prop("Name", &tDog::FName2)  // declared again by the derived class
  .field("FStr", &tDog::FStr, Visibility::Published)
  .field("F32", &tDog::F32, Visibility::Private)
  .method("DoBark", &tDog::DoBark)
  .method("DoCount", &tDog::DoCount)
RTL_END

RTL_CLASS(tNode, rtl::TObject, rtl::creatable)
  .prop("Parent", &tNode::FParent)
  .prop("Links", &tNode::FLinks)
  .prop("Children", &tNode::FChildren)
RTL_END

RTL_CLASS(tOwnerMap, rtl::TObject, rtl::creatable)
  .prop("names", &tOwnerMap::FNames)
RTL_END

RTL_CLASS(tFragile, rtl::TObject, rtl::creatable)
RTL_END

RTL_CLASS(tShy, rtl::TObject)
RTL_END

RTL_CLASS(tLateComer, tAnimal, rtl::creatable)
  .prop("Value", &tLateComer::FValue)
RTL_END

namespace {

// Keeps order and repeated names, which the tests on redeclared properties depend on.
std::vector<std::string> Names(const std::vector<const rtl::MemberInfo*>& members) {
  std::vector<std::string> out;
  for (const auto* m : members) out.push_back(m->Name);
  return out;
}

// Turns a missing property into an exception that names it, instead of a null dereference. It is a
// plain std::runtime_error, so a misspelled name does not satisfy an EXPECT_THROW that waits for
// EReflectionError or EVariantError.
const rtl::MemberInfo& Prop(const rtl::ClassInfo& ci, std::string_view name) {
  const rtl::MemberInfo* p = ci.FindProperty(name);
  if (!p) throw std::runtime_error("no property " + std::string(name));
  return *p;
}

}  // namespace

// A derived class lists the base properties first and then its own, and a redeclared name is added
// rather than merged: "Name" is both the first and the last entry.
TEST(Reflection, PropertyOrderBaseFirstAndRedeclared) {
  const rtl::ClassInfo& dog = tDog::StaticClass();
  EXPECT_EQ(dog.Name(), "tDog");
  ASSERT_NE(dog.Parent(), nullptr);
  EXPECT_EQ(dog.Parent()->Name(), "tAnimal");
  EXPECT_EQ(dog.Parent()->Parent()->Name(), "TObject");

  const std::vector<std::string> base = {"Name", "Legs", "cpu", "Password", "Note", "Hidden"};
  EXPECT_EQ(Names(tAnimal::StaticClass().Properties()), base);
  std::vector<std::string> all = Names(dog.Properties());
  // Guards the iterator arithmetic and the index 6 below, which need more entries than the six of
  // the base.
  ASSERT_GT(all.size(), base.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 6), base);
  EXPECT_EQ(all[6], "i8");
  EXPECT_EQ(all.back(), "Name");
  EXPECT_EQ(std::count(all.begin(), all.end(), "Name"), 2);

  // Lookups find the most derived declaration; the public property is not published.
  EXPECT_EQ(dog.FindProperty("Name")->Owner, &dog);
  // The case-insensitive lookup also starts from the derived class; the exact one on the next line
  // finds nothing for "name".
  EXPECT_EQ(dog.FindPropertyCI("NAME")->Owner, &dog);
  EXPECT_EQ(dog.FindProperty("name"), nullptr);
  std::vector<std::string> published = Names(dog.PublishedProperties());
  EXPECT_EQ(std::count(published.begin(), published.end(), "Hidden"), 0);
  // The difference of one is "Hidden". Both declarations of "Name" are published and counted on
  // each side.
  EXPECT_EQ(published.size() + 1, all.size());

  // The two declarations reach different storage in one object: through tDog the name is FName2,
  // through the information of tAnimal it is FName.
  tDog d;
  d.FName = "animal-name";
  EXPECT_EQ(d.GetPropValue("Name").ToString(), "dog");
  EXPECT_EQ(tAnimal::StaticClass().FindProperty("Name")->GetValue(&d).ToString(), "animal-name");
}

TEST(Reflection, KindsAndTypeNames) {
  const rtl::ClassInfo& dog = tDog::StaticClass();
  // Pairs each property with its kind and its type name. Both are needed, because "colour" and
  // "alpha" share a kind and differ only in name.
  const struct {
    const char* prop;
    TypeKind kind;
    const char* typeName;
  } cases[] = {
      {"i8", TypeKind::Int8, "ShortInt"},       {"u8", TypeKind::UInt8, "Byte"},
      {"i16", TypeKind::Int16, "SmallInt"},     {"u16", TypeKind::UInt16, "Word"},
      {"i32", TypeKind::Int32, "Integer"},      {"u32", TypeKind::UInt32, "Cardinal"},
      {"i64", TypeKind::Int64, "Int64"},        {"u64", TypeKind::UInt64, "UInt64"},
      {"single", TypeKind::Single, "Single"},   {"double", TypeKind::Double, "Double"},
      {"ext", TypeKind::Extended, "Extended"},  {"cur", TypeKind::Currency, "Currency"},
      {"born", TypeKind::DateTime, "TDateTime"}, {"day", TypeKind::Date, "TDate"},
      {"colour", TypeKind::Colour, "TColor"},   {"alpha", TypeKind::Colour, "TAlphaColor"},
      {"str", TypeKind::String, "string"},      {"wide", TypeKind::WideString, "WideString"},
      {"ch", TypeKind::Char, "Char"},           {"wch", TypeKind::WideChar, "WideChar"},
      {"flag", TypeKind::Boolean, "Boolean"},   {"fruit", TypeKind::Enumeration, "tFruit"},
      {"basket", TypeKind::Set, "set of tFruit"}, {"friend", TypeKind::Object, "tAnimal"},
      {"owned", TypeKind::Object, "tAnimal"},   {"OnBark", TypeKind::Method, "TMethod"},
      {"any", TypeKind::Variant, "Variant"},    {"list", TypeKind::List, "TArray<Integer>"},
      {"tags", TypeKind::Dictionary, "TDictionary<string,string>"},
      {"spot", TypeKind::Record, "tSpot"},
  };
  for (const auto& c : cases) {
    const rtl::MemberInfo& p = Prop(dog, c.prop);
    // A failure prints the name of the kind found, as the bare enumerator would say little.
    EXPECT_EQ(p.Type.Kind, c.kind) << c.prop << " is " << rtl::TypeKindName(p.Type.Kind);
    EXPECT_EQ(p.Type.Name(), c.typeName) << c.prop;
  }
  // Addresses are compared, not names: a property must refer to the same ClassInfo object that
  // StaticClass() returns.
  EXPECT_EQ(Prop(dog, "friend").Type.Class(), &tAnimal::StaticClass());
  EXPECT_EQ(Prop(dog, "list").Type.Element()->Kind, TypeKind::Int32);
  EXPECT_EQ(Prop(dog, "spot").Type.Record()->Fields().size(), 2u);

  // The information of a record is fetched from its C++ type, since no class here has a property
  // of type tStamp.
  const rtl::RecordInfo& stamp = rtl::detail::RecordOf<tStamp>();
  EXPECT_EQ(stamp.FindField("When")->Type.Name(), "TDateTime");
  EXPECT_EQ(stamp.FindField("Shade")->Type.Name(), "TColor");
  tStamp st{1.5, 0};
  // The kind override also changes how the value travels: a member of type double comes out as a
  // date variant.
  EXPECT_EQ(stamp.FindField("When")->GetRecordValue(&st).VarType(), rtl::varDate);
}

TEST(Reflection, ValuesRoundTripThroughVariants) {
  const rtl::ClassInfo& dog = tDog::StaticClass();
  tDog d;
  tAnimal buddy;
  // The rows run in order on one object, so the last row for a property decides what the checks
  // after the loop find. The variants often differ in type from the property, such as the text
  // "123" for an Integer, to exercise the conversion.
  const struct {
    const char* prop;
    Variant in;
    std::string text;  // default text form after setting
  } cases[] = {
      {"i8", Variant(-100), "-100"},
      {"u8", Variant(250), "250"},
      {"i16", Variant(-30000), "-30000"},
      {"u16", Variant(60000), "60000"},
      {"i32", Variant("123"), "123"},
      {"u32", Variant(4000000000u), "4000000000"},
      {"i64", Variant(-9000000000000LL), "-9000000000000"},
      {"u64", Variant(18446744073709551615ULL), "18446744073709551615"},
      {"double", Variant(0.1), "0.1"},
      {"single", Variant(2.5), "2.5"},
      {"cur", Variant(rtl::Currency::FromScaled(-12345)), "-1.2345"},
      {"born", Variant::FromDate(rtl::EncodeDateTime(2024, 1, 15, 15, 4, 5, 0)), "1/15/2024 3:04:05 PM"},
      {"str", Variant("h\xc3\xa9"), "h\xc3\xa9"},
      {"wide", Variant("\xe2\x82\xac"), "\xe2\x82\xac"},
      {"ch", Variant("x"), "x"},
      {"flag", Variant(false), "False"},
      {"fruit", Variant(2), "Plum"},
      {"fruit", Variant("pear"), "Pear"},  // element names, case ignored
      {"basket", Variant("[Pear,Plum]"), "[Pear,Plum]"},
      {"basket", Variant(1), "[Apple]"},  // bit pattern
      {"basket", Variant(0), "[]"},
      {"friend", Variant(static_cast<rtl::TObject*>(&buddy)), "tAnimal"},
      {"friend", Variant(static_cast<rtl::TObject*>(nullptr)), ""},
      {"any", Variant("text"), "text"},
      {"list", Variant::ArrayOf({3, 4, 5}), "[3,4,5]"},
      {"tags", Variant::ArrayOf({Variant::ArrayOf({"a", "1"})}), "[a:1]"},
  };
  for (const auto& c : cases) {
    const rtl::MemberInfo& p = Prop(dog, c.prop);
    // An assertion rather than an expectation: after a refused write the text comparison would
    // only report an old value.
    ASSERT_NO_THROW(p.SetValue(&d, c.in)) << c.prop;
    EXPECT_EQ(p.GetText(&d), c.text) << c.prop;
  }
  // These look at the members themselves, so a conversion that is wrong in both directions cannot
  // hide behind a matching text. "fruit" ends as Pear, "basket" as the empty set and "friend" as
  // null, each from its last row.
  EXPECT_EQ(d.F8, -100);
  EXPECT_EQ(d.FU64, 18446744073709551615ULL);
  EXPECT_EQ(d.FWide, u"\u20ac");
  EXPECT_EQ(d.FFruit, tFruit::Pear);
  EXPECT_EQ(d.FBasket, rtl::TSet<tFruit>{});
  EXPECT_EQ(d.FFriend, nullptr);
  EXPECT_EQ(d.FList, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(d.FTags.at("a"), "1");
  // Dates travel as date variants; records as record values with their fields.
  EXPECT_EQ(Prop(dog, "born").GetValue(&d).VarType(), rtl::varDate);
  // No row above writes "spot", so it still holds its initial 5 and "here".
  Variant spot = Prop(dog, "spot").GetValue(&d);
  EXPECT_EQ(spot.ToRecord().Type->FieldValue(spot.ToRecord(), "Label").ToString(), "here");
  // An unknown field name yields an empty variant here and not an exception, unlike an unknown
  // property in GetPropValue.
  EXPECT_TRUE(spot.ToRecord().Type->FieldValue(spot.ToRecord(), "nope").IsEmpty());
  EXPECT_EQ(Prop(dog, "spot").GetText(&d), "(X: 5; Label: here)");
}

// Besides the exception, a refused write must leave the old value in place, which is why the
// members are read again between the steps.
TEST(Reflection, BadValuesAreRefused) {
  const rtl::ClassInfo& dog = tDog::StaticClass();
  tDog d;
  // An object that shares only the root class with tDog and tAnimal, used both as a wrong value
  // and as a wrong target.
  tShy shy;
  EXPECT_THROW(Prop(dog, "fruit").SetValue(&d, Variant("Banana")), rtl::EVariantError);
  // Ordinals outside the declared names are refused too (code indexes by them).
  for (int ordinal : {3, -1, 300}) {
    // The valid ordinals are 0 to 2: 3 is just past the end, -1 just before the start and 300 far
    // outside.
    EXPECT_THROW(Prop(dog, "fruit").SetValue(&d, Variant(ordinal)), rtl::EVariantError) << ordinal;
  }
  Prop(dog, "fruit").SetValue(&d, Variant(2));
  EXPECT_EQ(d.FFruit, tFruit::Plum);
  // An unknown element inside a set raises EReflectionError, whereas an unknown name for a single
  // enumeration raises EVariantError.
  EXPECT_THROW(Prop(dog, "basket").SetValue(&d, Variant("[Apple,Banana]")), rtl::EReflectionError);
  EXPECT_THROW(Prop(dog, "i32").SetValue(&d, Variant("twelve")), rtl::EVariantError);
  // 5000000000 is above 2147483647, the largest 32-bit signed value, and must not be cut down to
  // its low bits.
  EXPECT_THROW(Prop(dog, "i32").SetValue(&d, Variant(5000000000LL)), rtl::EVariantError);
  // An object of another class than the declared one is not stored.
  EXPECT_THROW(Prop(dog, "friend").SetValue(&d, Variant(static_cast<rtl::TObject*>(&shy))), rtl::EReflectionError);
  EXPECT_EQ(d.FFriend, nullptr);
  // A property read on an object of a class that does not have it.
  EXPECT_THROW(Prop(dog, "i32").GetValue(&shy), rtl::EReflectionError);
  EXPECT_THROW(Prop(dog, "i32").SetValue(&shy, Variant(1)), rtl::EReflectionError);
  // A null instance is reported by exception in the same way as an object of the wrong class.
  EXPECT_THROW(Prop(dog, "i32").GetValue(nullptr), rtl::EReflectionError);
  EXPECT_THROW(d.GetPropValue("nothing"), rtl::EReflectionError);
  // Neither "twelve" nor 5000000000 left a trace in the object.
  EXPECT_EQ(d.F32, -3);

  // A Single never becomes infinity from a finite value; the largest one is taken.
  for (double big : {1e39, -1e39, 3.4028235677973366e38, 1e300}) {
    // The third value lies halfway between the largest float and 2^128, where rounding to nearest
    // would already give infinity. It marks the lowest magnitude to refuse.
    EXPECT_THROW(Prop(dog, "single").SetValue(&d, Variant(big)), rtl::EVariantError) << big;
    EXPECT_EQ(d.FSingle, 0.5f);
  }
  // As a double this is slightly above the largest float but nearer to it than to 2^128, so it
  // rounds down and is accepted. A plain "greater than max" test would wrongly refuse it.
  Prop(dog, "single").SetValue(&d, Variant(3.4028235e38));
  EXPECT_EQ(d.FSingle, std::numeric_limits<float>::max());
  Prop(dog, "single").SetValue(&d, Variant(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::isinf(d.FSingle)) << "an infinite value stays what it is";

  // A character takes one character (a UTF-16 unit for a wide one), not the first of a text.
  try {
    // The message is part of the check, so the exception is caught by hand instead of with
    // EXPECT_THROW.
    Prop(dog, "ch").SetValue(&d, Variant("xyz"));
    ADD_FAILURE();
  } catch (const rtl::EVariantError& e) {
    EXPECT_STREQ(e.what(), "Text 'xyz' does not fit a Char");
  }
  // A char holds a character up to U+00FF; one beyond has no one-byte form.
  EXPECT_THROW(Prop(dog, "ch").SetValue(&d, Variant("\xe2\x82\xac")), rtl::EVariantError) << "U+20AC";
  // U+0100 is the first character past the range, one above U+00FF, and tests the boundary itself.
  EXPECT_THROW(Prop(dog, "ch").SetValue(&d, Variant("\xc4\x80")), rtl::EVariantError) << "U+0100";
  EXPECT_THROW(Prop(dog, "wch").SetValue(&d, Variant("ab")), rtl::EVariantError);
  EXPECT_EQ(d.FChar, 'c');
  // The text is UTF-8: the two bytes C3 A9 are the single character U+00E9, stored as the one byte
  // E9. Reading it back must give the two bytes again.
  Prop(dog, "ch").SetValue(&d, Variant("\xc3\xa9"));
  EXPECT_EQ(d.FChar, '\xe9');
  EXPECT_EQ(Prop(dog, "ch").GetValue(&d).ToString(), "\xc3\xa9") << "read as the character of the same code";
  Prop(dog, "wch").SetValue(&d, Variant("\xc3\xa9"));
  EXPECT_EQ(d.FWChar, u'\u00e9');
  // A control character counts as one character like any other; it must not be trimmed away as
  // white space.
  Prop(dog, "ch").SetValue(&d, Variant("\n"));
  EXPECT_EQ(d.FChar, '\n');
}

// A new record value is value-initialized: zero, or the field's declared default.
TEST(Reflection, NewRecordValues) {
  const rtl::RecordInfo& spot = rtl::detail::RecordOf<tSpot>();
  const rtl::RecordValue v = spot.NewValue();
  // Both assertions come before the cast below, which relies on the data being present and being a
  // tSpot.
  ASSERT_EQ(v.Type, &spot);
  ASSERT_NE(v.Data, nullptr);
  EXPECT_EQ(static_cast<const tSpot*>(v.Data.get())->X, 0);
  EXPECT_EQ(spot.FieldValue(v, "Label").ToString(), "");
  // The first value is still held by v, so its address cannot be reused and a different pointer
  // does mean separate storage.
  EXPECT_NE(spot.NewValue().Data, v.Data) << "a value of its own each time";
}

TEST(Reflection, GUIDsInTheRegistryForm) {
  // Leading zeros are included on purpose. The eight trailing bytes are split in the text: C1 and
  // D2 form the fourth group, the other six the last one.
  const rtl::TGUID g{0xDEADBEEF, 0x0102, 0xA0B0, {0xC1, 0xD2, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8}};
  EXPECT_EQ(rtl::GUIDToString(g), "{DEADBEEF-0102-A0B0-C1D2-0304050607F8}");
  EXPECT_EQ(rtl::GUIDToString(rtl::TGUID{}), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(rtl::StringToGUID("{DEADBEEF-0102-A0B0-C1D2-0304050607F8}"), g);
  // Lower-case digits are read as well, though the text produced is in upper case.
  EXPECT_EQ(rtl::StringToGUID("{deadbeef-0102-a0b0-c1d2-0304050607f8}"), g);
  // Each text breaks one aspect of the form: empty, braces missing, a closing brace missing, a
  // hyphen moved by one place, a digit that is not hexadecimal, a space in place of a digit, and a
  // character after the end.
  for (const char* bad : {"", "{}", "DEADBEEF-0102-A0B0-C1D2-0304050607F8", "{DEADBEEF-0102-A0B0-C1D2-0304050607F8",
                          "{DEADBEEF-0102-A0B0-C1D20-304050607F8}", "{DEADBEEF-0102-A0B0-C1D2-0304050607FG}",
                          "{ DEADBEEF-0102-A0B0-C1D2-0304050607F}", "{DEADBEEF-0102-A0B0-C1D2-0304050607F8}x"}) {
    try {
      rtl::StringToGUID(bad);
      ADD_FAILURE() << bad;
    } catch (const rtl::EConvertError& e) {
      // The refused text is quoted unchanged, so the empty one gives "'' is not a valid GUID
      // value".
      EXPECT_EQ(e.what(), "'" + std::string(bad) + "' is not a valid GUID value");
    }
  }
  // The record type is found as the GUID kind; its text form is the registry form.
  const rtl::TypeInfo& t = rtl::detail::Traits<rtl::TGUID>::Info();
  EXPECT_EQ(t.Kind, TypeKind::Record);
  EXPECT_EQ(t.Name(), "TGUID");
  // The kind is plain Record, so this predicate is what tells a GUID from other records such as
  // tSpot.
  EXPECT_TRUE(rtl::IsGUIDRecord(t.Record()));
  EXPECT_FALSE(rtl::IsGUIDRecord(&rtl::detail::RecordOf<tSpot>()));
  EXPECT_EQ(rtl::ValueToText(t, rtl::detail::Traits<rtl::TGUID>::To(g)), "{DEADBEEF-0102-A0B0-C1D2-0304050607F8}");
}

// A dictionary with object keys: its type names the key class; values are [key, value]
// pairs with the key as an object, and its text shows each key by its class name.
TEST(Reflection, DictionariesWithObjectKeys) {
  tOwnerMap m;
  tAnimal cat;
  // A derived object used as a key: the type of the dictionary names tAnimal, but the text must
  // show this key as tDog.
  tDog rex;
  m.FNames[&cat] = "cat";
  m.FNames[&rex] = "rex";
  const rtl::MemberInfo& p = Prop(tOwnerMap::StaticClass(), "names");
  EXPECT_EQ(p.Type.Kind, TypeKind::Dictionary);
  EXPECT_EQ(p.Type.Name(), "TDictionary<tAnimal,string>");
  ASSERT_NE(p.Type.Key(), nullptr);
  EXPECT_EQ(p.Type.Key()->Class(), &tAnimal::StaticClass());
  // A null Key() is how a dictionary with string keys is told from one with object keys.
  EXPECT_EQ(Prop(tDog::StaticClass(), "tags").Type.Key(), nullptr) << "string keys";

  const Variant v = p.GetValue(&m);
  ASSERT_EQ(v.Elements().size(), 2u);
  for (const Variant& e : v.Elements()) {
    const std::vector<Variant> kv = e.Elements();
    ASSERT_EQ(kv.size(), 2u);
    EXPECT_TRUE(kv[0].IsObject());
    // The value is checked against the key in its own pair, which holds in whichever order the map
    // delivers them.
    EXPECT_EQ(kv[1].ToString(), kv[0].ToObject() == &cat ? "cat" : "rex");
  }
  const std::string text = p.GetText(&m);
  EXPECT_TRUE(text == "[tAnimal:cat,tDog:rex]" || text == "[tDog:rex,tAnimal:cat]") << text;

  // Set back from pairs; a key of another class than the declared one is refused.
  tOwnerMap other;
  p.SetValue(&other, v);
  // Equal maps mean that the very same key pointers came through the variants, not copies of the
  // objects.
  EXPECT_EQ(other.FNames, m.FNames);
  tShy shy;
  EXPECT_THROW(p.SetValue(&other, Variant::ArrayOf({Variant::ArrayOf({Variant(static_cast<rtl::TObject*>(&shy)), Variant("x")})})),
               rtl::EReflectionError);
}

TEST(Reflection, ReadOnlyAndWriteOnly) {
  const rtl::ClassInfo& dog = tDog::StaticClass();
  tDog d;
  // The two flags are independent: both are false for an ordinary property, whether it is backed
  // by a member like "Name" or by a getter and setter like "Legs".
  const struct {
    const char* prop;
    bool readOnly, writeOnly;
  } cases[] = {{"Name", false, false}, {"Legs", false, false}, {"cpu", true, false},
               {"Password", false, true}, {"owned", true, false}};
  for (const auto& c : cases) {
    const rtl::MemberInfo& p = Prop(dog, c.prop);
    EXPECT_EQ(p.IsReadOnly(), c.readOnly) << c.prop;
    EXPECT_EQ(p.IsWriteOnly(), c.writeOnly) << c.prop;
  }
  EXPECT_THROW(Prop(dog, "cpu").SetValue(&d, Variant(1.0)), rtl::EReflectionError);
  EXPECT_THROW(Prop(dog, "Password").GetValue(&d), rtl::EReflectionError);
  Prop(dog, "Password").SetValue(&d, Variant("secret"));
  // A write-only property cannot be read back, so the effect is checked through the member that
  // the setter fills.
  EXPECT_EQ(d.FNote, "pw:secret");
  Prop(dog, "Legs").SetValue(&d, Variant(3));
  EXPECT_EQ(d.FLegs, 3);
  // Reading an owned object hands out its address only; the unique_ptr in d keeps the ownership.
  EXPECT_EQ(Prop(dog, "owned").GetValue(&d).ToObject(), d.FOwned.get());
}

TEST(Reflection, FieldsByVisibility) {
  const rtl::ClassInfo& dog = tDog::StaticClass();
  std::vector<std::pair<std::string, Visibility>> fields;
  // The order is kept as well as the visibility: base class fields come first, as with properties.
  for (const auto* f : dog.Fields()) fields.emplace_back(f->Name, f->Vis);
  const std::vector<std::pair<std::string, Visibility>> expected = {
      {"FName", Visibility::Public},  {"FAge", Visibility::Protected}, {"FSecret", Visibility::Private},
      {"FStr", Visibility::Published}, {"F32", Visibility::Private}};
  EXPECT_EQ(fields, expected);
  for (const auto* f : dog.Fields()) EXPECT_TRUE(f->IsField);

  // A dump with minimum visibility takes the fields at or above it.
  std::vector<std::string> atLeastProtected;
  // Relies on Visibility being ordered from Private upwards. Of the five fields, FSecret and F32
  // are private and drop out.
  for (const auto* f : dog.Fields())
    if (f->Vis >= Visibility::Protected) atLeastProtected.push_back(f->Name);
  EXPECT_EQ(atLeastProtected, (std::vector<std::string>{"FName", "FAge", "FStr"}));

  tDog d;
  EXPECT_EQ(dog.FindField("FSecret")->GetValue(&d).ToInt32(), 42);
  EXPECT_EQ(dog.FindField("FAge")->GetText(&d), "3");
  // Visibility only describes a field; it does not stop reflection from reading or writing a
  // private one.
  dog.FindField("FSecret")->SetValue(&d, Variant(7));
  EXPECT_EQ(dog.FindField("FSecret")->GetValue(&d).ToInt32(), 7);
  // Fields and properties are looked up separately: "Name" is a property, and its field is called
  // "FName".
  EXPECT_EQ(dog.FindField("Name"), nullptr);
}

TEST(Reflection, Attributes) {
  const rtl::ClassInfo& animal = tAnimal::StaticClass();
  ASSERT_EQ(animal.Attributes().size(), 1u);
  EXPECT_EQ(animal.Attributes()[0].Name, "ClassNote");
  EXPECT_EQ(animal.Attributes()[0].Arg(0), "animals");

  // Repeated attributes are counted and not folded into one.
  EXPECT_EQ(Prop(animal, "Legs").AttributeCount("TW"), 2);
  EXPECT_TRUE(Prop(animal, "cpu").HasAttribute("TW"));
  EXPECT_FALSE(Prop(animal, "Name").HasAttribute("TW"));
  // One entry per occurrence of the attribute, so "Legs" appears twice. The tags were set in
  // tAnimal and are found through the property list of tDog.
  std::vector<std::string> watched;
  for (const auto* p : tDog::StaticClass().Properties())
    for (int i = 0; i < p->AttributeCount("TW"); ++i) watched.push_back(p->Name);
  EXPECT_EQ(watched, (std::vector<std::string>{"Legs", "Legs", "cpu"}));

  const rtl::MemberInfo& note = Prop(animal, "Note");
  ASSERT_EQ(note.Attributes.size(), 2u);
  EXPECT_EQ(note.Attributes[0].Name, "TCustomNameProperty");
  EXPECT_EQ(note.FindAttribute("TCustomNameProperty")->Arg(0), "remark");
  EXPECT_EQ(note.FindAttribute("TCommentProperty")->Arg(0), "free text");
  // An argument index past the end gives an empty string, so callers can ask for optional
  // arguments without checking the count.
  EXPECT_EQ(note.FindAttribute("TCommentProperty")->Arg(5), "");
}

TEST(Reflection, EventsBindToPublishedMethods) {
  const rtl::ClassInfo& dog = tDog::StaticClass();
  ASSERT_NE(dog.FindMethod("DoBark"), nullptr);
  // Method names are matched with exact case.
  EXPECT_EQ(dog.FindMethod("dobark"), nullptr);
  // Two objects of the same class keep the roles apart: d holds the event, owner has the method. A
  // binding to the wrong one would show up in the Barks counters.
  tDog owner, d;
  const rtl::MemberInfo& ev = Prop(dog, "OnBark");
  EXPECT_TRUE(ev.GetValue(&d).IsNull());

  // The method is given by object and name; the registry finds the function behind "DoBark" in the
  // class of that object.
  ev.SetValue(&d, Variant(rtl::MethodValue{&owner, "DoBark"}));
  ASSERT_TRUE(static_cast<bool>(d.FOnBark));
  d.FOnBark(&d);
  EXPECT_EQ(owner.Barks, 1);
  EXPECT_EQ(owner.LastSender, &d);
  EXPECT_EQ(d.Barks, 0);
  // Reading the event returns the pair it was set from, so a binding can be carried over to
  // another event.
  rtl::MethodValue mv = ev.GetValue(&d).ToMethod();
  EXPECT_EQ(mv.Data, &owner);
  EXPECT_EQ(mv.Name, "DoBark");
  EXPECT_EQ(ev.GetText(&d), "DoBark");

  // A method of another signature or an unknown name fails and leaves it cleared.
  EXPECT_THROW(ev.SetValue(&d, Variant(rtl::MethodValue{&owner, "DoCount"})), rtl::EReflectionError);
  // The earlier binding to DoBark is gone too: a failed assignment does not fall back to the
  // previous handler.
  EXPECT_FALSE(static_cast<bool>(d.FOnBark));
  EXPECT_THROW(ev.SetValue(&d, Variant(rtl::MethodValue{&owner, "Missing"})), rtl::EReflectionError);

  // Bound again first, so that setting null has something to clear.
  ev.SetValue(&d, Variant(rtl::MethodValue{&owner, "DoBark"}));
  ev.SetValue(&d, Variant::Null());
  EXPECT_FALSE(static_cast<bool>(d.FOnBark));
  d.FOnBark(&d);  // unassigned: nothing happens
  EXPECT_EQ(owner.Barks, 1);

  // A plain callable is an event without a method name.
  int calls = 0;
  d.FOnBark = [&calls](rtl::TObject*) { ++calls; };
  d.FOnBark(nullptr);
  EXPECT_EQ(calls, 1);
  // With no published method behind the callable there is no name to show, though the event is
  // assigned and works.
  EXPECT_EQ(ev.GetText(&d), "");
}

TEST(Reflection, SelfReferenceAndOwnedLists) {
  const rtl::ClassInfo& node = tNode::StaticClass();
  // The property refers to the class that is still being described, and must end up at the same
  // ClassInfo.
  EXPECT_EQ(Prop(node, "Parent").Type.Class(), &node);
  EXPECT_EQ(Prop(node, "Links").Type.Name(), "TArray<tNode>");
  EXPECT_EQ(Prop(node, "Children").Type.Element()->Class(), &node);
  // Owned elements are read through reflection, never replaced by it.
  EXPECT_TRUE(Prop(node, "Children").IsReadOnly());
  EXPECT_FALSE(Prop(node, "Links").IsReadOnly());

  tNode root, other;
  root.FChildren.push_back(std::make_unique<tNode>());
  // The elements are variants holding TObject pointers; they are converted back to tNode* for the
  // vector.
  Prop(node, "Links").SetValue(&root, Variant::ArrayOf({Variant(static_cast<rtl::TObject*>(&other))}));
  ASSERT_EQ(root.FLinks.size(), 1u);
  EXPECT_EQ(root.FLinks[0], &other);
  std::vector<Variant> kids = Prop(node, "Children").GetValue(&root).Elements();
  ASSERT_EQ(kids.size(), 1u);
  // Reflection shows the child that the list owns, not a copy.
  EXPECT_EQ(kids[0].ToObject(), root.FChildren[0].get());
  EXPECT_EQ(Prop(node, "Children").GetText(&root), "[tNode]");
}

TEST(Reflection, ClassTemplateInstantiations) {
  // CreateByName finds a class by its text name, so the instantiations are registered before the
  // lookup below.
  rtl::RegisterClasses<tBox<tAnimal>, tBox<tNode>>();
  const rtl::ClassInfo& animals = tBox<tAnimal>::StaticClass();
  EXPECT_EQ(animals.Name(), "tBox<tAnimal>");
  EXPECT_EQ(tBox<tNode>::StaticClass().Name(), "tBox<tNode>");
  EXPECT_EQ(Prop(animals, "Item").Type.Class(), &tAnimal::StaticClass());
  std::unique_ptr<rtl::TObject> o = rtl::CreateByName("tBox<tNode>");
  ASSERT_NE(o, nullptr);
  // The name must lead to the right instantiation: tBox<tAnimal> is registered beside it and comes
  // from the same template.
  EXPECT_EQ(&o->ClassType(), &tBox<tNode>::StaticClass());
  EXPECT_NE(dynamic_cast<tBox<tNode>*>(o.get()), nullptr);
}

TEST(Reflection, ClassIdentityThroughBasePointer) {
  std::unique_ptr<rtl::TObject> o = std::make_unique<tDog>();
  EXPECT_EQ(o->ClassName(), "tDog");
  EXPECT_EQ(&o->ClassType(), &tDog::StaticClass());
  // Ancestry can be asked by class information or by name; the name must match exactly, so
  // "tanimal" fails.
  EXPECT_TRUE(o->InheritsFrom(tAnimal::StaticClass()));
  EXPECT_TRUE(o->InheritsFrom("TObject"));
  EXPECT_FALSE(o->InheritsFrom("tanimal"));
  EXPECT_FALSE(o->InheritsFrom(tShy::StaticClass()));
  EXPECT_EQ(rtl::TObject().ClassName(), "TObject");
  EXPECT_EQ(rtl::FindClass(typeid(tDog)), &tDog::StaticClass());
}

TEST(Reflection, CreateByNameRefusals) {
  rtl::RegisterClasses<tAnimal, tDog, tShy, tFragile>();
  std::string err;
  // The second argument limits the result to descendants of tAnimal, and the reason for a refusal
  // goes into err.
  std::unique_ptr<rtl::TObject> dog = rtl::CreateByName("tDog", &tAnimal::StaticClass(), &err);
  ASSERT_NE(dog, nullptr) << err;
  EXPECT_EQ(dog->ClassName(), "tDog");
  EXPECT_EQ(static_cast<tDog*>(dog.get())->FName2, "dog");

  // Reasons are compared word for word. tShy appears with and without a base class to show that a
  // fitting base does not make up for the missing permission to create.
  const struct {
    const char* name;
    const rtl::ClassInfo* base;
    const char* reason;
  } refusals[] = {
      {"tCat", nullptr, "Type \"tCat\" not found"},
      {"tdog", nullptr, "Type \"tdog\" not found"},  // exact case
      {"tShy", nullptr, "Type \"tShy\" not supported"},
      {"tShy", &rtl::TObject::StaticClass(), "Type \"tShy\" not supported"},
      {"tAnimal", &tDog::StaticClass(), "Type \"tAnimal\" does not inherit from tDog"},
      {"tDog", &tShy::StaticClass(), "Type \"tDog\" does not inherit from tShy"},
      {"tFragile", nullptr, "Type \"tFragile\": constructor failed: no memory for the cache"},
  };
  for (const auto& r : refusals) {
    // Cleared so that a reason left over from the previous row cannot pass for the current one.
    err.clear();
    EXPECT_EQ(rtl::CreateByName(r.name, r.base, &err), nullptr) << r.name;
    EXPECT_EQ(err, r.reason);
    try {
      // The throwing variant must carry the same text that CreateByName puts into err.
      rtl::CreateObject(r.name, r.base);
      ADD_FAILURE() << r.name << " was created";
    } catch (const rtl::EReflectionError& e) {
      EXPECT_EQ(std::string(e.what()), r.reason);
    }
  }
}

TEST(Reflection, ConcurrentFirstUseAndLookups) {
  // tLateComer's information is built by whichever thread comes first; every thread
  // must see one complete class.
  constexpr int kThreads = 8;
  // Holds the threads back until all have been started, which makes it likely that several reach
  // the first use together.
  std::atomic<bool> go{false};
  // The threads only count mismatches; the one expectation follows after they have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures the locals by reference, which is sound because the threads are joined before the
    // test returns.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // The first round may build the class information; the later ones run lookups and creations
      // against each other.
      for (int i = 0; i < 200; ++i) {
        const rtl::ClassInfo& ci = tLateComer::StaticClass();
        // A half-built class would show too few properties here: those of tAnimal plus "Value" are
        // expected.
        if (ci.Properties().size() != tAnimal::StaticClass().Properties().size() + 1) ++bad;
        if (rtl::FindClass("tLateComer") != &ci) ++bad;
        std::unique_ptr<rtl::TObject> o = rtl::CreateByName("tLateComer", &tAnimal::StaticClass());
        if (!o || o->GetPropValue("Value").ToInt32() != 1) ++bad;
        if (rtl::FindClass("tDog") == nullptr) ++bad;
      }
    });
  }
  // Done before the start signal, so a thread that does not find "tDog" by name has met a real
  // failure.
  rtl::RegisterClasses<tDog>();
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}
