// RTTI JSON serializer, reading: JSON -> object.
#include "serial_fixture.h"

#include <limits>

#include "datetime.h"

using serialtest::Read;

// A plain object list property: its element class has no parameterless constructor.
class tSPlainHolder : public rtl::TObject {
  RTL_OBJECT(tSPlainHolder)
 public:
  rtl::TList Plain;
  rtl::TList* GetPlain() { return &Plain; }
  // The list is a member held by value, so there is nothing to replace and the setter ignores its
  // argument. Items get in only through the pointer that GetPlain hands out.
  void SetPlain(rtl::TList*) {}
};

RTL_CLASS(tSPlainHolder, rtl::TObject, rtl::creatable)
  .prop("Plain", &tSPlainHolder::GetPlain, &tSPlainHolder::SetPlain)
RTL_END

// Records in dynamic arrays, and GUIDs alone, in arrays and in records.
struct tSTagged {
  std::int32_t X = 0;
  rtl::TGUID Id;
};
RTL_RECORD(tSTagged) .field("X", &tSTagged::X) .field("Id", &tSTagged::Id) RTL_END

class tSRecHolder : public rtl::TObject {
  RTL_OBJECT(tSRecHolder)
 public:
  std::vector<tSPoint> recs;
  rtl::TGUID id;
  std::vector<rtl::TGUID> ids;
  std::vector<tSTagged> tagged;
};

// The order of registration is the order of the written members. The GUID test compares a whole
// text against it: id, ids, tagged, with the empty recs left out.
RTL_CLASS(tSRecHolder, rtl::TObject, rtl::creatable)
  .prop("recs", &tSRecHolder::recs)
  .prop("id", &tSRecHolder::id)
  .prop("ids", &tSRecHolder::ids)
  .prop("tagged", &tSRecHolder::tagged)
RTL_END

