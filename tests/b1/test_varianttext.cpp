// Variant text of the logging client: every row of the type-name table, the
// flags, the array forms and the special values.
#include <gtest/gtest.h>

#include "datetime.h"
#include "formatsettings.h"
#include "libVariantText.h"
#include "variant.h"

using rtl::Variant;

namespace {

// Builds a two-dimensional array from rows of integers. The column count comes from the first row,
// so all rows must be equally long.
Variant Matrix(std::initializer_list<std::initializer_list<int>> rows, std::int32_t lowRow = 0,
               std::int32_t lowCol = 0) {
  std::int32_t nRows = static_cast<std::int32_t>(rows.size());
  std::int32_t nCols = nRows ? static_cast<std::int32_t>(rows.begin()->size()) : 0;
  // Bounds are inclusive at both ends: two rows with low bound 1 give {1, 2}, and no rows with low
  // bound 0 give the empty range {0, -1}.
  Variant m = Variant::CreateArray({{lowRow, lowRow + nRows - 1}, {lowCol, lowCol + nCols - 1}});
  std::int32_t i = lowRow;
  for (const auto& r : rows) {
    std::int32_t j = lowCol;
    for (int x : r) m.At({i, j++}) = Variant(x);
    ++i;
  }
  return m;
}

// Restores the process-wide format settings after a test changes them.
struct SettingsGuard {
  // The settings are copied when the guard is created and put back by its destructor, which also
  // runs when a fatal assertion leaves the test early.
  rtl::TFormatSettings saved = rtl::GetFormatSettings();
  ~SettingsGuard() { rtl::SetFormatSettings(saved); }
};

}  // namespace

TEST(VarTypeToString, EveryCodeAndFlag) {
  // The flags can be read off the rows: 0x2000 adds "Array of" and 0x4000 adds "(Reference)". What
  // remains is looked up, so 0x2102 leaves 0x102 and prints 258, while 0x4015 leaves 0x15, which
  // is 21 and has no name.
  const struct {
    std::uint16_t code;
    const char* text;
  } cases[] = {
      {0, "Default"},       {1, "Null"},       {2, "Smallint"},  {3, "Integer"},   {4, "Single"},
      {5, "Double"},        {6, "Currency"},   {7, "Date"},      {8, "OleStr"},    {9, "Dispatch"},
      {10, "Error"},        {11, "Boolean"},   {12, "Variant"},  {13, "Unknown"},  {14, "Decimal"},
      {15, "Undefined"},    {16, "Shortint"},  {17, "Byte"},     {18, "Word"},     {19, "LongWord"},
      {20, "Int64"},
      // Outside the table: the decimal code, never "Unsupported".
      {21, "21"},           {0x102, "258"},    {0x103, "259"},   {0xFFF, "4095"},
      // 0x100 exactly is "string"; with a flag it is table entry 8.
      {0x100, "string"},    {0x2100, "Array of OleStr"},         {0x4100, "OleStr (Reference)"},
      {0x6100, "Array of OleStr (Reference)"},
      {0x200C, "Array of Variant"},           {0x4003, "Integer (Reference)"},
      {0x6003, "Array of Integer (Reference)"},                  {0x2102, "Array of 258"},
      {0x4015, "21 (Reference)"},
      // Bits above the code that are no flag: the index is taken from the low byte.
      {0x1003, "Integer"},  {0x8005, "Double"},
  };
  for (const auto& c : cases) EXPECT_EQ(VarTypeToString(c.code), c.text) << "code 0x" << std::hex << c.code;
}

TEST(VarTypeToPsVarDataType, IndexRule) {
  // The expected values fit a rule on the low twelve bits: 0x1014 leaves 0x014, index 20, while
  // 0x0E00 leaves 0xE00, which is past the table and gives 21. 0x100 is the exception and maps to
  // 8, the string entry.
  const struct {
    std::uint16_t code;
    int index;
  } cases[] = {{0, 0}, {3, 3}, {20, 20}, {21, 21}, {0x100, 8}, {0x102, 21}, {0x2003, 3},
               {0x4100, 8}, {0x1014, 20}, {0x0E00, 21}, {0xFFFF, 21}};
  for (const auto& c : cases) EXPECT_EQ(VarTypeToPsVarDataType(c.code), c.index) << "code 0x" << std::hex << c.code;
  // Indexes 0 to 20 are the named types and 21 is the fallback, so each index expected above is a
  // valid position in the table.
  ASSERT_EQ(SPsVarDataTypes.size(), 22u);
  EXPECT_STREQ(SPsVarDataTypes[21], "Unsupported");
}

