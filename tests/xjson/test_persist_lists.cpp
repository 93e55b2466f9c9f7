// Every list form written and read, objects made by class name only inside the
// declared class, references and component names.
#include "persist_fixture.h"

namespace {

// The tests fill the list properties of tLists, save them to exact text and load them back, then
// feed in nulls, wrong classes, broken text and missing objects. The class named by an element's
// "$type" decides what is made, but only within the element class that the list declares. A
// failure inside a list that is a member becomes a log line and the load goes on, while in a list
// read as the root value it reaches the caller as an exception. References and component links
// depend on FIOReference and FRootObject, which are static and have to be set before the save or
// load.
std::unique_ptr<tItem> Item(const std::string& name, int size) {
  auto i = std::make_unique<tItem>();
  i->Name = name;
  i->Size = size;
  return i;
}

class PersistLists : public PersistTest {};

// Members are sorted by name at every level, which is why Extra stands before Name in a tSubItem.
// A dictionary is an array of objects with one member each, the key being the member name, and
// picture bytes are upper-case hex.
const char* const kListsText =
    R"({"$type":"tLists","Caption":"c",)"
    R"("Coll":[{"$type":"tItem","Name":"c1","Size":1},{"$type":"tItem","Name":"c2","Size":2}],)"
    R"("Dbls":[1.5,-2],)"
    R"("Dict":[{"a":{"$type":"tItem","Name":"first","Size":0}},{"b":{"$type":"tSubItem","Extra":"x","Name":"second","Size":0}}],)"
    R"("Files":[{"$type":"tItem","Name":"f0","Size":10},{"$type":"tSubItem","Extra":"e","Name":"f1","Size":11}],)"
    R"("Ints":[1,-2,3],)"
    R"("Lines":["one","two \u0022quoted\u0022"],)"
    R"("Names":["x","y"],)"
    R"("Pic":"00FF10",)"
    R"("Plain":[{"$type":"tStranger","Name":"s"}],)"
    R"("Tail":7})";

TEST_F(PersistLists, EveryListFormIsWrittenAndReadBack) {
  tLists l;
  l.Caption = "c";
  static_cast<tItem*>(l.Coll->Add())->Name = "c1";
  static_cast<tItem*>(l.Coll->Items(0))->Size = 1;
  static_cast<tItem*>(l.Coll->Add())->Name = "c2";
  static_cast<tItem*>(l.Coll->Items(1))->Size = 2;
  l.Dbls->Items = {1.5, -2};
  l.Dict->Items["b"] = std::make_unique<tSubItem>();
  l.Dict->Items["b"]->Name = "second";
  static_cast<tSubItem*>(l.Dict->Items["b"].get())->Extra = "x";
  l.Dict->Items["a"] = Item("first", 0);  // written in key order, not insertion order
  // Files takes ownership of what it is given, hence the std::move for the second item.
  l.Files->Add(Item("f0", 10));
  {
    auto sub = std::make_unique<tSubItem>();
    sub->Name = "f1";
    sub->Size = 11;
    sub->Extra = "e";
    l.Files->Add(std::move(sub));
  }
  l.Ints->Items = {1, -2, 3};
  l.Lines->Add("one");
  l.Lines->Add("two \"quoted\"");
  l.Names->Items = {"x", "y"};
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  l.Pic->Data = std::string("\x00\xFF\x10", 3);
  {
    auto s = std::make_unique<tStranger>();
    s->Name = "s";
    l.Plain->Add(std::move(s));
  }
  l.Tail = 7;
  const std::string text = SaveText(&l);
  EXPECT_EQ(text, kListsText);

  tLists back;
  back.Files->Add(Item("old", 1));  // lists are emptied before reading
  back.Coll->Add();
  back.Lines->Add("old");
  back.Ints->Items = {9};
  LoadText(&back, text);
  // Saving the loaded object again compares all the lists at once, and any item left from before
  // the load would show up in the text.
  EXPECT_EQ(SaveText(&back), text);
  ASSERT_EQ(back.Files->Count(), 2);
  EXPECT_EQ(back.Files->Items[1]->ClassName(), "tSubItem");
  EXPECT_EQ(static_cast<tSubItem*>(back.Files->Items[1].get())->Extra, "e");
  EXPECT_EQ(back.Pic->Data, std::string("\x00\xFF\x10", 3));

  // Collection items are made of the collection's item class and copy the state read.
  LoadText(&back, R"({"$type":"tLists","Coll":[{"$type":"tSubItem","Name":"sub","Extra":"x"}]})");
  ASSERT_EQ(back.Coll->Count(), 1);
  // The text names tSubItem, yet the item is a tItem, so the Extra it carries has nowhere to go
  // and is lost.
  EXPECT_EQ(back.Coll->Items(0)->ClassName(), "tItem");
  EXPECT_EQ(static_cast<tItem*>(back.Coll->Items(0))->Name, "sub");
  EXPECT_EQ(back.Coll->Items(0)->Collection(), back.Coll.get());
}

// Damaged input never crashes: every cut and many one-character changes of a text
// with every list form either load or fail with an exception.
TEST_F(PersistLists, DamagedInputFailsCleanly) {
  const std::string text = kListsText;
  // Every attempt gets a new object, so damage from one text cannot hide in the next. Only
  // std::exception is caught; anything else thrown ends the test as a failure.
  auto attempt = [](const std::string& t) {
    tLists l;
    try {
      LoadText(&l, t);
    } catch (const std::exception&) {
    }
    SaveText(&l);  // whatever was loaded can still be written
  };
  // The cuts run from the empty text to the text without its last brace; the whole text is not
  // among them.
  for (std::size_t n = 0; n < text.size(); ++n) attempt(text.substr(0, n));
  for (std::size_t i = 0; i < text.size(); ++i)
    for (char c : {'{', '}', '[', ']', '"', ',', ':', '0', 'n', '\\'}) {
      std::string t = text;
      t[i] = c;
      attempt(t);
    }
}

TEST_F(PersistLists, RootValueLists) {
  rtl::TObjectList<tItem> files;
  files.Add(Item("a", 1));
  // A list saved as the root value is a bare array, with no object and no class name of the list
  // around it.
  EXPECT_EQ(SaveText(&files), R"([{"$type":"tItem","Name":"a","Size":1}])");
  rtl::TStringList lines;
  lines.Add("z");
  EXPECT_EQ(SaveText(&lines), R"(["z"])");
  rtl::TObjectList<tItem> back;
  LoadText(&back, R"([{"$type":"tItem","Name":"b","Size":2},null,{"$type":"tItem","Name":"c","Size":3}])");
  ASSERT_EQ(back.Count(), 2);  // the null element is skipped
  EXPECT_EQ(back.Items[1]->Name, "c");
}

TEST_F(PersistLists, ElementClassNotFoundByNameFallsBackToTheListsOwn) {
  tOddList odd;
  // The list's own class name gives an element class that is not registered, so the limit has to
  // come from the list itself. That limit is tItem: tSubItem is let in and tStranger is refused
  // below.
  EXPECT_EQ(kxCleanClass(odd.ClassName()), "tUnknown");
  LoadText(&odd, R"([{"$type":"tSubItem","Name":"s"}])");
  ASSERT_EQ(odd.Count(), 1);
  EXPECT_EQ(odd.Items[0]->ClassName(), "tSubItem");
  try {
    LoadText(&odd, R"([{"$type":"tStranger"}])");
    ADD_FAILURE() << "loaded";
  } catch (const EXReaderException& e) {
    EXPECT_STREQ(e.what(), "Type \"tStranger\" does not inherit from tItem");
  }
}

TEST_F(PersistLists, CleanClassNames) {
  // The result is the last type argument without its unit prefix: of "System.string,x.TFoo" only
  // TFoo remains. A name without angle brackets has no element class and gives an empty string.
  EXPECT_EQ(kxCleanClass("TObjectList<x.ao.TAO>"), "TAO");
  EXPECT_EQ(kxCleanClass("TList<System.string>"), "string");
  EXPECT_EQ(kxCleanClass("TObjectList<tItem>"), "tItem");
  EXPECT_EQ(kxCleanClass("TObjectDictionary<System.string,x.TFoo>"), "TFoo");
  EXPECT_EQ(kxCleanClass("TFont"), "");
}

TEST_F(PersistLists, NullElementsAreSkipped) {
  tLists l;
  // A null adds nothing in any list form, and it does not leave an empty slot either: "a", null,
  // "b" gives two names. A dictionary entry whose value is null is dropped along with its key.
  LoadText(&l, R"({"$type":"tLists","Names":["a",null,"b"],"Ints":[null,1],"Dbls":[null],)"
               R"("Lines":[null,"l"],"Plain":[null],"Coll":[null,{"$type":"tItem","Name":"n","Size":0}],)"
               R"("Dict":[null,{"k":null}],"Pic":null})");
  EXPECT_EQ(l.Names->Items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l.Ints->Items, (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(l.Dbls->Items.empty());
  EXPECT_EQ(l.Lines->Count(), 1);
  EXPECT_EQ(l.Plain->Count(), 0);
  EXPECT_EQ(l.Coll->Count(), 1);
  EXPECT_EQ(l.Dict->Count(), 0);
}

TEST_F(PersistLists, ListOfAClassNamedWithStringIsAnObjectList) {
  tStringyHolder h;
  // The element class has "string" in its name, so code that looked only for that word would write
  // and read this list as plain texts.
  h.Items->Add(std::make_unique<tStringy>())->Name = "n";
  const std::string text = SaveText(&h);
  EXPECT_EQ(text, R"({"$type":"tStringyHolder","Items":[{"$type":"tStringy","Name":"n"}]})");
  tStringyHolder back;
  LoadText(&back, text);
  ASSERT_EQ(back.Items->Count(), 1);
  EXPECT_EQ(back.Items->Items[0]->Name, "n");
}

TEST_F(PersistLists, CreateObjectMessages) {
  struct Case {
    const char* name;
    const rtl::ClassInfo* base;
    const char* error;  // nullptr: made
  };
  // A null base means that no ancestor is demanded. The messages tell apart an unknown name, a
  // class outside the base, and a class that fits but cannot be created by name.
  const Case cases[] = {
      {"tNope", nullptr, "Type \"tNope\" not found"},
      {"tStranger", &tItem::StaticClass(), "Type \"tStranger\" does not inherit from tItem"},
      {"tNoFactory", &tItem::StaticClass(), "Type \"tNoFactory\" not supported"},
      {"tSubItem", &tItem::StaticClass(), nullptr},
      {"tItem", nullptr, nullptr},
      {"TComponent", &rtl::TPersistent::StaticClass(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        XPersistence::CreateObject(c.name, c.base);
        ADD_FAILURE() << "made";
      } catch (const EXReaderException& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      auto obj = XPersistence::CreateObject(c.name, c.base);
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ(obj->ClassName(), c.name);
    }
  }
}

// An element whose "$type" is outside the declared element class fails that list
// with the creation message; the rest of the text still loads.
TEST_F(PersistLists, ElementsOutsideTheDeclaredClassAreRefused) {
  struct Case {
    const char* member;
    const char* line;
  };
  // Reading a list stops at its first refused element, and the message of that exception is what
  // stands in the brackets of the log line. Each dictionary entry has to hold exactly one member
  // and a key not used before.
  const Case cases[] = {
      {R"("Files":[{"$type":"tStranger","Name":"x"}])",
       R"(FAIL Files (Type "tStranger" does not inherit from tItem)  xreader.readproperty)"},
      {R"("Files":[{"$type":"tNope"}])", R"(FAIL Files (Type "tNope" not found)  xreader.readproperty)"},
      {R"("Files":[{"$type":"tNoFactory","Name":"x"}])",
       R"(FAIL Files (Type "tNoFactory" not supported)  xreader.readproperty)"},
      {R"("Coll":[{"$type":"tStranger","Name":"x"}])",
       R"(FAIL Coll (Type "tStranger" does not inherit from tItem)  xreader.readproperty)"},
      {R"("Dict":[{"k":{"$type":"TFont"}}])", R"(FAIL Dict (Type "TFont" does not inherit from tItem)  xreader.readproperty)"},
      {R"("Dict":[{"k":{"$type":"tItem"}},{"k":{"$type":"tItem"}}])", R"(FAIL Dict (Duplicates not allowed)  xreader.readproperty)"},
      {R"("Dict":[{"k":{"$type":"tItem"},"j":{"$type":"tItem"}}])", "FAIL Dict ("},
      {R"("Plain":[{"$type":"tNoFactory"}])", R"(FAIL Plain (Type "tNoFactory" not supported)  xreader.readproperty)"},
      {R"("Pic":"0G")", R"(FAIL Pic ('0G' is not a valid hexadecimal byte)  xreader.readproperty)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    tLists l;
    const auto log = ReadLogged(&l, std::string(R"({"$type":"tLists",)") + c.member + R"(,"Tail":3,"Caption":"after"})");
    EXPECT_EQ(l.Tail, 3);
    EXPECT_EQ(l.Caption, "after");
    // Dict is not part of this sum, so what stays in it after a failed entry is left open here.
    EXPECT_EQ(l.Files->Count() + l.Coll->Count() + l.Plain->Count(), 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(c.line, 0), 0u) << log[0];
  }
}

// A dictionary entry with the empty key could never be saved again: it is refused
// like a value that fails to set, and the other entries and members still load.
TEST_F(PersistLists, DictionaryEntryWithEmptyKeyIsRefused) {
  tLists l;
  const auto log = ReadLogged(&l, R"({"$type":"tLists","Dict":[{"a":{"$type":"tItem","Name":"first","Size":0}},)"
                                  R"({"":{"$type":"tItem","Name":"nameless","Size":0}},)"
                                  R"({"b":{"$type":"tItem","Name":"third","Size":0}}],"Tail":5})");
  EXPECT_EQ(l.Tail, 5);
  // Asserted first, because looking up a missing key in the lines below would give a null pointer
  // to dereference.
  ASSERT_EQ(l.Dict->Count(), 2);
  EXPECT_EQ(l.Dict->Items["a"]->Name, "first");
  EXPECT_EQ(l.Dict->Items["b"]->Name, "third");
  ASSERT_EQ(log.size(), 1u);
  // The entry number counts from zero, so Item1 is the second entry. It is a SET FAIL for that
  // entry alone, whereas a duplicate key fails the whole Dict member.
  EXPECT_EQ(log[0], "SET FAIL Dict.Item1 (Empty key not allowed)  xreader.readobjectvalue");
  EXPECT_NE(SaveText(&l).find(R"("Dict":[{"a":)"), std::string::npos);
}

TEST_F(PersistLists, MissingListObjectFailsThatPropertyOnly) {
  tLists l;
  // The reader fills list objects that already exist and does not create them, so a null pointer
  // is an error for that member. The array still has to be consumed for Tail to load.
  l.Files.reset();
  l.Lines.reset();
  const auto log = ReadLogged(&l, R"({"$type":"tLists","Files":[{"$type":"tItem"}],"Lines":["a"],"Tail":4})");
  EXPECT_EQ(l.Tail, 4);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], R"(FAIL Files (Property "Files" holds no object)  xreader.readproperty)");
  EXPECT_EQ(log[1], R"(FAIL Lines (Property "Lines" holds no object)  xreader.readproperty)");
  // and a missing object is written as the empty reference text
  EXPECT_NE(SaveText(&l).find(R"("Files":"")"), std::string::npos);
}

TEST_F(PersistLists, PictureText) {
  struct Case {
    const char* value;
    std::string data;
  };
  // Two hex digits make one byte, in either case: 4142 gives "AB", and in 41424 the last 4 has no
  // partner. The picture starts as "keep", so a row expecting that shows it was not touched.
  const Case cases[] = {
      {R"("")", "keep"},  // an empty text leaves the picture as it is
      {"null", "keep"},
      {R"("4142")", "AB"},
      {R"("41424")", "AB"},  // a trailing odd digit is ignored
      {R"("6162ff")", "ab\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    tLists l;
    l.Pic->Data = "keep";
    LoadText(&l, std::string(R"({"$type":"tLists","Pic":)") + c.value + "}");
    EXPECT_EQ(l.Pic->Data, c.data);
  }
  tLists empty;
  // An empty picture is written as the empty text, which on loading leaves the picture as it was,
  // so loading it over a filled picture does not clear that one.
  EXPECT_NE(SaveText(&empty).find(R"("Pic":"")"), std::string::npos);
}

TEST_F(PersistLists, ReferencesThroughTheReferenceHandler) {
  tRefs refs;
  // The handler owns the objects and the holders only point to them, so refs has to outlive every
  // holder that is checked.
  refs.known.push_back(std::make_unique<tStranger>());
  refs.known.back()->Name = "bob";
  tRefHolder h;
  h.Friend = refs.known.back().get();
  h.Caption = "c";
  XPersistence::FIOReference = &refs;
  const std::string text = SaveText(&h);
  // Friend is written as the handler's text for the object, and the unset Peer as an empty string.
  EXPECT_EQ(text, R"({"$type":"tRefHolder","Caption":"c","Friend":"ref:bob","Peer":""})");

  // The load records the reference and resolves it at the end of the call.
  tRefHolder back;
  LoadText(&back, text);
  EXPECT_EQ(back.Friend, refs.known.back().get());
  // Friend still points to bob from the load before, so null has to clear it.
  LoadText(&back, R"({"$type":"tRefHolder","Friend":null})");
  EXPECT_EQ(back.Friend, nullptr);
  LoadText(&back, R"({"$type":"tRefHolder","Friend":"ref:nobody"})");
  EXPECT_EQ(back.Friend, nullptr);

  // A reference that cannot be set is logged; the others are still set.
  {
    tRefHolder r;
    // Peer comes first on purpose: its failure must not keep the Friend reference after it from
    // being set.
    std::istringstream in(R"({"$type":"tRefHolder","Peer":"ref:bob","Friend":"ref:bob"})");
    XReader reader(in);
    tLogLines lines;
    // This reader is used directly, so it gets the handler by hand.
    reader.SetIOReference(&refs);
    reader.log = true;
    reader.onlog = lines.sink();
    reader.Read(&r);
    // Read only notes the references; the pointers are set here, which is why the failure for Peer
    // is logged in this step and why leaving out the call would lose Friend.
    reader.SolveReferences();
    EXPECT_EQ(r.Friend, refs.known.back().get());
    ASSERT_EQ(lines.lines.size(), 1u);
    EXPECT_EQ(lines.lines[0].rfind("FAIL Peer (", 0), 0u) << lines.lines[0];
  }

  // Mode-1 loads resolve references too.
  tRefHolder kx;
  XPersistence p;
  std::istringstream in(text);
  p.KXLoadSettingsFromStream(&kx, 1, {}, false, false, false, false, in);
  EXPECT_EQ(kx.Friend, refs.known.back().get());
}

TEST_F(PersistLists, ObjectsMadeByTheReferenceHandlerMustFitTheList) {
  tRefs refs;
  XPersistence::FIOReference = &refs;
  tLists l;
  // The text asks for tItem, but the message below names tStranger: the class check covers the
  // object that the handler supplies, not only the name in the text.
  refs.makeClass = "tStranger";
  const auto log = ReadLogged(&l, R"({"$type":"tLists","Files":[{"$type":"tItem","Name":"x"}],"Tail":1})");
  EXPECT_EQ(l.Files->Count(), 0);
  EXPECT_EQ(l.Tail, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], R"(FAIL Files (Type "tStranger" does not inherit from tItem)  xreader.readproperty)");

  refs.makeClass.clear();
  ReadLogged(&l, R"({"$type":"tLists","Files":[{"$type":"tSubItem","Name":"x"}]})");
  ASSERT_EQ(l.Files->Count(), 1);
  EXPECT_EQ(l.Files->Items[0]->ClassName(), "tSubItem");
  // The count runs over both loads, so the refused object of the first one was not passed to
  // FixOwner.
  EXPECT_EQ(refs.fixed, 1);  // FixOwner for the element
}

TEST_F(PersistLists, ComponentsAsNamesWhileComponentExclusionIsOn) {
  tHost root;
  // The target is made with root as its owner, and root is also the root object through which the
  // name is looked up on loading.
  auto* target = new tHost(&root);
  target->SetName("Target");
  tKinds k;
  k.Link = target;
  XPersistence::FRootObject = &root;

  std::ostringstream full;
  XPersistence::SaveSettingsToStream(&k, full);  // component exclusion off: the whole description
  EXPECT_NE(full.str().find(R"("Link":{"$type":"tHost","Name":"Target","Tag":0})"), std::string::npos);

  XPersistence p;
  std::ostringstream named;
  // The last flag turns component exclusion on; the link then shrinks from a whole object to the
  // component's name.
  p.KXSaveSettingsToStream(&k, 0, {}, false, false, false, true, named);
  EXPECT_NE(named.str().find(R"("Link":"Target")"), std::string::npos);

  struct Case {
    const char* value;
    rtl::TComponent* expected;
  };
  // The name is found in any case, so "target" reaches Target. An empty name and an unknown one
  // both give null.
  const Case cases[] = {{R"("target")", target}, {R"("")", nullptr}, {R"("Nobody")", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    tKinds back;
    // Set beforehand, so that a null afterwards proves the load cleared the link and did not just
    // leave it alone.
    back.Link = target;
    std::istringstream in(std::string(R"({"$type":"tKinds","Link":)") + c.value + "}");
    p.KXLoadSettingsFromStream(&back, 0, {}, false, false, false, true, in);
    EXPECT_EQ(back.Link, c.expected);
  }
}

TEST_F(PersistLists, ReadArrayReadsTheNamedArrayOnly) {
  std::istringstream in(
      R"({"first":[{"$type":"tItem","Name":"no"}],"items":[{"$type":"tItem","Name":"a"},null,{"$type":"TFont","Size":3}],"other":1})");
  XReader reader(in);
  // The array before the named one is passed over, null elements are dropped, and no element class
  // is demanded, so a tItem and a TFont can stand side by side. The returned array owns the
  // objects.
  XOwnedObjectArray objs = reader.ReadArray("items");
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(static_cast<tItem*>(objs[0].get())->Name, "a");
  EXPECT_EQ(static_cast<rtl::TFont*>(objs[1].get())->Size, 3);
  EXPECT_EQ(reader.JSONReader->Peek(), jstoEndObject);  // the closing brace is left

  std::ostringstream out;
  {
    XWriter writer(out);
    // The writer gets plain pointers; the objects stay with objs.
    writer.WriteArray("items", {objs[0].get()});
  }
  EXPECT_EQ(out.str(), R"({"items":[{"$type":"tItem","Name":"a","Size":0}]})");
}

TEST_F(PersistLists, ReadByClass) {
  std::istringstream in(R"({"$type":"tSubItem","Name":"s","Extra":"e"})");
  XReader reader(in);
  // The class passed in is a limit, not the class to make: "$type" picks tSubItem, which is
  // allowed because it descends from tItem.
  std::unique_ptr<rtl::TObject> obj = reader.Read(tItem::StaticClass());
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->ClassName(), "tSubItem");
  std::istringstream bad(R"({"$type":"tStranger"})");
  XReader refused(bad);
  // At the root there is no member to log and skip, so the refusal is thrown to the caller.
  EXPECT_THROW(refused.Read(tItem::StaticClass()), EXReaderException);
}

}  // namespace
