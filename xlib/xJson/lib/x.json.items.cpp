/*
 * Stores items as .json files or INI sections and reads them back, with names resolved inside the
 * saver's folder. A save or load first turns the caller's name into a path through CheckPath or
 * GetFN, which test it against the folder; the path's extension then picks the format. A refused
 * name is logged and ends as -1 or an empty text, so callers must test results. LoadMeta builds
 * items from INI descriptors and hands them to the shared list, which has to be set beforehand.
 */
#include "x.json.items.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "exefolder.h"
#include "inifile.h"
#include "jsonmodel.h"
#include "strutils.h"
#include "textfile.h"
#include "x.Persistence.h"
#include "x.json.settings.h"

namespace fs = std::filesystem;

namespace {

// On POSIX "\" is an ordinary character, so without this "..\x" would count as one name instead of
// a step up followed by "x".
std::string Slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// The extension of the file part, lower-cased, with its dot.
std::string LowerExt(const std::string& path) { return rtl::LowerCase(rtl::ExtractFileExt(rtl::ExtractFileName(path))); }

// The error_code form reports a failed lookup as false instead of throwing. LoadItemFromFile calls
// this outside a try block and relies on that.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// True when `path` (normalized, absolute) lies strictly inside `folder`.
bool IsInside(const fs::path& path, const fs::path& folder) {
    // Whole path elements are compared, not characters: "/data2/x" is not inside "/data", because
    // "data2" differs from "data".
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // trailing separator of the folder
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end();
}

}  // namespace

std::string xjJoinInside(const std::string& afolder, const std::string& aname) {
    std::string folder = Slashes(afolder), name = Slashes(aname);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Leading separators are dropped, so "/a.json" means "a.json" in the folder. A caller that
    // treats rooted names differently must do so before coming here, as CheckPath and LoadMeta do.
    const std::size_t lead = name.find_first_not_of('/');
    name.erase(0, lead == std::string::npos ? name.size() : lead);
    if (name.empty()) return {};
    const std::string joined = folder.empty() ? name : folder == "/" ? "/" + name : folder + "/" + name;
    std::error_code ec;
    const fs::path path = fs::absolute(joined, ec).lexically_normal();
    const fs::path base = fs::absolute(folder.empty() ? "." : folder, ec).lexically_normal();
    // Both tests are needed. With folder "/data", "../x" normalizes to "/x" and fails IsInside,
    // while "sub/.." normalizes to "/data/", whose empty last element passes IsInside but is no
    // file name. The normalized forms serve only this test; the joined text is returned as it
    // stands.
    if (ec || !IsInside(path, base) || !path.has_filename()) return {};
    return joined;
}

// ---- tXJItem

RTL_CLASS(tXJItem, rtl::TObject, rtl::creatable)
  .prop("json", &tXJItem::Fjson)
  .prop("name", &tXJItem::Fname)
  .prop("aObject", &tXJItem::FaObject).visibility(rtl::Visibility::Public)
  .prop("IsComp", &tXJItem::FIsComp)
  .prop("classname", &tXJItem::Fclassname)
  .prop("ownerName", &tXJItem::FownerName)
  .prop("ParentName", &tXJItem::FParentName)
  .readonly("proplist", &tXJItem::Fproplist).visibility(rtl::Visibility::Public)
  .prop("UIName", &tXJItem::FUIName).visibility(rtl::Visibility::Public)
  .readonly("ParseLog", &tXJItem::FParseLog)
RTL_END

tXJItem::tXJItem() : Fproplist(std::make_unique<rtl::TStringList>()), FParseLog(std::make_unique<rtl::TStringList>()) {}

tXJItem::~tXJItem() = default;

std::string tXJItem::MetaJson() {
    // Held until the text is complete, so no other call under this lock changes the persistence's
    // values midway.
    std::lock_guard<std::recursive_mutex> guard(xjLock());
    XPersistence persistence;
    std::stringstream out;
    persistence.KXSaveSettingsToStream(this, 1, {"root.json", "root.ParseLog"}, false, false, false, true, out);
    return out.str();
}

void tXJItem::SetMetaJson(const std::string& Value) {
    if (Value.empty()) throw EXReaderException("Empty item descriptor");
    std::lock_guard<std::recursive_mutex> guard(xjLock());
    std::stringstream in(Value);
    XPersistence::LoadSettingsFromStream(this, in);
}

std::string tXJItem::niceJson() const {
    rtl::ParseJSONObject(Fjson);  // raises for a text that is no JSON object
    return rtl::FormatJSONText(Fjson, 4);
}

// ---- tXJItemList

tXJItem* tXJItemList::Add(std::unique_ptr<tXJItem> item) {
    // Taken before the move, which leaves `item` null. FKept owns the object and `items` only
    // points to it, so the returned pointer outlives `clear` but not `reset`.
    tXJItem* raw = item.get();
    FKept.push_back(std::move(item));
    items.push_back(raw);
    return raw;
}

// ---- txjSaver: every operation does nothing

RTL_CLASS(txjSaver, rtl::TObject)
RTL_END

