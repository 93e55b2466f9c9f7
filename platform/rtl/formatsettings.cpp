/*
 * Holds the process-wide format settings behind one mutex and mirrors the two separators in
 * atomics, so number conversions can read them without locking or copying strings. Each change to
 * the settings happens under the lock and then calls Publish, which keeps the mirrors equal.
 */
#include "formatsettings.h"

#include <atomic>
#include <mutex>

namespace rtl {

namespace {

std::mutex& SettingsLock() {
  static std::mutex m;
  return m;
}

// Hand out this reference only while SettingsLock is held.
TFormatSettings& ProcessSettings() {
  static TFormatSettings fs;
  return fs;
}

// Copies of the two separators, kept equal to ProcessSettings() under the lock.
std::atomic<char> gDecimal{'.'};
std::atomic<char> gThousand{','};

// Call with the lock held. The stores are relaxed and separate, so a lock-free reader may briefly
// see one new separator beside the old other one.
void Publish(const TFormatSettings& fs) {
  gDecimal.store(fs.DecimalSeparator, std::memory_order_relaxed);
  gThousand.store(fs.ThousandSeparator, std::memory_order_relaxed);
}

}  // namespace

const TFormatSettings& EnUSFormatSettings() {
  static const TFormatSettings fs;
  return fs;
}

TFormatSettings GetFormatSettings() {
  std::lock_guard<std::mutex> g(SettingsLock());
  return ProcessSettings();
}

void SetFormatSettings(const TFormatSettings& fs) {
  std::lock_guard<std::mutex> g(SettingsLock());
  ProcessSettings() = fs;
  Publish(fs);
}

char GetDecimalSeparator() { return gDecimal.load(std::memory_order_relaxed); }
char GetThousandSeparator() { return gThousand.load(std::memory_order_relaxed); }

void ResetFormatSettings() { SetFormatSettings(TFormatSettings{}); }

// The lock covers the constructor only, so other threads see the new separators too. Overlapping
// scopes must end in reverse order to restore the right values.
TSeparatorScope::TSeparatorScope(char decimalSeparator, char thousandSeparator) {
  std::lock_guard<std::mutex> g(SettingsLock());
  TFormatSettings& fs = ProcessSettings();
  fOldDecimal = fs.DecimalSeparator;
  fOldThousand = fs.ThousandSeparator;
  fs.DecimalSeparator = decimalSeparator;
  fs.ThousandSeparator = thousandSeparator;
  Publish(fs);
}

TSeparatorScope::~TSeparatorScope() {
  std::lock_guard<std::mutex> g(SettingsLock());
  TFormatSettings& fs = ProcessSettings();
  fs.DecimalSeparator = fOldDecimal;
  fs.ThousandSeparator = fOldThousand;
  Publish(fs);
}

}  // namespace rtl
