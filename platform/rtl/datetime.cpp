/*
 * Converts between date-time serials, calendar fields, patterned text, ISO 8601 text and Unix
 * seconds. A serial is a double counting days from 1899-12-30, with the time of day as its
 * fraction; below zero the fraction still counts forward within the day, so encoding and decoding
 * treat the two parts separately. Encoding validates the fields and builds on DaysFromCivil, while
 * decoding goes through Split and CivilFromDays. The formatting functions decode once, then Append
 * walks the pattern and calls itself for formats that stand for other formats.
 */
#include "datetime.h"

#include "strutils.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace rtl {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
// Days from 1970-01-01 to 1899-12-30.
constexpr std::int64_t kUnixEpochSerial = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Rounds down to a 400-year block for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0, and (153 * month + 2) / 5 gives the days before each: 0 for
  // March, 31 for April, 306 for January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A block of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same years starting in March. For z = 0 the era is 4, yoe
// 369, doy 306 and mp 10, which gives day 1, month 1, year 1970.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the block
  // even on the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table directly.
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Whole days and milliseconds of the day, rounded to the millisecond.
void Split(TDateTime dt, std::int64_t& days, std::int64_t& ms) {
  double ip = std::trunc(dt);
  // The fraction loses its sign because it counts forward from the day even below zero: -1.25
  // gives day -1 and 21600000 ms, which is 06:00.
  double fr = std::fabs(dt - ip);
  days = static_cast<std::int64_t>(ip);
  ms = static_cast<std::int64_t>(std::llround(fr * MSecsPerDay));
  // Rounding can reach a whole day: 1.9999999999 gives 86400000 ms, which becomes 0 ms of day 2.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += dt >= 0 ? 1 : -1;
  }
}

TDateTime FromTm(const std::tm& t, long ms) {
  // std::tm counts years from 1900 and months from 0.
  return EncodeDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                        static_cast<int>(ms));
}

// Names are fixed English and do not come from the format settings. The day tables start with
// Sunday, matching DayOfWeek - 1.
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

std::string Pad(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

bool StartsWithCI(std::string_view s, std::size_t pos, std::string_view what) {
  // pos must not exceed the length of s, or the unsigned subtraction wraps.
  return s.size() - pos >= what.size() && SameText(s.substr(pos, what.size()), what);
}

// Looks for a 12-hour marker outside quoted text. Append needs the answer before it starts,
// because in "h:nn am/pm" the hour is written before the marker is reached.
bool HasAmPm(std::string_view p) {
  char quote = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (StartsWithCI(p, i, "am/pm") || StartsWithCI(p, i, "a/p") || StartsWithCI(p, i, "ampm")) return true;
  }
  return false;
}