namespace {

// The last array spans two groups of the text form: its first two bytes give ABCD and the other
// six give 0123456789EF.
const rtl::TGUID kGuid{0x0123ABCD, 0x4567, 0x89EF, {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xEF}};

// Turns the outcome of a read into text, so that success and the exact message can be compared in
// the same way. An exception of another type is not caught here and fails the calling test. The
// object keeps whatever was read before the error.
std::string ReadError(rtl::TObject* obj, const std::string& json) {
  try {
    Read(obj, json);
  } catch (const EJsonDeserializeError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SerialReader, MembersMatchWithoutCaseUnknownOnesAreIgnoredMissingOnesKeepValues) {
  tSTarget t;
  // PORT finds port in spite of its case. The property renamed goes by the custom name OTHER, so
  // it takes 9, and the member called "renamed" counts as unknown.
  Read(&t, R"({"PORT":7337,"Name":"new","nosuch":1,"OTHER":9,"loaded":false,"onX":"DoX","renamed":4})");
  EXPECT_EQ(t.port, 7337);
  EXPECT_EQ(t.name, "new");
  EXPECT_EQ(t.renamed, 9) << "a custom name is the member read";
  EXPECT_FALSE(t.onX) << "events are not read";
  // The text has no member for d, ints and pt, so these three checks see the values the target was
  // constructed with.
  EXPECT_EQ(t.d, 0);
  EXPECT_EQ(t.ints, std::vector<std::int32_t>{7});
  EXPECT_EQ(t.pt.Y, 2);

  // With case sense on, PORT no longer finds port, which therefore still holds 7337 from the first
  // read, while name matches letter for letter and changes.
  TJsonSerializer exact;
  exact.SetUseJsonCaseSense(true);
  exact.JsonToObject(&t, R"({"PORT":1,"name":"exact"})");
  EXPECT_EQ(t.port, 7337);
  EXPECT_EQ(t.name, "exact");
}

TEST(SerialReader, ConversionsOfSimpleValues) {
  // Some values are picked for their edges. -9007199254740993 is -(2^53 + 1), which a Double
  // cannot hold, so a detour through floating point would end in 992. Day 0 of a date-time is
  // 1899-12-30, which makes noon of the next day 1.5. Noon at +02:00 is stored as 10:00.
  struct Case {
    const char* json;
    // Looks at the target after the read. In the text cases a pair of quotes around the whole
    // string is dropped, but a quote inside it stays. In the record case x sets X, and Y keeps its
    // 2 because a record property is filled in place.
    std::function<bool(const tSTarget&)> check;
  } cases[] = {
      {R"({"port":"42"})", [](const tSTarget& t) { return t.port == 42; }},
      {R"({"big":-9007199254740993})", [](const tSTarget& t) { return t.big == -9007199254740993LL; }},
      {R"({"d":1.5,"f":0.25})", [](const tSTarget& t) { return t.d == 1.5 && t.f == 0.25f; }},
      {R"({"d":"2.5e3"})", [](const tSTarget& t) { return t.d == 2500; }},
      {R"({"flag":true})", [](const tSTarget& t) { return t.flag; }},
      {R"({"flag":"1"})", [](const tSTarget& t) { return t.flag; }},
      {R"({"colour":"green"})", [](const tSTarget& t) { return t.colour == tSColour::Green; }},
      {R"({"colour":2})", [](const tSTarget& t) { return t.colour == tSColour::Blue; }},
      {R"({"colour":"1"})", [](const tSTarget& t) { return t.colour == tSColour::Green; }},
      {R"({"set":"[Red,Blue]"})", [](const tSTarget& t) { return t.set == rtl::TSet<tSColour>{tSColour::Red, tSColour::Blue}; }},
      {R"({"ch":"z"})", [](const tSTarget& t) { return t.ch == 'z'; }},
      {R"({"name":"\"quoted\""})", [](const tSTarget& t) { return t.name == "quoted"; }},
      {R"({"name":"a\"b"})", [](const tSTarget& t) { return t.name == "a\"b"; }},
      {R"({"dt":"1899-12-31T12:00:00.000Z"})", [](const tSTarget& t) { return t.dt == 1.5; }},
      {R"({"dt":"2024-01-01T12:00:00+02:00"})",
       [](const tSTarget& t) { return t.dt == rtl::EncodeDateTime(2024, 1, 1, 10, 0, 0, 0); }},
      {R"({"date":"2/29/2024"})", [](const tSTarget& t) { return t.date == rtl::EncodeDate(2024, 2, 29); }},
      {R"({"time":"12:00:00 PM"})", [](const tSTarget& t) { return t.time == 0.5; }},
      {R"({"time":"1:02:03 AM"})", [](const tSTarget& t) { return t.time == rtl::EncodeTime(1, 2, 3, 0); }},
      {R"({"strs":["a","b"],"ints":[3,4,5]})",
       [](const tSTarget& t) { return t.strs == std::vector<std::string>{"a", "b"} && t.ints == std::vector<std::int32_t>{3, 4, 5}; }},
      {R"({"ints":[]})", [](const tSTarget& t) { return t.ints.empty(); }},
      {R"({"pt":{"x":5}})", [](const tSTarget& t) { return t.pt.X == 5 && t.pt.Y == 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A new target for each case, so that a check cannot pass on a value left by the case before
    // it.
    tSTarget t;
    ASSERT_NO_THROW(Read(&t, c.json));
    EXPECT_TRUE(c.check(t));
  }
}

TEST(SerialReader, DecimalPointUnderACommaLocale) {
  rtl::TFormatSettings fs = rtl::GetFormatSettings();
  fs.DecimalSeparator = ',';
  // Making the dot the thousand separator sharpens the test: a parse that followed these settings
  // could take 1.5 for 15 or refuse it.
  fs.ThousandSeparator = '.';
  rtl::SetFormatSettings(fs);
  tSTarget t;
  const std::string err = ReadError(&t, R"({"d":1.5,"f":"0.5"})");
  // The settings apply beyond this test, so they are put back before anything is checked.
  // ReadError has already turned a deserialize error into text, so such an error cannot skip this
  // line.
  rtl::ResetFormatSettings();
  EXPECT_EQ(err, "(no error)");
  EXPECT_EQ(t.d, 1.5);
  EXPECT_EQ(t.f, 0.5f);
}

