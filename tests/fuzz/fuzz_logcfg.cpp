// Fuzz entry for the serializer's reader on the logger settings (outside text read
// into an existing object, as the settings file is).
//
// Any input either reads or raises an exception derived from std::exception; anything
// else (a crash, a sanitizer report, another throw) aborts. Whatever was read must
// write, and what was written must read back into fresh settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "liblogcfg.h"
#include "x.JSerial.h"
#include "x.JsonSerializer.h"

namespace {

const std::string& Folder() {
  static const std::string dir = [] {
    const auto d = std::filesystem::temp_directory_path() / ("fuzz_logcfg_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    SerializerStartup();
    return true;
  }();
  (void)started;
  const std::string input(reinterpret_cast<const char*>(data), size);
  tLogCFG cfg(Folder());
  try {
    TJsonSerializer sz(slPublishedProperty, true);
    sz.JsonToObject(&cfg, input);
  } catch (const std::exception&) {
    // refused with a clear error; what was read before stays and must still write
  }
  std::string written;
  try {
    TJsonSerializer sz(slPublishedProperty, true);
    written = sz.ObjectToJsonString(&cfg, false);
    tLogCFG again(Folder());
    TJsonSerializer back(slPublishedProperty, true);
    back.JsonToObject(&again, written);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "settings that were read do not write and read back: %s\n%s\n", e.what(), written.c_str());
    std::abort();
  }
  return 0;
}
