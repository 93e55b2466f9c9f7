// The program's settings: the values the platform leaves open (log server host, file
// root, certificate folder, body and message caps, time-outs). Each subsystem declares
// its settings in its start-up function; the program fills them from its command line
// and the environment, `--help` lists them, tests set them directly.
//
// A setting has a name ("file-root"), an environment variable ("TS_FILE_ROOT"), a
// default text and a help line. Values are texts; the typed getters convert. Reads and
// writes may come from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {

struct SettingInfo {
  std::string name;     // command-line option without its leading "--"
  std::string env;      // environment variable, "" for none
  std::string def;      // default value
  std::string help;     // one line for --help
};

namespace settings {

// Declares a setting (idempotent: a second declaration of the same name keeps the first).
void Declare(std::string_view name, std::string_view env, std::string_view def,
             std::string_view help);

// The value: set by Set, else the environment variable when it is set, else the default.
// An undeclared name reads as "".
std::string Text(std::string_view name);
// Integer value; a value that is not an integer (or is out of range) gives `fallback`.
// Accepts the suffixes k, M, G (powers of 1024) for sizes.
std::int64_t Int(std::string_view name, std::int64_t fallback = 0);
// "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off" and "" false.
bool Bool(std::string_view name);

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
// Text for --help: one block per setting with option, environment variable, default, help.
std::string HelpText();

}  // namespace settings
}  // namespace rtl
