// Classes and helpers shared by the persistence tests. Include from exactly one
// source file per test executable (it holds the classes' reflection entries).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classes.h"
#include "x.CloudLogging.h"
#include "x.Persistence.h"

enum class tShade { shLight, shDark, shDeep };
RTL_ENUM(tShade, "shLight", "shDark", "shDeep")

// One published property of every kind the persistence knows.
class tKinds : public rtl::TPersistent {
  RTL_OBJECT(tKinds)
 public:
  tKinds() : Font(std::make_unique<rtl::TFont>()) {}
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  float Sgl = 0;
  double Dbl = 0;
  rtl::Currency Cur;
  double When = 0;  // TDateTime
  std::string Str;
  std::string Ansi;  // AnsiString
  std::u16string Wide;
  char Ch = ' ';
  char16_t WCh = u' ';
  bool Flag = false;
  tShade Shade = tShade::shLight;
  rtl::TSet<tShade> Shades;
  rtl::TColor Colour = 0;
  rtl::TColor NoColour = 0;
  rtl::TEvent<rtl::TObject*> OnPing;
  rtl::Variant Var;
  std::vector<int> Arr;
  int RO = 7;
  int wo = 0;
  std::unique_ptr<rtl::TFont> Font;
  rtl::TComponent* Link = nullptr;
  int getRO() const { return RO; }
  void setWO(int v) { wo = v; }

  void Fill() {
    I8 = -8;
    U8 = 200;
    I16 = -1600;
    U16 = 60000;
    I32 = -32;
    U32 = 4000000000u;
    I64 = -6400000000000;
    U64 = 64;
    Sgl = 1.5f;
    Dbl = 2.25;
    Cur = rtl::Currency::FromScaled(123456);
    When = 45000.5;
    Str = "q\"\xC3\xA9";
    Ansi = "ansi";
    Wide = u"w\u00EFde";
    Ch = 'c';
    WCh = u'\u03C9';
    Flag = true;
    Shade = tShade::shDeep;
    Shades = {tShade::shLight, tShade::shDeep};
    Colour = 0x123456;
    NoColour = -1;
    Font->Size = 16;
    Font->Name = "Mono";
  }
};

// A root component with a published handler.
class tHost : public rtl::TComponent {
  RTL_OBJECT(tHost)
 public:
  explicit tHost(rtl::TComponent* owner = nullptr) : rtl::TComponent(owner) {}
  int pings = 0;
  void DoPing(rtl::TObject*) { ++pings; }
  void Unpublished(rtl::TObject*) {}
};

// A persistent element class for lists and collections.
class tItem : public rtl::TCollectionItem {
  RTL_OBJECT(tItem)
 public:
  std::string Name;
  std::int32_t Size = 0;
};

class tSubItem : public tItem {
  RTL_OBJECT(tSubItem)
 public:
  std::string Extra;
};

// Registered for creation but outside tItem's line.
class tStranger : public rtl::TPersistent {
  RTL_OBJECT(tStranger)
 public:
  std::string Name;
};

// Registered, but not for creation.
class tNoFactory : public tItem {
  RTL_OBJECT(tNoFactory)
 public:
  explicit tNoFactory(int) {}
};

// A generic list whose element class is not registered under its cleaned name.
class tOddList : public rtl::TObjectList<tItem> {
  RTL_OBJECT(tOddList)
};

// Holder of every list form.
class tLists : public rtl::TPersistent {
  RTL_OBJECT(tLists)
 public:
  tLists()
      : Files(std::make_unique<rtl::TObjectList<tItem>>()),
        Names(std::make_unique<rtl::TStringValueList>()),
        Ints(std::make_unique<rtl::TIntegerList>()),
        Dbls(std::make_unique<rtl::TDoubleList>()),
        Dict(std::make_unique<rtl::TObjectDictionary<tItem>>()),
        Plain(std::make_unique<rtl::TList>()),
        Coll(std::make_unique<rtl::TCollection>(tItem::StaticClass())),
        Pic(std::make_unique<rtl::TPicture>()),
        Lines(std::make_unique<rtl::TStringList>()) {}
  std::string Caption;
  std::unique_ptr<rtl::TObjectList<tItem>> Files;
  std::unique_ptr<rtl::TStringValueList> Names;
  std::unique_ptr<rtl::TIntegerList> Ints;
  std::unique_ptr<rtl::TDoubleList> Dbls;
  std::unique_ptr<rtl::TObjectDictionary<tItem>> Dict;
  std::unique_ptr<rtl::TList> Plain;
  std::unique_ptr<rtl::TCollection> Coll;
  std::unique_ptr<rtl::TPicture> Pic;
  std::unique_ptr<rtl::TStringList> Lines;
  std::int32_t Tail = 0;
};

