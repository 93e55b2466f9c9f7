/*
 * Collects facts about the machine and the running program and serves them as properties, JSON
 * text and name=value lines; beside that it caches screen data and expands local addresses into
 * ranges. GetInfo refreshes three snapshots, has the serializer render the published getters, and
 * parses that text back into lines. FInfoLock admits one gathering at a time and is taken before
 * FLock, which is held only briefly around the stored results, so readers are not blocked while
 * the platform is queried. The tnw functions use a source of their own, independent of any
 * tLogInfo.
 */
#include "libloginfo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <utility>

#include "exefolder.h"
#include "jsonmodel.h"
#include "liblogtest.h"
#include "mainthread.h"
#include "variant.h"
#include "x.json.h"

tLogInfo* logInfo = nullptr;

tLogInfo& createLogInfo() {
  static std::mutex lock;
  // Two threads that both find no object would otherwise each make one.
  std::lock_guard<std::mutex> g(lock);
  if (!logInfo) logInfo = new tLogInfo();  // lives to the end of the process
  return *logInfo;
}

// ---- screens

namespace {

// Guards the provider pointer and the cache, and is never held while the provider itself runs.
std::mutex gScreenLock;
tScreenProvider* gScreenProvider = nullptr;
std::vector<tDisplay> gScreenCache;

}  // namespace

void SetScreenProvider(tScreenProvider* aProvider) {
  {
    // The inner block releases the lock before GetDisplays takes it again; the mutex is not
    // recursive, so holding it across that call would deadlock. The cache goes with the old
    // provider, whose screens no longer count.
    std::lock_guard<std::mutex> g(gScreenLock);
    gScreenProvider = aProvider;
    gScreenCache.clear();
  }
  // Set on the main thread, the provider is asked at once, so that other threads see
  // the screens before the main thread reads them itself.
  if (aProvider) (void)GetDisplays();
}

std::vector<tDisplay> GetDisplays() {
  std::unique_lock<std::mutex> g(gScreenLock);
  tScreenProvider* p = gScreenProvider;
  // Without a provider the cache is empty, since removing one clears it; off the main thread the
  // answer is whatever the last main-thread call stored.
  if (!p || !rtl::IsMainThread()) return gScreenCache;
  // The provider is called unlocked, so that a slow one does not hold up other threads and one
  // that calls back here does not deadlock.
  g.unlock();
  std::vector<tDisplay> d = p->Displays();
  g.lock();
  // The provider may have been replaced during the call; its answer then still goes to this caller
  // but must not enter the new provider's cache.
  if (gScreenProvider == p) gScreenCache = d;
  return d;
}

// ---- tLogInfo

RTL_CLASS(tLogInfo, rtl::TObject)
    .prop("DeviceID", &tLogInfo::DeviceID, &tLogInfo::SetDeviceID)
    .prop("DeviceHostName", &tLogInfo::DeviceHostName, &tLogInfo::SetDeviceHostName)
    .prop("DeviceMAC", &tLogInfo::DeviceMAC, &tLogInfo::SetDeviceMAC)
    .prop("DeviceName", &tLogInfo::DeviceName, &tLogInfo::SetDeviceName)
    .prop("DeviceOS", &tLogInfo::DeviceOS, &tLogInfo::SetDeviceOS)
    .prop("DeviceOSVersion", &tLogInfo::DeviceOSVersion, &tLogInfo::SetDeviceOSVersion)
    .prop("DevPlatform", &tLogInfo::DevPlatform, &tLogInfo::SetDevPlatform)
    .prop("DeviceIP", &tLogInfo::DeviceIP, &tLogInfo::SetDeviceIP)
    .prop("DeviceIPs", &tLogInfo::DeviceIPs, &tLogInfo::SetDeviceIPs)
    .prop("DeviceBattery", &tLogInfo::DeviceBattery, &tLogInfo::SetDeviceBattery)
    .prop("DeviceModel", &tLogInfo::DeviceModel, &tLogInfo::SetDeviceModel)
    .prop("DeviceVendor", &tLogInfo::DeviceVendor, &tLogInfo::SetDeviceVendor)
    .prop("DeviceUser", &tLogInfo::DeviceUser, &tLogInfo::SetDeviceUser)
    .prop("AppName", &tLogInfo::AppName, &tLogInfo::SetAppName)
    .prop("AppEXE", &tLogInfo::AppEXE, &tLogInfo::SetAppEXE)
    .prop("AppVer", &tLogInfo::AppVer, &tLogInfo::SetAppVer)
    .prop("DeviceScreenCount", &tLogInfo::DeviceScreenCount, &tLogInfo::SetDeviceScreenCount)
    .prop("DeviceScreenSize", &tLogInfo::DeviceScreenSize, &tLogInfo::SetDeviceScreenSize)
    .prop("DeviceScale", &tLogInfo::DeviceScale, &tLogInfo::SetDeviceScale)
    .prop("DeviceWidth", &tLogInfo::DeviceWidth, &tLogInfo::SetDeviceWidth)
    .prop("DeviceHeight", &tLogInfo::DeviceHeight, &tLogInfo::SetDeviceHeight)
