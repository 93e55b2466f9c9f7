// rtl::Variant: type codes, arrays with bounds, copies, conversions and the number
// texts of the run time.
#include <gtest/gtest.h>

#include <cmath>

#include "formatsettings.h"
#include "reflection.h"
#include "variant.h"

using rtl::Variant;

namespace {

// Copies the process-wide format settings when constructed and writes them back when destroyed, so
// a test may reset or change them and still leave the tests after it undisturbed, also when it
// returns early.
struct SettingsGuard {
  rtl::TFormatSettings saved = rtl::GetFormatSettings();
  ~SettingsGuard() { rtl::SetFormatSettings(saved); }
};

}  // namespace

// The expected codes are written as plain numbers rather than constants, so a renumbered constant
// fails here. obj is declared ahead of the table because two of its rows hold the address of obj.
TEST(Variant, TypeCodes) {
  rtl::TObject obj;
  const struct {
    const char* name;
    Variant v;
    rtl::TVarType code;
  } cases[] = {
      {"empty", Variant(), 0x0000},
      {"null", Variant::Null(), 0x0001},
      {"smallint", Variant(static_cast<short>(1)), 0x0002},
      {"integer", Variant(1), 0x0003},
      {"single", Variant(1.0f), 0x0004},
      {"double", Variant(1.0), 0x0005},
      {"currency", Variant(rtl::Currency{1}), 0x0006},
      {"date", Variant::FromDate(1.0), 0x0007},
      {"olestr", Variant::FromOleStr("a"), 0x0008},
      {"error", Variant::FromError(1), 0x000A},
      {"boolean", Variant(true), 0x000B},
      {"shortint", Variant(static_cast<signed char>(1)), 0x0010},
      {"byte", Variant(static_cast<unsigned char>(1)), 0x0011},
      {"word", Variant(static_cast<unsigned short>(1)), 0x0012},
      {"longword", Variant(1u), 0x0013},
      {"int64", Variant(static_cast<std::int64_t>(1)), 0x0014},
      {"uint64", Variant(static_cast<std::uint64_t>(1)), 0x0015},
      {"string", Variant::FromAnsiString("a"), 0x0100},
      {"unicode string", Variant("a"), 0x0102},
      {"std::string", Variant(std::string("a")), 0x0102},
      {"char", Variant('a'), 0x0102},
      {"dispatch code", Variant::FromCode(rtl::varDispatch, 0), 0x0009},
      {"array of variant", Variant::ArrayOf({1}), 0x200C},
      {"array of integer", Variant::CreateArray({{0, 1}}, rtl::varInteger), 0x2003},
      {"by reference", Variant::ByRef(Variant(1)), 0x4003},
      {"array by reference", Variant::ByRef(Variant::ArrayOf({})), 0x600C},
      {"object", Variant(&obj), rtl::varObject},
      {"method", Variant(rtl::MethodValue{&obj, "M"}), rtl::varMethod},
  };
  for (const auto& c : cases) {
    // Flags are added to the element's code: 0x600C is 0x2000 for the array, 0x4000 for the
    // reference and 0x000C for variant elements. BaseType must give back the code without those
    // flags.
    EXPECT_EQ(c.v.VarType(), c.code) << c.name;
    EXPECT_EQ(c.v.BaseType(), c.code & rtl::varTypeMask) << c.name;
  }
  // The system's own codes stay clear of the platform's ranges and flags.
  for (rtl::TVarType own : {rtl::varObject, rtl::varMethod, rtl::varRecord}) {
    EXPECT_GT(own & rtl::varTypeMask, rtl::varUString);
    EXPECT_EQ(own & (rtl::varArray | rtl::varByRef), 0);
  }
  // A reference answers for the value it refers to: the string test and the conversion both look
  // through the by-reference flag.
  EXPECT_TRUE(Variant::ByRef(Variant("x")).IsString());
  EXPECT_EQ(Variant::ByRef(Variant(7)).ToInt32(), 7);
}

