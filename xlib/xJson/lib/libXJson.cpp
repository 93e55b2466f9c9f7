/*
 * Keeps the registry of live application objects and carries each object from set-up to its
 * settings file and destruction. AfterConstruction gives the object an id and a registry sequence
 * number, which the destructor later uses to take it out. Save and Load get their path from
 * SettingsFile, which checks a default name before fn builds the path, and both turn standard
 * exceptions into a logged false. One mutex guards the registry; the objects' own fields have no
 * lock.
 */
#include "libXJson.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "exefolder.h"
#include "strutils.h"
#include "textfile.h"
#include "x.json.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace fs = std::filesystem;

TAO_CLASS(TAO, rtl::TPersistent)
  .field("fAOName", &TAO::fAOName, rtl::Visibility::Private)
  .field("FAOIcon", &TAO::FAOIcon, rtl::Visibility::Private)
  .field("Ffn", &TAO::Ffn, rtl::Visibility::Private)
  .field("FAOG", &TAO::FAOG, rtl::Visibility::Private)
  .field("FAOGS", &TAO::FAOGS, rtl::Visibility::Private)
  .field("LastJson", &TAO::LastJson, rtl::Visibility::Private)
  .field("Finfo", &TAO::Finfo, rtl::Visibility::Public)
  .prop("AOName", &TAO::AOName, &TAO::SetAOName).visibility(rtl::Visibility::Public)
  .prop("AOIcon", &TAO::AOIcon, &TAO::SetAOIcon).visibility(rtl::Visibility::Public)
  .prop("fn", &TAO::fn, &TAO::Setfn).visibility(rtl::Visibility::Public)
  .readonly("AOG", &TAO::AOG)
  .prop("AOGS", &TAO::AOGS, &TAO::SetAOGS).visibility(rtl::Visibility::Public)
  .prop("info", &TAO::info, &TAO::Setinfo).visibility(rtl::Visibility::Public)
RTL_END

// ---- ao

std::atomic<bool> DisableList{false};

tAOList& ao() {
  static tAOList* list = new tAOList();  // lives until exit: objects may outlive statics
  return *list;
}

std::size_t tAOList::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.size();
}

// Scans linearly because the map is keyed by sequence number. Only addresses are compared, so
// aObject is never dereferenced and may already be freed.
bool tAOList::Contains(const TAO* aObject) const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& kv : FItems)
    if (kv.second == aObject) return true;
  return false;
}

// The mutex is not recursive, so fn must not call Count or Contains on this list either.
void tAOList::ForEach(const std::function<void(const TAO*)>& fn) const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& kv : FItems) fn(kv.second);
}

// Numbers start at 1 and are not reused after a removal, so the map's key order is the order of
// joining. aSeq is written under the lock, together with the entry it identifies.
void tAOList::Add(TAO* aObject, std::uint64_t& aSeq) {
  std::lock_guard<std::mutex> lock(FLock);
  aSeq = ++FNext;
  FItems.emplace(aSeq, aObject);
}

void tAOList::Remove(std::uint64_t aSeq) {
  std::lock_guard<std::mutex> lock(FLock);
  FItems.erase(aSeq);
}

// ---- unit functions

std::uint32_t RDTSC() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<std::uint32_t>(__rdtsc());
#else
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
#endif
}

// Without "<" the text before the first ">" is used, so "a.TFoo>" gives "TFoo"; with no closing
// ">" the result is empty. A name without a dot stays whole.
std::string GetGenericListType(const std::string& s) {
  std::string inner;
  const auto lt = s.find('<');
  if (lt == std::string::npos) {
    const auto gt = s.find('>');
    if (gt == std::string::npos) return {};
    inner = s.substr(0, gt);
  } else {
    const auto gt = s.find('>', lt + 1);
    if (gt == std::string::npos) return {};
    inner = s.substr(lt + 1, gt - lt - 1);
  }
  const auto dot = inner.find('.');
  if (dot != std::string::npos) inner.erase(0, dot + 1);
  return inner;
}

