// Device information: the machine and program the logging client runs in.
//
// `tLogInfo` (one global instance, `logInfo`, made at start-up and never freed) has a
// published property per item: operating system, hardware maker and model, network
// addresses, user, executable and screen. Every read of a property asks the platform
// again; the network, operating-system and SMBIOS data come from three information
// components that keep what their last refresh (by `GetInfo`) found.
//
// `GetInfo` refreshes the components and renders the object as JSON (`Json`, through
// `xj`), then turns the members of that JSON into name=value lines (`SL`): the first
// line is "$type=tLogInfo", then the properties ordered by name ("AppEXE" first,
// "DevPlatform" last). The values in `SL` are the decoded JSON values.
//
// Failures: the device information logs nothing. `DeviceIP`, `DeviceMAC` and
// `DeviceIPs` answer the message of a failing network source as their value, and
// `DeviceIP` and `DeviceMAC` the out-of-range message ("List index out of bounds (0)")
// on a machine without addresses. `GetInfo` never raises: a failing source or
// rendering puts its message into `ParseError` and leaves `gotinfo` as it was, so
// `GetInfoIf` tries again next time; after a good `GetInfo` `ParseError` is empty.
// Every double quote is removed from the `SL` lines.
//
// Threads: the object may be read from any thread (the log transport's protocol thread
// reads it for the info text). Screen metrics may only be asked on the main thread: the
// screen provider is called there and other threads see what it gave last.
//
// The platform is reached through `tLogInfoSource`; the default one reads Linux
// (uname, getifaddrs, /etc/os-release, /sys/class/dmi/id, the password database,
// /proc/self/exe and the build version set by CMake). Tests inject their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reflection.h"
#include "stringlist.h"

// ---- screens

// One display as the screen service reports it (bounds in device-independent units).
struct tDisplay {
  bool Primary = false;
  double Left = 0, Top = 0, Width = 0, Height = 0;
  double Scale = 0;
};

// The program sets a provider from Qt's screens at start-up; without one the device
// has no screens.
class tScreenProvider {
 public:
  virtual ~tScreenProvider() = default;
  // The displays in index order. Called on the main thread only.
  virtual std::vector<tDisplay> Displays() = 0;
};

// Sets the provider (observed, not owned; nullptr removes it and forgets its screens).
// Set on the main thread, it is asked once at once.
void SetScreenProvider(tScreenProvider* aProvider);
// The displays: asked of the provider on the main thread, the last answer elsewhere.
std::vector<tDisplay> GetDisplays();

// ---- platform source

struct tOSInfo {
  std::string Name, Edition, Version;
};
struct tBiosInfo {
  std::string SystemManufacturer, SystemModel, BoardModel;
};
struct tNetInfo {
  std::vector<std::string> IPs;   // the machine's addresses (IPv4 first, then IPv6)
  std::vector<std::string> MACs;  // hardware addresses of the network interfaces
  std::string User;               // the logged-on user
};

// Where the device information comes from. A function may raise std::exception for a
// source that fails.
class tLogInfoSource {
 public:
  virtual ~tLogInfoSource() = default;
  virtual std::string HostName() = 0;      // the socket library's host name
  virtual std::string ComputerName() = 0;  // empty when it cannot be read
  // Operating-system platform code: 0 Windows, 1 MacOS, 2 iOS, 3 Android, 4 WindowsRT,
  // 5 Linux.
  virtual int OSPlatform() = 0;
  virtual tOSInfo OS() = 0;
  virtual tBiosInfo Bios() = 0;  // empty items where unreadable
  virtual tNetInfo Network() = 0;
  // Every local address of the socket library, IPv4 and IPv6, loopback included.
  virtual std::vector<std::string> LocalAddresses() = 0;
  virtual std::string UserName() = 0;
  virtual std::string ExePath() = 0;  // full path of the running executable
  virtual std::string PackageBuild() = 0;
  virtual std::string PackageVersion() = 0;
  virtual std::vector<tDisplay> Displays() = 0;
};

// The source of the running Linux machine.
std::unique_ptr<tLogInfoSource> NewPlatformLogInfoSource();

// ---- information components (snapshots of their last refresh)

// What a component keeps of its last refresh: the item its source gave, or an empty
// item and the message of the source's failure.
template <class T>
class tSourceSnapshot {
 public:
  explicit tSourceSnapshot(std::function<T()> aRead) : FRead(std::move(aRead)) {}