TEST(SerialReader, NullIntoEachKind) {
  {
    tSTarget t;
    // Null has no single meaning for the reader; the kind of the property decides. For child the
    // test asks no more than that null raises no error.
    Read(&t, R"({"dt":null,"date":null,"ints":null,"name":null,"child":null})");
    EXPECT_EQ(t.dt, 2) << "date-time unchanged";
    EXPECT_EQ(t.date, 3) << "date unchanged";
    EXPECT_EQ(t.ints, std::vector<std::int32_t>{7}) << "array unchanged";
    EXPECT_EQ(t.name, "null") << "a string takes the text";
  }
  struct Case {
    const char* json;
    // The message grows from the inside out: the cause, then class and type of the property, then
    // the object. A value of the wrong shape, as for ints, has no type part. 1e3 is refused
    // although it equals 1000, and 4294967296 is 2^32, a valid whole number too large for the
    // property. Ordinal 3 is one past Blue, which is 2.
    const char* error;
  } cases[] = {
      {R"({"port":null})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Integer\" : 'null' is not a valid integer value"},
      {R"({"time":null})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.TTime\" : 'null' is not a valid time"},
      {R"({"flag":null})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Boolean\" : 'null' is not a valid boolean value"},
      {R"({"d":null})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Double\" : 'null' is not a valid floating point value"},
      {R"({"colour":"Purple"})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.tSColour\" : 'Purple' is not a member of tSColour"},
      {R"({"colour":3})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.tSColour\" : Value 3 out of range of tSColour"},
      {R"({"port":1e3})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Integer\" : '1e3' is not a valid integer value"},
      {R"({"port":4294967296})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Integer\" : Value 4294967296 out of range of Integer"},
      {R"({"ints":{"a":1}})", "Deserialize error for object \"tSTarget\" : Not valid value for \"ints\""},
  };
  for (const auto& c : cases) {
    tSTarget t;
    EXPECT_EQ(ReadError(&t, c.json), c.error);
  }
}