// Properties declared gamma, Beta, alpha, a_b, AB, abc: written in folded order.
class tOrder : public rtl::TPersistent {
  RTL_OBJECT(tOrder)
 public:
  int gamma = 1, Beta = 2, alpha = 3, a_b = 4, AB = 5, abc = 6;
};

// Properties for the mode-1/2 rules.
class tRules : public rtl::TComponent {
  RTL_OBJECT(tRules)
 public:
  tRules() : Font(std::make_unique<rtl::TFont>()), files(std::make_unique<rtl::TObjectList<tItem>>()) {}
  std::string Caption = "cap";
  std::int32_t FontColor = 1;
  std::string String1 = "s";
  std::unique_ptr<rtl::TFont> Font;
  std::unique_ptr<rtl::TObjectList<tItem>> files;
  rtl::TEvent<rtl::TObject*> OnPing;
};

// Two properties, for exact log sequences.
class tTwo : public rtl::TPersistent {
  RTL_OBJECT(tTwo)
 public:
  std::string Caption = "c";
  std::int32_t Count = 1;
};

// Its name holds "String", yet it is an object, not a string.
class tStringy : public rtl::TPersistent {
  RTL_OBJECT(tStringy)
 public:
  std::string Name;
};

class tStringyHolder : public rtl::TPersistent {
  RTL_OBJECT(tStringyHolder)
 public:
  tStringyHolder() : Items(std::make_unique<rtl::TObjectList<tStringy>>()) {}
  std::unique_ptr<rtl::TObjectList<tStringy>> Items;
};

// A reference handler: tStranger objects travel as "ref:" + Name.
class tRefs : public rtl::TObject, public IXPersistenceIO {
  RTL_OBJECT(tRefs)
 public:
  std::vector<std::unique_ptr<tStranger>> known;
  std::string makeClass;  // NewObject makes this class by name when set
  int fixed = 0;
  std::unique_ptr<rtl::TObject> NewObject(const std::string& className, const rtl::ClassInfo*) override {
    if (!makeClass.empty()) return rtl::CreateObject(makeClass);
    return rtl::CreateObject(className);
  }
  bool NeedsReference(const rtl::ClassInfo& cls) override { return cls.InheritsFrom(tStranger::StaticClass()); }
  std::string GetReferenceId(rtl::TObject* obj) override { return "ref:" + static_cast<tStranger*>(obj)->Name; }
  rtl::TObject* FindReference(const std::string& id) override {
    for (auto& k : known)
      if ("ref:" + k->Name == id) return k.get();
    return nullptr;
  }
  void FixOwner(rtl::TObject*, rtl::TObject*) override { ++fixed; }
};

class tRefHolder : public rtl::TPersistent {
  RTL_OBJECT(tRefHolder)
 public:
  tStranger* Friend = nullptr;
  std::string Caption;
  tStranger* getPeer() const { return nullptr; }
};

inline void PersistTestStartup() {
  XPersistenceInitialize();
  rtl::RegisterClasses<tKinds, tHost, tItem, tSubItem, tStranger, tNoFactory, tLists, tOrder, tRules, tTwo, tStringy,
                       tStringyHolder, tRefs, tRefHolder, tOddList>();
}

inline std::string SaveText(rtl::TObject* obj) {
  std::ostringstream out;
  XPersistence::SaveSettingsToStream(obj, out);
  return out.str();
}

inline void LoadText(rtl::TObject* obj, const std::string& text) {
  std::istringstream in(text);
  XPersistence::LoadSettingsFromStream(obj, in);
}

// Collects the lines of a reader or writer log.
struct tLogLines {
  std::vector<std::string> lines;
  txjLogEvent sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  bool Has(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Reads text into obj with a logging XReader (mode 0) that takes the process-wide
// reference and root objects; returns the log lines.
inline std::vector<std::string> ReadLogged(rtl::TObject* obj, const std::string& text) {
  std::istringstream in(text);
  XReader reader(in);
  tLogLines lines;
  reader.SetIOReference(XPersistence::FIOReference);
  reader.SetRootObject(XPersistence::FRootObject);
  reader.log = true;
  reader.onlog = lines.sink();
  reader.Read(obj);
  return lines.lines;
}

// Base of the persistence test fixtures: the classes registered once, the log records
// the persistence sends pointed at an in-process endpoint that nobody serves (never at
// a log server on the machine), and the process-wide values (class-name key, root and
// reference objects, component switch) at their start values before and after every
// test.
class PersistTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PersistTestStartup();
    const std::string nowhere = "inproc://persisttest-" + std::to_string(::getpid());
    if (CloudLog::GetBroker() != nowhere) CloudLog::Connect(nowhere, "persisttest");
  }
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    XPersistence::ClassTypeVariable = "$type";
    XPersistence::FRootObject = nullptr;
    XPersistence::FIOReference = nullptr;
    gExcludeComponents = false;
  }
};