// Dimensions are numbered from 1 and carry their own inclusive bounds, so {-1, 1} by {10, 11}
// makes 3 x 2 = 6 elements. Indexes passed to At are the bounds' own numbers, not offsets from
// zero.
TEST(Variant, ArraysWithBounds) {
  Variant a = Variant::CreateArray({{-1, 1}, {10, 11}});
  ASSERT_EQ(a.DimCount(), 2);
  EXPECT_EQ(a.LowBound(1), -1);
  EXPECT_EQ(a.HighBound(1), 1);
  EXPECT_EQ(a.LowBound(2), 10);
  EXPECT_EQ(a.HighBound(2), 11);
  // Without an element type the array holds variants, and they start out empty.
  EXPECT_TRUE(a.At({0, 10}).IsEmpty());
  // At gives access to the element itself, so assigning to its result changes the array.
  a.At({-1, 10}) = Variant("first");
  a.At({1, 11}) = Variant(9);
  EXPECT_EQ(a.At({-1, 10}).ToString(), "first");
  EXPECT_EQ(a.At({1, 11}).ToInt32(), 9);

  // Out of bounds, wrong index count and bad dimension numbers are errors.
  EXPECT_THROW(a.At({2, 10}), rtl::EVariantError);
  // The first index is valid here and the second is one below its low bound of 10, so each
  // dimension needs its own check.
  EXPECT_THROW(a.At({0, 9}), rtl::EVariantError);
  EXPECT_THROW(a.At({0}), rtl::EVariantError);
  EXPECT_THROW(a.Bound(3), rtl::EVariantError);
  EXPECT_THROW(a.Bound(0), rtl::EVariantError);
  EXPECT_THROW(Variant(1).At({0}), rtl::EVariantError);
  EXPECT_THROW(Variant::CreateArray({}), rtl::EVariantError);
  // The high bound lies two below the low one. One below is still legal and means an empty
  // dimension, as the {kMin + 1, kMin} case further down shows.
  EXPECT_THROW(Variant::CreateArray({{3, 1}}), rtl::EVariantError);
  // Bounds at the ends of the 32-bit range and sizes whose product wraps are refused
  // (a wrapped size made a small array that indexes then ran past).
  constexpr std::int32_t kMin = INT32_MIN, kMax = INT32_MAX;
  // This range has 2^32 elements, a count that does not fit 32 bits.
  EXPECT_THROW(Variant::CreateArray({{kMin, kMax}}), rtl::EVariantError);
  // Each dimension is acceptable by itself with 2^22 elements, but the product is 2^66, which is 0
  // in 64-bit arithmetic. The overflow has to be noticed while multiplying, not in the result.
  EXPECT_THROW(Variant::CreateArray({{0, (1 << 22) - 1}, {0, (1 << 22) - 1}, {0, (1 << 22) - 1}}),
               rtl::EVariantError);
  EXPECT_EQ(Variant::CreateArray({{kMin, kMin}}).Bound(1).Count(), 1);
  EXPECT_EQ(Variant::CreateArray({{kMax, kMax}}).Bound(1).Count(), 1);
  EXPECT_EQ(Variant::CreateArray({{kMin + 1, kMin}}).Bound(1).Count(), 0);
  // Count on a bare bound does not throw: the true count of 2^32 is capped at the largest 32-bit
  // value, and an inverted range gives 0 instead of a negative number.
  EXPECT_EQ((rtl::VarArrayBound{kMin, kMax}.Count()), kMax);
  EXPECT_EQ((rtl::VarArrayBound{kMax, kMin}.Count()), 0);

  // Copies are deep: changing the copy leaves the original alone.
  Variant b = a;
  b.At({-1, 10}) = Variant("changed");
  EXPECT_EQ(a.At({-1, 10}).ToString(), "first");
  EXPECT_FALSE(a == b);
  // Equality compares element contents, so putting the old text back makes the two separate arrays
  // equal again.
  b.At({-1, 10}) = Variant("first");
  EXPECT_TRUE(a == b);

  // Typed arrays start with the element type's zero; an empty dimension is allowed.
  Variant ints = Variant::CreateArray({{1, 3}}, rtl::varInteger);
  EXPECT_EQ(ints.At({2}).VarType(), rtl::varInteger);
  EXPECT_EQ(ints.Elements().size(), 3u);
  EXPECT_EQ(Variant::ArrayOf({}).Bound(1).Count(), 0);
  // Elements works on the one-dimensional array above but refuses this one, which has two
  // dimensions.
  EXPECT_THROW(a.Elements(), rtl::EVariantError);
  EXPECT_THROW(a.ToString(), rtl::EVariantError);
}