  void Refresh() {
    T item{};
    std::string err;
    try {
      item = FRead();
    } catch (const std::exception& e) {
      err = e.what();
      item = T();
    }
    std::lock_guard<std::mutex> g(FLock);
    FItem = std::move(item);
    FError = std::move(err);
    FRefreshed = true;
  }
  // The item, refreshed first when it never was.
  T Get() {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FRefreshed) return FItem;
    }
    Refresh();
    std::lock_guard<std::mutex> g(FLock);
    return FItem;
  }
  std::string Error() const {
    std::lock_guard<std::mutex> g(FLock);
    return FError;
  }

 private:
  std::function<T()> FRead;
  mutable std::mutex FLock;
  bool FRefreshed = false;
  T FItem{};
  std::string FError;
};

class TSysNetwork {
 public:
  explicit TSysNetwork(tLogInfoSource* aSource)
      : FSnap([aSource] { return aSource->Network(); }) {}
  // Reads the source again; a failing source leaves empty lists and its message.
  void Refresh() { FSnap.Refresh(); }
  std::vector<std::string> IPAddresses() { return FSnap.Get().IPs; }
  std::vector<std::string> MACAddresses() { return FSnap.Get().MACs; }
  std::string LoggedOnUser() { return FSnap.Get().User; }
  // The message of the failure of the last refresh; empty after a good one.
  std::string LastError() {
    (void)FSnap.Get();
    return FSnap.Error();
  }

 private:
  tSourceSnapshot<tNetInfo> FSnap;
};

class TSysOperatingSystem {
 public:
  explicit TSysOperatingSystem(tLogInfoSource* aSource)
      : FSnap([aSource] { return aSource->OS(); }) {}
  void Refresh() { FSnap.Refresh(); }
  tOSInfo Info() { return FSnap.Get(); }
  std::string LastError() { return FSnap.Error(); }

 private:
  tSourceSnapshot<tOSInfo> FSnap;
};

class TSysSMBIOS {
 public:
  explicit TSysSMBIOS(tLogInfoSource* aSource)
      : FSnap([aSource] { return aSource->Bios(); }) {}
  void Refresh() { FSnap.Refresh(); }
  tBiosInfo Info() { return FSnap.Get(); }
  std::string LastError() { return FSnap.Error(); }

 private:
  tSourceSnapshot<tBiosInfo> FSnap;
};

// ---- device information

class tLogInfo : public rtl::TObject {
  RTL_OBJECT(tLogInfo)

 public:
  // Makes the three information components over the source (the running machine when
  // none is given); reads nothing yet.
  explicit tLogInfo(std::unique_ptr<tLogInfoSource> aSource = nullptr);
  ~tLogInfo() override;

  // The information components.
  std::unique_ptr<TSysNetwork> SysNetwork;
  std::unique_ptr<TSysOperatingSystem> SysOS;
  std::unique_ptr<TSysSMBIOS> SysBios;

  // Refreshes the components and renders everything; never raises.
  void GetInfo();
  // GetInfo only while no GetInfo has succeeded.
  void GetInfoIf();

  // The JSON text of the last GetInfo.
  std::string Json() const;
  // True once GetInfo made the line list.
  bool HasSL() const;
  // The name=value lines of the last GetInfo (a copy; empty before the first).
  std::vector<std::string> SL() const;
  // Those lines, each followed by CR LF.
  std::string SLText() const;
  // The message of the last failure; cleared by every GetInfo.
  std::string ParseError() const;
  // True after a GetInfo that ended without failure.
  bool gotinfo() const;
  void Setgotinfo(bool Value);

  // The primary display: the last one flagged primary, in index order; an empty
  // record when there is none.
  tDisplay GetPrimaryDisplay() const;
  // The network component's address list; nullptr when it cannot be had.
  std::unique_ptr<rtl::TStringList> IPsAsList();

  // ---- published properties, in declaration order
  std::string DeviceID();
  std::string DeviceHostName();
  std::string DeviceMAC();
  std::string DeviceName();
  std::string DeviceOS();
  std::string DeviceOSVersion();
  std::string DevPlatform();
  std::string DeviceIP();
  std::string DeviceIPs();
  std::string DeviceBattery();
  std::string DeviceModel();
  std::string DeviceVendor();
  std::string DeviceUser();
  std::string AppName();
  std::string AppEXE();
  std::string AppVer();
  std::int32_t DeviceScreenCount();
  std::string DeviceScreenSize();
  std::string DeviceScale();
  std::int32_t DeviceWidth();
  std::int32_t DeviceHeight();