RTL_CLASS(tXJSaverVCL, txjSaver, rtl::creatable)
  .prop("folder", &tXJSaverVCL::folder, &tXJSaverVCL::SetFolder)
RTL_END

std::int32_t txjSaver::SaveItemToFile(tXJItem*, const std::string&, const std::string&) { return 0; }
std::int32_t txjSaver::LoadMeta(const std::string&) { return 0; }
std::int32_t txjSaver::SaveAllToFiles() { return 0; }
std::int32_t txjSaver::SaveAllToSingleFile(const std::string&) { return 0; }
std::int32_t txjSaver::SavetoDB(tXJItem*, const std::string&) { return 0; }
std::string txjSaver::LoadItemFromFile(const std::string&, const std::string&) { return {}; }

// ---- tXJSaverVCL

tXJSaverVCL::tXJSaverVCL() { Ffolder = rtl::ExeFolder(); }

void tXJSaverVCL::SetFolder(const std::string& Value) {
    std::string f = Slashes(Value);
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    // Stored before the folder is made: if making it fails, the error is logged and the saver
    // still points to the new folder.
    Ffolder = f;
    try {
        if (!f.empty()) fs::create_directories(f);
    } catch (const std::exception& e) {
        brel().error("tXJSaverVCL.SetFolder", e.what(), xError);
    }
}

std::string tXJSaverVCL::GetFN(const std::string& aname, const std::string& aext, const std::string& afolder) {
    try {
        const std::string folder = afolder.empty() ? Ffolder : afolder;
        std::string name = aname;
        // The search ignores case, so with ".json" the name "Main" becomes "Main.json" and
        // "Main.JSON" stays as it is.
        if (!aext.empty() && rtl::LowerCase(name).find(rtl::LowerCase(aext)) == std::string::npos) name += aext;
        std::string joined = xjJoinInside(folder, name);
        if (joined.empty())
            throw std::invalid_argument("Refused file name \"" + aname + "\": it must name a file inside the folder " +
                                        folder);
        return joined;
    } catch (const std::exception& e) {
        brel().error("tXJSaverVCL.GetFN", e.what(), xError);
        return {};
    }
}

std::string tXJSaverVCL::CheckPath(const std::string& afn, const std::string& /*aext*/) {
    try {
        std::string fn = Slashes(afn);
        if (rtl::ExtractFileExt(rtl::ExtractFileName(fn)).empty()) fn += ".json";
        if (!fn.empty() && fn.front() == '/') {
            // A rooted name comes back normalized, "/data/s/../a.json" as "/data/a.json", and its
            // parent folders are made even when the caller only wants to load. Other names go to
            // GetFN, which makes no folders.
            const fs::path path = fs::path(fn).lexically_normal();
            const fs::path folder = fs::absolute(Ffolder).lexically_normal();
            if (!IsInside(path, folder) || !path.has_filename())
                throw std::invalid_argument("Refused file name \"" + afn + "\": it lies outside the folder " + Ffolder);
            fs::create_directories(path.parent_path());
            return path.string();
        }
        return GetFN(fn, "", "");
    } catch (const std::exception& e) {
        brel().error("tXJSaverVCL.CheckPath", e.what(), xError);
        return {};
    }
}

std::int32_t tXJSaverVCL::SaveItemToFile(tXJItem* aItem, const std::string& afn, const std::string& /*aname*/) {
    try {
        if (!aItem) throw std::invalid_argument("No item to save");
        // Without a file name the item gets its own file, "Main" going to "Main.json". A refused
        // name is logged twice: by the method that resolves it and, through the throw on the empty
        // target, by the catch below.
        const std::string target = afn.empty() ? GetFN(aItem->Fname, ".json") : CheckPath(afn, ".json");
        if (target.empty()) throw std::invalid_argument("No file for item \"" + aItem->Fname + "\"");
        brel().Send("Saving to", target, xNormal);
        const std::string ext = LowerExt(target);
        if (ext == ".ini") {
            if (!INIWriteItem(target, aItem)) return -1;
        } else if (ext == ".json") {
            rtl::WriteTextFile(target, aItem->Fjson);
        } else {
            throw std::invalid_argument("Nothing written to " + target + ": the extension is neither .json nor .ini");
        }
        return 0;
    } catch (const std::exception& e) {
        brel().error("tXJSaverVCL.SaveItemToFile", e.what(), xError);
        return -1;
    }
}

bool tXJSaverVCL::INIWriteItem(const std::string& afn, tXJItem* aItem) {
    try {
        rtl::TIniFile ini(afn);
        // The item's name is the section, so of two items with the same name the later text
        // replaces the earlier. The "meta" key that LoadMeta reads is not written here.
        ini.WriteString(aItem->Fname, "json", aItem->Fjson);
        return true;
    } catch (const std::exception& e) {
        brel().error("INI", e.what(), xError);
        return false;
    }
}

std::int32_t tXJSaverVCL::SaveAllToFiles() {
    std::int32_t result = 0;
    if (!Fitems) return 0;
    // A failed item does not stop the loop; it only fixes the result at -1, and the remaining
    // items are still tried.
    for (tXJItem* item : Fitems->items)
        if (SaveItemToFile(item, "", "") != 0) result = -1;
    return result;
}

