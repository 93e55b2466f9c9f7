/*
 * Tests the string list: reading and writing its delimited and line-based text, sorted order with
 * duplicate handling, name=value lines, index errors and ownership of attached objects. Most tests
 * fill a list, apply one operation and compare the whole content through ItemsOf(). Sorting, case
 * and duplicate options change how later calls behave, so the order of the setters inside a test
 * matters. The last test reaches the list through the reflection registry, which needs
 * RegisterStringListClasses() first.
 */
#include "stringlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reflection.h"

using namespace rtl;
using Items = std::vector<std::string>;

namespace {

Items ItemsOf(const TStrings& l) { return l.ToVector(); }

void Fill(TStrings& l, const Items& items) {
  for (const auto& s : items) l.Add(s);
}

}  // namespace

TEST(StringList, CommaTextWriteQuotesBlanksControlsCommasAndQuotes) {
  struct Case {
    Items items;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a,b"},
      {{"b c"}, "\"b c\""},
      {{"d,e"}, "\"d,e\""},
      {{"f\"g"}, "\"f\"\"g\""},
      {{"\"q\""}, "\"\"\"q\"\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"line\nbreak"}, "\"line\nbreak\""},
      {{std::string("nul\0x", 5)}, std::string("\"nul\0x\"", 7)},
      {{" lead"}, "\" lead\""},
      {{"x=1", "y;z", "\xC3\xA4"}, "x=1,y;z,\xC3\xA4"},  // only the listed characters quote
      {{"", "h"}, ",h"},
      {{"a", "", "b"}, "a,,b"},
      {{""}, "\"\""},  // a single empty item must read back as one item
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList l;
    Fill(l, c.items);
    EXPECT_EQ(l.CommaText(), c.text);
    // Every written text reads back to the same items.
    TStringList back;
    // The single empty item is the reason for the last row: written as nothing, it would read back
    // as an empty list.
    back.SetCommaText(c.text);
    EXPECT_EQ(ItemsOf(back), c.items);
  }
}

