// Fuzz entry for the persistence reader (outside text loaded into existing objects,
// as the WebSocket messages are).
//
// Any input either loads or raises an exception derived from std::exception;
// anything else (a crash, a sanitizer report, another throw) aborts. When the input
// loads, the object is saved, the saved text is loaded into a fresh object and saved
// again: the load must succeed and both saved texts must be equal.
//
// The input's last byte picks the target class, the entry point (mode 0, or the
// logged entry point in mode 1 or 2 with a few paths) and whether a root object is
// set for event names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "../xjson/persist_fixture.h"

namespace {

std::unique_ptr<rtl::TObject> MakeTarget(unsigned pick) {
  switch (pick % 4) {
    case 0: return std::make_unique<tKinds>();
    case 1: return std::make_unique<tLists>();
    case 2: return std::make_unique<tRules>();
    default: return std::make_unique<tRefHolder>();
  }
}

void Load(rtl::TObject* obj, const std::string& text, unsigned how) {
  std::istringstream in(text);
  switch ((how / 4) % 3) {
    case 0: XPersistence::LoadSettingsFromStream(obj, in); break;
    case 1:
      XPersistence().KXLoadSettingsFromStream(obj, 1, {"root.Caption", "root.Font*", "root.Files.Name"},
                                              (how & 64) != 0, false, false, (how & 128) != 0, in);
      break;
    default:
      XPersistence().KXLoadSettingsFromStream(obj, 2, {"root.Font*", "root.Files", "root.Files.Name", "root.I32"},
                                              (how & 64) != 0, false, false, (how & 128) != 0, in);
      break;
  }
}

std::string Save(rtl::TObject* obj) {
  std::ostringstream out;
  XPersistence::SaveSettingsToStream(obj, out);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    PersistTestStartup();
    // The records of failed loads go to an in-process endpoint nobody serves.
    CloudLog::Connect("inproc://fuzz-persistence", "fuzz");
    return true;
  }();
  (void)started;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const unsigned how = size > 0 ? data[size - 1] : 0;
  tHost root;
  XPersistence::FRootObject = (how & 32) ? &root : nullptr;

  std::unique_ptr<rtl::TObject> target = MakeTarget(how);
  try {
    Load(target.get(), input, how);
  } catch (const std::exception&) {
    XPersistence::FRootObject = nullptr;
    return 0;  // refused with a clear error
  }
  XPersistence::FRootObject = nullptr;

  std::string first, second;
  try {
    first = Save(target.get());
    std::unique_ptr<rtl::TObject> again = MakeTarget(how);
    Load(again.get(), first, 0);  // mode 0, no root object
    second = Save(again.get());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a loaded object does not save and load back: %s\n", e.what());
    std::abort();
  }
  if (first != second) {
    std::fprintf(stderr, "saved texts differ:\n%s\n%s\n", first.c_str(), second.c_str());
    std::abort();
  }
  return 0;
}
