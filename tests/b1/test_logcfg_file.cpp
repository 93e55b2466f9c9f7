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

// Checks loading and saving of the settings against real files, each test working in its own
// temporary folder that stands in for the executable's. A test usually writes the JSON text first,
// then builds a tLogCFG on that folder and calls Load, since construction alone reads nothing. The
// outcome is judged by Load's answer, the loaded flag, and the entries in both the lookup (dic)
// and the classes list. Saving is checked twice, by the exact text written and by loading it into
// a second configuration.
class LogCFGFile : public ::testing::Test {
 protected:
  void SetUp() override {
    SerializerStartup();
    // The process id and test name keep tests running at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("logcfgfile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Makes the folder itself because it runs before the tLogCFG constructor that would otherwise do
  // so. Each call replaces the earlier text, so one test can try several files; binary mode keeps
  // "\r\n" as given.
  void File(const std::string& text) {
    fs::create_directories(dir_ / "brel");
    std::ofstream(dir_ / "brel" / "brel.json", std::ios::binary) << text;
  }
  // A file that cannot be opened gives an empty string, so a comparison with expected text fails.
  static std::string Read(const std::string& fn) {
    std::ifstream in(fn, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

// The records the settings reader sent about the file.
std::vector<std::string> Reports(const xjtest::LogRecorder& rec) { return rec.StartingWith("Logger settings"); }

TEST_F(LogCFGFile, NoFileIsAnEmptyConfiguration) {
  tLogCFG cfg(dir_.string());
  // A missing file answers false, whereas an empty one answers true and counts as loaded.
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
  xjtest::LogRecorder rec;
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
  const auto reports = Reports(rec);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"(entry 3 of "classes" (TDup) repeats the class of an earlier entry)"), std::string::npos)
      << reports[0];
  EXPECT_NE(reports[0].find("the 2 entries before it were taken"), std::string::npos) << reports[0];
}

TEST_F(LogCFGFile, AnEmptyFileLoadsNothingAndIsReported) {
  // Must exist before Load, or the reported line would be missed.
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

// A file that is no settings object, or one of whose values does not fit, switches no
// class: the members read before the failure stay set, no entry joins the lookup, and
// one record names the file, the place and the reason.
TEST_F(LogCFGFile, AValueThatDoesNotFitSwitchesNoClass) {
  const std::string ta = R"({"enable":false,"OwnerClass":"TA"})";
  const std::string tc = R"({"enable":false,"OwnerClass":"TC"})";
  struct Case {
    std::string text;
    const char* server;  // after the load
    const char* place;   // named in the record
    const char* reason;  // named in the record
  } cases[] = {
      {"not json", "", "", "Not a valid Json"},
      {R"({"classes":[)" + ta + R"(,{"enable":false,"Own)", "", "", "Not a valid Json"},
      {R"({"server":"s","port":"x","classes":[)" + ta + "]}", "s", R"(member "port")", "'x' is not a valid integer"},
      // "port" is read before "classes", wherever the file has it.
      {R"({"classes":[)" + ta + R"(],"port":"x"})", "", R"(member "port")", "'x' is not a valid integer"},
      {R"({"classes":{"enable":false}})", "", "", R"("classes" is not an array)"},
      {R"({"classes":[)" + ta + R"(,{"enable":"maybe","OwnerClass":"TB"},)" + tc + "]}", "",
       R"(entry 2 of "classes" (TB), member "enable")", "'maybe' is not a valid boolean"},
      {R"({"classes":[{"enable":"maybe","OwnerClass":"TB"},)" + ta + "," + tc + "]}", "",
       R"(entry 1 of "classes" (TB), member "enable")", "'maybe' is not a valid boolean"},
      // An entry that is null stops no value check after it.
      {R"({"server":"s","classes":[)" + ta + R"(,null,{"enable":"maybe","OwnerClass":"TB"},)" + tc + "]}", "s",
       R"(entry 3 of "classes" (TB), member "enable")", "'maybe' is not a valid boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    File(c.text);
    tLogCFG cfg(dir_.string());
    xjtest::LogRecorder rec;
    EXPECT_FALSE(cfg.Load());
    EXPECT_FALSE(cfg.loaded());
    EXPECT_EQ(cfg.server, c.server);
    EXPECT_EQ(cfg.dic.Count(), 0u) << "no entry of the file is taken";
    for (const char* name : {"TA", "TB", "TC"}) {
      EXPECT_TRUE(cfg.GetClass(name)->enable) << name << " made on demand";
      EXPECT_TRUE(cfg.GetClass(name)->AutoCreated()) << name;
    }
    const auto reports = Reports(rec);
    EXPECT_EQ(reports.size(), 1u) << "one record says why";
    if (reports.empty()) continue;
    EXPECT_NE(reports[0].find(cfg.fn), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find(c.place), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find(c.reason), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("no entry of the file was taken"), std::string::npos) << reports[0];
  }
}

TEST_F(LogCFGFile, FilesWithoutASettingsMemberLoadNothing) {
  // A bare array is no settings object: nothing to read, nothing refused.
  xjtest::LogRecorder rec;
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
  EXPECT_EQ(Reports(rec), std::vector<std::string>{});
}

// Where the reading of the entries stops at an entry (one that is null, empty or not an
// object, or the second of one class), the entries before it reach the lookup with their
// switches; those at and after it do not, and their classes get entries made on demand.
// One record names the file, the entry and the reason.
TEST_F(LogCFGFile, AnEntryThatStopsTheReadingKeepsTheEntriesBeforeIt) {
  const std::string ta = R"({"enable":false,"OwnerClass":"TA"})";
  const std::string tc = R"({"enable":false,"OwnerClass":"TC"})";
  struct Case {
    std::string text;
    const char* report;  // part of the record
  } cases[] = {
      {R"({"classes":[)" + ta + ",null," + tc + "]}", R"(entry 2 of "classes" is null)"},
      {R"({"classes":[)" + ta + ",{}," + tc + "]}", R"(entry 2 of "classes" is empty)"},
      {R"({"classes":[)" + ta + ",5," + tc + "]}", R"(entry 2 of "classes" is not an object)"},
      {R"({"classes":[)" + ta + R"(,"TB",)" + tc + "]}", R"(entry 2 of "classes" is not an object)"},
      {R"({"classes":[)" + ta + R"(,{"enable":true,"OwnerClass":"TA"},)" + tc + "]}",
       R"(entry 2 of "classes" (TA) repeats the class of an earlier entry)"},
      // The reading stops at the first of two such entries.
      {R"({"classes":[)" + ta + R"(,{"enable":true,"OwnerClass":"TA"},null,)" + tc + "]}",
       R"(entry 2 of "classes" (TA) repeats)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    File(c.text);
    tLogCFG cfg(dir_.string());
    xjtest::LogRecorder rec;
    EXPECT_FALSE(cfg.Load());
    EXPECT_FALSE(cfg.loaded());
    tLogClassCFG* a = cfg.dic.Find("TA");
    EXPECT_NE(a, nullptr);
    if (!a) continue;
    EXPECT_FALSE(a->enable) << "the first entry of the class";
    EXPECT_FALSE(a->AutoCreated());
    EXPECT_EQ(cfg.GetClass("TA"), a);
    EXPECT_EQ(cfg.dic.Find("TC"), nullptr);
    EXPECT_TRUE(cfg.GetClass("TC")->enable) << "made on demand";
    EXPECT_TRUE(cfg.GetClass("TC")->AutoCreated());
    const auto reports = Reports(rec);
    EXPECT_EQ(reports.size(), 1u) << "one record says why";
    if (reports.empty()) continue;
    EXPECT_NE(reports[0].find(cfg.fn), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("the 1 entry before it was taken"), std::string::npos) << reports[0];
  }
}

TEST_F(LogCFGFile, AnEntryMadeBeforeOrDuringTheLoadTakesTheFilesSwitchAndStays) {
  File(R"({"classes":[{"enable":false,"OwnerClass":"TEarly"},{"enable":false,"OwnerClass":"TFile"}]})");
  tLogCFG cfg(dir_.string());
  // Loading has to update this object in place; replacing it would leave holders of the pointer
  // with the old switch.
  tLogClassCFG* early = cfg.GetClass("TEarly");  // a logger follows this entry
  tLogClassCFG* untouched = cfg.GetClass("TOther");
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.GetClass("TEarly"), early) << "logger and lookup agree";
  EXPECT_FALSE(early->enable);
  EXPECT_FALSE(early->AutoCreated());
  EXPECT_EQ(cfg.GetClass("TOther"), untouched);
  EXPECT_TRUE(untouched->enable);
  // TOther is in the lookup but not here, as the file does not name it.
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
