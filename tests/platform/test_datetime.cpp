// TDateTime: encode/decode round trips around the epoch, invalid parts, the
// format patterns, ISO 8601 and the local clock.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "datetime.h"
#include "formatsettings.h"

namespace {

struct SettingsGuard {
  rtl::TFormatSettings saved = rtl::GetFormatSettings();
  ~SettingsGuard() { rtl::SetFormatSettings(saved); }
};

}  // namespace

// A serial counts days from 1899-12-30, and its fraction is the time of day. Below zero the
// fraction keeps its size: -1.25 is day -1 at a quarter of a day, so 1899-12-29 06:00.
TEST(DateTime, EncodeDecodeRoundTrips) {
  const struct {
    int y, mo, d, h, mi, s, ms;
    double serial;
  } cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0.0},
      {1899, 12, 31, 12, 0, 0, 0, 1.5},
      {1900, 1, 1, 0, 0, 0, 0, 2.0},
      {1899, 12, 29, 6, 0, 0, 0, -1.25},  // before the epoch the time counts away from it
      {2024, 1, 15, 0, 0, 0, 0, 45306.0},
      {2024, 2, 29, 18, 0, 0, 0, 45351.75},
      {1970, 1, 1, 0, 0, 0, 0, 25569.0},
      {1, 1, 1, 0, 0, 0, 0, -693593.0},
      {9999, 12, 31, 23, 59, 59, 999, 2958465.0 + 86399999.0 / 86400000.0},
      {2000, 3, 1, 0, 0, 0, 1, 36586.0 + 1.0 / 86400000.0},
  };
  for (const auto& c : cases) {
    double v = rtl::EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    // The tolerance of 1e-9 day is about 0.09 ms, so a result off by one millisecond fails.
    EXPECT_NEAR(v, c.serial, 1e-9) << c.y << "-" << c.mo << "-" << c.d;
    // Decodes the table's serial, not v, so an encoding error cannot hide a matching decoding
    // error.
    rtl::TDateTimeParts p = rtl::DecodeDateTime(c.serial);
    EXPECT_EQ(std::vector<int>({p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MSec}),
              std::vector<int>({c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms}))
        << c.serial;
  }
  // Every millisecond of a day decodes back to itself (no drift at .5 ms).
  for (int ms = 0; ms < 86400000; ms += 86399 * 7) {
    // The step of 604793 ms (10 min 4.793 s) takes 143 samples across the day with changing
    // seconds and milliseconds.
    rtl::TDateTimeParts p = rtl::DecodeDateTime(45000.0 + ms / 86400000.0);
    EXPECT_EQ(((p.Hour * 60 + p.Minute) * 60 + p.Second) * 1000 + p.MSec, ms);
  }
  // A value a hair below midnight rounds to the next day, not to 24:00.
  rtl::TDateTimeParts late = rtl::DecodeDateTime(45306.0 - 1e-10);
  // 1e-10 day is under 9 microseconds. Cutting off the fraction would give 14 January; rounding to
  // milliseconds carries into the 15th.
  EXPECT_EQ(late.Day, 15);
  EXPECT_EQ(late.Hour, 0);
  // Days of the week run from 1 for Sunday to 7 for Saturday.
  EXPECT_EQ(rtl::DecodeDateTime(45306.0).DayOfWeek, 2);  // Monday
  EXPECT_EQ(rtl::DecodeDateTime(0).DayOfWeek, 7);        // Saturday
}

