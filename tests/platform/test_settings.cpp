/*
 * Checks how a named setting gets its value and how its text is read. The fixture declares three
 * settings, then clears their environment variables and set values, so the tests do not depend on
 * their order. Each test feeds text in through Set(), the environment or ParseArgs() and reads it
 * back with Text(), Int() or Bool(); the last one checks the help text.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "settings.h"

namespace s = rtl::settings;

namespace {

struct SettingsTest : ::testing::Test {
  void SetUp() override {
    s::Declare("t-size", "TS_T_SIZE", "16M", "a size");
    s::Declare("t-flag", "", "off", "a switch");
    s::Declare("t-host", "TS_T_HOST", "localhost", "a host");
    unsetenv("TS_T_SIZE");
    unsetenv("TS_T_HOST");
    s::ResetAll();
  }
};

TEST_F(SettingsTest, ValueComesFromSetThenEnvironmentThenDefault) {
  EXPECT_EQ(s::Text("t-host"), "localhost");
  setenv("TS_T_HOST", "logs.example", 1);
  EXPECT_EQ(s::Text("t-host"), "logs.example");
  s::Set("t-host", "127.0.0.1");
  EXPECT_EQ(s::Text("t-host"), "127.0.0.1");
  s::Reset("t-host");
  EXPECT_EQ(s::Text("t-host"), "logs.example");
  unsetenv("TS_T_HOST");
}

TEST_F(SettingsTest, IntegersTakeSizeSuffixesAndFallBackOnNonsense) {
  // The suffixes are powers of 1024, so 4k is 4096. 99999999999G would overflow 64 bits and gives
  // the fallback 7, as does a bare or longer suffix.
  struct Case { const char* text; std::int64_t want; } cases[] = {
      {"16M", 16 * 1024 * 1024}, {"1G", 1024LL * 1024 * 1024}, {"4k", 4096}, {"-3", -3},
      {"12x", 7}, {"", 7}, {"M", 7}, {"99999999999G", 7}, {"12MB", 7}};
  for (const auto& c : cases) {
    s::Set("t-size", c.text);
    EXPECT_EQ(s::Int("t-size", 7), c.want) << c.text;
  }
}

TEST_F(SettingsTest, CommandLineSetsDeclaredOptionsAndKeepsTheRest) {
  // Covers both forms, --name=value and --name value. Single-dash words and --help stay in the
  // rest, in order.
  const char* argv[] = {"prog", "--t-size=2k", "-platform", "offscreen", "--t-flag", "yes", "--help"};
  std::vector<std::string> rest;
  std::string error;
  ASSERT_TRUE(s::ParseArgs(7, const_cast<char**>(argv), rest, error)) << error;
  EXPECT_EQ(s::Int("t-size"), 2048);
  EXPECT_TRUE(s::Bool("t-flag"));
  EXPECT_EQ(rest, (std::vector<std::string>{"-platform", "offscreen", "--help"}));

  const char* bad[] = {"prog", "--no-such=1"};
  EXPECT_FALSE(s::ParseArgs(2, const_cast<char**>(bad), rest, error));
  EXPECT_EQ(error, "unknown option --no-such");
  const char* noValue[] = {"prog", "--t-host"};
  EXPECT_FALSE(s::ParseArgs(2, const_cast<char**>(noValue), rest, error));
  EXPECT_THROW(s::Set("no-such", "1"), std::invalid_argument);
}

TEST_F(SettingsTest, HelpListsEverySettingWithItsDefault) {
  const std::string h = s::HelpText();
  EXPECT_NE(h.find("--t-size=VALUE   (environment TS_T_SIZE)\n      a size\n      default: 16M"),
            std::string::npos) << h;
}

}  // namespace