TEST(Variant, ConversionsToText) {
  SettingsGuard guard;
  // The expected texts rely on the default decimal separator and date format, so whatever an
  // earlier test left behind is cleared first.
  rtl::ResetFormatSettings();
  rtl::TObject obj;
  const struct {
    Variant v;
    std::string text;
  } cases[] = {
      {Variant(), ""},
      {Variant::Null(), ""},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(-42), "-42"},
      {Variant(18446744073709551615ULL), "18446744073709551615"},
      {Variant(1.5), "1.5"},
      {Variant(0.1 + 0.2), "0.3"},
      {Variant(100.0), "100"},
      {Variant(-2.5), "-2.5"},
      {Variant(1e20), "1E20"},
      {Variant(123456789012345.0), "123456789012345"},
      {Variant(1234567890123456.0), "1.23456789012346E15"},
      {Variant(0.00001), "0.00001"},
      {Variant(0.000001234), "1.234E-6"},
      {Variant(std::nan("")), "NAN"},
      {Variant(-INFINITY), "-INF"},
      {Variant(0.1f), "0.1"},
      {Variant(rtl::Currency::FromScaled(-15000)), "-1.5"},
      {Variant(rtl::Currency::FromScaled(30001)), "3.0001"},
      {Variant(rtl::Currency::FromScaled(INT64_MIN)), "-922337203685477.5808"},
      {Variant::FromDate(45306.0), "1/15/2024"},
      {Variant("x"), "x"},
      {Variant(&obj), "TObject"},
      {Variant(static_cast<rtl::TObject*>(nullptr)), ""},
  };
  // Floats print with at most 15 significant digits: 0.1 + 0.2 gives 0.3, and the 16-digit
  // 1234567890123456 is rounded to 1.23456789012346E15. Currency counts ten-thousandths, so -15000
  // is -1.5. The INT64_MIN row matters because that value has no positive counterpart in 64 bits,
  // so simply negating it would overflow.
  for (const auto& c : cases) EXPECT_EQ(c.v.ToString(), c.text) << rtl::VarTypeName(c.v.VarType());

  // This is a copy: the comma reaches only the calls that are handed fs, not the process-wide
  // settings.
  rtl::TFormatSettings fs = rtl::GetFormatSettings();
  fs.DecimalSeparator = ',';
  EXPECT_EQ(Variant(1.5).ToString(fs), "1,5");
  EXPECT_EQ(rtl::FloatToStrF(3.14159, 2, fs), "3,14");
  EXPECT_EQ(rtl::FloatToStrF(-0.001, 2, rtl::EnUSFormatSettings()), "0.00");
  EXPECT_EQ(rtl::FloatToStrF(2.5, 0, rtl::EnUSFormatSettings()), "2");
  EXPECT_THROW(Variant::FromError(5).ToString(), rtl::EVariantError);
}

TEST(Variant, ConversionsToNumbersAndBack) {
  SettingsGuard guard;
  rtl::ResetFormatSettings();
  // Rounding of floats to integers is to the nearest, halves to even.
  const struct {
    Variant v;
    std::int64_t i;
  } ints[] = {{Variant(2.5), 2},       {Variant(3.5), 4},          {Variant(-2.5), -2},
              {Variant(" 12 "), 12},   {Variant("-7"), -7},        {Variant("1.5"), 2},
              {Variant(true), -1},     {Variant(), 0},
              {Variant(rtl::Currency::FromScaled(25000)), 2}};
  // Text may hold a fraction and is rounded like a float, so "1.5" gives 2. True converts to -1,
  // and an empty variant counts as 0.
  for (const auto& c : ints) EXPECT_EQ(c.v.ToInt64(), c.i) << c.v.ToString();

  // Null and the empty string are refused, although an empty variant converts to 0. 1e30 is a
  // number but lies outside the 64-bit range.
  const Variant notNumbers[] = {Variant("abc"), Variant(""), Variant("1x"), Variant::Null(),
                                Variant::ArrayOf({1}), Variant(1e30)};
  for (const auto& v : notNumbers) EXPECT_THROW(v.ToInt64(), rtl::EVariantError) << rtl::VarTypeName(v.VarType());
  // Values outside the target's range raise an error instead of being cut to the lower bits:
  // 3000000000 exceeds 2147483647.
  EXPECT_THROW(Variant(3000000000LL).ToInt32(), rtl::EVariantError);
  EXPECT_THROW(Variant(-1).ToUInt64(), rtl::EVariantError);
  EXPECT_THROW(Variant(18446744073709551615ULL).ToInt64(), rtl::EVariantError);
  // A double keeps 53 bits and would round this text to 2^64, so it has to be parsed as an
  // integer.
  EXPECT_EQ(Variant("18446744073709551615").ToUInt64(), 18446744073709551615ULL);

  EXPECT_DOUBLE_EQ(Variant("2.25").ToDouble(), 2.25);
  EXPECT_DOUBLE_EQ(Variant("1e3").ToDouble(), 1000);
  // The comma is refused only while the decimal separator is a point; the scope further down makes
  // the same text valid.
  EXPECT_THROW(Variant("2,25").ToDouble(), rtl::EVariantError);
  EXPECT_TRUE(Variant("TRUE").ToBool());
  EXPECT_FALSE(Variant("false").ToBool());
  EXPECT_TRUE(Variant("2").ToBool());
  EXPECT_THROW(Variant("maybe").ToBool(), rtl::EVariantError);
  // 1.23456 is 12345.6 ten-thousandths, which rounds to 12346.
  EXPECT_EQ(Variant(1.23456).ToCurrency().Scaled, 12346);
  EXPECT_EQ(Variant(0.00005).ToCurrency().Scaled, 0);  // half to even
  EXPECT_EQ(Variant(7).ToCurrency().Scaled, 70000);
  EXPECT_THROW(Variant(1e300).ToCurrency(), rtl::EVariantError);
  EXPECT_THROW(rtl::Currency::FromDouble(std::nan("")), rtl::EVariantError);
  EXPECT_EQ(Variant('q').ToString(), "q");
  // Dates count days, with the time of day as a fraction: day 45306 is 15 January 2024, and noon
  // adds 0.5.
  EXPECT_DOUBLE_EQ(Variant("2024-01-15T12:00:00.000Z").ToDate(), 45306.5);
  EXPECT_EQ(Variant::FromError(0x80004005u).ErrorCode(), 0x80004005u);

  // Text follows the process-wide decimal separator; a scope puts it back.
  {
    // The decimal separator comes first, the thousand separator second.
    rtl::TSeparatorScope comma(',', '.');
    EXPECT_DOUBLE_EQ(Variant("2,25").ToDouble(), 2.25);
    EXPECT_EQ(Variant(0.5).ToString(), "0,5");
    EXPECT_EQ(rtl::GetFormatSettings().ThousandSeparator, '.');
    EXPECT_EQ(rtl::GetDecimalSeparator(), ',');
    EXPECT_EQ(rtl::GetThousandSeparator(), '.');
  }
  EXPECT_EQ(rtl::GetDecimalSeparator(), '.');
  EXPECT_EQ(rtl::GetThousandSeparator(), ',');
  EXPECT_EQ(Variant(0.5).ToString(), "0.5");
  EXPECT_EQ(rtl::GetFormatSettings().ThousandSeparator, ',');
}

