// x.json.items: JSON items and their savers.
//
// A `tXJItem` records one rendering of the front end (x.json.h): the object's JSON
// text with the object, its names and the persistence log of the write. A saver stores
// items and reads them back. `tXJSaverVCL` keeps them as files in its folder (by default
// the executable's folder): one ".json" file per item holding the item's JSON text, or
// INI files with one section per item (section = item name, key "json" = the text,
// key "meta" = an item descriptor, the `MetaJson` text, read by `LoadMeta`).
//
// File names never leave the saver's folder: a name is joined to the folder (it may
// name a file in a sub-folder), and a rooted name must lie inside the folder. A name
// that leaves the folder, or names no file in it, is refused with a logged error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"

class tXJOps;

class tXJItem : public rtl::TObject {
  RTL_OBJECT(tXJItem)
 public:
  TBCH_BREL()
  tXJItem();
  ~tXJItem() override;

  std::string Fjson;                           // published `json`
  std::string Fname;                           // published `name`
  rtl::TObject* FaObject = nullptr;            // public `aObject`, not owned
  bool FIsComp = false;                        // published `IsComp`
  std::string Fclassname;                      // published `classname`
  std::string FownerName;                      // published `ownerName`
  std::string FParentName;                     // published `ParentName`
  std::unique_ptr<rtl::TStringList> Fproplist;  // public `proplist`
  std::string FUIName;                         // public `UIName`
  std::unique_ptr<rtl::TStringList> FParseLog;  // published `ParseLog`
  tXJOps* FXJO = nullptr;                      // public `XJO`, not owned

  // The item's descriptor: the item itself in the persistence format, written in the
  // exclusion mode without its `json` and `ParseLog`. Setting it loads such a text into
  // the item (plain load); raises on an empty text or one that does not load.
  std::string MetaJson();
  void SetMetaJson(const std::string& Value);
  // `json` re-laid with 4 blanks per level, members in their order; raises when `json`
  // is not a JSON object.
  std::string niceJson() const;
};

// The item list of a front-end settings object. `items` is the list in order; the list
// keeps every item it was given alive until it ends, also after `clear`.
class tXJItemList {
 public:
  tXJItemList() = default;
  tXJItemList(const tXJItemList&) = delete;
  tXJItemList& operator=(const tXJItemList&) = delete;

  tXJItem* Add(std::unique_ptr<tXJItem> item);
  void clear() { items.clear(); }
  // Back to what a new list holds: the items are freed, also those kept after `clear`.
  void reset() {
    items.clear();
    FKept.clear();
  }
  size_t Count() const { return items.size(); }
  tXJItem* operator[](size_t i) const { return items[i]; }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  std::vector<tXJItem*> items;

 private:
  std::vector<std::unique_ptr<tXJItem>> FKept;
};

// The abstract saver: every operation does nothing.
class txjSaver : public rtl::TObject {
  RTL_OBJECT(txjSaver)
 public:
  TBCH_BREL()
  txjSaver() = default;
  ~txjSaver() override = default;

  // The items the saver works on; neither made nor freed by the saver.
  tXJItemList* Fitems = nullptr;
  tXJItemList* items() const { return Fitems; }
  void Setitems(tXJItemList* Value) { Fitems = Value; }

  virtual std::int32_t SaveItemToFile(tXJItem* aItem, const std::string& afn, const std::string& aname);
  virtual std::int32_t LoadMeta(const std::string& afn);
  virtual std::int32_t SaveAllToFiles();
  virtual std::int32_t SaveAllToSingleFile(const std::string& afn);
  virtual std::int32_t SavetoDB(tXJItem* aItem, const std::string& aname);
  virtual std::string LoadItemFromFile(const std::string& afn, const std::string& aname);
};

class tXJSaverVCL : public txjSaver {
  RTL_OBJECT(tXJSaverVCL)
 public:
  TBCH_BREL()
  // `folder` := the executable's folder.
  tXJSaverVCL();

  const std::string& folder() const { return Ffolder; }
  // Stores the folder (separators as "/", no trailing one) and makes it with all missing
  // parents.
  void SetFolder(const std::string& Value);

  // The full name of the file `aname` (+ `aext` unless the name already holds it) in
  // `afolder` (empty: `folder`); empty after a logged refusal.
  std::string GetFN(const std::string& aname, const std::string& aext, const std::string& afolder = {});
  // The full name for a caller's file name: ".json" added when it has no extension; a
  // rooted name is kept (its folder made) when it lies inside `folder`; any other name is
  // taken inside `folder`. Empty after a logged refusal.
  std::string CheckPath(const std::string& afn, const std::string& aext);

  // 0 when the item was written; -1 (logged) when it was not.
  std::int32_t SaveItemToFile(tXJItem* aItem, const std::string& afn, const std::string& aname) override;
  // The number of items made from the INI file's sections; -1 when there is no file
  // (the name as given, inside `folder`). An item whose name would leave the folder is
  // logged and skipped.
  std::int32_t LoadMeta(const std::string& afn) override;
  // Every item to its own ".json" file; 0, or -1 when any of them was not written.
  std::int32_t SaveAllToFiles() override;
  // Every item into one file (an INI file: one section each); 0, or -1 when any item was
  // not written. Several items are refused for a ".json" file, which holds one.
  std::int32_t SaveAllToSingleFile(const std::string& afn) override;
  std::int32_t SavetoDB(tXJItem* aItem, const std::string& aname) override;
  // The stored JSON text, or an empty text. A failed file read is raised to the caller.
  std::string LoadItemFromFile(const std::string& afn, const std::string& aname) override;

  bool INIWriteItem(const std::string& afn, tXJItem* aItem);
  std::string INIReadJson(const std::string& afn, const std::string& asection);
  std::unique_ptr<rtl::TStringList> INIGetNames(const std::string& afn);

 private:
  std::string Ffolder;
};

// `afolder` and `aname` joined with exactly one "/" ("\" counts as "/"; a separator
// ending the folder or starting the name is not doubled); empty when the result lies
// outside the folder or names no file inside it (empty name, "..", "sub/..").
std::string xjJoinInside(const std::string& afolder, const std::string& aname);
