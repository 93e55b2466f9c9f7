#include "x.PersistenceRules.h"

#include <algorithm>
#include <atomic>

#include "x.Persistence.h"

#include "liblogtest.h"
#include "strutils.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

XPersistenceRules::XPersistenceRules(const char* logClass, bool excludeEvents)
    : FExcludeEvents(excludeEvents), fLogClass(logClass) {}

tLogTest& XPersistenceRules::Logger() const {
  // Every read and write asks for its side's logger; the two are looked up once (loggers
  // live until the process ends).
  static std::atomic<tLogTest*> reader{nullptr}, writer{nullptr};
  std::atomic<tLogTest*>* slot = fLogClass == "XReader" ? &reader : fLogClass == "XWriter" ? &writer : nullptr;
  if (!slot) return brelCFG(fLogClass);
  tLogTest* logger = slot->load(std::memory_order_acquire);
  if (!logger) {
    logger = &brelCFG(fLogClass);
    slot->store(logger, std::memory_order_release);
  }
  return *logger;
}

void XPersistenceRules::LogError(const std::string& label, const std::string& message) const {
  Logger().error(label, message, xError);
}

// ---- settings

void XPersistenceRules::SetIOReference(rtl::TObject* value) {
  FIOReference = value;
  XPersistence::FIOReference = value;
}

void XPersistenceRules::SetRootObject(rtl::TObject* value) {
  FRootObject = value;
  XPersistence::FRootObject = value;
}

void XPersistenceRules::SetExcludeProperties(const XExcludePropertyListArray& value) {
  FExcludeProperties = value;
  XPersistence::FExcludeProperties = value;
}

// The fixed lines of the setters are made once: every read and write sets these, with
// its log mostly off.
void XPersistenceRules::SetExcludeComponents(bool value) {
  static const std::string kOn = "Exclude Components TRUE", kOff = "Exclude Components FALSE";
  FExcludeComponents = value;
  gExcludeComponents = value;
  DoLog(value ? kOn : kOff);
}

void XPersistenceRules::SetExcludeEvents(bool value) {
  static const std::string kOn = "Exclude Events TRUE", kOff = "Exclude Events FALSE";
  FExcludeEvents = value;
  DoLog(value ? kOn : kOff);
}

void XPersistenceRules::SetModeValue(std::int32_t value) {
  static const std::string kModes[] = {"MODE 0 (default)", "MODE 1 (KX Ex Mode)", "MODE 2 (KX Inc Mode)"};
  FMode = value;
  if (value >= 0 && value <= 2) DoLog(kModes[value]);
}

// ---- rules

std::string XPersistenceRules::ChopItemIndex(const std::string& path, const std::string& cut) {
  // Only a segment of the form <cut><digits> is dropped.
  std::string out;
  std::size_t pos = 0;
  // The loop goes on after a cut, so nested lists lose each index: "root.a.Item3.b.Item12.c"
  // becomes "root.a.b.c".
  while (pos < path.size()) {
    std::size_t at = path.find(cut, pos);
    if (at == std::string::npos) break;
    std::size_t end = at + cut.size();
    std::size_t digits = end;
    while (digits < path.size() && IsDigit(path[digits])) ++digits;
    // The digits must run up to a dot or the end of the path. ".Item12.Font" loses ".Item12",
    // while ".Items" and ".Item1x" are ordinary names and are copied unchanged.
    if (digits > end && (digits == path.size() || path[digits] == '.')) {
      out.append(path, pos, at - pos);
      pos = digits;
    } else {
      out.append(path, pos, end - pos);
      pos = end;
    }
  }
  out.append(path, pos, std::string::npos);
  return out;
}

