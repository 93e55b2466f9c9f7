/*
 * Registers the file service's answer classes and path map with the reflection layer, translates
 * paths through the map, and turns date-time texts back into values. The macro tables bind each
 * member to the name it is known by, while the time getters of the file entry parse their text
 * fields through StrToDateTime at every read. The path map keeps text lines, each with a parsed
 * item attached; translation uses only the items, so new lines take effect once
 * UpdatePathMapLocked has run. A shared mutex lets translations run side by side while SetText
 * swaps the list. FileServiceTypesStartup does the registration and makes the map.
 */
#include "x.FileServiceTypes.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "strutils.h"
#include "textfile.h"

// ---- TbsFile

TAO_CLASS(TbsFile, TAO)
  .field("FFullFN", &TbsFile::FFullFN, rtl::Visibility::Private)
  .field("fExists", &TbsFile::fExists, rtl::Visibility::Private)
  .field("fChecktime", &TbsFile::fChecktime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("FWriteTime", &TbsFile::FWriteTime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("fcreatetime", &TbsFile::fcreatetime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("faccesstime", &TbsFile::faccesstime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("FSize", &TbsFile::FSize, rtl::Visibility::Private)
  .field("Fattr", &TbsFile::Fattr, rtl::Visibility::Private)
  .field("FIsDir", &TbsFile::FIsDir, rtl::Visibility::Private)
  .field("fonclient", &TbsFile::fonclient, rtl::Visibility::Private)
  .field("fDownloaded", &TbsFile::fDownloaded, rtl::Visibility::Private)
  .field("FError", &TbsFile::FError, rtl::Visibility::Private)
  .field("Fdlskipped", &TbsFile::Fdlskipped, rtl::Visibility::Private)
  .field("FWriteTimeS", &TbsFile::FWriteTimeS, rtl::Visibility::Private)
  .field("FAccessTimeS", &TbsFile::FAccessTimeS, rtl::Visibility::Private)
  .field("FCreateTimeS", &TbsFile::FCreateTimeS, rtl::Visibility::Private)
  .field("FCheckTimeS", &TbsFile::FCheckTimeS, rtl::Visibility::Private)
  .field("FsvWriteTime", &TbsFile::FsvWriteTime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("FsvAccessTime", &TbsFile::FsvAccessTime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("FsvCreateTime", &TbsFile::FsvCreateTime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("FsvCheckTime", &TbsFile::FsvCheckTime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("Furl", &TbsFile::Furl, rtl::Visibility::Private)
  .field("Fext", &TbsFile::Fext, rtl::Visibility::Private)
  .prop("svWriteTime", &TbsFile::FsvWriteTime).as(rtl::TypeKind::DateTime)
  .prop("svAccessTime", &TbsFile::FsvAccessTime).as(rtl::TypeKind::DateTime)
  .prop("svCreateTime", &TbsFile::FsvCreateTime).as(rtl::TypeKind::DateTime)
  .prop("svCheckTime", &TbsFile::FsvCheckTime).as(rtl::TypeKind::DateTime)
  .prop("FullFN", &TbsFile::FFullFN)
  .prop("WriteTimeS", &TbsFile::FWriteTimeS)
  .prop("AccessTimeS", &TbsFile::FAccessTimeS)
  .prop("CreateTimeS", &TbsFile::FCreateTimeS)
  .prop("Size", &TbsFile::FSize)
  .prop("attr", &TbsFile::Fattr)
  .prop("Exists", &TbsFile::fExists)
  .prop("CheckTimeS", &TbsFile::FCheckTimeS)
  .prop("IsDir", &TbsFile::FIsDir)
  .prop("onClient", &TbsFile::fonclient)
  .prop("downloaded", &TbsFile::fDownloaded)
  .prop("dlskipped", &TbsFile::Fdlskipped)
  .prop("Error", &TbsFile::FError)
  .prop("url", &TbsFile::Furl)
  .prop("ext", &TbsFile::Fext)
  .readonly("WriteTime", &TbsFile::WriteTime).as(rtl::TypeKind::DateTime).visibility(rtl::Visibility::Public)
  .readonly("AccessTime", &TbsFile::AccessTime).as(rtl::TypeKind::DateTime).visibility(rtl::Visibility::Public)
  .readonly("CreateTime", &TbsFile::CreateTime).as(rtl::TypeKind::DateTime).visibility(rtl::Visibility::Public)
  .readonly("Checktime", &TbsFile::Checktime).as(rtl::TypeKind::DateTime).visibility(rtl::Visibility::Public)
RTL_END

rtl::TDateTime TbsFile::WriteTime() const { return StrToDateTime(FWriteTimeS, rtl::GetFormatSettings()); }
// Parses the text field at each call and ignores the stored faccesstime, so a new object raises
// here until FAccessTimeS is filled.
rtl::TDateTime TbsFile::AccessTime() const { return StrToDateTime(FAccessTimeS, rtl::GetFormatSettings()); }
rtl::TDateTime TbsFile::CreateTime() const { return StrToDateTime(FCreateTimeS, rtl::GetFormatSettings()); }
rtl::TDateTime TbsFile::Checktime() const { return StrToDateTime(FCheckTimeS, rtl::GetFormatSettings()); }

// ---- tbsFileList

TAO_CLASS(tbsFileList, TAO)
  .field("Ffiles", &tbsFileList::Ffiles, rtl::Visibility::Private)
  .field("Froot", &tbsFileList::Froot, rtl::Visibility::Private)
  .field("fExists", &tbsFileList::fExists, rtl::Visibility::Private)
  .field("fChecktime", &tbsFileList::fChecktime, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("Furl", &tbsFileList::Furl, rtl::Visibility::Private)
  .readonly("files", &tbsFileList::Ffiles)
  .prop("root", &tbsFileList::Froot)
  .prop("Exists", &tbsFileList::fExists)
  .prop("Checktime", &tbsFileList::fChecktime).as(rtl::TypeKind::DateTime)
  .prop("url", &tbsFileList::Furl)
RTL_END

tbsFileList::tbsFileList() : Ffiles(std::make_unique<taObjectList<TbsFile>>()) {}

void tbsFileList::log() {
  brel().Send(rtl::Variant("FileList (" + std::to_string(Ffiles->Count()) + ") " + Froot),
              static_cast<const rtl::TObject*>(this), xNormal);
  // Entries are dereferenced unchecked, so the list must hold no null entry.
  for (const auto& f : Ffiles->Items)
    brel().Send(rtl::Variant(f->FFullFN), static_cast<const rtl::TObject*>(f.get()), xNormal);
}

// ---- TBsFilePath

TAO_CLASS(TBsFilePath, TAO)
  .field("FFullFN", &TBsFilePath::FFullFN, rtl::Visibility::Private)
  .field("FURL", &TBsFilePath::FURL, rtl::Visibility::Private)
  .field("FError", &TBsFilePath::FError, rtl::Visibility::Private)
  .prop("FullFN", &TBsFilePath::FFullFN)
  .prop("URL", &TBsFilePath::FURL)
  .prop("Error", &TBsFilePath::FError)
RTL_END

// ---- path map

RTL_CLASS(tbsPathMapItem, rtl::TObject)
  .prop("url", &tbsPathMapItem::Furl)
  .prop("Path", &tbsPathMapItem::FPath)
RTL_END

tbsPathMapItem::tbsPathMapItem(const std::string& aURLPath) {
  if (!aURLPath.empty()) SetFromString(aURLPath);
}

// Only the first "=" splits, so a path may hold more of them: "a=b=c" gives Furl "a" and FPath
// "b=c".
void tbsPathMapItem::SetFromString(const std::string& s) {
  const auto eq = s.find('=');
  if (eq == std::string::npos) return;
  Furl = s.substr(0, eq);
  FPath = s.substr(eq + 1);
}

RTL_CLASS(tbsPathMap, rtl::TObject, rtl::creatable)
  .readonly("Pathmap", &tbsPathMap::fPathmap)
  .prop("fn", &tbsPathMap::Ffn).visibility(rtl::Visibility::Public)
RTL_END

tbsPathMap::tbsPathMap() : fPathmap(std::make_unique<rtl::TStringList>(true)) {}

tbsPathMap::~tbsPathMap() = default;

std::string ReplaceFirstCI(const std::string& s, const std::string& what, const std::string& with) {
  // An empty `what` would be found at position 0 and put `with` in front of every text; this
  // return makes map items with an empty side harmless.
  if (what.empty() || what.size() > s.size()) return s;
  const std::string ls = rtl::LowerCase(s);
  const std::string lw = rtl::LowerCase(what);
  // The match may lie anywhere in s, not just at its start. The offset found in the lowered copy
  // is applied to s itself, which relies on LowerCase keeping the length and position of the
  // bytes.
  const auto at = ls.find(lw);
  if (at == std::string::npos) return s;
  return s.substr(0, at) + with + s.substr(at + what.size());
}

// The caller must hold FLock exclusively, since this changes the list. Lines that already have an
// item are passed over, so a repeated call neither parses them again nor replaces items a caller
// may hold.
void tbsPathMap::UpdatePathMapLocked() {
  for (int i = 0; i < fPathmap->Count(); ++i)
    if (!fPathmap->Objects(i)) fPathmap->PutObject(i, new tbsPathMapItem(fPathmap->Get(i)));
}

void tbsPathMap::UpdatePathMap() {
  std::unique_lock lock(FLock);
  UpdatePathMapLocked();
}

void tbsPathMap::Load(const std::string&) {
  try {
    std::string name;
    {
      // The shared lock ends with this block because SetText below takes the same mutex
      // exclusively; still holding it there would deadlock.
      std::shared_lock lock(FLock);
      name = Ffn;
    }
    const std::string text = DecodeTextBytesLatin1Fallback(rtl::ReadTextFile(name));
    SetText(text);
  } catch (...) {
    // a map that cannot be read stays as it was
  }
}

void tbsPathMap::save(const std::string&) {
  try {
    std::string name;
    std::string text;
    {
      std::shared_lock lock(FLock);
      name = Ffn;
      // Reads the list directly instead of calling Text(), which would lock FLock a second time on
      // this thread; std::shared_mutex does not allow that. The copy lets the file be written
      // after the lock is released.
      text = fPathmap->Text();
    }
    rtl::WriteTextFile(name, text);
  } catch (...) {
    // the earlier file stays as it was
  }
}

void tbsPathMap::SetText(const std::string& aText) {
  // The new list is filled before the lock is taken, so translations are held up only for the swap
  // and the attaching of items.
  auto lines = std::make_unique<rtl::TStringList>(true);
  lines->SetText(aText);
  std::unique_lock lock(FLock);
  fPathmap = std::move(lines);
  // Runs under the same lock as the swap, so no translation sees the new lines without their
  // items.
  UpdatePathMapLocked();
}

std::string tbsPathMap::Text() const {
  std::shared_lock lock(FLock);
  return fPathmap->Text();
}

int tbsPathMap::Count() const {
  std::shared_lock lock(FLock);
  return fPathmap->Count();
}

// The pointer is borrowed: the list owns the item, and SetText or a successful Load replaces that
// list, so do not keep it across either call.
tbsPathMapItem* tbsPathMap::pm(int aIndex) const {
  std::shared_lock lock(FLock);
  if (aIndex < 0 || aIndex >= fPathmap->Count()) return nullptr;
  return dynamic_cast<tbsPathMapItem*>(fPathmap->Objects(aIndex));
}

std::string tbsPathMap::toURL(const std::string& aPath) const {
  std::string s = aPath;
  {
    std::shared_lock lock(FLock);
    // Each line works on the result of the one before, so line order matters.
    for (int i = 0; i < fPathmap->Count(); ++i)
      if (auto* item = dynamic_cast<tbsPathMapItem*>(fPathmap->Objects(i))) s = ReplaceFirstCI(s, item->FPath, item->Furl);
  }
  // Runs after all lines, so that a Path written with "\" can still match. With the line
  // "/d=C:\data", "c:\DATA\x\a.txt" first becomes "/d\x\a.txt" and then "/d/x/a.txt".
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Uses the items the other way round, again in line order: with the line "/files=/srv/data",
// "/FILES/a.txt" becomes "/srv/data/a.txt". A URL that no line matches comes back unchanged.
std::string tbsPathMap::toPath(const std::string& aURL) const {
  std::string s = aURL;
  std::shared_lock lock(FLock);
  for (int i = 0; i < fPathmap->Count(); ++i)
    if (auto* item = dynamic_cast<tbsPathMapItem*>(fPathmap->Objects(i))) s = ReplaceFirstCI(s, item->Furl, item->FPath);
  return s;
}

tbsPathMap& PathMap() {
  // Initialization of a local static is thread-safe, so simultaneous first callers get the same
  // map. It is never deleted, so code running during static destruction can still use it.
  static tbsPathMap* map = new tbsPathMap();  // lives until exit
  return *map;
}

// ---- date-time text

namespace {

[[noreturn]] void BadDateTime(const std::string& s) {
  throw rtl::EConvertError("'" + s + "' is not a valid date and time");
}

// Order of day, month and year in a date pattern ('d', 'm', 'y').
std::string DateOrder(const std::string& pattern) {
  std::string order;
  for (char c : pattern) {
    // The cast matters because tolower is undefined for negative char values, which non-ASCII
    // bytes can give.
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order.push_back(l);
  }
  // Repeated letters were dropped, so three letters mean one of each: "dd.mm.yyyy" gives "dmy". A
  // pattern lacking one of them falls back to "mdy".
  return order.size() == 3 ? order : "mdy";
}

}  // namespace

// Moves one index, i, through the text from left to right; every mismatch ends in BadDateTime,
// which does not return. A date without a time gives midnight.
rtl::TDateTime StrToDateTime(const std::string& s, const rtl::TFormatSettings& fs) {
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  // Reads at most maxDigits digits and leaves i on the first character not taken; false means
  // there was no digit at all. Surplus digits stay for the next check to meet.
  auto number = [&](int& out, int maxDigits) -> bool {
    std::size_t start = i;
    out = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < static_cast<std::size_t>(maxDigits))
      out = out * 10 + (s[i++] - '0');
    return i > start;
  };
  skipBlanks();
  int parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != fs.DateSeparator) BadDateTime(s);
      ++i;
    }
    // Four digits are allowed in each position because the year may stand in any of them; the
    // order is applied only afterwards.
    if (!number(parts[k], 4)) BadDateTime(s);
  }
  const std::string order = DateOrder(fs.ShortDateFormat);
  int year = 0, month = 0, day = 0;
  for (int k = 0; k < 3; ++k) {
    if (order[k] == 'y') year = parts[k];
    else if (order[k] == 'm') month = parts[k];
    else day = parts[k];
  }
  // Short years turn at 50: 49 becomes 2049 and 50 becomes 1950.
  if (year < 100) year += year < 50 ? 2000 : 1900;
  int hour = 0, minute = 0, second = 0, msec = 0;
  skipBlanks();
  if (i < s.size()) {
    if (!number(hour, 2)) BadDateTime(s);
    if (i >= s.size() || s[i] != fs.TimeSeparator) BadDateTime(s);
    ++i;
    if (!number(minute, 2)) BadDateTime(s);
    if (i < s.size() && s[i] == fs.TimeSeparator) {
      ++i;
      if (!number(second, 2)) BadDateTime(s);
      if (i < s.size() && s[i] == fs.DecimalSeparator) {
        ++i;
        // The digits count as whole milliseconds, so ".250" gives 250.
        if (!number(msec, 3)) BadDateTime(s);
      }
    }
    skipBlanks();
    if (i < s.size()) {
      // The whole remainder must be the marker, in the settings' wording or as plain AM or PM; any
      // other trailing text is an error.
      const std::string rest = s.substr(i);
      const bool am = rtl::SameText(rest, fs.TimeAMString) || rtl::SameText(rest, "AM");
      const bool pm = rtl::SameText(rest, fs.TimePMString) || rtl::SameText(rest, "PM");
      if (!am && !pm) BadDateTime(s);
      if (hour < 1 || hour > 12) BadDateTime(s);
      // On the 12-hour clock 12 AM is hour 0 and 12 PM stays 12, while 3 PM becomes 15.
      if (am && hour == 12) hour = 0;
      if (pm && hour != 12) hour += 12;
    }
  }
  rtl::TDateTime out = 0;
  // Apart from the 12-hour check, no part has been range-checked so far; a refusal here raises the
  // same error as a malformed text.
  if (!rtl::TryEncodeDateTime(year, month, day, hour, minute, second, msec, out)) BadDateTime(s);
  return out;
}

void FileServiceTypesStartup() {
  static std::once_flag once;
  // Simultaneous callers wait until the first has finished; if it throws, the flag stays unset and
  // the next call tries again.
  std::call_once(once, [] {
    libXJsonStartup();
    rtl::RegisterClasses<TbsFile, tbsFileList, TBsFilePath, tbsPathMapItem, tbsPathMap,
                         taObjectList<TbsFile>>();
    // Called only for its effect: the map is made during start-up and not at first use.
    static_cast<void>(PathMap());
  });
}