TEST(VariantToStr, ValuesWithAndWithoutType) {
  SettingsGuard guard;
  // Resetting fixes the decimal separator, so texts such as "1.5" don't depend on the machine's
  // settings.
  rtl::ResetFormatSettings();
  const Variant oneTwoThree = Variant::ArrayOf({1, 2, 3});
  // Some less obvious rows: an unsigned 64-bit value has code 21 and so shows the bare number, and
  // a Unicode string is 0x102, shown as 258. Currency is scaled by 10,000, so 12345 reads 1.2345.
  // Arrays ending at INT32_MAX matter because a counter stepped past the high bound would
  // overflow. In two dimensions a carriage return stands before each row, the first included;
  // three dimensions give just a count.
  const struct {
    const char* name;
    Variant v;
    bool includeType;
    std::string text;
  } cases[] = {
      {"empty", Variant(), false, "#EMPTY"},
      {"empty typed", Variant(), true, "#EMPTY{Default}"},
      {"null", Variant::Null(), false, "#NULL"},
      {"null typed", Variant::Null(), true, "#NULL{Null}"},
      {"integer", Variant(42), true, "42{Integer}"},
      {"negative smallint", Variant(static_cast<short>(-7)), true, "-7{Smallint}"},
      {"shortint", Variant(static_cast<signed char>(-8)), true, "-8{Shortint}"},
      {"byte", Variant(static_cast<unsigned char>(200)), true, "200{Byte}"},
      {"word", Variant(static_cast<unsigned short>(65535)), true, "65535{Word}"},
      {"longword", Variant(4000000000u), true, "4000000000{LongWord}"},
      {"int64", Variant(-9000000000LL), true, "-9000000000{Int64}"},
      {"uint64", Variant(18446744073709551615ULL), true, "18446744073709551615{21}"},
      {"double", Variant(1.5), true, "1.5{Double}"},
      {"single", Variant(0.25f), true, "0.25{Single}"},
      {"currency", Variant(rtl::Currency::FromScaled(12345)), true, "1.2345{Currency}"},
      {"boolean", Variant(true), true, "True{Boolean}"},
      {"false", Variant(false), false, "False"},
      {"unicode string", Variant("abc"), true, "abc{258}"},
      {"run-time string", Variant::FromAnsiString("abc"), true, "abc{string}"},
      {"ole string", Variant::FromOleStr("w"), true, "w{OleStr}"},
      {"by reference", Variant::ByRef(Variant::FromAnsiString("r")), true, "r{OleStr (Reference)}"},
      {"by-reference integer", Variant::ByRef(Variant(5)), true, "5{Integer (Reference)}"},
      {"error", Variant::FromError(0x80020004u), false, "Error($80020004)"},
      {"small error", Variant::FromError(0xAu), true, "Error($A){Error}"},
      {"error zero", Variant::FromError(0), false, "Error($0)"},
      {"array", oneTwoThree, false, "[1,2,3]"},
      {"array typed", oneTwoThree, true, "[1,2,3]{Array of Variant}"},
      {"empty array", Variant::ArrayOf({}), false, "[]"},
      {"array of empty and null", Variant::ArrayOf({Variant(), Variant::Null()}), false, "[#EMPTY,#NULL]"},
      {"nested array", Variant::ArrayOf({1, Variant::ArrayOf({2, 3})}), false, "[1,[2,3]]"},
      {"typed element array", Variant::CreateArray({{1, 2}}, rtl::varString), true, "[,]{Array of OleStr}"},
      {"array with low bound 5", Variant::CreateArray({{5, 6}}, rtl::varInteger), false, "[0,0]"},
      {"array ending at the top index", Variant::CreateArray({{INT32_MAX - 1, INT32_MAX}}, rtl::varInteger), false,
       "[0,0]"},
      {"two dimensions ending at the top index",
       Variant::CreateArray({{INT32_MAX, INT32_MAX}, {INT32_MAX - 1, INT32_MAX}}, rtl::varInteger), false,
       "[\r[0,0]]"},
      {"two dimensions", Matrix({{1, 2}, {3, 4}}), false, "[\r[1,2]\r[3,4]]"},
      {"two dimensions, low bounds 1", Matrix({{1, 2}, {3, 4}}, 1, 1), false, "[\r[1,2]\r[3,4]]"},
      {"two dimensions, one row", Matrix({{7, 8, 9}}), false, "[\r[7,8,9]]"},
      {"two dimensions, no columns", Variant::CreateArray({{0, 1}, {0, -1}}), false, "[]"},
      {"two dimensions, no rows", Variant::CreateArray({{0, -1}, {0, 2}}), true, "[]{Array of Variant}"},
      {"three dimensions", Variant::CreateArray({{0, 1}, {0, 1}, {0, 1}}), false, "[Array Dim=3]"},
  };
  // The case name is printed on failure because several rows expect the same text, such as "[]"
  // and "[0,0]".
  for (const auto& c : cases) EXPECT_EQ(VariantToStr(c.v, c.includeType), c.text) << c.name;
}

