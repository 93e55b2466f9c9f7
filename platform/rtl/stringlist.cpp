/*
 * Implements a list of strings, each with an optional object pointer, plus conversions to and from
 * name/value lines, multi-line text and delimited text. TStrings does the storage work on FItems;
 * TStringList adds sorting, duplicate handling and object ownership on top of it. Insertions end
 * in InsertItem, and objects that leave the list pass through ReleaseObject, which is where
 * TStringList deletes them if it owns them. While a TStringList is sorted, its lookups are binary
 * searches, so the item order must agree with CompareStrings.
 */
#include "stringlist.h"

#include <algorithm>

#include "reflection.h"

namespace rtl {

namespace {

// The cast keeps bytes above 127 out: 0xC3 would be -61 as a signed char and count as a control
// character.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// ---------------------------------------------------------------- TStrings

TStrings::TStrings() = default;
TStrings::~TStrings() = default;

// With allowEnd, Count() itself is valid, as an insert position needs. On an empty list the limit
// is otherwise -1, so every index throws. Callers rely on this check before they cast the index to
// size_t.
void TStrings::CheckIndex(int index, bool allowEnd) const {
  int limit = allowEnd ? Count() : Count() - 1;
  if (index < 0 || index > limit)
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStrings::Get(int index) const {
  CheckIndex(index);
  return FItems[static_cast<std::size_t>(index)].S;
}

void TStrings::Put(int index, std::string s) {
  CheckIndex(index);
  FItems[static_cast<std::size_t>(index)].S = std::move(s);
}

TObject* TStrings::Objects(int index) const {
  CheckIndex(index);
  return FItems[static_cast<std::size_t>(index)].Object;
}

void TStrings::PutObject(int index, TObject* object) {
  CheckIndex(index);
  TObject*& slot = FItems[static_cast<std::size_t>(index)].Object;
  // Storing the same pointer again must do nothing, or an owning list would delete the object it
  // keeps. The slot is updated before the release so that it never holds a deleted object.
  if (slot != object) {
    TObject* old = slot;
    slot = object;
    ReleaseObject(old);
  }
}

// Does no sort check, so TStringList can use it to place an item at the position it has worked
// out.
void TStrings::InsertItem(int index, std::string s, TObject* object) {
  CheckIndex(index, true);
  FItems.insert(FItems.begin() + index, Item{std::move(s), object});
}

int TStrings::Add(std::string s) {
  int index = Count();
  Insert(index, std::move(s));
  return index;
}

int TStrings::AddObject(std::string s, TObject* object) {
  int index = Add(std::move(s));
  // A sorted list that ignored a duplicate returns the index of the item it holds:
  // the object then replaces that item's object.
  PutObject(index, object);
  return index;
}

void TStrings::Insert(int index, std::string s) { InsertItem(index, std::move(s), nullptr); }

// Insert comes first: when it throws, as on a sorted TStringList, the object has not been attached
// and remains the caller's.
void TStrings::InsertObject(int index, std::string s, TObject* object) {
  Insert(index, std::move(s));
  PutObject(index, object);
}

void TStrings::Delete(int index) {
  CheckIndex(index);
  TObject* old = FItems[static_cast<std::size_t>(index)].Object;
  // The item leaves the list before its object is released, so a destructor that looks at the list
  // finds no dangling pointer.
  FItems.erase(FItems.begin() + index);
  ReleaseObject(old);
}

void TStrings::Clear() {
  std::vector<Item> old;
  // The list is already empty when the first object is released, for the same reason as in Delete.
  old.swap(FItems);
  for (auto& item : old) ReleaseObject(item.Object);
}

void TStrings::Exchange(int a, int b) {
  CheckIndex(a);
  CheckIndex(b);
  std::swap(FItems[static_cast<std::size_t>(a)], FItems[static_cast<std::size_t>(b)]);
}

// The item ends up at index to, counted after its removal: moving 0 to 2 in A B C D gives B C A D.
// Its object travels along and is not released.
void TStrings::Move(int from, int to) {
  CheckIndex(from);
  CheckIndex(to);
  Item item = std::move(FItems[static_cast<std::size_t>(from)]);
  FItems.erase(FItems.begin() + from);
  FItems.insert(FItems.begin() + to, std::move(item));
}

void TStrings::Assign(const TPersistent& source) {
  const auto* strings = dynamic_cast<const TStrings*>(&source);
  if (!strings) {
    TPersistent::Assign(source);
    return;
  }
  // Without this test, Clear would empty the source before it is copied.
  if (strings == this) return;
  Clear();
  AddStrings(*strings);
}

void TStrings::AddStrings(const TStrings& source) {
  if (&source == this) {
    // Adding to FItems while iterating over it would invalidate the iterators, so the loop runs
    // over a copy. The new items get no objects, which keeps one object from being held by two
    // items.
    std::vector<Item> copy = FItems;
    for (auto& item : copy) AddObject(item.S, nullptr);
    return;
  }
  // A list that owns its objects takes only the strings, since the source still holds the same
  // pointers and the objects could be deleted twice.
  bool takeObjects = !OwnsItemObjects();
  for (const auto& item : source.FItems) AddObject(item.S, takeObjects ? item.Object : nullptr);
}

int TStrings::CompareStrings(std::string_view a, std::string_view b) const {
  return CompareText(a, b, false);
}

int TStrings::IndexOf(std::string_view s) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(FItems[static_cast<std::size_t>(i)].S, s) == 0) return i;
  return -1;
}

int TStrings::IndexOfObject(const TObject* object) const {
  for (int i = 0; i < Count(); ++i)
    if (FItems[static_cast<std::size_t>(i)].Object == object) return i;
  return -1;
}

// Splits at the first separator, as ValueFromIndex does: with '=' the line "a=b=c" has the name
// "a" and the value "b=c". A line without a separator gives an empty string for both.
std::string TStrings::Names(int index) const {
  const std::string& s = Get(index);
  auto p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::ValueFromIndex(int index) const {
  const std::string& s = Get(index);
  auto p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStrings::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = FItems[static_cast<std::size_t>(i)].S;
    auto p = s.find(NameValueSeparator);
    if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0)
      return i;
  }
  return -1;
}