RTL_END

namespace {

// The message a list read past its end raises; what an address getter answers when
// the machine has no address.
std::string OutOfRange(std::size_t aIndex) {
  return "List index out of bounds (" + std::to_string(aIndex) + ")";
}

// The item at aIndex, or the out-of-range message as the value.
std::string ItemOrFailure(const std::vector<std::string>& aList, std::size_t aIndex) {
  return aIndex < aList.size() ? aList[aIndex] : OutOfRange(aIndex);
}

}  // namespace

tLogInfo::tLogInfo(std::unique_ptr<tLogInfoSource> aSource)
    : FSource(aSource ? std::move(aSource) : NewPlatformLogInfoSource()) {
  // The components are made in the body because they are declared before FSource: in the
  // initializer list they would be built first and take a pointer from a source not yet set.
  SysNetwork = std::make_unique<TSysNetwork>(FSource.get());
  SysOS = std::make_unique<TSysOperatingSystem>(FSource.get());
  SysBios = std::make_unique<TSysSMBIOS>(FSource.get());
}

tLogInfo::~tLogInfo() = default;

std::string tLogInfo::Json() const {
  std::lock_guard<std::mutex> g(FLock);
  return FJson;
}

bool tLogInfo::HasSL() const {
  std::lock_guard<std::mutex> g(FLock);
  return FSL != nullptr;
}

std::vector<std::string> tLogInfo::SL() const {
  std::lock_guard<std::mutex> g(FLock);
  return FSL ? *FSL : std::vector<std::string>();
}

std::string tLogInfo::SLText() const {
  std::lock_guard<std::mutex> g(FLock);
  std::string s;
  if (FSL)
    for (const auto& line : *FSL) s += line + "\r\n";
  return s;
}

std::string tLogInfo::ParseError() const {
  std::lock_guard<std::mutex> g(FLock);
  return FParseError;
}

bool tLogInfo::gotinfo() const {
  std::lock_guard<std::mutex> g(FLock);
  return Fgotinfo;
}

void tLogInfo::Setgotinfo(bool Value) {
  std::lock_guard<std::mutex> g(FLock);
  Fgotinfo = Value;
}

void tLogInfo::GetInfo() {
  std::lock_guard<std::mutex> serial(FInfoLock);
  {
    std::lock_guard<std::mutex> g(FLock);
    FParseError.clear();
  }
  try {
    SysBios->Refresh();
    SysNetwork->Refresh();
    SysOS->Refresh();
    // A source that failed is the failure of this gathering: its message is kept and
    // gotinfo stays as it was, so GetInfoIf tries again. The other items are still
    // rendered; the address getters answer the source's message.
    std::string sourceFailure;
    // The first message found wins, in the order network, operating system, BIOS, which differs
    // from the refresh order above.
    for (const std::string& e : {SysNetwork->LastError(), SysOS->LastError(), SysBios->LastError()})
      if (sourceFailure.empty()) sourceFailure = e;

    // Rendered into a local outside FLock; if this throws, the JSON and lines of the previous
    // gathering remain.
    const std::string json = RenderJson();
    {
      std::lock_guard<std::mutex> g(FLock);
      FJson = json;
      if (!FSL) FSL = std::make_unique<std::vector<std::string>>();
      FSL->clear();
    }
    auto doc = rtl::ParseJSONObject(json);
    for (std::size_t i = 0; i < doc->Count(); ++i) {
      const rtl::TJSONPair& p = doc->Pair(i);
      // Value() gives the decoded text, so a member "DeviceScale":"1.5" becomes DeviceScale=1.5.
      // Quotes that were escaped inside a value come back here, and the next step removes them.
      std::string line = p.Name() + "=" + p.Value()->Value();
      line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
      std::lock_guard<std::mutex> g(FLock);
      FSL->push_back(std::move(line));
    }
    std::lock_guard<std::mutex> g(FLock);
    if (sourceFailure.empty())
      Fgotinfo = true;
    else
      FParseError = sourceFailure;
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(FLock);
    FParseError = e.what();
  } catch (...) {
    std::lock_guard<std::mutex> g(FLock);
    FParseError = "unknown failure";
  }
}

