// RTTI JSON serializer, writing: object -> exact JSON text.
#include "serial_fixture.h"

using serialtest::Write;

// A chain of objects linked through Next; each owns what the reader makes for it.
class tSChain : public rtl::TObject, public ISerialOwner {
  RTL_OBJECT(tSChain)
 public:
  std::int32_t Id = 0;
  tSChain* Next = nullptr;  // not owned
  // Next is a plain pointer, so after a read the object it points to is kept alive here. Each link
  // holds the one after it, and the whole chain goes when its head is destroyed.
  std::vector<std::unique_ptr<rtl::TObject>> adopted;
  void AdoptSerialObject(std::unique_ptr<rtl::TObject> obj) override { adopted.push_back(std::move(obj)); }
};

// Id comes before Next, so each object's own number is written ahead of the object nested in it.
// The class name turns up in the message of the nesting test.
RTL_CLASS(tSChain, rtl::TObject, rtl::creatable)
  .prop("Id", &tSChain::Id)
  .prop("Next", &tSChain::Next)
RTL_END

namespace {

// A chain of n objects: element 0 is the head.
std::vector<std::unique_ptr<tSChain>> Chain(int n) {
  // The vector owns the objects and Next only links them, so the vector has to outlive any use of
  // the chain. Chain(3) gives Ids 0, 1, 2 with the last Next nil.
  std::vector<std::unique_ptr<tSChain>> c;
  for (int i = 0; i < n; ++i) {
    c.push_back(std::make_unique<tSChain>());
    c.back()->Id = i;
    // The pointer stays valid while the vector grows, because growing moves the unique_ptrs and
    // not the objects. The head has no predecessor, hence the test for i.
    if (i > 0) c[static_cast<std::size_t>(i - 1)]->Next = c.back().get();
  }
  return c;
}

TEST(SerialWriter, EveryValueKindInDeclarationOrderBaseClassFirst) {
  tSKinds k;
  // A Single is written in its short form, 0.1, and not with the digits it would have as a Double.
  // A date or date-time of zero becomes null. Slashes are escaped, while the two bytes of the
  // accented letter stay as they are.
  EXPECT_EQ(Write(&k),
            "{\"baseVal\":1,\"port\":7337,\"profile\":\"\",\"Enabled\":false,\"i8\":-8,\"u16\":16,"
            "\"i64\":1099511627776,\"u64\":18446744073709551615,\"d\":1.5,\"f\":0.1,\"cur\":12.5,\"ch\":\"x\","
            "\"colour\":\"Blue\",\"set\":\"[Red,Blue]\",\"dt0\":null,\"dt15\":\"1899-12-31T12:00:00.000Z\","
            "\"date\":\"2\\/29\\/2024\",\"date0\":null,\"time\":\"12:00:00 PM\",\"vInt\":42,\"vStr\":\"s\","
            "\"vEmpty\":\"\",\"vBool\":null,\"ints\":[1,2],\"pt\":{\"X\":1,\"Y\":2},"
            "\"uni\":\"\xC3\xA9\\/\\\"\",\"colr\":255}");
}

TEST(SerialWriter, EscapedAndPlainTextForms) {
  tSKinds k;
  TJsonSerializer sz(slPublishedProperty, false);  // enumerations by ordinal
  const std::string escaped = sz.ObjectToJson(&k, false);
  EXPECT_NE(escaped.find("\"uni\":\"\\u00E9\\/\\\"\""), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("\"colour\":2,"), std::string::npos);
  EXPECT_NE(escaped.find("\"Enabled\":false"), std::string::npos) << "a Boolean is never an ordinal";
  EXPECT_EQ(sz.GetO()->JS, escaped) << "JS keeps the compact escaped text";

  const std::string pretty = sz.ObjectToJson(&k, true);
  EXPECT_EQ(pretty.rfind("{\r\n    \"baseVal\": 1,\r\n    \"port\": 7337,", 0), 0u) << pretty;
  EXPECT_NE(pretty.find("\"pt\": {\r\n        \"X\": 1,\r\n        \"Y\": 2\r\n    },"), std::string::npos);
  EXPECT_EQ(sz.GetO()->JS, escaped) << "JS stays compact also when the answer is pretty";

  tSLists lists;
  EXPECT_EQ(sz.ObjectToJsonString(&lists, true),
            "{\r\n    \"Files\": [],\r\n    \"Strings\": []\r\n}")
      << "empty containers stay on one line";
}

TEST(SerialWriter, DefaultExclusionsAttributesAndComments) {
  tSRules r;
  tSerializeroptions o;
  // The default lists hold back Canvas, BeginScenesCount and App. The comment is a member of its
  // own, placed just before the property and carrying its written name.
  EXPECT_EQ(Write(&r, &o),
            "{\"#Comment#->Port Number\":\"the listening port\",\"Port Number\":7337,\"Keep\":5}");
  // Without the default lists the names and the class come through; refcount, the
  // attribute and the event never do.
  o.ExProps->Clear();
  o.ExClasses->Clear();
  EXPECT_EQ(Write(&r, &o),
            "{\"Canvas\":1,\"BeginScenesCount\":2,\"#Comment#->Port Number\":\"the listening port\","
            "\"Port Number\":7337,\"Keep\":5,\"App\":{\"Tag\":0}}");
  o.ExProps->Add("KEEP");
  EXPECT_EQ(Write(&r, &o).find("Keep"), std::string::npos) << "a listed name in any letter case";
}

TEST(SerialWriter, UniqueWritesEachObjectOnceAndNilEntriesCloseUp) {
  tSNode shared("s"), other("o");
  tSGraph g;
  g.A = &shared;
  g.B = &shared;
  // With Unique on, four entries give three elements: the first object, null for shared, which was
  // already written under A, and null for the repeat of other. The nil entry leaves no trace.
  g.Items = {&other, nullptr, &shared, &other};
  tSerializeroptions o;
  EXPECT_EQ(Write(&g, &o),
            "{\"A\":{\"Name\":\"s\",\"Size\":1},\"Items\":[{\"Name\":\"o\",\"Size\":1},null,null]}")
      << "B and Missing left out; the nil entry dropped; repeats null in the array";
  o.Unique = false;
  EXPECT_EQ(Write(&g, &o),
            "{\"A\":{\"Name\":\"s\",\"Size\":1},\"B\":{\"Name\":\"s\",\"Size\":1},"
            "\"Items\":[{\"Name\":\"o\",\"Size\":1},{\"Name\":\"s\",\"Size\":1},{\"Name\":\"o\",\"Size\":1}]}");
}

TEST(SerialWriter, ReferenceCycleWithoutUniqueStopsWithNullAndALogLine) {
  tSNode a("a"), b("b");
  a.Left = &b;
  b.Left = &a;   // cycle
  b.Right = &b;  // self reference
  tSerializeroptions o;
  // With Unique on, an object met again would not be written a second time, so the cycle check is
  // reached only with it off.
  o.Unique = false;
  EXPECT_EQ(Write(&a, &o),
            "{\"Name\":\"a\",\"Size\":1,\"Left\":{\"Name\":\"b\",\"Size\":1,\"Left\":null,\"Right\":null}}");
  const auto log = serialtest::Lines(*o.Log);
  // One line for each reference back: Left to a, and Right of b to itself.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("***ERROR*** Reference cycle:  tSNode at ", 0), 0u) << log[0];

  // The same object twice side by side is no cycle.
  tSNode leaf("leaf"), root("root");
  // What counts is whether an object is still being written. The leaf under Left is finished
  // before Right begins, so it is written twice and nothing is logged.
  root.Left = &leaf;
  root.Right = &leaf;
  o.Log->Clear();
  EXPECT_EQ(Write(&root, &o),
            "{\"Name\":\"root\",\"Size\":1,\"Left\":{\"Name\":\"leaf\",\"Size\":1},"
            "\"Right\":{\"Name\":\"leaf\",\"Size\":1}}");
  EXPECT_EQ(o.Log->Count(), 0);
}

TEST(SerialWriter, FailingGetterWithAndWithoutIncErrors) {
  tSFailing f;
  // IncErrors decides whether a failing property is left out or gets "Serial error" as its value.
  // In both cases the walk goes on, as Later shows.
  struct Case {
    bool incErrors, logErrors;
    const char* json;
  } cases[] = {
      {false, false, "{\"Good\":1,\"Later\":2}"},
      {true, true, "{\"Good\":1,\"Bad\":\"Serial error\",\"Later\":2,\"dict\":\"Serial error\"}"},
  };
  for (const auto& c : cases) {
    tSerializeroptions o;
    o.IncErrors = c.incErrors;
    o.LogErrors = c.logErrors;
    EXPECT_EQ(Write(&f, &o), c.json);
    if (c.logErrors) {
      EXPECT_EQ(serialtest::Lines(*o.Log),
                (std::vector<std::string>{"***ERROR*** tSFailing:  Bad", "***ERROR*** tSFailing:  dict"}));
    } else {
      EXPECT_EQ(o.Log->Count(), 0) << "no lines without LogErrors";
    }
  }
}

TEST(SerialWriter, ListObjectsAreArraysAndANameThatMerelyLooksLikeOneFails) {
  tSLists l;
  l.Files.Add(std::make_unique<tSNode>("a"));
  l.Files.Add(std::make_unique<tSNode>("b"));
  l.Strings.Add("x");
  l.Strings.Add("y");
  EXPECT_EQ(Write(&l), "{\"Files\":[{\"Name\":\"a\",\"Size\":1},{\"Name\":\"b\",\"Size\":1}],\"Strings\":[\"x\",\"y\"]}");
  // As the root, the list is a bare array, the same text it has as the value of a property.
  EXPECT_EQ(Write(&l.Files), "[{\"Name\":\"a\",\"Size\":1},{\"Name\":\"b\",\"Size\":1}]");

  TListBox box;
  TJsonSerializer sz;
  try {
    sz.ObjectToJsonString(&box, false);
    FAIL() << "a TListBox has no List property";
  } catch (const EJsonSerializeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Serialize Error -> Object (", 0), 0u) << e.what();
  }
  // The facade turns the failure that was thrown above into an empty text, so a caller cannot tell
  // it from the result for nil.
  EXPECT_EQ(GSZ().GetJSRaw(&box), "") << "the facade gives an empty text";
  EXPECT_EQ(GSZ().GetJSRaw(nullptr), "");
  EXPECT_EQ(GSZ().GetJS(nullptr), "");
}

TEST(SerialWriter, RecordsExcludedTypesAndFieldsAndArrayRecords) {
  tSRecords r;
  tSerializeroptions o;
  o.LogInfo = true;
  EXPECT_EQ(Write(&r, &o), "{\"pt\":{\"X\":1,\"Y\":2},\"skip\":{\"A\":1},\"arr\":[4,5]}");
  const auto log = serialtest::Lines(*o.Log);
  EXPECT_NE(std::find(log.begin(), log.end(), "ExcludedRecordField:  m"), log.end());
  o.ExRecs->Add("TSSKIP");
  o.ExFields->Add("Y");
  // The two exclusions differ: an excluded field disappears, while a property of an excluded
  // record type stays with the value null. The type name matches in spite of its case.
  EXPECT_EQ(Write(&r, &o), "{\"pt\":{\"X\":1},\"skip\":null,\"arr\":[4,5]}");
}

TEST(SerialWriter, TraceLinesOnlyWithLogInfo) {
  tSNode n("n");
  tSerializeroptions o;
  Write(&n, &o);
  EXPECT_EQ(o.Log->Count(), 0);
  o.LogInfo = true;
  Write(&n, &o);
  // Each property gives three lines, in the order check, path, write. Left and Right are nil and
  // still get their "Writing" line, although the text has nothing for them.
  EXPECT_EQ(serialtest::Lines(*o.Log),
            (std::vector<std::string>{"***** Object **** tSNode", "**** Checking: Name", "**** CurTail: .Name",
                                      "Writing: Name", "**** Checking: Size", "**** CurTail: .Size", "Writing: Size",
                                      "**** Checking: Left", "**** CurTail: .Left", "Writing: Left",
                                      "**** Checking: Right", "**** CurTail: .Right", "Writing: Right"}))
      << "a property holding no object is looked at, then left out";
}

TEST(SerialWriter, TracePathIsShortenedWhenANestedObjectIsFinished) {
  tSNode root("r"), a("a"), b("b");
  root.Left = &a;
  root.Right = &b;
  tSerializeroptions o;
  o.LogInfo = true;
  // Needed for the second half, where the same object hangs under Left and Right and has to be
  // walked both times.
  o.Unique = false;
  TJsonSerializer sz;
  sz.SetO(&o);
  sz.ObjectToJsonString(&root, false);
  std::vector<std::string> tails;
  for (const auto& l : serialtest::Lines(*o.Log))
    if (l.rfind("**** CurTail: ", 0) == 0) tails.push_back(l.substr(14));
  // A property of the root begins with a dot because the path before it is empty. After the nested
  // object the path falls back, so .Right follows Left.Right and not Left.Right.Right.
  EXPECT_EQ(tails, (std::vector<std::string>{".Name", ".Size", ".Left", "Left.Name", "Left.Size", "Left.Left",
                                             "Left.Right", ".Right", "Right.Name", "Right.Size", "Right.Left",
                                             "Right.Right"}));
  EXPECT_EQ(sz.Engine().co.size(), 0u) << "back at the root once the write is done";

  // An object met again takes up the path it was first met on.
  root.Right = &a;
  o.Log->Clear();
  sz.ObjectToJsonString(&root, false);
  tails.clear();
  for (const auto& l : serialtest::Lines(*o.Log))
    if (l.rfind("**** CurTail: ", 0) == 0) tails.push_back(l.substr(14));
  // Four lines for the root and four for each of the two visits to a. Index 7 is .Right, so index
  // 8 opens the second visit, and it reads Left.Name and not Right.Name.
  ASSERT_EQ(tails.size(), 12u);
  EXPECT_EQ(tails[8], "Left.Name");
}

// Writing a list of many items, each with a nil object property, keeps the trace path
// and every recorded path short: the cost of each item does not grow with the items
// before it.
TEST(SerialWriter, PathsStayBoundedOverALongList) {
  rtl::TObjectList<tSNode> list;
  for (int i = 0; i < 3000; ++i) list.Add(std::make_unique<tSNode>("n" + std::to_string(i)));
  for (bool logInfo : {false, true}) {
    tSerializeroptions o;
    o.LogInfo = logInfo;
    TJsonSerializer sz;
    sz.SetO(&o);
    const std::string json = sz.ObjectToJsonString(&list, false);
    ASSERT_EQ(json.rfind("[{\"Name\":\"n0\",\"Size\":1},{\"Name\":\"n1\"", 0), 0u);
    EXPECT_EQ(sz.Engine().co.size(), 0u);
    std::size_t longest = 0;
    for (const auto& [obj, path] : sz.Engine().OT) longest = std::max(longest, path.size());
    // Over 3000 items, a path that gained even one character per item would go far past this
    // bound.
    EXPECT_LE(longest, 16u) << "logInfo " << logInfo;
    for (const auto& l : serialtest::Lines(*o.Log)) ASSERT_LE(l.size(), 64u) << l.substr(0, 80);
  }
}

// The reader refuses text nested deeper than 512 levels; the writer refuses to make it,
// at the same depth, with an error that no property guard turns into a partial result.
TEST(SerialWriter, NestingDeeperThanTheReaderAcceptsIsRefused) {
  // Each object is one level, so 512 pass and 513 do not. The array of a list takes a level
  // itself, which moves the limit to 511 objects.
  struct Case {
    int objects;
    bool inList;  // the head inside a TObjectList: one more level
    bool written;
  } cases[] = {
      {511, false, true}, {512, false, true}, {513, false, false}, {600, false, false},
      {15000, false, false}, {511, true, true}, {512, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.objects) + (c.inList ? " in a list" : ""));
    auto chain = Chain(c.objects);
    rtl::TObjectList<tSChain> list;
    // Taken before the head moves into the list. The move empties chain[0] but leaves the object
    // where it is, and the other links stay owned by the vector.
    rtl::TObject* root = chain[0].get();
    if (c.inList) {
      list.Add(std::move(chain[0]));
      root = &list;
    }
    // IncErrors would replace an ordinary failing property with "Serial error" and still return a
    // text. The depth error has to come through under both settings.
    for (bool incErrors : {false, true}) {
      tSerializeroptions o;
      o.IncErrors = incErrors;
      TJsonSerializer sz;
      sz.SetO(&o);
      if (c.written) {
        const std::string json = sz.ObjectToJsonString(root, false);
        // For the list it is enough that the write did not throw; the walk below needs a single
        // chain head.
        if (c.inList) continue;
        tSChain back;
        serialtest::Read(&back, json);
        const tSChain* p = &back;
        for (int i = 0; i < c.objects && p; ++i, p = p->Next) ASSERT_EQ(p->Id, i) << "read back whole";
        // The reader also makes an object for a Next that has no member in the text. After 511
        // matching Ids, p is therefore that extra object; nil would mean that the chain ended too
        // early.
        EXPECT_NE(p, nullptr) << "read back whole";
        continue;
      }
      try {
        sz.ObjectToJsonString(root, false);
        // Records the failure without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "written";
      } catch (const EJsonSerializeError& e) {
        EXPECT_EQ(std::string(e.what()), "Serialize Error -> Nesting deeper than 512 levels (tSChain)");
      }
      EXPECT_EQ(sz.Engine().co.size(), 0u);
    }
    EXPECT_EQ(GSZ().GetJSRaw(root).empty(), !c.written);
  }
}

TEST(SerialWriter, NoObjectIsAFailureOfTheTextOperations) {
  TJsonSerializer sz;
  EXPECT_THROW(sz.ObjectToJson(nullptr, false), EJsonSerializeError);
  EXPECT_THROW(sz.ObjectToJsonString(nullptr, false), EJsonSerializeError);
  // Asked for a tree, the serializer answers nil with nil, where the two text operations throw.
  EXPECT_EQ(sz.ObjectToJsonObject(nullptr), nullptr);
}

}  // namespace
