#include "settings.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include "strutils.h"

namespace rtl {
namespace {

constexpr std::int64_t kKi = 1024;

// A whole number: an optional minus and decimal digits, nothing else (no blanks, no plus
// sign). With `suffixes`, one of k, M, G (any case) may follow and multiplies it by 1024,
// 1024^2 or 1024^3. Nothing for any other text or a number past the 64-bit range.
std::optional<std::int64_t> ParseWhole(std::string_view t, bool suffixes) {
  std::int64_t mul = 1;
  if (suffixes && !t.empty()) {
    switch (t.back()) {
      case 'k': case 'K': mul = kKi; break;
      case 'm': case 'M': mul = kKi * kKi; break;
      case 'g': case 'G': mul = kKi * kKi * kKi; break;
      default: break;
    }
    if (mul != 1) t.remove_suffix(1);
  }
  const bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v > INT64_MAX / mul) return std::nullopt;
  v *= mul;
  return negative ? -v : v;
}

// A size with the largest suffix that writes it exactly ("16M", "1536k", "512").
std::string SizeText(std::int64_t v) {
  const char* units[] = {"G", "M", "k"};
  std::int64_t div = kKi * kKi * kKi;
  for (const char* u : units) {
    if (v != 0 && v % div == 0) return std::to_string(v / div) + u;
    div /= kKi;
  }
  return std::to_string(v);
}

bool IsHostName(std::string_view t) {
  if (t.empty() || t.size() > 253) return false;
  if (t.front() == '[') {
    // An IPv6 address in brackets, as endpoints write it.
    if (t.size() < 4 || t.back() != ']') return false;
    for (const char c : t.substr(1, t.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
  }
  // Labels of letters, digits, '-' and '_', separated by single dots (a last dot may end it).
  std::size_t label = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string SettingForm::Describe() const {
  auto range = [&](const std::string& lo, const std::string& hi) { return " from " + lo + " to " + hi; };
  switch (kind) {
    case Kind::Text: return "any text";
    case Kind::Path: return "a file or folder path";
    case Kind::Host: return "a host name or IPv4 address, or an IPv6 address in brackets";
    case Kind::Switch: return "1, true, yes or on; 0, false, no or off";
    case Kind::Size:
      return "a size in bytes" + range(SizeText(min), SizeText(max)) +
             ": a whole number, optionally followed by k, M or G (times 1024, 1024^2, 1024^3)";
    case Kind::Seconds: return "whole seconds" + range(std::to_string(min), std::to_string(max));
    case Kind::Count: return "a whole number" + range(std::to_string(min), std::to_string(max));
  }
  return {};
}

std::string SettingForm::Placeholder() const {
  switch (kind) {
    case Kind::Text: return "TEXT";
    case Kind::Path: return "PATH";
    case Kind::Host: return "HOST";
    case Kind::Switch: return "ON|OFF";
    case Kind::Size: return "SIZE";
    case Kind::Seconds: return "SECONDS";
    case Kind::Count: return "NUMBER";
  }
  return "VALUE";
}

bool SettingForm::Accepts(std::string_view text) const {
  switch (kind) {
    case Kind::Text:
    case Kind::Path: return true;
    case Kind::Host: return IsHostName(text);
    case Kind::Switch: {
      const std::string s = LowerCase(std::string(text));
      for (const char* w : {"", "1", "true", "yes", "on", "0", "false", "no", "off"})
        if (s == w) return true;
      return false;
    }
    case Kind::Size:
    case Kind::Seconds:
    case Kind::Count: {
      const auto v = ParseWhole(text, kind == Kind::Size);
      return v && *v >= min && *v <= max;
    }
  }
  return false;
}

namespace settings {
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

// Where the value comes from.
enum class Source { CommandLine, Environment, Default };

std::string ValueOf(const Entry& e, Source* from = nullptr) {
  if (e.isSet) {
    if (from) *from = Source::CommandLine;
    return e.value;
  }
  if (!e.info.env.empty())
    if (const char* v = std::getenv(e.info.env.c_str())) {
      if (from) *from = Source::Environment;
      return v;
    }
  if (from) *from = Source::Default;
  return e.info.def;
}

}  // namespace

void Declare(std::string_view name, std::string_view env, std::string_view def,
             std::string_view help, SettingForm form) {
  auto& r = Reg();
  std::unique_lock g(r.lock);
  if (r.Find(name)) return;
  Entry e;
  e.info = SettingInfo{std::string(name), std::string(env), std::string(def), std::string(help), form};
  r.entries.push_back(std::move(e));
}

std::string Text(std::string_view name) {
  auto& r = Reg();
  std::shared_lock g(r.lock);
  const Entry* e = r.Find(name);
  return e ? ValueOf(*e) : std::string();
}

std::int64_t Int(std::string_view name, std::int64_t fallback) {
  std::string text;
  SettingForm form;
  {
    auto& r = Reg();
    std::shared_lock g(r.lock);
    const Entry* e = r.Find(name);
    if (!e) return fallback;
    text = ValueOf(*e);
    form = e->info.form;
  }
  if (form.IsNumber()) return form.Accepts(text) ? *ParseWhole(text, form.kind == SettingForm::Kind::Size) : fallback;
  return ParseWhole(text, true).value_or(fallback);
}

bool CheckAll(std::string& error) {
  auto& r = Reg();
  std::shared_lock g(r.lock);
  for (const Entry& e : r.entries) {
    Source from = Source::Default;
    const std::string v = ValueOf(e, &from);
    if (e.info.form.Accepts(v)) continue;
    const std::string option = "--" + e.info.name;
    switch (from) {
      case Source::CommandLine: error = option + "=" + v; break;
      case Source::Environment: error = e.info.env + "=" + v + " (the environment's " + option + ")"; break;
      case Source::Default: error = "the default " + option + "=" + v; break;
    }
    error += " is not accepted: the setting takes " + e.info.form.Describe();
    return false;
  }
  return true;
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
    out += "  --" + s.name + "=" + s.form.Placeholder();
    if (!s.env.empty()) out += "   (environment " + s.env + ")";
    out += "\n      " + s.help + "\n      accepted: " + s.form.Describe() +
           "; default: " + (s.def.empty() ? "(empty)" : s.def) + "\n";
  }
  return out;
}

}  // namespace settings
}  // namespace rtl