TEST(VariantToStr, DateUsesEnUSPatternWithUserSeparators) {
  SettingsGuard guard;
  rtl::ResetFormatSettings();
  // The two times cover both halves of the clock: 15:04 must become 3:04 PM, and midnight must
  // become 12:00 AM. The 7 milliseconds check the padding to three digits, ".007".
  const Variant afternoon = Variant::FromDate(rtl::EncodeDateTime(2024, 1, 15, 15, 4, 5, 123));
  const Variant morning = Variant::FromDate(rtl::EncodeDateTime(2023, 11, 2, 0, 0, 0, 7));
  EXPECT_EQ(VariantToStr(afternoon, false), "1/15/2024 3:04:05 PM.123");
  EXPECT_EQ(VariantToStr(afternoon, true), "1/15/2024 3:04:05 PM.123{Date}");
  EXPECT_EQ(VariantToStr(morning, false), "11/2/2023 12:00:00 AM.007");

  // Regional settings give the separators and noon texts; the pattern stays en-US,
  // and the user's own date pattern is not used.
  rtl::TFormatSettings fs = rtl::GetFormatSettings();
  fs.DateSeparator = '.';
  fs.TimeSeparator = '-';
  fs.TimeAMString = "vm";
  fs.TimePMString = "nm";
  fs.ShortDateFormat = "yyyy/mm/dd";
  fs.LongTimeFormat = "hh:nn:ss";
  rtl::SetFormatSettings(fs);
  // Compared with the first text above, "/" became ".", ":" became "-" and PM became "nm". The
  // order month, day, year, the 12-hour clock and the dot before the milliseconds stay the same.
  EXPECT_EQ(VariantToStr(afternoon, false), "1.15.2024 3-04-05 nm.123");
}

TEST(VariantToStr, NumbersInUserFormat) {
  SettingsGuard guard;
  rtl::TFormatSettings fs = rtl::GetFormatSettings();
  fs.DecimalSeparator = ',';
  rtl::SetFormatSettings(fs);
  EXPECT_EQ(VariantToStr(Variant(2.75), false), "2,75");
  // The element separator stays a comma even when the decimal separator is one too, so 0.5 and 1
  // give "0,5,1", which reads like three elements.
  EXPECT_EQ(VariantToStr(Variant::ArrayOf({0.5, 1}), false), "[0,5,1]");
}

TEST(VarArrayToStr, DelimitersAndNonArrays) {
  const Variant m = Matrix({{1, 2}, {3, 4}});
  // The first delimiter goes between the elements of a row, and the second goes in front of each
  // row.
  EXPECT_EQ(VarArrayToStr(m, ';', '|'), "[|[1;2]|[3;4]]");
  // #0 stands for the en-US list separator for both delimiters.
  EXPECT_EQ(VarArrayToStr(m, '\0', '\0'), "[,[1,2],[3,4]]");
  // With one dimension there are no rows to separate, so the second delimiter has no effect on the
  // text.
  EXPECT_EQ(VarArrayToStr(Variant::ArrayOf({"a", "b"}), ' ', '\0'), "[a b]");
  // No array: the standard text, without brackets or the special empty/null texts.
  EXPECT_EQ(VarArrayToStr(Variant(42), '\0', '\0'), "42");
  EXPECT_EQ(VarArrayToStr(Variant(), '\0', '\0'), "");
  EXPECT_EQ(VarArrayToStr(Variant::Null(), '\0', '\0'), "");
}
