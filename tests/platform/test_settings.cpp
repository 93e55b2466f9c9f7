/*
 * Checks named settings that are declared with a default, an optional environment variable and a
 * form. A fixture declares the same settings before each test and clears what earlier tests left,
 * since values and environment are shared by the whole process. Storing and checking are separate
 * steps: Set and ParseArgs keep a text that does not fit, CheckAll reports it afterwards, and Int
 * falls back to the number its caller gives.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "settings.h"

namespace s = rtl::settings;

namespace {

// Runs before each test. The order of the declarations matters, because CheckAll reports the first
// bad setting in that order: "t-limit" comes before "t-items".
struct SettingsTest : ::testing::Test {
  void SetUp() override {
    s::Declare("t-size", "TS_T_SIZE", "16M", "a size");
    s::Declare("t-flag", "", "off", "a switch");
    s::Declare("t-host", "TS_T_HOST", "localhost", "a host", rtl::SettingForm::Host());
    s::Declare("t-limit", "TS_T_LIMIT", "16k", "a limit", rtl::SettingForm::Size(512, 16 << 20));
    s::Declare("t-wait", "TS_T_WAIT", "30", "a time-out", rtl::SettingForm::Seconds(1, 86400));
    s::Declare("t-items", "", "1000", "a count", rtl::SettingForm::Count(0, 1000000));
    // The variables are removed here as well as in the tests, so one that stopped early or a value
    // from the caller's shell cannot leak in.
    for (const char* v : {"TS_T_SIZE", "TS_T_HOST", "TS_T_LIMIT", "TS_T_WAIT"}) unsetenv(v);
    s::ResetAll();
  }
};

// Adds the sources one by one and then takes them away: the value given by Set hides the
// environment, and Reset uncovers it again instead of going back to the default.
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
  // The fallback is 7, so a 7 in the table means the text was refused as a whole: "12x" does not
  // give 12. 99999999999G is refused because the product no longer fits 64 bits.
  struct Case { const char* text; std::int64_t want; } cases[] = {
      {"16M", 16 * 1024 * 1024}, {"1G", 1024LL * 1024 * 1024}, {"4k", 4096}, {"-3", -3},
      {"12x", 7}, {"", 7}, {"M", 7}, {"99999999999G", 7}, {"12MB", 7}};
  for (const auto& c : cases) {
    s::Set("t-size", c.text);
    EXPECT_EQ(s::Int("t-size", 7), c.want) << c.text;
  }
}

TEST_F(SettingsTest, CommandLineSetsDeclaredOptionsAndKeepsTheRest) {
  // Mixes both spellings, "--name=value" and "--name value", with arguments meant for others.
  const char* argv[] = {"prog", "--t-size=2k", "-platform", "offscreen", "--t-flag", "yes", "--help"};
  std::vector<std::string> rest;
  std::string error;
  ASSERT_TRUE(s::ParseArgs(7, const_cast<char**>(argv), rest, error)) << error;
  EXPECT_EQ(s::Int("t-size"), 2048);
  EXPECT_TRUE(s::Bool("t-flag"));
  // Arguments with a single dash pass through in order together with their values, and so does
  // "--help", although an undeclared "--no-such" is an error.
  EXPECT_EQ(rest, (std::vector<std::string>{"-platform", "offscreen", "--help"}));

  const char* bad[] = {"prog", "--no-such=1"};
  EXPECT_FALSE(s::ParseArgs(2, const_cast<char**>(bad), rest, error));
  EXPECT_EQ(error, "unknown option --no-such");
  // The option is the last argument, so there is no text left to take as its value.
  const char* noValue[] = {"prog", "--t-host"};
  EXPECT_FALSE(s::ParseArgs(2, const_cast<char**>(noValue), rest, error));
  EXPECT_THROW(s::Set("no-such", "1"), std::invalid_argument);
}

TEST_F(SettingsTest, HelpListsEverySettingWithItsFormAndDefault) {
  const std::string h = s::HelpText();
  // The placeholder after the equals sign follows the form: TEXT without one, SECONDS and SIZE for
  // the others.
  EXPECT_NE(h.find("--t-size=TEXT   (environment TS_T_SIZE)\n      a size\n      accepted: any text; default: 16M\n"),
            std::string::npos) << h;
  EXPECT_NE(h.find("--t-wait=SECONDS   (environment TS_T_WAIT)\n      a time-out\n"
                   "      accepted: whole seconds from 1 to 86400; default: 30\n"),
            std::string::npos) << h;
  EXPECT_NE(h.find("--t-limit=SIZE   (environment TS_T_LIMIT)\n      a limit\n      accepted: a size in bytes from 512 "
                   "to 16M: a whole number, optionally followed by k, M or G"),
            std::string::npos) << h;
}

// Each form takes its own texts: suffixes only for sizes, numbers only within the range
// (both ends included). What a form refuses, the getter reads as its fallback.
TEST_F(SettingsTest, EachFormTakesItsTextsAndItsRange) {
  struct Case {
    const char* setting;
    const char* text;
    bool accepted;
    // The fallback is -7, which lies outside each of the number ranges here, so it cannot be
    // mistaken for an accepted value. Text settings leave this at 0 and it is not read.
    std::int64_t value;  // Int(setting, -7) of a number setting
  } cases[] = {
      {"t-wait", "1", true, 1},
      {"t-wait", "86400", true, 86400},
      {"t-wait", "0", false, -7},
      {"t-wait", "86401", false, -7},
      {"t-wait", "5m", false, -7},
      {"t-wait", "abc", false, -7},
      {"t-wait", "", false, -7},
      {"t-wait", " 5", false, -7},
      {"t-wait", "+5", false, -7},
      {"t-wait", "5.0", false, -7},
      {"t-wait", "99999999999999999999", false, -7},
      {"t-limit", "512", true, 512},
      {"t-limit", "16M", true, 16 << 20},
      {"t-limit", "16m", true, 16 << 20},
      {"t-limit", "4k", true, 4096},
      {"t-limit", "511", false, -7},
      {"t-limit", "16385k", false, -7},
      {"t-limit", "1G", false, -7},
      {"t-limit", "1kB", false, -7},
      {"t-limit", "k", false, -7},
      {"t-limit", "-1k", false, -7},
      {"t-limit", "9999999999999G", false, -7},
      {"t-items", "0", true, 0},
      {"t-items", "1000000", true, 1000000},
      {"t-items", "1k", false, -7},
      {"t-items", "-1", false, -7},
      {"t-host", "localhost", true, 0},
      {"t-host", "logs.example.", true, 0},
      {"t-host", "127.0.0.1", true, 0},
      {"t-host", "[::1]", true, 0},
      {"t-host", "log_host-2", true, 0},
      {"t-host", "", false, 0},
      {"t-host", "::1", false, 0},
      {"t-host", "logs example", false, 0},
      {"t-host", "logs.example:7337", false, 0},
      {"t-host", "logs..example", false, 0},
      {"t-host", "tcp://logs", false, 0},
      {"t-flag", "On", true, 0},
      {"t-flag", "maybe", true, 0},  // a plain text setting takes any text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + "=" + c.text);
    s::Set(c.setting, c.text);
    std::string error;
    // CheckAll looks at all settings, but the others are at valid defaults, so the result depends
    // on this row alone. "16385k" is refused because 16385 * 1024 = 16778240 exceeds the upper
    // limit of 16777216.
    EXPECT_EQ(s::CheckAll(error), c.accepted) << error;
    if (!c.accepted) {
      // rfind with position 0 tests for a prefix; the description of the form that follows is left
      // to the next test.
      EXPECT_EQ(error.rfind(std::string("--") + c.setting + "=" + c.text + " is not accepted: the setting takes ", 0), 0u)
          << error;
    }
    const std::string name = c.setting;
    if (name == "t-wait" || name == "t-limit" || name == "t-items") {
      EXPECT_EQ(s::Int(c.setting, -7), c.value);
    }
    // Without this the refused text would make CheckAll fail for the following rows of other
    // settings.
    s::Reset(c.setting);
  }
}

// The line names where the value came from: the command line, the environment, or the
// default itself; the first setting (in declaration order) that is not of its form.
TEST_F(SettingsTest, CheckAllNamesTheSettingTheSourceAndTheForm) {
  std::string error;
  EXPECT_TRUE(s::CheckAll(error)) << "every default is of its form: " << error;

  // "30s" fails because a suffix is taken only by sizes, even for a setting in seconds.
  setenv("TS_T_WAIT", "30s", 1);
  EXPECT_FALSE(s::CheckAll(error));
  EXPECT_EQ(error, "TS_T_WAIT=30s (the environment's --t-wait) is not accepted: the setting takes whole seconds "
                   "from 1 to 86400");
  s::Set("t-wait", "45");  // the command line wins over the environment
  EXPECT_TRUE(s::CheckAll(error)) << error;
  unsetenv("TS_T_WAIT");

  // The arguments come in the opposite order to the declarations, so the report shows which of the
  // two orders counts.
  const char* argv[] = {"prog", "--t-items=2.5", "--t-limit", "100"};
  std::vector<std::string> rest;
  ASSERT_TRUE(s::ParseArgs(4, const_cast<char**>(argv), rest, error)) << "the form is checked afterwards";
  EXPECT_FALSE(s::CheckAll(error));
  EXPECT_EQ(error, "--t-limit=100 is not accepted: the setting takes a size in bytes from 512 to 16M: a whole number, "
                   "optionally followed by k, M or G (times 1024, 1024^2, 1024^3)")
      << "declared before t-items";
  // With the first bad setting out of the way, the next one comes to light: one call reports one
  // setting.
  s::Reset("t-limit");
  EXPECT_FALSE(s::CheckAll(error));
  EXPECT_EQ(error, "--t-items=2.5 is not accepted: the setting takes a whole number from 0 to 1000000");
  s::Reset("t-items");

  // Declared last because its own default is refused, which would make the earlier CheckAll calls
  // fail. Setting "3" then hides the default, and only the value in effect is checked.
  s::Declare("t-broken", "", "never", "a default not of its form", rtl::SettingForm::Count(0, 9));
  EXPECT_FALSE(s::CheckAll(error));
  EXPECT_EQ(error, "the default --t-broken=never is not accepted: the setting takes a whole number from 0 to 9");
  s::Set("t-broken", "3");
  EXPECT_TRUE(s::CheckAll(error)) << error;
}

}  // namespace
