/*
 * Keeps named text settings in one process-wide registry and resolves each read to a value.
 * Declare adds the entries; until then Set throws and Text gives an empty string. Int and Bool go
 * through Text and convert on every call, so no parsed value is cached. Functions that touch the
 * registry lock it themselves, shared for reads and exclusive for changes, and hand out copies so
 * that nothing refers to an entry after the lock is gone.
 */
#include "settings.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "strutils.h"

namespace rtl::settings {
namespace {

struct Entry {
  SettingInfo info;
  // Kept apart from value so that a setting can be set to an empty text and still override the
  // environment and the default.
  bool isSet = false;
  std::string value;
};

struct Registry {
  std::shared_mutex lock;
  std::vector<Entry> entries;  // declaration order
  // The caller must hold the lock for as long as it uses the pointer: a push_back in Declare may
  // move the entries.
  Entry* Find(std::string_view name) {
    for (auto& e : entries)
      if (e.info.name == name) return &e;
    return nullptr;
  }
};

Registry& Reg() {
  static Registry* r = new Registry;  // lives until exit: read from every thread
  return *r;
}

std::string ValueOf(const Entry& e) {
  if (e.isSet) return e.value;
  // The environment is read on each call, not at declaration. A variable that exists but is empty
  // still wins over the default.
  if (!e.info.env.empty())
    if (const char* v = std::getenv(e.info.env.c_str())) return v;
  return e.info.def;
}

}  // namespace

void Declare(std::string_view name, std::string_view env, std::string_view def,
             std::string_view help) {
  auto& r = Reg();
  std::unique_lock g(r.lock);
  if (r.Find(name)) return;
  Entry e;
  e.info = SettingInfo{std::string(name), std::string(env), std::string(def), std::string(help)};
  r.entries.push_back(std::move(e));
}

std::string Text(std::string_view name) {
  auto& r = Reg();
  std::shared_lock g(r.lock);
  const Entry* e = r.Find(name);
  return e ? ValueOf(*e) : std::string();
}

std::int64_t Int(std::string_view name, std::int64_t fallback) {
  const std::string s = Text(name);
  if (s.empty()) return fallback;
  std::size_t end = 0;
  long long v = 0;
  try {
    v = std::stoll(s, &end, 10);
  } catch (const std::exception&) {
    return fallback;
  }
  std::int64_t mul = 1;
  // At most one character may follow the digits: "10M" stops at end = 2 and gives 10 * 1048576 =
  // 10485760, while "10MB" gives the fallback.
  if (end < s.size()) {
    if (end + 1 != s.size()) return fallback;
    switch (s[end]) {
      case 'k': case 'K': mul = 1024; break;
      case 'm': case 'M': mul = 1024 * 1024; break;
      case 'g': case 'G': mul = 1024LL * 1024 * 1024; break;
      default: return fallback;
    }
  }
  // Dividing the limits avoids overflow in the product below. With G the largest accepted number
  // is 8589934591.
  if (v > INT64_MAX / mul || v < INT64_MIN / mul) return fallback;
  return v * mul;
}

bool Bool(std::string_view name) {
  const std::string s = LowerCase(Text(name));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

void Set(std::string_view name, std::string_view value) {
  auto& r = Reg();
  std::unique_lock g(r.lock);
  Entry* e = r.Find(name);
  if (!e) throw std::invalid_argument("unknown setting: " + std::string(name));
  e->isSet = true;
  e->value = std::string(value);
}

void Reset(std::string_view name) {
  auto& r = Reg();
  std::unique_lock g(r.lock);
  if (Entry* e = r.Find(name)) {
    e->isSet = false;
    e->value.clear();
  }
}

void ResetAll() {
  auto& r = Reg();
  std::unique_lock g(r.lock);
  for (auto& e : r.entries) {
    e.isSet = false;
    e.value.clear();
  }
}

// Works from left to right and stops at the first error, so options before it stay applied.
// Arguments are appended to rest without clearing it; a bare "--" goes there too and does not end
// option parsing.
bool ParseArgs(int argc, char** argv, std::vector<std::string>& rest, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || a == "--help" || a == "--") {
      rest.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    {
      // This block ends the shared lock before Set takes the exclusive one; holding both in one
      // thread would deadlock.
      auto& r = Reg();
      std::shared_lock g(r.lock);
      if (!r.Find(name)) {
        error = "unknown option --" + name;
        return false;
      }
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        error = "option --" + name + " needs a value";
        return false;
      }
      // The next argument is taken as it is, even if it starts with "--".
      value = argv[++i];
    }
    Set(name, value);
  }
  return true;
}

std::vector<SettingInfo> All() {
  auto& r = Reg();
  std::shared_lock g(r.lock);
  std::vector<SettingInfo> out;
  for (const auto& e : r.entries) out.push_back(e.info);
  return out;
}

std::string HelpText() {
  std::string out;
  for (const auto& s : All()) {
    out += "  --" + s.name + "=VALUE";
    if (!s.env.empty()) out += "   (environment " + s.env + ")";
    out += "\n      " + s.help + "\n      default: " + (s.def.empty() ? "(empty)" : s.def) + "\n";
  }
  return out;
}

}  // namespace rtl::settings