// A number that a Single cannot hold is refused as a Double's overflow is, instead of
// turning into infinity (which the writer then drops).
TEST(SerialReader, FloatingPointValuesOutOfRange) {
  // 1e400 is beyond even a Double (about 1.8e308), so the text itself is refused. 1e40 fits a
  // Double but not a Single (about 3.4e38), so the range check answers instead. The last case is
  // the largest Single and must still be read.
  struct Case {
    const char* json;
    const char* error;  // nullptr: read
  } cases[] = {
      {R"({"d":1e400})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Double\" : '1e400' is not a valid floating point value"},
      {R"({"f":1e40})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Single\" : Value 1e40 out of range of Single"},
      {R"({"f":"-1e40"})",
       "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Single\" : Value -1e40 out of range of Single"},
      {R"({"f":3.4028234663852886e38})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    tSTarget t;
    // A marker value: if a refused number were stored before the error was raised, the check after
    // it would no longer find 2.5.
    t.f = 2.5f;
    if (c.error) {
      EXPECT_EQ(ReadError(&t, c.json), c.error);
      EXPECT_EQ(t.f, 2.5f);
    } else {
      EXPECT_EQ(ReadError(&t, c.json), "(no error)");
      EXPECT_EQ(t.f, std::numeric_limits<float>::max());
    }
  }
}

TEST(SerialReader, TheReadStopsAtTheFirstFailureAndKeepsWhatCameBefore) {
  tSTarget t;
  // The text puts time first, yet port and name are set. The reader goes through the properties in
  // their own order and looks up a member for each, so the order of the text does not decide what
  // is read before the failure.
  EXPECT_NE(ReadError(&t, R"({"time":null,"port":5,"name":"x","ch":"q"})"), "(no error)");
  EXPECT_EQ(t.port, 5);
  EXPECT_EQ(t.name, "x");
  EXPECT_EQ(t.ch, 'a') << "after the failing member in property order";
}

TEST(SerialReader, ObjectsAreMadeForEmptyObjectPropertiesAndOwnedByTheTarget) {
  tSTarget t;
  // The child has no Name, which shows that constructor defaults survive. Among the nodes, 3 and
  // null are no objects but still take up a place in the array.
  Read(&t, R"({"child":{"Size":3},"nodes":[{"Name":"n"},3,null]})");
  ASSERT_NE(t.child, nullptr);
  EXPECT_EQ(t.child->Name, "made") << "constructor defaults before the members";
  EXPECT_EQ(t.child->Size, 3);
  ASSERT_NE(t.absent, nullptr) << "made also without a member";
  EXPECT_EQ(t.absent->Name, "made");
  ASSERT_EQ(t.nodes.size(), 3u);
  ASSERT_NE(t.nodes[0], nullptr);
  EXPECT_EQ(t.nodes[0]->Name, "n");
  EXPECT_EQ(t.nodes[1], nullptr);
  EXPECT_EQ(t.nodes[2], nullptr);
  // Three objects were handed to the target: child, absent and the first node. The elements 3 and
  // null made none.
  EXPECT_EQ(t.adopted.size(), 3u);

  // Keeps the address from the first read, so that the second one can be shown to reuse the object
  // and not to replace it.
  tSNode* first = t.child;
  Read(&t, R"({"child":{"Name":"again"}})");
  EXPECT_EQ(t.child, first) << "an object present is filled in place";
  EXPECT_EQ(t.child->Name, "again");
}

TEST(SerialReader, ListObjectsAreRebuiltFromTheirMemberOfExactlyTheirName) {
  tSTarget t;
  t.Files.Add(std::make_unique<tSNode>("old"));
  // The old item is neither kept nor filled again: there are two items and not three, and the
  // first one is named "made" by its constructor, not "old".
  Read(&t, R"({"Files":[{"Size":5},{"Name":"y"}]})");
  ASSERT_EQ(t.Files.Count(), 2);
  EXPECT_EQ(t.Files.Items[0]->Name, "made");
  EXPECT_EQ(t.Files.Items[0]->Size, 5);
  EXPECT_EQ(t.Files.Items[1]->Name, "y");

  Read(&t, R"({"Files":[]})");
  EXPECT_EQ(t.Files.Count(), 2) << "an empty array leaves the items";
  // Plain properties match without regard to case, but the member of a list object has to match
  // exactly, so this text changes nothing.
  Read(&t, R"({"files":[{"Name":"z"}]})");
  EXPECT_EQ(t.Files.Count(), 2) << "another letter case is not the list's member";

  // The message speaks of "List" and not of Files, because the list object itself refuses the
  // value.
  EXPECT_EQ(ReadError(&t, R"({"Files":{"a":1}})"),
            "Deserialize error for object \"tSTarget\" : Not valid value for \"List\" List");

  // A top-level array fills a list object.
  rtl::TObjectList<tSNode> list;
  Read(&list, R"([{"Name":"p"},{"Name":"q"}])");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items[1]->Name, "q");
}

// An element that gives no object ({} or anything but a JSON object) is an empty item
// of the rebuilt list; the read goes on.
TEST(SerialReader, ElementsThatGiveNoObjectAreEmptyItems) {
  for (const char* second : {"{}", "3", "\"s\"", "[1]", "null"}) {
    SCOPED_TRACE(second);
    tSTarget t;
    t.Files.Add(std::make_unique<tSNode>("old1"));
    // The second old item matters: without it, an empty second place could not be told from an
    // item that was left standing.
    t.Files.Add(std::make_unique<tSNode>("old2"));
    // The element is pasted in as raw JSON. For "3" the text becomes
    // {"Files":[{"Name":"n1"},3],"port":9}, with port behind the list to show that the read
    // continued.
    EXPECT_EQ(ReadError(&t, std::string(R"({"Files":[{"Name":"n1"},)") + second + R"(],"port":9})"), "(no error)");
    ASSERT_EQ(t.Files.Count(), 2);
    ASSERT_NE(t.Files.Items[0], nullptr);
    EXPECT_EQ(t.Files.Items[0]->Name, "n1");
    EXPECT_EQ(t.Files.Items[1], nullptr);
    EXPECT_EQ(t.port, 9) << "the read goes on";
    const std::string again = serialtest::Write(&t.Files);
    // A search from the back limited to position 0 can match only at the start, so this tests a
    // prefix.
    EXPECT_EQ(again.rfind(R"([{"Name":"n1",)", 0), 0u) << again;
    EXPECT_EQ(again.find("null"), std::string::npos) << "an empty item is not written: " << again;
  }
}

