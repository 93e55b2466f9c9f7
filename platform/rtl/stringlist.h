// String lists of the run-time library: TStrings (an ordered list of strings, each with
// an optional attached object) and TStringList (adds sorting, duplicate handling, the
// case option and owned objects).
//
// Comparison: ordinal on the UTF-8 bytes; without CaseSensitive the letters A-Z and a-z
// compare equal (other characters by their bytes).
//
// Delimited text (CommaText is DelimitedText with ',' and '"'):
//   writing: items joined by the delimiter; an item holding a blank or a control
//     character (code 32 or below), the delimiter or the quote character is enclosed in
//     quote characters with inner quote characters doubled. A list of exactly one empty
//     item is written as "" so that it reads back as one item (an empty text reads
//     back as no item).
//   reading: without StrictDelimiter, blanks and control characters separate items as the
//     delimiter does (runs of them count once; blanks around a delimiter are dropped),
//     and quote characters group (doubled inside a quoted run: one quote). A delimiter
//     at the end gives one more, empty, item. With StrictDelimiter only the delimiter
//     separates and blanks are kept.
// Text: every item followed by LineBreak ("\r\n" by default); reading splits at CR LF,
// CR or LF, and a break at the very end gives no extra empty item.
// Names and values: a line "name=value" (NameValueSeparator '='); a line without the
// separator has an empty name.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "object.h"
#include "strutils.h"

namespace rtl {

class EStringListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

// Reflected as "TStrings" (base "TPersistent") and "TStringList" (creatable by name);
// neither publishes properties. RegisterStringListClasses() makes both findable by name.
class TStrings : public TPersistent {
  RTL_OBJECT(TStrings)
 public:
  TStrings();
  virtual ~TStrings();
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  const std::string& Get(int index) const;
  const std::string& operator[](int index) const { return Get(index); }
  virtual void Put(int index, std::string s);
  TObject* Objects(int index) const;
  virtual void PutObject(int index, TObject* object);

  // Appends and returns the index of the new item.
  virtual int Add(std::string s);
  // Adds s with the object attached. When a sorted list ignores s as a duplicate, the
  // object is not attached and stays the caller's.
  virtual int AddObject(std::string s, TObject* object);
  virtual void Insert(int index, std::string s);
  void InsertObject(int index, std::string s, TObject* object);
  virtual void Delete(int index);
  virtual void Clear();
  void Exchange(int a, int b);
  void Move(int from, int to);
  // Replaces the content with a copy of `source`'s strings and attached objects; a list
  // that owns its objects takes the strings only, so no object gets two owners.
  // Another TStrings source only; any other class raises EConvertError (TPersistent).
  void Assign(const TPersistent& source) override;
  void AddStrings(const TStrings& source);

  virtual int IndexOf(std::string_view s) const;
  int IndexOfObject(const TObject* object) const;
  int IndexOfName(std::string_view name) const;

  // name=value lines
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  std::string Values(std::string_view name) const;
  // Sets the value of the first line with the name; adds a line when none; an empty
  // value deletes the line.
  void SetValue(std::string_view name, std::string_view value);
  char NameValueSeparator = '=';

  std::string Text() const;
  void SetText(std::string_view text);
  std::string LineBreak = "\r\n";

  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  char Delimiter = ',';
  char QuoteChar = '"';
  bool StrictDelimiter = false;

  // DelimitedText with delimiter ',' and quote '"', whatever Delimiter/QuoteChar hold.
  std::string CommaText() const;
  void SetCommaText(std::string_view text);

  std::vector<std::string> ToVector() const;

  // The case rule of this list (TStrings: case-insensitive for A-Z).
  virtual int CompareStrings(std::string_view a, std::string_view b) const;

 protected:
  struct Item {
    std::string S;
    TObject* Object = nullptr;
  };
  // Raw access for derived lists, no checks of sorting or duplicates.
  void InsertItem(int index, std::string s, TObject* object);
  void CheckIndex(int index, bool allowEnd = false) const;
  // Called for an object leaving the list (Delete, Clear, Put of a new object).
  virtual void ReleaseObject(TObject* /*object*/) {}
  virtual bool OwnsItemObjects() const { return false; }
  std::vector<Item> FItems;

 private:
  std::string DelimitedWith(char delimiter, char quote) const;
  void SetDelimitedWith(std::string_view text, char delimiter, char quote, bool strict);
};

class TStringList : public TStrings {
  RTL_OBJECT(TStringList)
 public:
  TStringList() = default;
  explicit TStringList(bool ownsObjects) : OwnsObjects(ownsObjects) {}
  ~TStringList() override;

  // Adds the string; in a sorted list at its place, with the duplicate rule: dupIgnore
  // returns the index of the equal item already held, dupError raises EStringListError,
  // dupAccept adds after the equal items. An unsorted list accepts every string.
  int Add(std::string s) override;
  int AddObject(std::string s, TObject* object) override;
  // Raises EStringListError on a sorted list.
  void Insert(int index, std::string s) override;
  void Put(int index, std::string s) override;
  void Delete(int index) override;
  void Clear() override;

  // Binary search on a sorted list (linear search otherwise): true when found, `index`
  // the position of the first equal item or where `s` would be inserted.
  bool Find(std::string_view s, int& index) const;
  int IndexOf(std::string_view s) const override;

  bool Sorted() const { return FSorted; }
  void SetSorted(bool value);
  void Sort();
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  TDuplicates Duplicates = TDuplicates::dupIgnore;
  // When set, attached objects are destroyed with their item and with the list.
  bool OwnsObjects = false;

  int CompareStrings(std::string_view a, std::string_view b) const override;

 protected:
  void ReleaseObject(TObject* object) override;
  bool OwnsItemObjects() const override { return OwnsObjects; }

 private:
  // Index of the new item, or of the equal item kept (added false).
  int AddItem(std::string s, TObject* object, bool& added);
  bool FSorted = false;
  bool FCaseSensitive = false;
};

void RegisterStringListClasses();

}  // namespace rtl