void Append(std::string& out, std::string_view pattern, const TDateTimeParts& t, TDateTime dt,
            const TFormatSettings& fs, int depth) {
  if (depth > 2) return;  // nested "c", "ddddd" etc. stop here
  // Covers this pattern only; a nested format is scanned in its own call and chooses 12 or 24
  // hours for itself.
  const bool twelve = HasAmPm(pattern);
  char last = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    char lc = LowerAscii(c);
    if (c == '"' || c == '\'') {
      std::size_t j = pattern.find(c, i + 1);
      // An unclosed quote makes the rest of the pattern literal.
      if (j == std::string_view::npos) j = pattern.size();
      out.append(pattern.substr(i + 1, j - i - 1));
      i = j < pattern.size() ? j + 1 : j;
      continue;
    }
    if (lc == 'a') {
      if (StartsWithCI(pattern, i, "am/pm")) {
        // The case of the marker's first letter sets the case of the output.
        bool upper = std::isupper(static_cast<unsigned char>(c));
        out += t.Hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
        i += 5;
      } else if (StartsWithCI(pattern, i, "a/p")) {
        bool upper = std::isupper(static_cast<unsigned char>(c));
        out += t.Hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
        i += 3;
      } else if (StartsWithCI(pattern, i, "ampm")) {
        out += t.Hour < 12 ? fs.TimeAMString : fs.TimePMString;
        i += 4;
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    // Measures the run of one letter, ignoring case, since its length selects the form. Other
    // characters are taken one at a time.
    std::size_t n = 1;
    if (std::isalpha(static_cast<unsigned char>(c)))
      while (i + n < pattern.size() &&
             LowerAscii(pattern[i + n]) == lc)
        ++n;
    int count = static_cast<int>(n);
    switch (lc) {
      case 'c':
        Append(out, fs.ShortDateFormat, t, dt, fs, depth + 1);
        // At exactly midnight only the date is written.
        if (t.Hour || t.Minute || t.Second || t.MSec) {
          out += ' ';
          Append(out, fs.LongTimeFormat, t, dt, fs, depth + 1);
        }
        break;
      case 'd':
        if (count == 1) out += std::to_string(t.Day);
        else if (count == 2) out += Pad(t.Day, 2);
        else if (count == 3) out += kShortDays[t.DayOfWeek - 1];
        else if (count == 4) out += kLongDays[t.DayOfWeek - 1];
        else if (count == 5) Append(out, fs.ShortDateFormat, t, dt, fs, depth + 1);
        else Append(out, fs.LongDateFormat, t, dt, fs, depth + 1);
        break;
      case 'm':
        // One or two m after an hour mean minutes, as in "hh:mm"; in "yyyy-mm" they mean the
        // month. Three or more give a month name even after an hour.
        if (last == 'h' && count <= 2) {
          out += count == 1 ? std::to_string(t.Minute) : Pad(t.Minute, 2);
        } else if (count == 1) out += std::to_string(t.Month);
        else if (count == 2) out += Pad(t.Month, 2);
        else if (count == 3) out += kShortMonths[t.Month - 1];
        else out += kLongMonths[t.Month - 1];
        break;
      case 'y':
        out += count <= 2 ? Pad(t.Year % 100, 2) : Pad(t.Year, 4);
        break;
      case 'h': {
        int h = t.Hour;
        // On the 12-hour clock 0 becomes 12 and 13 becomes 1.
        if (twelve) {
          h %= 12;
          if (h == 0) h = 12;
        }
        out += count == 1 ? std::to_string(h) : Pad(h, 2);
        break;
      }
      case 'n':
        out += count == 1 ? std::to_string(t.Minute) : Pad(t.Minute, 2);
        break;
      case 's':
        out += count == 1 ? std::to_string(t.Second) : Pad(t.Second, 2);
        break;
      case 'z':
        // Fewer than three z write the number unpadded: 7 ms is "7" with z and "007" with zzz.
        out += count < 3 ? std::to_string(t.MSec) : Pad(t.MSec, 3);
        break;
      case 't':
        Append(out, count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, t, dt, fs, depth + 1);
        break;
      case '/':
        out += fs.DateSeparator;
        break;
      case ':':
        out += fs.TimeSeparator;
        break;
      default:
        out.append(pattern.substr(i, n));
        break;
    }
    // Separators leave last alone, so the colon in "h:mm" does not hide the hour from the m.
    if (std::isalpha(static_cast<unsigned char>(c))) last = lc;
    i += n;
  }
}

// Reads exactly n digits and moves pos past them. It only ever clears ok, so the caller must set
// it to true first.
int Digits(std::string_view s, std::size_t& pos, std::size_t n, bool& ok) {
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[pos++] - '0');
  }
  return v;
}

}  // namespace

namespace {

// The current time broken down by `convert` (local or UTC), to the millisecond.
TDateTime CurrentTime(std::tm* (*convert)(const std::time_t*, std::tm*)) {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  std::tm t{};
  std::time_t secs = ts.tv_sec;
  convert(&secs, &t);
  if (t.tm_sec > 59) t.tm_sec = 59;  // a leap second of a zone with leap seconds
  // Cutting off rather than rounding keeps the milliseconds at 999 or below, as EncodeTime
  // demands.
  return FromTm(t, ts.tv_nsec / 1000000);
}

}  // namespace

