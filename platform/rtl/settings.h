// The program's settings: the values the platform leaves open (log server host, file
// root, certificate folder, body and message caps, time-outs). Each subsystem declares
// its settings in its start-up function; the program fills them from its command line
// and the environment, `--help` lists them, tests set them directly.
//
// A setting has a name ("file-root"), an environment variable ("TS_FILE_ROOT"), a
// default text, a help line and a form: the texts it accepts (a size, whole seconds, a
// host name, ...), numbers within a range. Values are texts; the typed getters convert.
// `CheckAll` tells whether every value is of its form, which the program asks at
// start-up. Reads and writes may come from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {

// The texts a setting accepts.
struct SettingForm {
  enum class Kind {
    Text,     // any text
    Path,     // a file or folder path: any text
    Host,     // a host name or IPv4 address, or an IPv6 address in brackets; not empty
    Switch,   // 1, true, yes, on / 0, false, no, off (any case), or empty (off)
    Size,     // bytes: a whole number, optionally followed by k, M or G (times 1024,
              // 1024^2, 1024^3), from min to max
    Seconds,  // a whole number of seconds from min to max
    Count,    // a whole number from min to max
  };
  Kind kind = Kind::Text;
  std::int64_t min = 0;
  std::int64_t max = 0;

  static SettingForm Text() { return {Kind::Text, 0, 0}; }
  static SettingForm Path() { return {Kind::Path, 0, 0}; }
  static SettingForm Host() { return {Kind::Host, 0, 0}; }
  static SettingForm Switch() { return {Kind::Switch, 0, 0}; }
  static SettingForm Size(std::int64_t lo, std::int64_t hi) { return {Kind::Size, lo, hi}; }
  static SettingForm Seconds(std::int64_t lo, std::int64_t hi) { return {Kind::Seconds, lo, hi}; }
  static SettingForm Count(std::int64_t lo, std::int64_t hi) { return {Kind::Count, lo, hi}; }

  bool IsNumber() const { return kind == Kind::Size || kind == Kind::Seconds || kind == Kind::Count; }
  // What it accepts, for --help and for the line that refuses a value
  // ("whole seconds from 1 to 86400").
  std::string Describe() const;
  // The placeholder of --help ("SECONDS").
  std::string Placeholder() const;
  // Whether the text is of this form (numbers: within the range).
  bool Accepts(std::string_view text) const;
};

struct SettingInfo {
  std::string name;     // command-line option without its leading "--"
  std::string env;      // environment variable, "" for none
  std::string def;      // default value
  std::string help;     // one line for --help
  SettingForm form;     // the texts it accepts
};

namespace settings {

// Declares a setting (idempotent: a second declaration of the same name keeps the first).
void Declare(std::string_view name, std::string_view env, std::string_view def,
             std::string_view help, SettingForm form = SettingForm::Text());

// The value: set by Set, else the environment variable when it is set, else the default.
// An undeclared name reads as "".
std::string Text(std::string_view name);
// Integer value of a number setting. A value that is not of the setting's form (or is
// outside its range) gives `fallback`. Only sizes (and settings declared as plain text)
// take the suffixes k, M, G (powers of 1024).
std::int64_t Int(std::string_view name, std::int64_t fallback = 0);
// "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off" and "" false.
bool Bool(std::string_view name);

// Whether the value of every declared setting is of its form. Answers false with `error`
// naming the first that is not, where its value came from and what it accepts, e.g.
// "--rest-idle-timeout=5m is not accepted: the setting takes whole seconds from 1 to 86400".
bool CheckAll(std::string& error);

// Gives a setting a value (tests and the command line). Throws std::invalid_argument for
// an undeclared name.
void Set(std::string_view name, std::string_view value);
// Back to the environment or the default.
void Reset(std::string_view name);
// Every setting back to the environment or the default.
void ResetAll();

// Reads "--name=value" and "--name value" options into the settings. Other arguments
// (not starting with "--", or "--help") are kept, in order, in `rest`. Answers false with
// `error` set for an undeclared option or one without a value.
bool ParseArgs(int argc, char** argv, std::vector<std::string>& rest, std::string& error);

// Every declared setting in declaration order.
std::vector<SettingInfo> All();
// Text for --help: one block per setting with option, environment variable, help, the
// accepted form and the default.
std::string HelpText();

}  // namespace settings
}  // namespace rtl
