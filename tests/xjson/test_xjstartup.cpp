// Start-up of the JSON library: the switches and the loggers they set.
#include "x.json.h"
#include "xj_fixtures.h"

#include "x.Persistence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using namespace xjtest;

namespace {

TEST(XjStartup, SwitchesAndLoggersAfterStartUp) {
  TempExeFolder exe("startup");
  EXPECT_TRUE(xJsonLog) << "stored value before start-up";
  EXPECT_TRUE(xJsonExComps);
  LogRecorder log;
  xjsonStartup();

  EXPECT_FALSE(xJsonLog);
  EXPECT_FALSE(xJsonLogOnlyExcluded);
  EXPECT_FALSE(xJsonLogEvents);
  EXPECT_TRUE(xJsonExComps);
  EXPECT_FALSE(xjGlobals().log());
  EXPECT_TRUE(xjGlobals().ExComps());
  EXPECT_EQ(XPersistence::ClassTypeVariable, "$type");
  for (const char* name : {"xPersistence", "XJSONWriter", "XWriter", "XReader", "XJSONReader", "tXJOps"}) {
    ASSERT_NE(brelCFG(name).MyCFG(), nullptr) << name;
    EXPECT_FALSE(brelCFG(name).MyCFG()->enable) << name;
    EXPECT_FALSE(brelCFG(name).Enabled()) << name;
  }
  EXPECT_TRUE(brelCFG("xwriter").Enabled()) << "names are matched exactly";
  EXPECT_EQ(log.StartingWith("GlobalSEttings.setlog"),
            (std::vector<std::string>{"GlobalSEttings.setlog = True", "GlobalSEttings.setlog = False",
                                      "GlobalSEttings.setlog = False"}));

  // Start-up runs once.
  xjsonStartup();
  EXPECT_EQ(log.StartingWith("GlobalSEttings.setlog").size(), 3u);

  // The switches follow the settings object.
  xjGlobals().setlog(true);
  EXPECT_TRUE(xJsonLog);
  EXPECT_TRUE(brelCFG("XReader").Enabled());
  xjGlobals().SetExComps(false);
  EXPECT_FALSE(xJsonExComps);
  xjGlobals().SetExComps(true);
  xjGlobals().setlog(false);
  EXPECT_FALSE(brelCFG("tXJOps").Enabled());
}

// The process's end runs the persistence's finalization: an exit handler registered
// before the start-up runs after it and sees the values cleared.
void ReportFinalized() {
  const bool cleared = XPersistence::ClassTypeVariable.empty() && XPersistence::FExcludeProperties.empty();
  std::fputs(cleared ? "finalized\n" : "not finalized\n", stderr);
  std::fflush(stderr);
}

TEST(XjStartup, ShutDownAtExitRunsThePersistenceFinalization) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(ReportFinalized);
        TempExeFolder exe("shutdown");
        LogRecorder log;
        xjsonStartup();
        XPersistence::FExcludeProperties = {"Caption"};
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^finalized");

  // Called directly, it clears the same values.
  TempExeFolder exe("shutdown2");
  xjsonStartup();
  XPersistence::FExcludeProperties = {"Caption"};
  xjsonShutdown();
  EXPECT_EQ(XPersistence::ClassTypeVariable, "");
  EXPECT_TRUE(XPersistence::FExcludeProperties.empty());
  XPersistenceInitialize();  // for what else runs in this process
}

}  // namespace