TDateTime Now() { return CurrentTime(localtime_r); }

TDateTime NowUTC() { return CurrentTime(gmtime_r); }

TDateTime Date() { return std::trunc(Now()); }

bool IsValidDate(int year, int month, int day) {
  // The order matters: the month is checked before DaysInMonth uses it as an index.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

TDateTime EncodeDate(int year, int month, int day) {
  if (!IsValidDate(year, month, day)) throw EConvertError("Invalid argument to date encode");
  // Gives 0 for 1899-12-30 and 25569 for 1970-01-01.
  return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                             kUnixEpochSerial);
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  // Hour 24 and second 60 are refused.
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
    throw EConvertError("Invalid argument to time encode");
  return (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, min, sec, msec);
  // Below zero the time is subtracted so that it still counts forward within the day: 1899-12-29
  // 06:00 is day -1 with 0.25, stored as -1.25.
  return d >= 0 ? d + t : d - t;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec, TDateTime& out) {
  try {
    // If encoding throws, the assignment never happens and out keeps its value.
    out = EncodeDateTime(year, month, day, hour, min, sec, msec);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
  TDateTimeParts p;
  // Values outside 0001-01-01 .. 9999-12-31 (and NaN) decode as the epoch.
  if (!std::isfinite(dt) || dt <= -693594.0 || dt >= 2958466.0) return p;
  std::int64_t days = 0, ms = 0;
  Split(dt, days, ms);
  CivilFromDays(days - kUnixEpochSerial, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.MSec = static_cast<int>(ms % 1000);
  // Serial 0 was a Saturday: (0 + 6) % 7 + 1 gives 7, with Sunday as 1. The second modulo keeps
  // negative days in range: -10 gives 4, a Wednesday.
  p.DayOfWeek = static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;
  return p;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  TDateTimeParts p = DecodeDateTime(dt);
  year = p.Year;
  month = p.Month;
  day = p.Day;
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
  TDateTimeParts p = DecodeDateTime(dt);
  hour = p.Hour;
  min = p.Minute;
  sec = p.Second;
  msec = p.MSec;
}

std::string FormatDateTime(std::string_view pattern, TDateTime dt, const TFormatSettings& fs) {
  std::string out;
  TDateTimeParts t = DecodeDateTime(dt);
  // An empty pattern means "c", the short date followed by any time that is not midnight.
  Append(out, pattern.empty() ? std::string_view("c") : pattern, t, dt, fs, 0);
  return out;
}

std::string FormatDateTime(std::string_view pattern, TDateTime dt) {
  return FormatDateTime(pattern, dt, GetFormatSettings());
}

std::string DateTimeToStr(TDateTime dt, const TFormatSettings& fs) { return FormatDateTime("c", dt, fs); }
std::string DateTimeToStr(TDateTime dt) { return DateTimeToStr(dt, GetFormatSettings()); }
std::string DateToStr(TDateTime dt, const TFormatSettings& fs) { return FormatDateTime(fs.ShortDateFormat, dt, fs); }
std::string DateToStr(TDateTime dt) { return DateToStr(dt, GetFormatSettings()); }
std::string TimeToStr(TDateTime dt, const TFormatSettings& fs) { return FormatDateTime(fs.LongTimeFormat, dt, fs); }
std::string TimeToStr(TDateTime dt) { return TimeToStr(dt, GetFormatSettings()); }

std::string DateToISO8601(TDateTime dt) {
  TDateTimeParts t = DecodeDateTime(dt);
  char buf[40];
  // The Z is added without any shift, so the caller must pass a value that is already UTC.
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second, t.MSec);
  return buf;
}

// Accepts a date alone or with hh:mm, then optional seconds, fraction and zone. Text without a
// zone is read like text ending in Z. out is set only on success.
bool TryISO8601ToDate(std::string_view s, TDateTime& out) {
  bool ok = true;
  std::size_t p = 0;
  int y = Digits(s, p, 4, ok);
  if (!ok || p >= s.size() || s[p++] != '-') return false;
  int mo = Digits(s, p, 2, ok);
  if (!ok || p >= s.size() || s[p++] != '-') return false;
  int d = Digits(s, p, 2, ok);
  if (!ok) return false;
  int h = 0, mi = 0, se = 0, ms = 0;
  int offsetMin = 0;
  if (p < s.size() && (s[p] == 'T' || s[p] == 't' || s[p] == ' ')) {
    ++p;
    h = Digits(s, p, 2, ok);
    if (!ok || p >= s.size() || s[p++] != ':') return false;
    mi = Digits(s, p, 2, ok);
    if (!ok) return false;
    if (p < s.size() && s[p] == ':') {
      ++p;
      se = Digits(s, p, 2, ok);
      if (!ok) return false;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        ++p;
        std::size_t start = p;
        double frac = 0, scale = 0.1;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
          frac += (s[p++] - '0') * scale;
          scale /= 10;
        }
        // A point or comma needs at least one digit after it.
        if (p == start) return false;
        ms = static_cast<int>(std::lround(frac * 1000));
        // A fraction such as .9996 rounds to 1000, which EncodeTime would refuse; it is held at
        // 999 instead of carrying into the seconds.
        if (ms > 999) ms = 999;
      }
    }
    if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
      ++p;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      int sign = s[p++] == '-' ? -1 : 1;
      int oh = Digits(s, p, 2, ok);
      if (!ok) return false;
      int om = 0;
      // The colon and the offset minutes are optional, so +02:00, +0200 and +02 all give 120.
      if (p < s.size() && s[p] == ':') ++p;
      if (p < s.size()) om = Digits(s, p, 2, ok);
      if (!ok) return false;
      offsetMin = sign * (oh * 60 + om);
    }
  }
  // Anything left over after the parsed parts makes the whole text invalid.
  if (p != s.size()) return false;
  TDateTime v;
  // Also validates the fields for the arithmetic below, because DaysFromCivil checks nothing
  // itself.
  if (!TryEncodeDateTime(y, mo, d, h, mi, se, ms, v)) return false;
  if (offsetMin == 0) {
    out = v;
    return true;
  }
  // The offset moves along the time line in whole milliseconds. Subtracting it from the
  // serial would go the wrong way before 1899-12-30, where the fraction still counts
  // forward from the day (-1.25 is 1899-12-29 06:00).
  const std::int64_t total = (DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + kUnixEpochSerial) *
                                 kMsPerDay +
                             ((h * 60 + mi) * 60 + se) * std::int64_t{1000} + ms - offsetMin * std::int64_t{60000};
  std::int64_t day = total / kMsPerDay;
  // Division rounds toward zero, so a negative remainder needs one day less.
  // 1899-12-30T01:00+02:00 totals -3600000 ms: day 0 becomes -1 and 82800000 ms remain, which is
  // 23:00 on 1899-12-29.
  if (total % kMsPerDay < 0) --day;
  const double time = static_cast<double>(total - day * kMsPerDay) / MSecsPerDay;
  // Joins day and time by the same sign rule as EncodeDateTime.
  out = day >= 0 ? static_cast<double>(day) + time : static_cast<double>(day) - time;
  return true;
}

TDateTime ISO8601ToDate(std::string_view text) {
  TDateTime v;
  if (!TryISO8601ToDate(text, v)) throw EConvertError("\"" + std::string(text) + "\" is not a valid ISO 8601 date");
  return v;
}

TDateTime UnixToDateTime(std::int64_t seconds) {
  // A day has 86400 seconds, so 43200 gives 25569.5, noon on 1970-01-01.
  return static_cast<double>(kUnixEpochSerial) + static_cast<double>(seconds) / 86400.0;
}

std::int64_t DateTimeToUnix(TDateTime dt) {
  // Rounds to the nearest second, because most seconds have no exact double as a fraction of a day
  // and cutting off could lose one.
  return static_cast<std::int64_t>(std::llround((dt - static_cast<double>(kUnixEpochSerial)) * 86400.0));
}

}  // namespace rtl