TEST(StringList, CommaTextRead) {
  struct Case {
    std::string text;
    Items items;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a, b ,c", {"a", "b", "c"}},
      {"a b", {"a", "b"}},  // blanks separate in the non-strict form
      {"a\r\nb\tc", {"a", "b", "c"}},
      {"\"b c\",d", {"b c", "d"}},
      {"\"f\"\"g\"", {"f\"g"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {"x\"y z\"w", {"xy zw"}},  // quotes group inside an item
      {"\"open", {"open"}},       // an unterminated quote runs to the end
      {"\"\"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList l;
    // Left in place to show that SetCommaText() replaces the content and does not append to it.
    l.Add("old");
    l.SetCommaText(c.text);
    EXPECT_EQ(ItemsOf(l), c.items);
  }
}

TEST(StringList, DelimitedTextWithOwnDelimiterAndStrictMode) {
  TStringList l;
  l.Delimiter = '.';
  l.SetDelimitedText("root.a b.c");
  EXPECT_EQ(ItemsOf(l), (Items{"root", "a", "b", "c"}));
  l.StrictDelimiter = true;
  // In strict mode a blank belongs to the item, so this gives three items and the last keeps its
  // leading blank; the same kind of text gave four above.
  l.SetDelimitedText("root.a b. c");
  EXPECT_EQ(ItemsOf(l), (Items{"root", "a b", " c"}));
  EXPECT_EQ(l.DelimitedText(), "root.\"a b\".\" c\"");
  // CommaText keeps to ',' and '"' whatever the delimiter settings.
  EXPECT_EQ(l.CommaText(), "root,\"a b\",\" c\"");
}

TEST(StringList, DuplicateModesOfSortedList) {
  struct Case {
    TDuplicates mode;
    Items expected;
    bool throws;
  } cases[] = {
      {TDuplicates::dupIgnore, {"a", "B", "c"}, false},
      {TDuplicates::dupAccept, {"a", "B", "b", "c"}, false},
      {TDuplicates::dupError, {"a", "B", "c"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TStringList l;
    // Duplicates are judged on sorted lists alone, so the list is sorted before it is filled. Case
    // is ignored by default, which makes b a duplicate of B.
    l.SetSorted(true);
    l.Duplicates = c.mode;
    Fill(l, {"c", "a", "B"});
    if (c.throws) {
      EXPECT_THROW(l.Add("b"), EStringListError);
    } else {
      int index = l.Add("b");
      EXPECT_EQ(l.IndexOf("b"), 1);
      // An ignored duplicate returns the index of the existing item, 1. An accepted one goes in
      // behind its equal and returns 2.
      EXPECT_EQ(index, 1 + (c.mode == TDuplicates::dupAccept));
    }
    EXPECT_EQ(ItemsOf(l), c.expected);
  }
  // An unsorted list accepts duplicates whatever the mode.
  TStringList plain;
  plain.Duplicates = TDuplicates::dupError;
  Fill(plain, {"x", "x"});
  EXPECT_EQ(plain.Count(), 2);
}

TEST(StringList, SortedFindAndCaseOption) {
  TStringList l;
  Fill(l, {"delta", "Alpha", "charlie", "bravo", "Charlie"});
  l.SetSorted(true);
  EXPECT_EQ(ItemsOf(l), (Items{"Alpha", "bravo", "charlie", "Charlie", "delta"}));
  int index = -1;
  EXPECT_TRUE(l.Find("CHARLIE", index));
  // charlie and Charlie are equal here, and Find() reports the first of them.
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(l.Find("beta", index));
  EXPECT_EQ(index, 1);  // where it would go
  EXPECT_FALSE(l.Find("zulu", index));
  // An index equal to the count means that the item would go at the end.
  EXPECT_EQ(index, 5);
  // The order decides positions in a sorted list, so placing or replacing an item by index is
  // refused.
  EXPECT_THROW(l.Insert(0, "x"), EStringListError);
  EXPECT_THROW(l.Put(0, "x"), EStringListError);

  // Case-sensitive: upper case sorts before lower case (ordinal), lookups are exact.
  l.SetCaseSensitive(true);
  EXPECT_EQ(ItemsOf(l), (Items{"Alpha", "Charlie", "bravo", "charlie", "delta"}));
  EXPECT_EQ(l.IndexOf("charlie"), 3);
  EXPECT_EQ(l.IndexOf("CHARLIE"), -1);
  l.Duplicates = TDuplicates::dupIgnore;
  // With case now significant, alpha is no duplicate of Alpha and is added. It lands at 2, after
  // the upper-case Alpha and Charlie and before bravo.
  l.Add("alpha");
  EXPECT_EQ(l.IndexOf("alpha"), 2);

  TStringList unsorted;
  Fill(unsorted, {"b", "A"});
  EXPECT_EQ(unsorted.IndexOf("a"), 1);
  EXPECT_TRUE(unsorted.Find("B", index));
  EXPECT_EQ(index, 0);
  unsorted.SetCaseSensitive(true);
  EXPECT_EQ(unsorted.IndexOf("a"), -1);
}

TEST(StringList, NamesAndValues) {
  TStringList l;
  Fill(l, {"Host=example", "noseparator", "Empty=", "path=a=b", "HOST=second"});
  EXPECT_EQ(l.Names(0), "Host");
  // A line without a separator has no name, so it gives an empty one.
  EXPECT_EQ(l.Names(1), "");
  // The first = splits the line and later ones belong to the value: path=a=b gives a=b.
  EXPECT_EQ(l.ValueFromIndex(3), "a=b");
  EXPECT_EQ(l.Values("host"), "example");  // first line, case ignored
  EXPECT_EQ(l.Values("noseparator"), "");
  EXPECT_EQ(l.IndexOfName("empty"), 2);
  EXPECT_EQ(l.IndexOfName("missing"), -1);

  l.SetValue("path", "c");
  EXPECT_EQ(l[3], "path=c");
  l.SetValue("new", "v");
  EXPECT_EQ(l[5], "new=v");
  l.SetValue("host", "");  // empty value deletes the first matching line
  EXPECT_EQ(l.Values("host"), "second");
  // Five lines, plus new=v, minus the deleted Host line.
  EXPECT_EQ(l.Count(), 5);

  l.SetCaseSensitive(true);
  EXPECT_EQ(l.Values("host"), "");
  EXPECT_EQ(l.Values("HOST"), "second");
}

TEST(StringList, TextLines) {
  struct Case {
    std::string text;
    Items items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {"\r\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\n\r\n", {"a", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList l;
    l.SetText(c.text);
    EXPECT_EQ(ItemsOf(l), c.items);
  }
  TStringList l;
  Fill(l, {"x", "", "y"});
  // A break follows the last item as well, which is why reading a text that ends in a break adds
  // no empty item.
  EXPECT_EQ(l.Text(), "x\r\n\r\ny\r\n");
  l.LineBreak = "\n";
  EXPECT_EQ(l.Text(), "x\n\ny\n");
  TStringList back;
  back.SetText(l.Text());
  EXPECT_EQ(ItemsOf(back), ItemsOf(l));
}

TEST(StringList, IndexErrorsAndMoves) {
  TStringList l;
  Fill(l, {"a", "b", "c"});
  EXPECT_THROW(l.Get(3), EStringListError);
  EXPECT_THROW(l.Get(-1), EStringListError);
  EXPECT_THROW(l.Delete(3), EStringListError);
  EXPECT_THROW(l.Insert(4, "x"), EStringListError);
  // Inserting at the count, here 3, appends; 4 is already out of range.
  l.Insert(3, "d");
  l.Move(0, 3);
  EXPECT_EQ(ItemsOf(l), (Items{"b", "c", "d", "a"}));
  // From b, c, d, a the exchange makes a, c, d, b, and deleting index 1 then removes c.
  l.Exchange(0, 3);
  l.Delete(1);
  EXPECT_EQ(ItemsOf(l), (Items{"a", "d", "b"}));
}

namespace {

class TCounted : public TObject {
 public:
  // Keeps a reference to the caller's counter, so the counter has to outlive the object.
  explicit TCounted(int& alive) : FAlive(alive) { ++FAlive; }
  ~TCounted() override { --FAlive; }

 private:
  int& FAlive;
};

}  // namespace

TEST(StringList, OwnedObjectsAreDestroyedWithTheirItems) {
  int alive = 0;
  {
    TStringList l(true);
    l.AddObject("a", new TCounted(alive));
    l.AddObject("b", new TCounted(alive));
    l.AddObject("c", new TCounted(alive));
    l.InsertObject(0, "z", new TCounted(alive));
    EXPECT_EQ(alive, 4);
    // z was inserted at 0, so index 1 is a; its object goes with it and b moves up to index 1.
    l.Delete(1);
    EXPECT_EQ(alive, 3);
    l.PutObject(0, new TCounted(alive));  // replaces and destroys the old object
    EXPECT_EQ(alive, 3);
    TObject* kept = l.Objects(1);
    EXPECT_EQ(l.IndexOfObject(kept), 1);

    // Assigning into a list that does not own shares the objects as observers.
    TStringList view;
    view.Assign(l);
    EXPECT_EQ(view.Objects(1), kept);
    // Assigning into another owning list copies the strings only: no double owner.
    TStringList owner2(true);
    owner2.Assign(l);
    EXPECT_EQ(owner2.Objects(1), nullptr);
  }
  // The three objects left in the owning list were destroyed with it, and neither view nor owner2
  // took part.
  EXPECT_EQ(alive, 0);

  {
    // A duplicate ignored by a sorted list leaves the object with the caller.
    TStringList l(true);
    l.SetSorted(true);
    auto* first = new TCounted(alive);
    l.AddObject("k", first);
    // This object lives on the stack, so the owning list must not adopt it. The ignored add
    // returns 0, the index of the k already there.
    TCounted second(alive);
    EXPECT_EQ(l.AddObject("K", &second), 0);
    EXPECT_EQ(l.Objects(0), first);
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);

  {
    // A list that does not own leaves the objects alone.
    TCounted o(alive);
    TStringList l;
    l.AddObject("x", &o);
    l.Clear();
    EXPECT_EQ(alive, 1);
  }
}

TEST(StringList, ReflectedAndAssignable) {
  RegisterStringListClasses();
  const ClassInfo* strings = FindClass("TStrings");
  ASSERT_NE(strings, nullptr);
  // TStrings serves as a base class here: it cannot be created itself, but it is the required base
  // for creating TStringList by name.
  EXPECT_FALSE(strings->IsCreatable());
  auto made = CreateByName("TStringList", strings);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ClassName(), "TStringList");
  EXPECT_TRUE(made->InheritsFrom("TStrings"));
  EXPECT_TRUE(made->InheritsFrom("TPersistent"));
  auto* list = dynamic_cast<TStringList*>(made.get());
  ASSERT_NE(list, nullptr);

  TStringList source;
  Fill(source, {"b", "a"});
  list->Add("old");
  list->Assign(source);
  EXPECT_EQ(ItemsOf(*list), (Items{"b", "a"}));
  // A sorted target sorts what it takes.
  TStringList sorted;
  sorted.SetSorted(true);
  sorted.Assign(source);
  EXPECT_EQ(ItemsOf(sorted), (Items{"a", "b"}));
  TPersistent other;
  // A plain TPersistent has no strings to take. The assignment throws and, as the next check
  // shows, leaves the list's content alone.
  EXPECT_THROW(list->Assign(other), EConvertError);
  EXPECT_EQ(ItemsOf(*list), (Items{"b", "a"}));
}