TEST(Variant, StrToIntTakesASignAndDigitsOnly) {
  const struct {
    const char* text;
    std::int32_t value;
  } good[] = {{"0", 0}, {"+7", 7}, {"-7", -7}, {"007", 7}, {"2147483647", 2147483647},
              {"-2147483648", -2147483647 - 1}, {"0000000000000000000042", 42}};
  for (const auto& c : good) EXPECT_EQ(rtl::StrToInt(c.text), c.value) << c.text;
  // Only the value decides about overflow, not the length: the 22-digit text above passes because
  // of its leading zeros, while 2147483648 fails by one.
  for (const char* bad : {"", "-", "+", " 1", "1 ", "1.0", "0x10", "2147483648", "-2147483649",
                          "99999999999999999999999"}) {
    // Caught by hand rather than with EXPECT_THROW, because the message must quote the rejected
    // text unchanged, blanks included.
    try {
      rtl::StrToInt(bad);
      ADD_FAILURE() << "'" << bad << "' taken";
    } catch (const rtl::EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}

TEST(Variant, SeparatorScopeRestoresOnException) {
  SettingsGuard guard;
  rtl::ResetFormatSettings();
  try {
    // Unwinding destroys the scope before the handler is entered, so the separators are already
    // restored when the checks below run.
    rtl::TSeparatorScope scope(';', ' ');
    throw std::runtime_error("failure inside a call");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(rtl::GetFormatSettings().DecimalSeparator, '.');
  EXPECT_EQ(rtl::GetFormatSettings().ThousandSeparator, ',');
}

TEST(Variant, Equality) {
  EXPECT_EQ(Variant(1), Variant(1));
  EXPECT_FALSE(Variant(1) == Variant(1.0));  // different codes
  EXPECT_FALSE(Variant("a") == Variant::FromAnsiString("a"));
  EXPECT_EQ(Variant::Null(), Variant::Null());
  EXPECT_FALSE(Variant() == Variant::Null());
  EXPECT_EQ(Variant::ArrayOf({1, "x"}), Variant::ArrayOf({1, "x"}));
  // Both arrays hold one element, but it is 1 in the first and empty in the second.
  EXPECT_FALSE(Variant::ArrayOf({1}) == Variant::CreateArray({{1, 1}}));
  Variant moved = Variant::ArrayOf({1, 2});
  Variant target = std::move(moved);
  // Reading the moved-from variant is intended: a move must leave it empty, not merely in some
  // valid state.
  EXPECT_TRUE(moved.IsEmpty());
  EXPECT_EQ(target.Elements().size(), 2u);
}