// A class without a parameterless constructor gives no object instead of failing the
// read: the items of a plain list (whose element class is the root class) read back as
// empty items.
TEST(SerialReader, AClassWithoutParameterlessConstructorGivesNoObject) {
  tSPlainHolder h;
  h.Plain.Add(std::make_unique<tSNode>("a"));
  h.Plain.Add(std::make_unique<tSNode>("b"));
  // The writer goes by the real class of each item and puts out the members of tSNode. The reader
  // knows only the element class of the list and cannot get back to tSNode.
  const std::string json = serialtest::Write(&h);
  EXPECT_EQ(json, "{\"Plain\":[{\"Name\":\"a\",\"Size\":1},{\"Name\":\"b\",\"Size\":1}]}");
  tSPlainHolder back;
  // An item to be displaced: two empty places afterwards mean that the list was rebuilt and not
  // skipped.
  back.Plain.Add(std::make_unique<tSNode>("old"));
  EXPECT_EQ(ReadError(&back, json), "(no error)");
  ASSERT_EQ(back.Plain.Count(), 2);
  EXPECT_EQ(back.Plain.Items(0), nullptr);
  EXPECT_EQ(back.Plain.Items(1), nullptr);

  TJsonSerializer sz;
  EXPECT_EQ(sz.JsonToObject(rtl::TObject::StaticClass(), R"({"Name":"x"})"), nullptr);
}

// Characters are read from the unescaped string: control characters come back as they
// were written; a longer text is refused, not cut.
TEST(SerialReader, CharacterProperties) {
  // Apart from z these are characters that the writer escapes. A newline becomes a backslash and
  // an n, so a reader that measured the raw text would find two characters and refuse it.
  for (char c : {'\n', '\t', '"', '\\', '/', 'z'}) {
    // Shown as a number, since a control character would be unreadable in the trace.
    SCOPED_TRACE(static_cast<int>(c));
    tSTarget t;
    t.ch = c;
    const std::string json = serialtest::Write(&t);
    tSTarget back;
    EXPECT_EQ(ReadError(&back, json), "(no error)");
    EXPECT_EQ(back.ch, c);
  }
  tSTarget t;
  EXPECT_EQ(ReadError(&t, R"({"ch":"xyz"})"),
            "Deserialize error for object \"tSTarget\" : Deserialize error type \"tSTarget.Char\" : Text 'xyz' does not fit a Char");
  EXPECT_EQ(t.ch, 'a');
  // In the raw string literal the escape reaches the reader as six characters, which unescape to a
  // single tab and therefore fit.
  EXPECT_EQ(ReadError(&t, R"({"ch":"\u0009"})"), "(no error)");
  EXPECT_EQ(t.ch, '\t');
}

// Each element of an array of records is read into a new, zeroed record.
TEST(SerialReader, RecordsInsideDynamicArrays) {
  tSRecHolder h;
  // The second element names Y before X to show that fields are found by name and not by position.
  ASSERT_EQ(ReadError(&h, R"({"recs":[{"X":1},{"Y":2,"X":3}]})"), "(no error)");
  ASSERT_EQ(h.recs.size(), 2u);
  EXPECT_EQ(h.recs[0].X, 1);
  // A missing field is 0 here because the record is new, unlike the pt property of tSTarget, where
  // Y kept its 2.
  EXPECT_EQ(h.recs[0].Y, 0);
  EXPECT_EQ(h.recs[1].X, 3);
  EXPECT_EQ(h.recs[1].Y, 2);

  h.recs = {{5, 6, 0}, {7, 8, 0}};
  const std::string json = serialtest::Write(&h);
  tSRecHolder back;
  EXPECT_EQ(ReadError(&back, json), "(no error)") << json;
  EXPECT_EQ(serialtest::Write(&back), json);

  // A number is no record. The message names the record type, because the element fails and not
  // the property. The array still holds the two points of the earlier read.
  EXPECT_EQ(ReadError(&back, R"({"recs":[5]})"), "Deserialize error for object \"tSRecHolder\" : Not valid value for \"tSPoint\"");
  EXPECT_EQ(back.recs.size(), 2u) << "the array is set only when all of it was read";
}

