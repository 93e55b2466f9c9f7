// The device information source of a Linux machine.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "exefolder.h"
#include "libloginfo.h"

#ifndef TS_BUILD_VERSION
// Answers questions about the machine, the user and the running program on Linux, from os-release,
// sysfs and libc calls. File-local helpers turn those raw sources into plain strings, and one
// class built on them implements the tLogInfoSource interface, which callers obtain from the
// factory at the end. The class keeps no data of its own, so its calls need no particular order.
// Missing details mostly come back as empty strings, while a failed host name or interface query
// throws std::runtime_error.
#define TS_BUILD_VERSION ""
#endif

namespace {

// A missing or unreadable file gives an empty string, the same as a blank first line, so callers
// need no error path.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.pop_back();
  return line;
}

// One value of an os-release file: shell-like quoting with "..." or '...', backslash
// escapes inside double quotes.
std::string UnquoteOsRelease(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      // A backslash makes the next character literal, so "a\"b" gives a"b. The i + 2 bound stops
      // the skip from taking the closing quote: a backslash right before it stays in the text.
      if (q == '"' && v[i] == '\\' && i + 2 < v.size()) {
        out += v[++i];
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return v;
}

std::map<std::string, std::string> ReadOsRelease() {
  std::map<std::string, std::string> m;
  std::ifstream in("/etc/os-release");
  // A successful open clears the failed state left by the first attempt. If both fail, the loop
  // never runs and the map stays empty.
  if (!in) in.open("/usr/lib/os-release");
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first '=', so later ones stay in the value. A repeated key keeps its
    // last value.
    m[line.substr(0, eq)] = UnquoteOsRelease(line.substr(eq + 1));
  }
  return m;
}

std::string Address(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof buf)) return buf;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return buf;
  }
  return std::string();
}

// Ties the getifaddrs list to a scope, so it is freed even when a loop over it throws. The entries
// belong to the list and must not be used after this object is gone.
struct IfAddrs {
  ifaddrs* list = nullptr;
  IfAddrs() {
    if (getifaddrs(&list) != 0)
      throw std::runtime_error(std::string("getifaddrs failed: ") + std::strerror(errno));
  }
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
};

class tLinuxLogInfoSource final : public tLogInfoSource {
 public:
  std::string HostName() override {
    char buf[256] = {0};
    // The last byte is held back and stays zero, so the name is terminated even when it is cut.
    if (gethostname(buf, sizeof buf - 1) != 0)
      throw std::runtime_error(std::string("gethostname failed: ") + std::strerror(errno));
    return buf;
  }

  std::string ComputerName() override {
    utsname u{};
    if (uname(&u) != 0) return std::string();
    return u.nodename;
  }

  int OSPlatform() override { return 5; }

  tOSInfo OS() override {
    const auto m = ReadOsRelease();
    auto get = [&](const char* key) {
      // An absent key reads as empty, so the fallbacks below treat a missing field and an empty
      // one alike.
      const auto it = m.find(key);
      return it == m.end() ? std::string() : it->second;
    };
    tOSInfo os;
    os.Name = get("NAME");
    if (os.Name.empty()) {
      utsname u{};
      if (uname(&u) == 0) os.Name = u.sysname;
    }
    os.Edition = get("VARIANT");
    if (os.Edition.empty()) os.Edition = get("VERSION_CODENAME");
    os.Version = get("VERSION_ID");
    if (os.Version.empty()) os.Version = get("VERSION");
    return os;
  }

  tBiosInfo Bios() override {
    const std::string dir = "/sys/class/dmi/id/";
    tBiosInfo b;
    b.SystemManufacturer = ReadFirstLine(dir + "sys_vendor");
    b.SystemModel = ReadFirstLine(dir + "product_name");
    b.BoardModel = ReadFirstLine(dir + "board_name");
    return b;
  }

  tNetInfo Network() override {
    IfAddrs ifs;
    tNetInfo n;
    std::vector<std::string> v6;
    for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
      // An interface can be listed without an address, so the null test must come before the
      // family is read.
      if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
      const int fam = a->ifa_addr->sa_family;
      if (fam == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen != 6) continue;
        bool zero = true;
        for (int i = 0; i < 6; ++i) zero = zero && ll->sll_addr[i] == 0;
        if (zero) continue;
        // Six pairs of digits, five dashes and the terminator make 18 characters.
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", ll->sll_addr[0],
                      ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                      ll->sll_addr[5]);
        n.MACs.push_back(mac);
      } else if ((fam == AF_INET || fam == AF_INET6) && (a->ifa_flags & IFF_UP)) {
        const std::string s = Address(a->ifa_addr);
        if (s.empty()) continue;
        (fam == AF_INET ? n.IPs : v6).push_back(s);
      }
    }
    // IPv6 texts were held apart so that IPv4 addresses come first, whatever order the interfaces
    // were listed in.
    n.IPs.insert(n.IPs.end(), v6.begin(), v6.end());
    n.User = UserName();
    return n;
  }

  // Unlike Network, this keeps loopback addresses and those of interfaces that are down.
  std::vector<std::string> LocalAddresses() override {
    IfAddrs ifs;
    std::vector<std::string> v4, v6;
    for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
      if (!a->ifa_addr) continue;
      const int fam = a->ifa_addr->sa_family;
      if (fam != AF_INET && fam != AF_INET6) continue;
      const std::string s = Address(a->ifa_addr);
      if (!s.empty()) (fam == AF_INET ? v4 : v6).push_back(s);
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
  }

  std::string UserName() override {
    const uid_t uid = getuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest, hence the fixed fallback size.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown uid is reported as success with a null result, so both are tested. The name
    // points into buf and is copied out by the return; otherwise the number serves as the name,
    // such as "1000".
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name)
      return pw.pw_name;
    return std::to_string(uid);
  }

  std::string ExePath() override { return rtl::ExePath(); }

  // The build is the last number of the version ("1.0.7" is build 7).
  std::string PackageBuild() override {
    const std::string v = PackageVersion();
    // A version without a dot is returned whole.
    const auto dot = v.rfind('.');
    return dot == std::string::npos ? v : v.substr(dot + 1);
  }
  std::string PackageVersion() override { return TS_BUILD_VERSION; }

  std::vector<tDisplay> Displays() override { return GetDisplays(); }
};

}  // namespace

std::unique_ptr<tLogInfoSource> NewPlatformLogInfoSource() {
  return std::make_unique<tLinuxLogInfoSource>();
}