// ---- reflection entries

RTL_CLASS(tKinds, rtl::TPersistent, rtl::creatable)
  .prop("I8", &tKinds::I8)
  .prop("U8", &tKinds::U8)
  .prop("I16", &tKinds::I16)
  .prop("U16", &tKinds::U16)
  .prop("I32", &tKinds::I32)
  .prop("U32", &tKinds::U32)
  .prop("I64", &tKinds::I64)
  .prop("U64", &tKinds::U64)
  .prop("Sgl", &tKinds::Sgl)
  .prop("Dbl", &tKinds::Dbl)
  .prop("Cur", &tKinds::Cur)
  .prop("When", &tKinds::When).as(rtl::TypeKind::DateTime)
  .prop("Str", &tKinds::Str)
  .prop("Ansi", &tKinds::Ansi).as(rtl::TypeKind::AnsiString)
  .prop("Wide", &tKinds::Wide)
  .prop("Ch", &tKinds::Ch)
  .prop("WCh", &tKinds::WCh)
  .prop("Flag", &tKinds::Flag)
  .prop("Shade", &tKinds::Shade)
  .prop("Shades", &tKinds::Shades)
  .prop("Colour", &tKinds::Colour).as(rtl::TypeKind::Colour, "TColor")
  .prop("NoColour", &tKinds::NoColour).as(rtl::TypeKind::Colour, "TAlphaColor")
  .prop("OnPing", &tKinds::OnPing)
  .prop("Var", &tKinds::Var)
  .prop("Arr", &tKinds::Arr)
  .readonly("RO", &tKinds::getRO)
  .writeonly("WO", &tKinds::setWO)
  .prop("Font", &tKinds::Font)
  .prop("Link", &tKinds::Link)
RTL_END

RTL_CLASS(tHost, rtl::TComponent, rtl::creatable)
  .method("DoPing", &tHost::DoPing)
RTL_END

RTL_CLASS(tItem, rtl::TCollectionItem, rtl::creatable)
  .prop("Name", &tItem::Name)
  .prop("Size", &tItem::Size)
RTL_END

RTL_CLASS(tSubItem, tItem, rtl::creatable)
  .prop("Extra", &tSubItem::Extra)
RTL_END

RTL_CLASS(tStranger, rtl::TPersistent, rtl::creatable)
  .prop("Name", &tStranger::Name)
RTL_END

RTL_CLASS(tNoFactory, tItem)
RTL_END

RTL_CLASS(tLists, rtl::TPersistent, rtl::creatable)
  .prop("Caption", &tLists::Caption)
  .prop("Files", &tLists::Files)
  .prop("Names", &tLists::Names)
  .prop("Ints", &tLists::Ints)
  .prop("Dbls", &tLists::Dbls)
  .prop("Dict", &tLists::Dict)
  .prop("Plain", &tLists::Plain)
  .prop("Coll", &tLists::Coll)
  .prop("Pic", &tLists::Pic)
  .prop("Lines", &tLists::Lines)
  .prop("Tail", &tLists::Tail)
RTL_END

RTL_CLASS(tOrder, rtl::TPersistent, rtl::creatable)
  .prop("gamma", &tOrder::gamma)
  .prop("Beta", &tOrder::Beta)
  .prop("alpha", &tOrder::alpha)
  .prop("a_b", &tOrder::a_b)
  .prop("AB", &tOrder::AB)
  .prop("abc", &tOrder::abc)
RTL_END

RTL_CLASS(tRules, rtl::TComponent, rtl::creatable)
  .prop("Caption", &tRules::Caption)
  .prop("FontColor", &tRules::FontColor)
  .prop("String1", &tRules::String1)
  .prop("Font", &tRules::Font)
  .prop("files", &tRules::files)
  .prop("OnPing", &tRules::OnPing)
RTL_END

RTL_CLASS(tTwo, rtl::TPersistent, rtl::creatable)
  .prop("Caption", &tTwo::Caption)
  .prop("Count", &tTwo::Count)
RTL_END

RTL_CLASS(tStringy, rtl::TPersistent, rtl::creatable)
  .prop("Name", &tStringy::Name)
RTL_END

RTL_CLASS(tStringyHolder, rtl::TPersistent, rtl::creatable)
  .prop("Items", &tStringyHolder::Items)
RTL_END

RTL_CLASS(tRefs, rtl::TObject)
RTL_END

RTL_CLASS(tRefHolder, rtl::TPersistent, rtl::creatable)
  .prop("Caption", &tRefHolder::Caption)
  .prop("Friend", &tRefHolder::Friend)
  .readonly("Peer", &tRefHolder::getPeer)
RTL_END

RTL_CLASS_NAMED(tOddList, "TObjectList<x.y.tUnknown>", rtl::TObjectList<tItem>)
RTL_END
