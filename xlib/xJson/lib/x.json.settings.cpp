/*
 * Keeps the JSON library's process-wide switches and the settings object that changes them. Each
 * setter writes the object's own copy and the atomic switch, while the getters return the own
 * copy, so an object replaced by ReplaceXJGlobals does not see later changes made through its
 * successor. A new object takes over the switches as they stand; replacing one does not reset
 * them.
 */
#include "x.json.settings.h"

#include "x.Persistence.h"

std::atomic<bool> xJsonLog{true};
std::atomic<bool> xJsonLogOnlyExcluded{false};
std::atomic<bool> xJsonLogEvents{false};
std::atomic<bool> xJsonExComps{true};

// The persistence's own lock: the front end changes the persistence's process-wide
// values around its calls, so a direct call of the persistence waits for it too.
std::recursive_mutex& xjLock() { return XPersistenceLock(); }

namespace {

// A local static is made on first use, so the lock is ready even for a call from another source
// file's start-up code.
std::mutex& GlobalsLock() {
    static std::mutex lock;
    return lock;
}

// Settings objects live until the process ends: a replaced one may still be referred to.
std::vector<std::unique_ptr<tXJGlobalSettings>>& AllGlobals() {
    static std::vector<std::unique_ptr<tXJGlobalSettings>> all;
    return all;
}

std::atomic<tXJGlobalSettings*> gCurrent{nullptr};

}  // namespace

RTL_CLASS(tXJGlobalSettings, rtl::TObject)
  .prop("log", &tXJGlobalSettings::log, &tXJGlobalSettings::setlog)
  .prop("logonlyExcluded", &tXJGlobalSettings::logonlyExcluded, &tXJGlobalSettings::SetlogonlyExcluded)
  .prop("logEvents", &tXJGlobalSettings::logEvents, &tXJGlobalSettings::SetlogEvents)
  .prop("ExComps", &tXJGlobalSettings::ExComps, &tXJGlobalSettings::SetExComps)
RTL_END

tXJGlobalSettings::tXJGlobalSettings() {
    // Goes through the setter so that the loggers follow the switch too; the other three values
    // are only copied.
    setlog(xJsonLog.load());
    FlogEvents = xJsonLogEvents.load();
    FlogonlyExcluded = xJsonLogOnlyExcluded.load();
    FExComps = xJsonExComps.load();
}

void tXJGlobalSettings::setlog(bool Value) {
    Flog = Value;
    xJsonLog = Value;
    for (const char* name : {"xPersistence", "XJSONWriter", "XWriter", "XReader", "XJSONReader", "tXJOps"}) {
        if (tLogClassCFG* cfg = brelCFG(name).MyCFG()) cfg->enable = Value;
    }
    brel().Send(std::string("GlobalSEttings.setlog"), rtl::Variant(Value), xNormal);
}

void tXJGlobalSettings::SetlogonlyExcluded(bool Value) {
    FlogonlyExcluded = Value;
    xJsonLogOnlyExcluded = Value;
}

void tXJGlobalSettings::SetlogEvents(bool Value) {
    FlogEvents = Value;
    xJsonLogEvents = Value;
}

void tXJGlobalSettings::SetExComps(bool Value) {
    FExComps = Value;
    xJsonExComps = Value;
}

tXJGlobalSettings& xjGlobals() {
    if (tXJGlobalSettings* g = gCurrent.load()) return *g;
    std::lock_guard<std::mutex> guard(GlobalsLock());
    // Another thread may have made the object between the first test and getting the lock.
    if (tXJGlobalSettings* g = gCurrent.load()) return *g;
    AllGlobals().push_back(std::make_unique<tXJGlobalSettings>());
    gCurrent = AllGlobals().back().get();
    return *gCurrent.load();
}

void ReplaceXJGlobals() {
    auto next = std::make_unique<tXJGlobalSettings>();
    std::lock_guard<std::mutex> guard(GlobalsLock());
    AllGlobals().push_back(std::move(next));
    gCurrent = AllGlobals().back().get();
}