// An absent name and a name with an empty value both read as an empty string; IndexOfName tells
// them apart.
std::string TStrings::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  // An empty value removes the line, and its object with it. Replacing a value through Put changes
  // only the string, so position and object stay.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = std::string(name) + NameValueSeparator + std::string(value);
  if (i < 0)
    Add(std::move(line));
  else
    Put(i, std::move(line));
}

// Every item is followed by LineBreak, including the last one.
std::string TStrings::Text() const {
  std::string out;
  for (const auto& item : FItems) {
    out += item.S;
    out += LineBreak;
  }
  return out;
}

void TStrings::SetText(std::string_view text) {
  Clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      Add(std::string(text.substr(start)));
      break;
    }
    Add(std::string(text.substr(start, end - start)));
    start = end + 1;
    // "\r\n" counts as one break, while a lone "\r" or "\n" also ends a line. So "a\r\n\nb\n"
    // gives "a", "" and "b"; the break at the end adds no further item.
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
}

std::string TStrings::DelimitedWith(char delimiter, char quote) const {
  // A single empty item is written as two quotes, because an empty result stands for an empty
  // list.
  if (Count() == 1 && FItems[0].S.empty()) return std::string(2, quote);
  std::string out;
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) out += delimiter;
    const std::string& s = FItems[i].S;
    bool needsQuotes = std::any_of(s.begin(), s.end(), [&](char c) {
      return IsBlankOrControl(c) || c == delimiter || c == quote;
    });
    if (!needsQuotes) {
      out += s;
      continue;
    }
    out += quote;
    for (char c : s) {
      // Quotes inside a quoted item are doubled: with '"' as quote, a"b becomes "a""b".
      if (c == quote) out += quote;
      out += c;
    }
    out += quote;
  }
  return out;
}