// Bytes 41 E4 42 show the fallback: 41 is copied, E4 lacks its continuation bytes and becomes C3
// A4, and scanning resumes at 42. An invalid lead byte thus never swallows the bytes after it.
std::string DecodeTextBytesLatin1Fallback(std::string_view bytes) {
  auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (starts("\xEF\xBB\xBF") || starts("\xFF\xFE") || starts("\xFE\xFF")) return rtl::DecodeTextBytes(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = 0;
    if (rtl::DecodeUtf8(bytes, i, cp, len)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      rtl::AppendUtf8(out, b);  // Latin-1: the byte is the code point
      ++i;
    }
  }
  return out;
}

// ---- TAO

TAO::~TAO() {
  // Objects made while DisableList was set, or never completed, have no entry to remove.
  if (FInList) ao().Remove(FListSeq);
}

void TAO::AfterConstruction() {
  if (FConstructed) return;
  // Set before the hook runs, so a call back into this method from AfterCreate returns at once.
  FConstructed = true;
  FAOG = std::to_string(RDTSC());
  FAOGS = FAOG;
  if (!DisableList.load()) {
    ao().Add(this, FListSeq);
    FInList = true;
  }
  // Known by name from now on (the class information registers itself when built).
  static_cast<void>(ClassType());
  // Comes last so that the hook finds the id set and the object already listed, unless DisableList
  // kept it out.
  AfterCreate();
}

std::string TAO::GetInfo() const { return Finfo.empty() ? std::string("()") : Finfo; }

std::string TAO::GetAOName() const { return fAOName.empty() ? "(" + ClassName() + ")" : fAOName; }

// Asking for the default path also creates the CFG folder. A failure there is dropped with ec and
// surfaces only when the file is used; an explicit Ffn is returned untouched.
std::string TAO::fn() const {
  if (!Ffn.empty()) return Ffn;
  const std::string folder = rtl::JoinPath(rtl::ExeFolder(), "CFG");
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string name = GetAOName();
  if (name.empty()) name = ClassName();
  return rtl::JoinPath(folder, name + ".json");
}

std::string TAO::SettingsFile() const {
  if (Ffn.empty()) {
    std::string name = GetAOName();
    if (name.empty()) name = ClassName();
    bool bad = name == "." || name == "..";
    // The cast matters where char is signed: bytes of a UTF-8 name from 0x80 up would be negative,
    // count as below 0x20 and be refused.
    for (char c : name)
      if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) bad = true;
    if (bad) throw std::runtime_error("Settings file name \"" + name + "\" is not a plain file name in CFG");
  }
  return fn();
}

bool TAO::Save() {
  try {
    const std::string file = SettingsFile();
    rtl::WriteTextFile(file, xj(this));
    std::error_code ec;
    return fs::exists(file, ec);
  } catch (const std::exception& e) {
    brel().error(e.what(), xError);
    return false;
  }
}

bool TAO::Load() {
  try {
    const std::string file = SettingsFile();
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    // Tested separately because opening a directory as a stream can succeed on some platforms.
    if (fs::is_directory(file, ec)) throw rtl::ETextFileError("Cannot open file \"" + file + "\": Is a directory");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw rtl::ETextFileError("Cannot open file \"" + file + "\"");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw rtl::ETextFileError("Cannot read file \"" + file + "\"");
    return xjtoObject(DecodeTextBytesLatin1Fallback(buf.str()), this);
  } catch (const std::exception& e) {
    brel().error(e.what(), xError);
    return false;
  }
}

void libXJsonStartup() {
  static std::once_flag once;
  // Concurrent callers wait until the first has finished; if the body throws, a later call tries
  // again.
  std::call_once(once, [] {
    static_cast<void>(ao());
    rtl::RegisterClasses<TAO>();
  });
}
