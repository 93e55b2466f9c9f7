#include "formatsettings.h"

namespace rtl {

namespace {

std::mutex& SettingsLock() {
  static std::mutex m;
  return m;
}

TFormatSettings& ProcessSettings() {
  static TFormatSettings fs;
  return fs;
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

char GetDecimalSeparator() {
  std::lock_guard<std::mutex> g(SettingsLock());
  return ProcessSettings().DecimalSeparator;
}

void SetFormatSettings(const TFormatSettings& fs) {
  std::lock_guard<std::mutex> g(SettingsLock());
  ProcessSettings() = fs;
}

void ResetFormatSettings() { SetFormatSettings(TFormatSettings{}); }

TSeparatorScope::TSeparatorScope(char decimalSeparator, char thousandSeparator) {
  std::lock_guard<std::mutex> g(SettingsLock());
  TFormatSettings& fs = ProcessSettings();
  fOldDecimal = fs.DecimalSeparator;
  fOldThousand = fs.ThousandSeparator;
  fs.DecimalSeparator = decimalSeparator;
  fs.ThousandSeparator = thousandSeparator;
}

TSeparatorScope::~TSeparatorScope() {
  std::lock_guard<std::mutex> g(SettingsLock());
  TFormatSettings& fs = ProcessSettings();
  fs.DecimalSeparator = fOldDecimal;
  fs.ThousandSeparator = fOldThousand;
}

}  // namespace rtl