TEST(DateTime, InvalidPartsAreRefused) {
  EXPECT_THROW(rtl::EncodeDate(2023, 2, 29), rtl::EConvertError);
  EXPECT_THROW(rtl::EncodeDate(2024, 13, 1), rtl::EConvertError);
  EXPECT_THROW(rtl::EncodeDate(0, 1, 1), rtl::EConvertError);
  EXPECT_THROW(rtl::EncodeTime(24, 0, 0, 0), rtl::EConvertError);
  EXPECT_THROW(rtl::EncodeTime(0, 60, 0, 0), rtl::EConvertError);
  EXPECT_THROW(rtl::EncodeTime(0, 0, 0, 1000), rtl::EConvertError);
  EXPECT_TRUE(rtl::IsValidDate(2000, 2, 29));
  // Century years are leap years only when divisible by 400, so 2000 passes and 1900 does not.
  EXPECT_FALSE(rtl::IsValidDate(1900, 2, 29));
  // The preset 5 shows that a refused date leaves the output variable untouched.
  rtl::TDateTime out = 5;
  EXPECT_FALSE(rtl::TryEncodeDateTime(2024, 4, 31, 0, 0, 0, 0, out));
  EXPECT_EQ(out, 5);
  // Non-finite and out-of-range values decode to the epoch instead of failing.
  for (double v : {std::nan(""), 1e300, -1e300, 2958466.0, -693594.0}) {
    // The last two values lie one day outside the range on either side: 9999-12-31 is 2958465 and
    // 0001-01-01 is -693593.
    rtl::TDateTimeParts p = rtl::DecodeDateTime(v);
    EXPECT_EQ(std::vector<int>({p.Year, p.Month, p.Day, p.Hour}), std::vector<int>({1899, 12, 30, 0})) << v;
  }
  EXPECT_EQ(rtl::DateToISO8601(1e300), "1899-12-30T00:00:00.000Z");
}

