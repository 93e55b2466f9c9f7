// Answer objects of the file service and the path map.
//
//   TbsFile        one file or folder; its fields are the REST answer's members, its
//                  published properties what xj and the log's object dumps render
//   tbsFileList    a list of TbsFile with the folder it lists (owns its entries)
//   TBsFilePath    the answer to an auto-named upload
//   tbsPathMap     url=path lines that translate between server paths and URL-like
//                  paths; the global `PathMap` (empty unless a caller loads it)
//
// Paths are native: "/" separates the parts of a server path and of a URL form.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "datetime.h"
#include "libXJson.h"
#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"

class TbsFile : public TAO {
  RTL_OBJECT(TbsFile)
 public:
  std::string FFullFN;
  bool fExists = false;
  rtl::TDateTime fChecktime = 0;
  rtl::TDateTime FWriteTime = 0;
  rtl::TDateTime fcreatetime = 0;
  rtl::TDateTime faccesstime = 0;
  std::int64_t FSize = 0;
  std::int32_t Fattr = 0;
  bool FIsDir = false;
  bool fonclient = false;
  bool fDownloaded = false;
  std::string FError;
  bool Fdlskipped = false;
  std::string FWriteTimeS;
  std::string FAccessTimeS;
  std::string FCreateTimeS;
  std::string FCheckTimeS;
  rtl::TDateTime FsvWriteTime = 0;
  rtl::TDateTime FsvAccessTime = 0;
  rtl::TDateTime FsvCreateTime = 0;
  rtl::TDateTime FsvCheckTime = 0;
  std::string Furl;
  std::string Fext;

  // The text properties read back as date-times with the process's format settings;
  // an empty or unreadable text raises rtl::EConvertError.
  rtl::TDateTime WriteTime() const;
  rtl::TDateTime AccessTime() const;
  rtl::TDateTime CreateTime() const;
  rtl::TDateTime Checktime() const;
};
TAO_UNIT(TbsFile, "x.FileServiceTypes")

class tbsFileList : public TAO {
  RTL_OBJECT(tbsFileList)
 public:
  tbsFileList();
  std::unique_ptr<taObjectList<TbsFile>> Ffiles;
  std::string Froot;
  bool fExists = false;
  rtl::TDateTime fChecktime = 0;
  std::string Furl;

  // "FileList (<count>) <root>" with a dump of the list, then each entry's FullFN with
  // a dump of the entry, at xNormal.
  void log();
};
TAO_UNIT(tbsFileList, "x.FileServiceTypes")

class TBsFilePath : public TAO {
  RTL_OBJECT(TBsFilePath)
 public:
  std::string FFullFN;
  std::string FURL;
  std::string FError;
};
TAO_UNIT(TBsFilePath, "x.FileServiceTypes")

class tbsPathMapItem : public rtl::TObject {
  RTL_OBJECT(tbsPathMapItem)
 public:
  TBCH_BREL()
  // With a non-empty text: SetFromString.
  explicit tbsPathMapItem(const std::string& aURLPath = {});
  // url := the text before the first "=", Path := the text after it; a text without
  // "=" leaves both as they are.
  void SetFromString(const std::string& s);
  std::string Furl;
  std::string FPath;
};

class tbsPathMap : public rtl::TObject {
  RTL_OBJECT(tbsPathMap)
 public:
  TBCH_BREL()
  tbsPathMap();
  ~tbsPathMap() override;

  // Reads the lines of the file `fn` into Pathmap (replacing them), then UpdatePathMap;
  // failures are swallowed. The argument is not used: the file is `fn`.
  void Load(const std::string& afn = {});
  // Writes Pathmap to the file `fn` (replaced only when complete); failures swallowed.
  void save(const std::string& afn = {});
  // Attaches an item to every line that has none yet.
  void UpdatePathMap();
  // The item of line aIndex (0-based); nullptr when there is none.
  tbsPathMapItem* pm(int aIndex) const;
  // For every line in order, the first occurrence of its Path (case ignored) becomes
  // its url; then every "\" becomes "/".
  std::string toURL(const std::string& aPath) const;
  // For every line in order, the first occurrence of its url (case ignored) becomes
  // its Path. Paths are native, so "/" stays the separator.
  std::string toPath(const std::string& aURL) const;
  // The lines, each followed by CR LF.
  std::string Text() const;
  // Replaces the lines (each "url=path") and attaches their items.
  void SetText(const std::string& aText);
  int Count() const;

  const std::string& fn() const { return Ffn; }
  void Setfn(const std::string& v) { Ffn = v; }

  std::unique_ptr<rtl::TStringList> Fmap;      // never made
  std::unique_ptr<rtl::TStringList> fPathmap;  // owns the attached items
  std::string Ffn;

 private:
  void UpdatePathMapLocked();
  mutable std::shared_mutex FLock;  // readers: the REST workers; writer: Load, SetText
};

// The process's path map; made by the start-up function.
tbsPathMap& PathMap();

// Replaces the first occurrence of `what` in s, compared without regard to ASCII case,
// by `with`; s unchanged when there is none (or `what` is empty).
std::string ReplaceFirstCI(const std::string& s, const std::string& what, const std::string& with);

// Reads a date-time text as DateTimeToStr writes it with these settings (the short date
// pattern's order of day, month and year, then an optional time h:mm[:ss[.zzz]] with
// an optional AM/PM marker). Raises rtl::EConvertError for empty or unreadable text.
rtl::TDateTime StrToDateTime(const std::string& s, const rtl::TFormatSettings& fs);

// Start-up of the file service types: the classes known by name and `PathMap`.
void FileServiceTypesStartup();