void tLogInfo::GetInfoIf() {
  // Threads that both see false gather one after the other, since GetInfo serialises them.
  if (!gotinfo()) GetInfo();
}

// The JSON text of the object through the JSON front end: "$type" with the class
// name, then the published properties ordered by name.
std::string tLogInfo::RenderJson() { return xj(this); }

tDisplay tLogInfo::GetPrimaryDisplay() const {
  tDisplay primary;
  // There is no break, so a later primary display replaces an earlier one.
  for (const tDisplay& d : FSource->Displays())
    if (d.Primary) primary = d;
  return primary;
}

std::unique_ptr<rtl::TStringList> tLogInfo::IPsAsList() {
  // LastError of the network component refreshes first when nothing was read yet, so this test
  // also holds before any GetInfo. The address getters below rely on the same effect.
  if (!SysNetwork->LastError().empty()) return nullptr;
  auto list = std::make_unique<rtl::TStringList>();
  for (const auto& ip : SysNetwork->IPAddresses()) list->Add(ip);
  return list;
}

// ---- published getters

std::string tLogInfo::DeviceID() { return std::string(); }

std::string tLogInfo::DeviceHostName() {
  try {
    return FSource->HostName();
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string tLogInfo::DeviceMAC() {
  if (std::string err = SysNetwork->LastError(); !err.empty()) return err;
  return ItemOrFailure(SysNetwork->MACAddresses(), 0);
}

std::string tLogInfo::DeviceName() {
  try {
    return FSource->ComputerName();
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string tLogInfo::DeviceOS() {
  // The order must match the platform codes of OSPlatform, as the code is the index: 5 gives
  // "Linux".
  static const char* const names[] = {"Windows", "MacOS", "iOS", "Android", "WindowsRT",
                                      "Linux"};
  int code = -1;
  try {
    code = FSource->OSPlatform();
  } catch (const std::exception&) {
  }
  // A failed read leaves -1, which this range test turns into an empty text, as it does a code
  // beyond the table.
  return code >= 0 && code <= 5 ? names[code] : std::string();
}

std::string tLogInfo::DeviceOSVersion() {
  const tOSInfo os = SysOS->Info();
  // The separators are added even around empty parts, so an unreadable system gives " -  - ".
  return os.Name + " - " + os.Edition + " - " + os.Version;
}

std::string tLogInfo::DevPlatform() { return "VCL"; }

std::string tLogInfo::DeviceIP() {
  if (std::string err = SysNetwork->LastError(); !err.empty()) return err;
  return ItemOrFailure(SysNetwork->IPAddresses(), 0);
}

std::string tLogInfo::DeviceIPs() {
  if (std::string err = SysNetwork->LastError(); !err.empty()) return err;
  rtl::TStringList list;
  for (const auto& ip : SysNetwork->IPAddresses()) list.Add(ip);
  return list.CommaText();
}

std::string tLogInfo::DeviceBattery() { return std::string(); }

std::string tLogInfo::DeviceModel() {
  const tBiosInfo b = SysBios->Info();
  return b.SystemModel + " - " + b.BoardModel;
}

std::string tLogInfo::DeviceVendor() { return SysBios->Info().SystemManufacturer; }

std::string tLogInfo::DeviceUser() { return SysNetwork->LoggedOnUser(); }

std::string tLogInfo::AppName() { return rtl::ExtractBaseName(FSource->ExePath()); }

std::string tLogInfo::AppEXE() { return rtl::ExtractFileName(FSource->ExePath()); }

std::string tLogInfo::AppVer() {
  return FSource->PackageBuild() + " - " + FSource->PackageVersion();
}

std::int32_t tLogInfo::DeviceScreenCount() {
  return static_cast<std::int32_t>(FSource->Displays().size());
}

std::string tLogInfo::DeviceScreenSize() {
  const tDisplay d = GetPrimaryDisplay();
  // A display of 1920 by 1080 gives "1920x1080"; without a primary display the empty record gives
  // "0x0".
  return rtl::FloatToStr(d.Width) + "x" + rtl::FloatToStr(d.Height);
}

std::string tLogInfo::DeviceScale() { return rtl::FloatToStr(GetPrimaryDisplay().Scale); }

std::int32_t tLogInfo::DeviceWidth() {
  // Cuts the fraction off instead of rounding: 1366.7 gives 1366.
  return static_cast<std::int32_t>(std::trunc(GetPrimaryDisplay().Width));
}

std::int32_t tLogInfo::DeviceHeight() {
  return static_cast<std::int32_t>(std::trunc(GetPrimaryDisplay().Height));
}

// ---- tnw

namespace {

std::atomic<tLogInfoSource*> gTnwSource{nullptr};

tLogInfoSource& TnwSource() {
  // The pointer is loaded once, so the source tested is the source returned even if SetSource runs
  // in between. The platform source below is made on the first call that finds none set, and only
  // once.
  if (tLogInfoSource* s = gTnwSource.load()) return *s;
  static const std::unique_ptr<tLogInfoSource> platform = NewPlatformLogInfoSource();
  return *platform;
}

// The parts of a text split at every "." (no other character separates).
std::vector<std::string> DotParts(const std::string& aip) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (;;) {
    const auto dot = aip.find('.', from);
    // Empty parts are kept: "a..b" gives "a", "" and "b", a trailing dot adds an empty last part,
    // and an empty text gives one empty part. The result therefore has at least one item.
    parts.push_back(aip.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) return parts;
    from = dot + 1;
  }
}

std::string JoinDots(const std::vector<std::string>& aParts, std::size_t aCount) {
  std::string s;
  // The count is capped at the parts present, which is why ChopLast returns a text of fewer than
  // three parts whole.
  for (std::size_t i = 0; i < aCount && i < aParts.size(); ++i) {
    if (i) s += '.';
    s += aParts[i];
  }
  return s;
}

// Four parts of 1 to 3 digits, each at most 255.
bool IsIPv4(const std::string& s) {
  const auto parts = DotParts(s);
  if (parts.size() != 4) return false;
  // The length and digit tests come before stoi on purpose: they keep it from throwing on letters
  // or overflowing. "256" fails on the value, while leading zeros, as in "007", pass.
  for (const auto& p : parts)
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255)
      return false;
  return true;
}

}  // namespace

void tnw::SetSource(tLogInfoSource* aSource) { gTnwSource.store(aSource); }

std::string tnw::GetHostName() { return TnwSource().HostName(); }

std::unique_ptr<rtl::TStringList> tnw::getips(bool adot0) {
  auto list = std::make_unique<rtl::TStringList>();
  for (const std::string& ip : TnwSource().LocalAddresses()) {
    // The filter sees the address before dot0 changes it. An IPv6 address without dots passes
    // through dot0 unchanged.
    if (ip.empty() || ip == "127.0.0.1" || ip == "0.0.0.0") continue;
    list->Add(adot0 ? dot0(ip) : ip);
  }
  return list;
}

std::unique_ptr<rtl::TStringList> tnw::GetIPNew() {
  auto list = std::make_unique<rtl::TStringList>();
  for (const std::string& ip : TnwSource().LocalAddresses()) list->Add(ip);
  return list;
}

std::string tnw::dot0(const std::string& aip) {
  auto p = DotParts(aip);
  if (p.size() < 4) return aip;  // no fourth part to replace
  // Only the fourth part changes and later ones stay: "a.b.c.d.e" becomes "a.b.c.0.e".
  p[3] = "0";
  return JoinDots(p, p.size());
}

std::string tnw::ChopLast(const std::string& aip) { return JoinDots(DotParts(aip), 3); }

bool tnw::IsRange(const std::string& aip) {
  // The length test comes first because size() - 2 would wrap around for a shorter text.
  return aip.size() >= 2 && aip.compare(aip.size() - 2, 2, ".0") == 0;
}

std::unique_ptr<rtl::TStringList> tnw::GetRange(const std::string& arange) {
  auto list = std::make_unique<rtl::TStringList>();
  if (!IsIPv4(arange)) return list;
  // The fourth part is dropped, so x.y.z.77 gives the same list as x.y.z.0; the list leaves out 0
  // and 255.
  const std::string prefix = ChopLast(arange) + ".";
  for (int i = 1; i <= 254; ++i) list->Add(prefix + std::to_string(i));
  return list;
}

void tnw::GetAll(bool adot0, rtl::TStrings& alist) {
  const auto ips = getips(adot0);
  for (int i = 0; i < ips->Count(); ++i) {
    const std::string& ip = ips->Get(i);
    // Both tests are needed: IsRange looks only at the ending, so "::ffff:x.y.z.0" passes it, and
    // GetRange would return nothing for that text. Such an address is added as it stands. The
    // results are appended to what alist already holds.
    if (IsRange(ip) && IsIPv4(ip)) {
      const auto range = GetRange(ip);
      alist.AddStrings(*range);
    } else {
      alist.Add(ip);
    }
  }
}
