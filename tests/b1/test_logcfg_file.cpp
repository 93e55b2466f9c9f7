// Logger settings file "brel/brel.json": loading, the edge cases of the file, and
// saving, each with settings beside a temporary executable folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../xjson/xj_fixtures.h"
#include "liblogcfg.h"
#include "x.JSerial.h"

namespace fs = std::filesystem;

namespace {

class LogCFGFile : public ::testing::Test {
 protected:
  void SetUp() override {
    SerializerStartup();
    dir_ = fs::temp_directory_path() /
           ("logcfgfile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void File(const std::string& text) {
    fs::create_directories(dir_ / "brel");
    std::ofstream(dir_ / "brel" / "brel.json", std::ios::binary) << text;
  }
  static std::string Read(const std::string& fn) {
    std::ifstream in(fn, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(LogCFGFile, NoFileIsAnEmptyConfiguration) {
  tLogCFG cfg(dir_.string());
  EXPECT_FALSE(cfg.Load());
  EXPECT_FALSE(cfg.loaded());
  EXPECT_TRUE(fs::is_directory(dir_ / "brel"));
  EXPECT_TRUE(cfg.GetClass("TFoo")->enable);
}

TEST_F(LogCFGFile, AnEntryOfTheFileSwitchesItsClassAndOnlyThatExactName) {
  File("{\r\n  \"server\": \"log host\",\r\n  \"port\": 5420,\r\n  \"classes\": [\r\n"
       "    {\"enable\": false, \"OwnerClass\": \"TFoo\", \"AutoCreated\": true}\r\n  ]\r\n}\r\n");
  tLogCFG cfg(dir_.string());
  ASSERT_TRUE(cfg.Load());
  EXPECT_TRUE(cfg.loaded());
  EXPECT_EQ(cfg.server, "log host");
  EXPECT_EQ(cfg.port, 5420);
  tLogClassCFG* foo = cfg.GetClass("TFoo");
  EXPECT_FALSE(foo->enable);
  EXPECT_FALSE(foo->AutoCreated()) << "read from the file; the file's read-only member is not read";
  ASSERT_EQ(cfg.classes.Count(), 1);
  EXPECT_EQ(cfg.classes.Items[0], foo);
  tLogClassCFG* other = cfg.GetClass("tfoo");
  EXPECT_NE(other, foo) << "another letter case is another class";
  EXPECT_TRUE(other->enable);
  EXPECT_TRUE(other->AutoCreated());
}

TEST_F(LogCFGFile, TwoEntriesOfOneClassFailTheLoadAfterTheFirst) {
  File(R"({"classes":[{"enable":false,"OwnerClass":"TA"},{"enable":false,"OwnerClass":"TDup"},)"
       R"({"enable":true,"OwnerClass":"TDup"},{"enable":false,"OwnerClass":"TLater"}]})");
  tLogCFG cfg(dir_.string());
  EXPECT_FALSE(cfg.Load());
  EXPECT_FALSE(cfg.loaded());
  ASSERT_NE(cfg.dic.Find("TA"), nullptr);
  ASSERT_NE(cfg.dic.Find("TDup"), nullptr);
  EXPECT_FALSE(cfg.dic.Find("TDup")->enable) << "the first of the two";
  EXPECT_EQ(cfg.dic.Find("TLater"), nullptr);
  EXPECT_TRUE(cfg.GetClass("TLater")->enable) << "made on demand";
}

TEST_F(LogCFGFile, AnEmptyFileLoadsNothingAndIsReported) {
  xjtest::LogRecorder rec;
  File("");
  tLogCFG cfg(dir_.string());
  EXPECT_TRUE(cfg.Load());
  EXPECT_TRUE(cfg.loaded());
  EXPECT_EQ(cfg.dic.Count(), 0u);
  const auto lines = rec.StartingWith("Could not load");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(cfg.fn), std::string::npos);
}

TEST_F(LogCFGFile, FilesThatCannotBeReadAnswerFalseAndKeepWhatWasRead) {
  struct Case {
    const char* text;
    const char* server;  // after the load
    int entries;         // in the lookup
  } cases[] = {
      {"not json", "", 0},
      {R"({"server":"s","port":"x","loaded":true})", "s", 0},
      {R"({"classes":{"enable":false}})", "", 0},
      {R"({"classes":[{"enable":"maybe","OwnerClass":"TA"}]})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    File(c.text);
    tLogCFG cfg(dir_.string());
    EXPECT_FALSE(cfg.Load());
    EXPECT_FALSE(cfg.loaded());
    EXPECT_EQ(cfg.server, c.server);
    EXPECT_EQ(static_cast<int>(cfg.dic.Count()), c.entries);
  }
  // A bare array is no settings object: nothing to read, nothing refused.
  {
    File(R"([{"enable":false,"OwnerClass":"TA"}])");
    tLogCFG cfg(dir_.string());
    EXPECT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.dic.Count(), 0u);
  }
  // The array under another spelling is not the entries' member.
  File(R"({"Classes":[{"enable":false,"OwnerClass":"TA"}],"PORT":3})");
  tLogCFG cfg(dir_.string());
  EXPECT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.port, 3);
  EXPECT_EQ(cfg.dic.Count(), 0u);
}

// A load that fails part way keeps the entries read before the failure: they reach
// the lookup with their switches; entries at and after the failure do not, and their
// classes get entries made on demand. A truncated file is not JSON at all, so nothing
// of it is read; every logger stays on.
TEST_F(LogCFGFile, AFailedLoadKeepsTheEntriesReadBeforeTheFailure) {
  const std::string first = R"({"enable":false,"OwnerClass":"TA"})";
  const std::string last = R"({"enable":false,"OwnerClass":"TB"})";
  struct Case {
    const char* what;
    std::string text;
    bool kept;  // TA, read before the failure, is in the lookup
  } cases[] = {
      {"empty entry in the middle", R"({"classes":[)" + first + ",{}," + last + "]}", true},
      {"bad value in the middle",
       R"({"classes":[)" + first + R"(,{"enable":"maybe","OwnerClass":"TBad"},)" + last + "]}",
       true},
      {"truncated after the first entry", R"({"classes":[)" + first + R"(,{"enable":false,"Own)",
       false},
      {"truncated after its comma", R"({"classes":[)" + first + ",", false},
      // "port" is read before "classes", wherever the file has it.
      {"bad member read before the entries", R"({"classes":[)" + first + R"(],"port":"x"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File(c.text);
    tLogCFG cfg(dir_.string());
    xjtest::LogRecorder rec;
    EXPECT_FALSE(cfg.Load());
    EXPECT_FALSE(cfg.loaded());
    EXPECT_EQ(rec.Lines(), std::vector<std::string>{}) << "a failed load writes no message";
    tLogClassCFG* a = cfg.dic.Find("TA");
    if (c.kept) {
      ASSERT_NE(a, nullptr);
      EXPECT_FALSE(a->enable);
      EXPECT_FALSE(a->AutoCreated());
      EXPECT_EQ(cfg.GetClass("TA"), a);
    } else {
      EXPECT_EQ(a, nullptr);
      EXPECT_TRUE(cfg.GetClass("TA")->enable) << "made on demand";
    }
    for (const char* later : {"TBad", "TB"}) {
      EXPECT_EQ(cfg.dic.Find(later), nullptr) << later;
      EXPECT_TRUE(cfg.GetClass(later)->enable) << later << " made on demand";
      EXPECT_TRUE(cfg.GetClass(later)->AutoCreated()) << later;
    }
  }
}

TEST_F(LogCFGFile, AnEntryMadeBeforeOrDuringTheLoadTakesTheFilesSwitchAndStays) {
  File(R"({"classes":[{"enable":false,"OwnerClass":"TEarly"},{"enable":false,"OwnerClass":"TFile"}]})");
  tLogCFG cfg(dir_.string());
  tLogClassCFG* early = cfg.GetClass("TEarly");  // a logger follows this entry
  tLogClassCFG* untouched = cfg.GetClass("TOther");
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.GetClass("TEarly"), early) << "logger and lookup agree";
  EXPECT_FALSE(early->enable);
  EXPECT_FALSE(early->AutoCreated());
  EXPECT_EQ(cfg.GetClass("TOther"), untouched);
  EXPECT_TRUE(untouched->enable);
  ASSERT_EQ(cfg.classes.Count(), 2);
  EXPECT_EQ(cfg.classes.Items[0], early);
}

TEST_F(LogCFGFile, SaveWritesTheLookupAndReadsBackTheSameValues) {
  File(R"({"classes":[{"enable":false,"OwnerClass":"TFromFile"}]})");
  tLogCFG cfg(dir_.string());
  ASSERT_TRUE(cfg.Load());
  cfg.profile = "p \xC3\xA9";
  cfg.Enabled = true;
  cfg.port = 7337;
  cfg.GetClass("TB");
  cfg.GetClass("TA")->enable = false;
  cfg.GetClass("TC");
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(Read(cfg.fn),
            "{\"server\":\"\",\"profile\":\"p \xC3\xA9\",\"Enabled\":true,\"WatchesEnabled\":false,\"port\":7337,"
            "\"classes\":["
            "{\"enable\":false,\"OwnerClass\":\"TA\",\"OwnerClassLC\":\"ta\",\"AutoCreated\":true},"
            "{\"enable\":true,\"OwnerClass\":\"TB\",\"OwnerClassLC\":\"tb\",\"AutoCreated\":true},"
            "{\"enable\":true,\"OwnerClass\":\"TC\",\"OwnerClassLC\":\"tc\",\"AutoCreated\":true},"
            "{\"enable\":false,\"OwnerClass\":\"TFromFile\",\"OwnerClassLC\":\"tfromfile\",\"AutoCreated\":false}],"
            "\"loaded\":true}");

  tLogCFG back(dir_.string());
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.profile, cfg.profile);
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.port, 7337);
  EXPECT_EQ(back.dic.Count(), 4u);
  EXPECT_FALSE(back.GetClass("TA")->enable);
  EXPECT_TRUE(back.GetClass("TB")->enable);
  EXPECT_FALSE(back.GetClass("TB")->AutoCreated()) << "every entry read is the file's";

  // A settings folder that cannot be written: False, and the writer's failure is
  // logged (here, not to the default log server).
  xjtest::LogRecorder rec;
  tLogCFG blocked((dir_ / "brel" / "brel.json").string());
  EXPECT_FALSE(blocked.Save());
  EXPECT_EQ(rec.StartingWith("Stringtofile = ").size(), 1u);
}

}  // namespace
