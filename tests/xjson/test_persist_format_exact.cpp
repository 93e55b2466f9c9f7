// The persistence format: Currency values keep all four decimals and one-byte
// characters are the characters of the same code, written as valid JSON text and
// read back.
#include <cstdint>
#include <limits>
#include <string>

#include "persist_fixture.h"
#include "strutils.h"

namespace {

class PersistExact : public PersistTest {};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The text of the member name in a persistence text, up to the next comma.
std::string Member(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "(absent)";
  const std::size_t from = at + key.size();
  return text.substr(from, text.find(',', from) - from);
}

}  // namespace

TEST_F(PersistExact, CurrencyKeepsItsFourDecimalsFromMinToMax) {
  struct {
    std::int64_t scaled;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "0.0001"},
      {-1, "-0.0001"},
      {123456, "12.3456"},
      {1000000000, "100000"},
      {150000000000000LL, "15000000000"},
      {9007199254740993LL, "900719925474.0993"},
      {-9007199254740993LL, "-900719925474.0993"},
      {100000000000000001LL, "10000000000000.0001"},
      {kMax, "922337203685477.5807"},
      {kMin, "-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tKinds src;
    src.Cur = rtl::Currency::FromScaled(c.scaled);
    const std::string text = SaveText(&src);
    EXPECT_EQ(Member(text, "Cur"), c.text);
    tKinds back;
    back.Cur = rtl::Currency::FromScaled(42);
    LoadText(&back, text);
    EXPECT_EQ(back.Cur.Scaled, c.scaled) << text;
  }
}

// What the 15-digit double form wrote stays readable, the largest value included.
TEST_F(PersistExact, CurrencyTextsOfEarlierFiles) {
  struct {
    const char* text;
    std::int64_t scaled;
  } cases[] = {
      {"12.3456", 123456},
      {"900719925474.099", 9007199254740990LL},
      {"922337203685478", kMax},  // the largest value in 15 digits
      {"9.22337203685478E14", kMax},
      {"-9.22337203685478E14", kMin},
      {"1E-5", 0},
      {"\"2.5\"", 25000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tKinds k;
    LoadText(&k, std::string(R"({"$type":"tKinds","Cur":)") + c.text + R"(,"I32":5})");
    EXPECT_EQ(k.Cur.Scaled, c.scaled);
    EXPECT_EQ(k.I32, 5);
  }
  tKinds k;
  k.Cur = rtl::Currency::FromScaled(7);
  LoadText(&k, R"({"$type":"tKinds","Cur":9.3E14,"I32":5})");
  EXPECT_EQ(k.Cur.Scaled, 7) << "beyond the range: the member fails, the value stays";
  EXPECT_EQ(k.I32, 5);
}

TEST_F(PersistExact, EveryCharacterCodeIsWrittenAsValidTextAndReadBack) {
  for (int code = 0; code <= 0xFF; ++code) {
    SCOPED_TRACE(code);
    tKinds src;
    src.Ch = static_cast<char>(code);
    const std::string text = SaveText(&src);
    if (code >= 0x80) {
      char esc[16];
      std::snprintf(esc, sizeof esc, "\"\\u%04X\"", code);
      EXPECT_EQ(Member(text, "Ch"), esc);
    }
    for (unsigned char b : text) EXPECT_LT(b, 0x80) << "plain ASCII";
    tKinds back;
    back.Ch = code == 'k' ? 'j' : 'k';
    LoadText(&back, text);
    EXPECT_EQ(static_cast<unsigned char>(back.Ch), code) << text;
  }
  // UTF-8 text of a character up to U+00FF is taken too; a wider one is refused.
  tKinds k;
  LoadText(&k, "{\"$type\":\"tKinds\",\"Ch\":\"\xC3\xA9\"}");
  EXPECT_EQ(static_cast<unsigned char>(k.Ch), 0xE9);
  LoadText(&k, R"({"$type":"tKinds","Ch":"\u20AC"})");
  EXPECT_EQ(static_cast<unsigned char>(k.Ch), 0xE9);
}