// Reverses DelimitedWith. Unless strict is set, blanks and control characters also separate items,
// and those around a delimiter are dropped: "a b , c" gives three items, but with strict two, "a b
// " and " c". Two delimiters in a row give an empty item.
void TStrings::SetDelimitedWith(std::string_view text, char delimiter, char quote,
                                bool strict) {
  Clear();
  auto separates = [&](char c) { return !strict && IsBlankOrControl(c); };
  std::size_t p = 0, n = text.size();
  auto skipBlanks = [&] {
    while (p < n && separates(text[p])) ++p;
  };
  skipBlanks();
  if (p >= n) return;
  for (;;) {
    // One item: quoted runs and plain characters up to a separator.
    std::string item;
    while (p < n && text[p] != delimiter && !separates(text[p])) {
      if (text[p] == quote) {
        ++p;
        // Inside quotes, delimiters and blanks are ordinary characters and a doubled quote stands
        // for one. A run may start in the middle of an item, so ab"c d"e reads as "abc de". A
        // missing closing quote lets the run reach the end of the text.
        while (p < n) {
          if (text[p] == quote) {
            if (p + 1 < n && text[p + 1] == quote) {
              item += quote;
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          item += text[p++];
        }
      } else {
        item += text[p++];
      }
    }
    Add(std::move(item));
    skipBlanks();
    if (p >= n) return;
    // If only blanks separated the items, p is already at the start of the next one and there is
    // nothing to step over.
    if (text[p] == delimiter) {
      ++p;
      skipBlanks();
      if (p >= n) {
        Add(std::string());  // a delimiter at the end: one more, empty, item
        return;
      }
    }
  }
}

std::string TStrings::DelimitedText() const { return DelimitedWith(Delimiter, QuoteChar); }

void TStrings::SetDelimitedText(std::string_view text) {
  SetDelimitedWith(text, Delimiter, QuoteChar, StrictDelimiter);
}

std::string TStrings::CommaText() const { return DelimitedWith(',', '"'); }

void TStrings::SetCommaText(std::string_view text) { SetDelimitedWith(text, ',', '"', false); }

std::vector<std::string> TStrings::ToVector() const {
  std::vector<std::string> out;
  out.reserve(FItems.size());
  for (const auto& item : FItems) out.push_back(item.S);
  return out;
}

// ---------------------------------------------------------------- TStringList

TStringList::~TStringList() {
  // Release owned objects while this class's ReleaseObject is still in place.
  Clear();
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
  return CompareText(a, b, FCaseSensitive);
}

// The flag is read at the moment of release, so changing OwnsObjects also affects objects already
// in the list.
void TStringList::ReleaseObject(TObject* object) {
  if (OwnsObjects) delete object;
}

// On a miss, index is where the string would be inserted: the end of an unsorted list, or the
// place that keeps a sorted one in order.
bool TStringList::Find(std::string_view s, int& index) const {
  if (!FSorted) {
    index = TStrings::IndexOf(s);
    if (index >= 0) return true;
    index = Count();
    return false;
  }
  // Finds the first item not less than s, so a run of equal items yields its lowest index. In a,
  // c, c, e a search for "c" gives 1, and one for "d" gives 3 and false.
  int lo = 0, hi = Count();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (CompareStrings(FItems[static_cast<std::size_t>(mid)].S, s) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  index = lo;
  return lo < Count() && CompareStrings(FItems[static_cast<std::size_t>(lo)].S, s) == 0;
}

int TStringList::IndexOf(std::string_view s) const {
  if (!FSorted) return TStrings::IndexOf(s);
  int index;
  return Find(s, index) ? index : -1;
}

int TStringList::Add(std::string s) {
  bool added;
  return AddItem(std::move(s), nullptr, added);
}

int TStringList::AddObject(std::string s, TObject* object) {
  bool added;
  return AddItem(std::move(s), object, added);
}

int TStringList::AddItem(std::string s, TObject* object, bool& added) {
  added = false;
  // An unsorted list appends here and never looks at Duplicates; in a sorted one Find overwrites
  // the index.
  int index = Count();
  if (FSorted && Find(s, index)) {
    switch (Duplicates) {
      case TDuplicates::dupIgnore: return index;
      case TDuplicates::dupError:
        throw EStringListError("String list does not allow duplicates");
      case TDuplicates::dupAccept:
        // Steps past the equal items so that they stay in the order they were added: a new "c" in
        // a, c, c, e goes to index 3.
        while (index < Count() && CompareStrings(FItems[static_cast<std::size_t>(index)].S, s) == 0)
          ++index;
        break;
    }
  }
  InsertItem(index, std::move(s), object);
  added = true;
  return index;
}

void TStringList::Insert(int index, std::string s) {
  // A position chosen by the caller could break the order that Find depends on. AddItem avoids
  // this check by calling InsertItem directly.
  if (FSorted) throw EStringListError("Operation not allowed on sorted list");
  InsertItem(index, std::move(s), nullptr);
}

void TStringList::Put(int index, std::string s) {
  if (FSorted) throw EStringListError("Operation not allowed on sorted list");
  TStrings::Put(index, std::move(s));
}

void TStringList::Delete(int index) { TStrings::Delete(index); }

void TStringList::Clear() { TStrings::Clear(); }

void TStringList::Sort() {
  // The sort is stable, so items that compare equal keep their relative order. Objects move with
  // their strings.
  std::stable_sort(FItems.begin(), FItems.end(), [this](const Item& a, const Item& b) {
    return CompareStrings(a.S, b.S) < 0;
  });
}

void TStringList::SetSorted(bool value) {
  // Duplicates already in the list remain, whatever the Duplicates setting. Turning sorting off
  // leaves the items in their present order.
  if (value && !FSorted) Sort();
  FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == FCaseSensitive) return;
  FCaseSensitive = value;
  // The comparison has just changed, and the old order may not suit it: "B" before "a" can be
  // right for one mode and wrong for the other, which would mislead the binary search.
  if (FSorted) Sort();
}

void RegisterStringListClasses() { RegisterClasses<TStrings, TStringList>(); }

}  // namespace rtl

// Both classes are described under names without the namespace. Only TStringList is marked
// rtl::creatable.
RTL_CLASS_NAMED(rtl::TStrings, "TStrings", rtl::TPersistent)
RTL_END

RTL_CLASS_NAMED(rtl::TStringList, "TStringList", rtl::TStrings, rtl::creatable)
RTL_END