TEST(DateTime, FormatPatterns) {
  // Settings are passed explicitly, so the expected texts do not depend on the process-wide ones.
  const rtl::TFormatSettings& us = rtl::EnUSFormatSettings();
  // Single-digit parts tell padded patterns from unpadded ones, and an hour past noon tells
  // 12-hour from 24-hour output.
  const double afternoon = rtl::EncodeDateTime(2024, 1, 5, 15, 4, 5, 7);
  const double midnight = rtl::EncodeDate(2024, 11, 22);
  const struct {
    const char* pattern;
    double value;
    const char* text;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", afternoon, "2024-01-05 15:04:05.007"},
      {"d/m/yy", afternoon, "5/1/24"},
      {"dd.mm.yyyy", afternoon, "05.01.2024"},
      {"ddd dddd mmm mmmm", afternoon, "Fri Friday Jan January"},
      {"h:mm AMPM", afternoon, "3:04 PM"},         // m after h means minutes
      {"hh:mm am/pm", afternoon, "03:04 pm"},
      {"h a/p", midnight, "12 a"},
      {"H:NN:SS", afternoon, "15:04:05"},           // letters in any case
      {"'at' h \"o'clock\"", afternoon, "at 15 o'clock"},
      {"c", afternoon, "1/5/2024 3:04:05 PM"},
      {"c", midnight, "11/22/2024"},               // no time at midnight
      {"ddddd", afternoon, "1/5/2024"},
      {"t", afternoon, "3:04 PM"},
      {"tt", afternoon, "3:04:05 PM"},
      {"z", afternoon, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtl::FormatDateTime(c.pattern, c.value, us), c.text) << c.pattern;

  // The / and : in a pattern stand for the separators of the settings, and AMPM takes its texts
  // from there too.
  rtl::TFormatSettings de = us;
  de.DateSeparator = '.';
  de.TimeSeparator = '.';
  de.TimeAMString = "vorm.";
  de.TimePMString = "nachm.";
  EXPECT_EQ(rtl::FormatDateTime("m/d/yyyy h:nn:ss AMPM", afternoon, de), "1.5.2024 3.04.05 nachm.");
  EXPECT_EQ(rtl::DateTimeToStr(afternoon, us), "1/5/2024 3:04:05 PM");
  EXPECT_EQ(rtl::DateToStr(afternoon, us), "1/5/2024");
  // TimeToStr writes midnight out, while the "c" pattern drops it.
  EXPECT_EQ(rtl::TimeToStr(0, us), "12:00:00 AM");
}

TEST(DateTime, ISO8601) {
  EXPECT_EQ(rtl::DateToISO8601(1.5), "1899-12-31T12:00:00.000Z");
  EXPECT_EQ(rtl::DateToISO8601(rtl::EncodeDateTime(2024, 1, 15, 15, 4, 5, 123)), "2024-01-15T15:04:05.123Z");

  // An offset is subtracted to reach UTC: 14:00+02:00 is 12:00, hence 45306.5. Plain subtraction
  // on the serial fails across day zero: 00:30 on 1899-12-30 is about 0.021, and less one hour
  // gives -0.021, which still reads as 00:30 that day. The right value is about -1.979, 23:30 on
  // the day before.
  const struct {
    const char* text;
    double value;
  } good[] = {
      {"2024-01-15T15:04:05.123Z", rtl::EncodeDateTime(2024, 1, 15, 15, 4, 5, 123)},
      {"2024-01-15", 45306.0},
      {"2024-01-15T12:00", 45306.5},
      {"2024-01-15T14:00:00+02:00", 45306.5},
      {"2024-01-15T10:30:00-01:30", 45306.5},
      {"1899-12-31T12:00:00.000Z", 1.5},
      // Before 1899-12-30 the fraction counts forward from the day; offsets that cross
      // the zero day move along the time line all the same.
      {"1899-12-29T23:00:00+01:00", rtl::EncodeDateTime(1899, 12, 29, 22, 0, 0, 0)},
      {"1899-12-30T00:30:00+01:00", rtl::EncodeDateTime(1899, 12, 29, 23, 30, 0, 0)},
      {"1899-12-29T23:30:00-01:00", rtl::EncodeDateTime(1899, 12, 30, 0, 30, 0, 0)},
      {"1850-06-01T10:00:00+02:00", rtl::EncodeDateTime(1850, 6, 1, 8, 0, 0, 0)},
      {"2024-01-01T00:30:00+01:00", rtl::EncodeDateTime(2023, 12, 31, 23, 30, 0, 0)},
  };
  for (const auto& c : good) {
    rtl::TDateTime v = 0;
    // Stops the test on a refused text, since v would then hold no parsed value to compare.
    ASSERT_TRUE(rtl::TryISO8601ToDate(c.text, v)) << c.text;
    EXPECT_NEAR(v, c.value, 1e-9) << c.text;
  }
  // Covers parts out of range, trailing text, a one-digit month, an hour without minutes, a point
  // without digits and a malformed offset.
  const char* bad[] = {"", "x", "2024-13-01", "2024-02-30", "2024-01-15T25:00", "2024-01-15Z junk",
                       "2024-1-15", "2024-01-15T12", "2024-01-15T12:00:00.", "2024-01-15T12:00+0x:00"};
  for (const char* b : bad) {
    rtl::TDateTime v = 0;
    // Both entry points must refuse the same texts, one by returning false and the other by
    // raising.
    EXPECT_FALSE(rtl::TryISO8601ToDate(b, v)) << b;
    EXPECT_THROW(rtl::ISO8601ToDate(b), rtl::EConvertError) << b;
  }
  // Round trip of the written form.
  double t = rtl::EncodeDateTime(2031, 7, 4, 23, 59, 58, 999);
  EXPECT_NEAR(rtl::ISO8601ToDate(rtl::DateToISO8601(t)), t, 1e-9);
}

TEST(DateTime, NowIsLocalTime) {
  std::time_t secs = std::time(nullptr);
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_gmtoff is the local offset in seconds east of UTC, daylight saving included. Adding it
  // makes the UTC conversion yield local wall-clock time.
  double expected = rtl::UnixToDateTime(secs + local.tm_gmtoff);
  // Five seconds of slack cover the time between the two clock readings.
  EXPECT_NEAR(rtl::Now(), expected, 5.0 / 86400.0);
  EXPECT_NEAR(rtl::NowUTC(), rtl::UnixToDateTime(secs), 5.0 / 86400.0);
  EXPECT_EQ(rtl::Date(), std::trunc(rtl::Now()));
  // 1700000000 is 19675 days and 80000 seconds. That fraction of a day has no exact binary form,
  // yet the same whole second must come back.
  EXPECT_EQ(rtl::DateTimeToUnix(rtl::UnixToDateTime(1700000000)), 1700000000);
}