std::int32_t tXJSaverVCL::SaveAllToSingleFile(const std::string& afn) {
    brel().Send("Saving to single file", afn, xNormal);
    if (!Fitems) return 0;
    const std::string target = CheckPath(afn, ".json");
    if (target.empty()) return -1;
    // Tested before the loop, because each item would replace the text the previous one had
    // written to the file.
    if (LowerExt(target) == ".json" && Fitems->Count() > 1) {
        brel().error("tXJSaverVCL.SaveAllToSingleFile",
                     "Nothing written: " + std::to_string(Fitems->Count()) +
                         " items cannot share the one JSON text of " + target + "; use an INI file",
                     xError);
        return -1;
    }
    std::int32_t result = 0;
    for (tXJItem* item : Fitems->items)
        if (SaveItemToFile(item, afn, "") != 0) result = -1;
    return result;
}

std::int32_t tXJSaverVCL::SavetoDB(tXJItem*, const std::string&) { return 0; }

std::string tXJSaverVCL::LoadItemFromFile(const std::string& afn, const std::string& aname) {
    // A refused name gives an empty `fn`, whose extension matches neither format, so the result
    // stays empty. An absent file also gives an empty text.
    const std::string fn = CheckPath(afn, ".json");
    brel().Send("Loading from", fn, xNormal);
    std::string result;
    const std::string ext = LowerExt(fn);
    if (ext == ".ini") {
        if (aname.empty()) {
            brel().error("Cannot load from an INI file without specified name for object", xError);
            return {};
        }
        // INIReadJson logs its read errors and returns an empty text, whereas an error in the
        // .json branch reaches the caller.
        if (FileExists(fn)) result = INIReadJson(fn, aname);
    } else if (ext == ".json" && FileExists(fn)) {
        result = rtl::ReadTextFile(fn);
    }
    brel().Send("Loaded Item " + fn + "(" + aname + ")", result, xNormal);
    return result;
}

std::string tXJSaverVCL::INIReadJson(const std::string& afn, const std::string& asection) {
    try {
        if (!FileExists(afn)) return {};
        return rtl::TIniFile(afn).ReadString(asection, "json");
    } catch (const std::exception& e) {
        brel().error("INI", e.what(), xError);
        return {};
    }
}

std::unique_ptr<rtl::TStringList> tXJSaverVCL::INIGetNames(const std::string& afn) {
    auto names = std::make_unique<rtl::TStringList>();
    try {
        // The caller gets a list in either case, an empty one when the file is absent.
        if (!FileExists(afn)) return names;
        for (const auto& s : rtl::TIniFile(afn).ReadSections()) names->Add(s);
    } catch (const std::exception& e) {
        brel().error("INI", e.what(), xError);
    }
    return names;
}

std::int32_t tXJSaverVCL::LoadMeta(const std::string& afn) {
    std::string fn = Slashes(afn);
    // Resolved here instead of by CheckPath, so no ".json" is added and no folder is made.
    if (!fn.empty() && fn.front() == '/') {
        const fs::path path = fs::path(fn).lexically_normal();
        if (!IsInside(path, fs::absolute(Ffolder).lexically_normal())) fn.clear();
    } else {
        fn = xjJoinInside(Ffolder, fn);
    }
    if (fn.empty()) {
        brel().error("tXJSaverVCL.LoadItems", "Refused file name \"" + afn + "\": it lies outside the folder " + Ffolder,
                     xError);
        return -1;
    }
    if (!FileExists(fn)) return -1;
    std::int32_t count = 0;
    try {
        // The outer catch handles this, so a saver without a list returns 0, not -1.
        if (!Fitems) throw std::logic_error("The saver has no item list");
        rtl::TIniFile ini(fn);
        for (const std::string& section : ini.ReadSections()) {
            // Each section has its own try, so a bad one is logged and skipped. Of three sections
            // with the second lacking "meta", two items are loaded and the result is 2.
            try {
                const std::string meta = ini.ReadString(section, "meta");
                if (meta.empty()) throw std::invalid_argument("Section has no \"meta\"");
                auto item = std::make_unique<tXJItem>();
                item->SetMetaJson(meta);
                // The name comes from the descriptor, not the section, and SaveItemToFile may
                // later use it as a file name, so it is tested before the item joins the list. An
                // empty name passes. A throw here frees the item, which is still owned locally.
                if (!item->Fname.empty() && xjJoinInside(Ffolder, item->Fname).empty())
                    throw std::invalid_argument("Refused item name \"" + item->Fname +
                                                "\": it must name a file inside the folder");
                tXJItem* added = Fitems->Add(std::move(item));
                brel().Send(rtl::Variant("Meta " + added->Fname), static_cast<const rtl::TObject*>(added), xNormal);
                ++count;
            } catch (const std::exception& e) {
                brel().error("LoadItems " + section, e.what(), xError);
            }
        }
    } catch (const std::exception& e) {
        brel().error("tXJSaverVCL.LoadItems", e.what(), xError);
    }
    return count;
}
