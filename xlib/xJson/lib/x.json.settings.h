// x.json.settings: the process-wide switches of the JSON library and their settings
// object `tXJGlobalSettings` (global `xjGlobals`).
//
// The switches are what the front end (x.json.h) hands to the persistence on every
// rendering and load. Writing `log` also switches the class loggers of the persistence
// and of the front end on or off, through their entries in the logger settings.
//
// `xjLock()` is the one lock of the front end: every rendering, load and descriptor
// change of the JSON library holds it, because the persistence changes process-wide
// values for the length of each call. It is the persistence's own lock
// (XPersistenceLock), so a direct call of the persistence waits for the front end's
// call to end. It is recursive, so an operation may call another.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "liblogtest.h"
#include "reflection.h"

// Process-wide switches; stored values before start-up in the comments.
extern std::atomic<bool> xJsonLog;              // true: the persistence keeps a log of its decisions
extern std::atomic<bool> xJsonLogOnlyExcluded;  // false
extern std::atomic<bool> xJsonLogEvents;        // false
extern std::atomic<bool> xJsonExComps;          // true: components go as name references
// Separator of property paths.
constexpr char dot = '.';

// Serializes the front end's calls (see above).
std::recursive_mutex& xjLock();

class tXJGlobalSettings : public rtl::TObject {
  RTL_OBJECT(tXJGlobalSettings)
 public:
  TBCH_BREL()
  // Runs the `log` setter with the current `xJsonLog`, then takes the other three
  // switches as they are.
  tXJGlobalSettings();

  bool log() const { return Flog; }
  // Sets `xJsonLog` and the switch of the loggers "xPersistence", "XJSONWriter",
  // "XWriter", "XReader", "XJSONReader" and "tXJOps"; logs "GlobalSEttings.setlog".
  void setlog(bool Value);
  bool logonlyExcluded() const { return FlogonlyExcluded; }
  void SetlogonlyExcluded(bool Value);
  bool logEvents() const { return FlogEvents; }
  void SetlogEvents(bool Value);
  bool ExComps() const { return FExComps; }
  void SetExComps(bool Value);

 private:
  bool Flog = false;
  bool FlogonlyExcluded = false;
  bool FlogEvents = false;
  bool FExComps = false;
};

// The current settings object. Made by the JSON library's start-up; made on first use
// before that.
tXJGlobalSettings& xjGlobals();
// Makes a new settings object and puts it in the place of the current one.
void ReplaceXJGlobals();
