// Number and date format settings of the run time.
//
// One process-wide settings object (`rtl::GetFormatSettings`) that the number and
// date texts use by default, and fixed en-US settings (`rtl::EnUSFormatSettings`).
// The process-wide object starts with "." as decimal separator (the C locale of the
// platform) and the en-US date and time patterns. Persistence forces "." and ","
// for the length of a call with `rtl::TSeparatorScope`, which restores the previous
// values on every exit path.
#pragma once

#include <string>

namespace rtl {

struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char ListSeparator = ',';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  // Patterns as the run time writes them: d dd ddd dddd m mm mmm mmmm yy yyyy,
  // h hh n nn s ss z zzz, AM/PM am/pm a/p AMPM, "/" and ":" stand for the
  // separators above, quoted text is copied. An "m" right after an "h" means minutes.
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM d, yyyy";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
};

// en-US settings (list separator ",", decimal ".", thousands ",", M/d/yyyy, h:mm:ss AMPM).
const TFormatSettings& EnUSFormatSettings();

// Copy of the process-wide settings (safe from any thread).
TFormatSettings GetFormatSettings();
// The process-wide decimal separator alone (no copy of the settings; for number
// conversions on hot paths).
char GetDecimalSeparator();
// The same for the thousands separator.
char GetThousandSeparator();
// Replaces the process-wide settings.
void SetFormatSettings(const TFormatSettings& fs);
// Restores the start-up values of the process-wide settings.
void ResetFormatSettings();

// Sets the process-wide decimal and thousands separators for the life of the object
// and puts the previous ones back in its destructor.
class TSeparatorScope {
 public:
  explicit TSeparatorScope(char decimalSeparator = '.', char thousandSeparator = ',');
  ~TSeparatorScope();
  TSeparatorScope(const TSeparatorScope&) = delete;
  TSeparatorScope& operator=(const TSeparatorScope&) = delete;

 private:
  char fOldDecimal;
  char fOldThousand;
};

}  // namespace rtl