// A GUID is written in its registry form with capitals and read back from it, as a
// property, as array elements and as a record field.
TEST(SerialReader, GUIDsInTheirRegistryForm) {
  tSRecHolder h;
  h.id = kGuid;
  h.ids = {kGuid, rtl::TGUID{}};
  h.tagged = {{1, kGuid}};
  const std::string json = serialtest::Write(&h);
  const std::string text = "{0123ABCD-4567-89EF-ABCD-0123456789EF}";
  EXPECT_EQ(json, "{\"id\":\"" + text + "\",\"ids\":[\"" + text + "\",\"{00000000-0000-0000-0000-000000000000}\"]," +
                      "\"tagged\":[{\"X\":1,\"Id\":\"" + text + "\"}]}");
  tSRecHolder back;
  EXPECT_EQ(ReadError(&back, json), "(no error)") << json;
  EXPECT_EQ(back.id, kGuid);
  ASSERT_EQ(back.ids.size(), 2u);
  EXPECT_EQ(back.ids[0], kGuid);
  EXPECT_EQ(back.ids[1], rtl::TGUID{});
  ASSERT_EQ(back.tagged.size(), 1u);
  EXPECT_EQ(back.tagged[0].Id, kGuid);
  EXPECT_EQ(serialtest::Write(&back), json);

  // Lower-case digits are read too; anything but the registry form is refused.
  tSRecHolder lower;
  EXPECT_EQ(ReadError(&lower, R"({"id":"{0123abcd-4567-89ef-abcd-0123456789ef}"})"), "(no error)");
  EXPECT_EQ(lower.id, kGuid);
  // In turn: no braces, a G that is no hex digit, a plus in place of a dash, a number and null.
  // The strings bring their own JSON quotes, as each entry is pasted into the text unchanged.
  for (const char* bad : {R"("0123ABCD-4567-89EF-ABCD-0123456789EF")", R"("{0123ABCD-4567-89EF-ABCD-0123456789EG}")",
                          R"("{0123ABCD+4567-89EF-ABCD-0123456789EF}")", "12", "null"}) {
    SCOPED_TRACE(bad);
    tSRecHolder t;
    const std::string err = ReadError(&t, std::string(R"({"id":)") + bad + "}");
    // The text between the quotes differs from case to case, so the head and the tail of the
    // message are checked separately.
    EXPECT_EQ(err.rfind("Deserialize error for object \"tSRecHolder\" : Deserialize error type \"tSRecHolder.TGUID\" : '", 0), 0u)
        << err;
    EXPECT_NE(err.find("' is not a valid GUID value"), std::string::npos) << err;
    EXPECT_EQ(t.id, rtl::TGUID{});
  }
}

TEST(SerialReader, AListClassUnderANameOfItsOwnReadsItsItemsAsList) {
  tSAppList l;
  Read(&l, R"([{"Name":"a"},{"Name":"b"}])");
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l.Items[1]->Name, "b");
  // The same class also reads from an object, where the items stand under "List" next to its own
  // property Tag. The list is rebuilt, so one item replaces the two.
  Read(&l, R"({"tag":3,"List":[{"Name":"c"}]})");
  EXPECT_EQ(l.Tag, 3);
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.Items[0]->Name, "c");
  // A nil object property is left out of the text, so clearing both reduces the item to Name and
  // Size.
  l.Items[0]->Left = l.Items[0]->Right = nullptr;  // made by the read; not the point here
  EXPECT_EQ(serialtest::Write(&l), "{\"List\":[{\"Name\":\"c\",\"Size\":1}],\"Tag\":3}");
}

