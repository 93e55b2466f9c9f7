// TDateTime: days since 1899-12-30 00:00 as a double; the fraction is the time of day.
// Negative values count days before the epoch, the fraction still counting forward
// from midnight in magnitude (as the run time does).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "formatsettings.h"

namespace rtl {

using TDateTime = double;
using TDate = double;
using TTime = double;

constexpr double MSecsPerDay = 86400000.0;

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Current local date and time (milliseconds kept).
TDateTime Now();
// Current UTC date and time.
TDateTime NowUTC();
// Today at midnight, local time.
TDateTime Date();

bool IsValidDate(int year, int month, int day);
// Throw EConvertError for values out of range.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec,
                       TDateTime& out);

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MSec = 0;
  int DayOfWeek = 7;  // 1 = Sunday ... 7 = Saturday
};
// Decodes to the nearest millisecond. Values outside 0001-01-01 .. 9999-12-31 and
// NaN decode as the epoch 1899-12-30 00:00 (no failure, no undefined conversion).
TDateTimeParts DecodeDateTime(TDateTime dt);
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);

// Formats with the patterns described in formatsettings.h; "c" is the short date, a
// blank and the long time (the time left out when it is midnight). Uses the given
// settings, or the process-wide ones.
std::string FormatDateTime(std::string_view pattern, TDateTime dt, const TFormatSettings& fs);
std::string FormatDateTime(std::string_view pattern, TDateTime dt);
std::string DateTimeToStr(TDateTime dt, const TFormatSettings& fs);
std::string DateTimeToStr(TDateTime dt);
std::string DateToStr(TDateTime dt, const TFormatSettings& fs);
std::string DateToStr(TDateTime dt);
std::string TimeToStr(TDateTime dt, const TFormatSettings& fs);
std::string TimeToStr(TDateTime dt);

// "yyyy-mm-ddThh:nn:ss.zzzZ" of the stored value as it is (no zone conversion).
std::string DateToISO8601(TDateTime dt);
// Reads "yyyy-mm-dd", optionally followed by "Thh:nn[:ss[.zzz]]" and "Z" or "+hh:nn" /
// "-hh:nn" (an offset is applied so the result is UTC). Returns false on malformed text.
bool TryISO8601ToDate(std::string_view text, TDateTime& out);
// Throws EConvertError on malformed text.
TDateTime ISO8601ToDate(std::string_view text);

// Unix time (seconds since 1970-01-01 UTC) to and from TDateTime.
TDateTime UnixToDateTime(std::int64_t seconds);
std::int64_t DateTimeToUnix(TDateTime dt);

}  // namespace rtl