void XPersistenceRules::BuildWildIncs(const std::string& label) {
  tLogTest& logger = Logger();
  const XExcludePropertyListArray& paths = FMode == 1 ? ExProps : IncProps;
  // No prefix to keep and a logger that sends nothing: no list is needed (MatchWild
  // answers the same without one).
  if (!logger.Enabled() &&
      std::none_of(paths.begin(), paths.end(), [](const std::string& e) { return !e.empty() && e.back() == '*'; })) {
    WildIncs.reset();
    return;
  }
  WildIncs = std::make_unique<rtl::TStringList>();
  WildIncs->SetCaseSensitive(false);
  WildIncs->SetSorted(true);
  WildIncs->Duplicates = rtl::TDuplicates::dupIgnore;
  for (const std::string& e : (FMode == 1 ? ExProps : IncProps))
    if (!e.empty() && e.back() == '*') WildIncs->Add(e.substr(0, e.size() - 1));
  logger.Send(label, WildIncs.get());
}

bool XPersistenceRules::MatchWild(const std::string& path, bool traceMonitor) {
  if (!WildIncs) return false;
  const std::string lp = rtl::LowerCase(path);
  const bool monitor = traceMonitor && path.find("xmonitor") != std::string::npos;
  for (int i = 0; i < WildIncs->Count(); ++i) {
    const std::string prefix = rtl::LowerCase(WildIncs->Get(i));
    if (monitor) Logger().Send("WILD:" + path, prefix, xNormal);
    // Searching backwards from position 0 tests only the start of the path. The prefix "root.font"
    // admits "root.Font.Size", but also "root.FontName", as no dot is required after it.
    if (lp.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool XPersistenceRules::ModeZeroAllows(rtl::TObject* obj, const rtl::PropInfo& prop, bool writing) {
  bool allowed = !XPersistence::InList(XPersistence::FExcludeProperties, prop.Name);
  // The object's own answer replaces the result of the name list, so a listed name is still
  // admitted when the object says yes.
  if (auto* p = dynamic_cast<IXPersistence*>(obj))
    allowed = writing ? p->CanWriteProperty(obj, prop.Name, prop.Type.Kind)
                      : p->CanReadProperty(obj, prop.Name, prop.Type.Kind);
  return allowed;
}

bool XPersistenceRules::CheckFullPath(rtl::TObject* obj, const rtl::PropInfo& prop, const std::string& fullName,
                                      bool inElement, const CheckOptions& o) {
  const std::string path = fullName + "." + prop.Name;
  // o.log is the side's own log switch, without which DoLog writes nothing.
  if (!o.writerLines && o.log) DoLog("PROPP: " + path);
  bool allowed = true;
  bool isEvent = false;
  bool decided = false;
  std::string toCheck = path;
  std::string exclusion;
  try {
    if (FExcludeEvents && prop.Type.Kind == rtl::TypeKind::Method) {
      allowed = false;
      isEvent = true;
      exclusion = "   '{EXCLUDED}: exEvents " + path + "',";
    }
    if (allowed) {
      if (inElement) toCheck = ChopForCheck(path);
      if (FMode == 1) {
        allowed = !XPersistence::InList(ExProps, toCheck);
        if (!allowed) exclusion = "   '{EXCLUDED}: ISin ExProps " + toCheck + "',";
      } else if (FMode == 2) {
        allowed = XPersistence::InList(IncProps, toCheck) || MatchWild(toCheck, o.traceMonitor);
        if (!allowed) exclusion = "   '{EXCLUDED}: NOTin IncProps " + toCheck + "',";
      }
    }
    decided = true;
    if (o.propList && allowed) o.propList->AddObject(path, obj);
    bool dolog = o.log;
    if (dolog && isEvent) dolog = o.logEvents;
    if (dolog && o.logOnlyExcluded) dolog = !allowed;
    if (dolog) {
      DoLog("");
      if (o.writerLines) DoLog("PFN TO CHECK: " + toCheck);
      DoLog("Full Name: \"" + path + "\"");
      if (!exclusion.empty()) DoLog(exclusion);
      DoLog(std::string("   ") + o.side + " ffullname: " + fullName);
      DoLog("   pname: " + prop.Name);
      if (inElement) DoLog("   **CHOPPEDLSIT: " + ChopForCheck(path));
    }
  } catch (const std::exception& e) {
    LogError("CheckProp", e.what());
    DoLog(std::string("   ERROR - ") + e.what());
    if (!decided) allowed = false;
  }
  return allowed;
}