TEST(SerialReader, AListObjectWithAListPropertyOfItsOwn) {
  TXListNodes l;
  Read(&l, R"([{"Name":"a"},{"Name":"b"}])");
  // The items of a bare top-level array land in the class's own List property, and the write below
  // gives a bare array again.
  ASSERT_EQ(l.List.size(), 2u);
  EXPECT_EQ(l.List[1]->Name, "b");
  l.List[0]->Left = l.List[0]->Right = l.List[1]->Left = l.List[1]->Right = nullptr;
  EXPECT_EQ(serialtest::Write(&l), "[{\"Name\":\"a\",\"Size\":1},{\"Name\":\"b\",\"Size\":1}]");
}

TEST(SerialReader, StringListsAddThroughTheirOwnRules) {
  tSTarget t;
  t.Strings.fsorted = true;
  t.Strings.fcasesensitive = true;
  // The input b, A, a, c ends as A, b, c: sorted, and with a dropped beside A. Strings put
  // straight into the storage would have kept their order and their number.
  Read(&t, R"({"Strings":["b","A","a","c"]})");
  EXPECT_EQ(t.Strings.List, (std::vector<std::string>{"A", "b", "c"}));
}

TEST(SerialReader, TextThatIsNoJsonObjectOrArrayAndNoObject) {
  tSTarget t;
  // Broken text and valid JSON that is neither object nor array get the same answer.
  for (const char* bad : {"", "xx", "42", "\"s\"", "{\"a\":", "null"}) EXPECT_EQ(ReadError(&t, bad), "Not a valid Json") << bad;
  TJsonSerializer sz;
  try {
    // The cast selects the overload that takes an object; the one called below takes a class.
    sz.JsonToObject(static_cast<rtl::TObject*>(nullptr), "{}");
    FAIL();
  } catch (const EJsonDeserializeError& e) {
    EXPECT_STREQ(e.what(), "Object param cannot be null!");
  }
  EXPECT_THROW(sz.JsonToObject(tSNode::StaticClass(), "[1]"), EJsonDeserializeError);
}

TEST(SerialReader, ANewObjectByClass) {
  TJsonSerializer sz;
  auto o = sz.JsonToObject(tSNode::StaticClass(), R"({"name":"byclass","Left":{"Name":"l"}})");
  ASSERT_NE(o, nullptr);
  // The result is held as the root class, so the cast proves that the class asked for was really
  // built.
  auto* n = dynamic_cast<tSNode*>(o.get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Name, "byclass");
  ASSERT_NE(n->Left, nullptr);
  EXPECT_EQ(n->Left->Name, "l");
  // An empty JSON object makes no object here either, just as it gives an empty item inside a
  // list.
  EXPECT_EQ(sz.JsonToObject(tSNode::StaticClass(), "{}"), nullptr);
  try {
    sz.JsonToObject(tSNode::StaticClass(), R"({"Size":"big"})");
    FAIL();
  } catch (const EJsonDeserializeError& e) {
    // Reading by class puts its own prefix in front of the message that the object read gives.
    EXPECT_EQ(std::string(e.what()).rfind("Deserialize error class \"tSNode\" : Deserialize error for object \"tSNode\" : ", 0), 0u)
        << e.what();
  }
}

TEST(SerialReader, WriterToReaderRoundTrip) {
  tSKinds k;
  k.port = 1;
  k.profile = "p \xE2\x82\xAC";
  k.colour = tSColour::Green;
  k.dt15 = rtl::EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
  k.ints = {9, 8};
  k.pt = {3, 4, 0};
  const std::string json = serialtest::Write(&k, nullptr, true);
  tSKinds back;
  // Port and ints are moved off the expected values first, so that equal texts at the end mean
  // they were really read.
  back.port = 0;
  back.ints.clear();
  Read(&back, json);
  EXPECT_EQ(serialtest::Write(&back, nullptr, true), json);
}

}  // namespace