  // Setters: store into the backing field, which no read consults.
  void SetDeviceID(const std::string& v) { FDeviceID = v; }
  void SetDeviceHostName(const std::string& v) { FDeviceHostName = v; }
  void SetDeviceMAC(const std::string& v) { FDeviceMAC = v; }
  void SetDeviceName(const std::string& v) { FDeviceName = v; }
  void SetDeviceOS(const std::string& v) { FDeviceOS = v; }
  void SetDeviceOSVersion(const std::string& v) { FDeviceOSVersion = v; }
  void SetDevPlatform(const std::string& v) { FDevPlatform = v; }
  void SetDeviceIP(const std::string& v) { FDeviceIP = v; }
  void SetDeviceIPs(const std::string& v) { FDeviceIPs = v; }
  void SetDeviceBattery(const std::string& v) { FDeviceBattery = v; }
  void SetDeviceModel(const std::string& v) { FDeviceModel = v; }
  void SetDeviceVendor(const std::string& v) { FDeviceVendor = v; }
  void SetDeviceUser(const std::string& v) { FDeviceUser = v; }
  void SetAppName(const std::string& v) { FAppName = v; }
  void SetAppEXE(const std::string& v) { FAppEXE = v; }
  void SetAppVer(const std::string& v) { FAppVer = v; }
  void SetDeviceScreenCount(std::int32_t v) { FDeviceScreenCount = v; }
  void SetDeviceScreenSize(const std::string& v) { FDeviceScreenSize = v; }
  void SetDeviceScale(const std::string& v) { FDeviceScale = v; }
  void SetDeviceWidth(std::int32_t v) { FDeviceWidth = v; }
  void SetDeviceHeight(std::int32_t v) { FDeviceHeight = v; }

  // The platform source (for the info text's device and user names).
  tLogInfoSource& Source() { return *FSource; }

 private:
  std::string RenderJson();

  std::unique_ptr<tLogInfoSource> FSource;
  std::mutex FInfoLock;          // one GetInfo at a time
  mutable std::mutex FLock;      // guards the fields below
  std::string FJson;
  std::unique_ptr<std::vector<std::string>> FSL;
  std::string FParseError;
  bool Fgotinfo = false;

  std::string FDeviceID, FDeviceHostName, FDeviceMAC, FDeviceName, FDeviceOS,
      FDeviceOSVersion, FDevPlatform, FDeviceIP, FDeviceIPs, FDeviceBattery, FDeviceModel,
      FDeviceVendor, FDeviceUser, FAppName, FAppEXE, FAppVer;
  std::int32_t FDeviceScreenCount = 0;
  std::string FDeviceScreenSize, FDeviceScale;
  std::int32_t FDeviceWidth = 0, FDeviceHeight = 0;
};

// The device information object; made at start-up, never freed.
extern tLogInfo* logInfo;
// Makes `logInfo` when it does not exist yet; returns it.
tLogInfo& createLogInfo();

// ---- network class functions

class tnw {
 public:
  // The machine's host name.
  static std::string GetHostName();
  // The local addresses (IPv4 and IPv6) without empty entries, "127.0.0.1" and
  // "0.0.0.0"; with adot0 each passed through dot0.
  static std::unique_ptr<rtl::TStringList> getips(bool adot0);
  // Every local address, IPv4 and IPv6.
  static std::unique_ptr<rtl::TStringList> GetIPNew();
  // The text with its fourth "."-separated part replaced by "0"; unchanged when it has
  // fewer than four parts.
  static std::string dot0(const std::string& aip);
  // The first three "."-separated parts joined by "." (the whole text when it has
  // fewer).
  static std::string ChopLast(const std::string& aip);
  // True when the text ends with ".0".
  static bool IsRange(const std::string& aip);
  // The 254 addresses of the range of a dotted quad (x.y.z.1 to x.y.z.254); none for
  // any other text.
  static std::unique_ptr<rtl::TStringList> GetRange(const std::string& arange);
  // Every address of getips(adot0) into alist, a range address as its 254 addresses.
  static void GetAll(bool adot0, rtl::TStrings& alist);

  // The source the functions read (the running machine unless a test sets another;
  // observed, not owned; nullptr restores the default).
  static void SetSource(tLogInfoSource* aSource);
};
