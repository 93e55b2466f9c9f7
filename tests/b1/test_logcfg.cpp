// Logger settings: location beside the executable, the on-demand entries of the
// lookup, exact-case keys, and use from many threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exefolder.h"
#include "liblogcfg.h"
#include "reflection.h"

namespace fs = std::filesystem;

namespace {

class LogCFGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("logcfg_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LogCFGTest, CreateMakesTheFolderBesideTheExecutableAndReadsNothing) {
  // A settings file is present but must not be read by the constructor.
  fs::create_directories(dir_ / "brel");
  std::ofstream(dir_ / "brel" / "brel.json")
      << R"({"classes":[{"enable":false,"OwnerClass":"TFoo"}]})";

  tLogCFG cfg(dir_.string());
  EXPECT_EQ(cfg.folder, (dir_ / "brel").string());
  EXPECT_EQ(cfg.fn, (dir_ / "brel" / "brel.json").string());
  EXPECT_TRUE(fs::is_directory(cfg.folder));
  EXPECT_FALSE(cfg.loaded());
  EXPECT_EQ(cfg.dic.Count(), 0u);
  EXPECT_TRUE(cfg.classes.empty());
  EXPECT_TRUE(cfg.GetClass("TFoo")->enable);

  // Defaults of the published settings.
  EXPECT_EQ(cfg.server, "");
  EXPECT_EQ(cfg.profile, "");
  EXPECT_FALSE(cfg.Enabled);
  EXPECT_FALSE(cfg.WatchesEnabled);
  EXPECT_EQ(cfg.port, 0);
}

TEST_F(LogCFGTest, DefaultLocationIsTheExecutablesFolder) {
  rtl::SetExeFolderForTesting(dir_.string());
  tLogCFG cfg;
  rtl::SetExeFolderForTesting("");
  EXPECT_EQ(cfg.fn, (dir_ / "brel" / "brel.json").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "brel"));
  EXPECT_FALSE(fs::exists(cfg.fn));
}

TEST_F(LogCFGTest, FolderThatCannotBeMadeIsIgnored) {
  // The "executable folder" is a plain file, so "brel" cannot be made below it.
  const fs::path file = dir_ / "notafolder";
  std::ofstream(file) << "x";
  std::unique_ptr<tLogCFG> cfg;
  ASSERT_NO_THROW(cfg = std::make_unique<tLogCFG>(file.string()));
  EXPECT_FALSE(fs::exists(cfg->folder));
  EXPECT_EQ(cfg->fn, (file / "brel" / "brel.json").string());
  EXPECT_TRUE(cfg->GetClass("TFoo")->enable);
}

TEST_F(LogCFGTest, EntriesAreMadeOnDemandAndKeyedByExactName) {
  tLogCFG cfg(dir_.string());
  tLogClassCFG* foo = cfg.GetClass("TFoo");
  ASSERT_NE(foo, nullptr);
  EXPECT_TRUE(foo->enable);
  EXPECT_TRUE(foo->AutoCreated());
  EXPECT_EQ(foo->OwnerClass(), "TFoo");
  EXPECT_EQ(foo->OwnerClassLC(), "tfoo");

  struct Case {
    const char* name;
    bool sameAsFoo;
  } cases[] = {
      {"TFoo", true},   // second lookup: the same entry
      {"tfoo", false},  // another letter case: another entry
      {"TFOO", false},
      {"TFoo ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tLogClassCFG* e = cfg.GetClass(c.name);
    EXPECT_EQ(e == foo, c.sameAsFoo);
    EXPECT_EQ(e->OwnerClass(), c.name);
    EXPECT_EQ(cfg.AddClass(c.name), e) << "AddClass is the same lookup";
  }
  EXPECT_EQ(cfg.dic.Count(), 4u);
  EXPECT_TRUE(cfg.classes.empty()) << "entries made on demand join the lookup only";

  // A switch written on an entry is what the next lookup returns.
  foo->enable = false;
  EXPECT_FALSE(cfg.GetClass("TFoo")->enable);
  EXPECT_TRUE(cfg.GetClass("tfoo")->enable);
}

TEST_F(LogCFGTest, ManyThreadsAskingAtOnceGetOneEntryPerName) {
  tLogCFG cfg(dir_.string());
  constexpr int kThreads = 16;
  constexpr int kNames = 40;
  std::vector<std::vector<tLogClassCFG*>> seen(kThreads, std::vector<tLogClassCFG*>(kNames));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kNames; ++i) {
        // Half the threads walk the names backwards so they meet head-on.
        const int n = t % 2 ? kNames - 1 - i : i;
        seen[t][n] = cfg.GetClass("TRace" + std::to_string(n));
        seen[t][n]->enable = seen[t][n]->enable.load();
      }
    });
  go = true;
  for (auto& th : threads) th.join();

  EXPECT_EQ(cfg.dic.Count(), static_cast<size_t>(kNames));
  for (int n = 0; n < kNames; ++n)
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][n], seen[0][n]) << "name " << n;
}

TEST_F(LogCFGTest, DicLookupRefusesASecondEntryForOneName) {
  tLogCFG cfg(dir_.string());
  tLogClassCFG* a = cfg.Keep(std::make_unique<tLogClassCFG>());
  tLogClassCFG* b = cfg.Keep(std::make_unique<tLogClassCFG>());
  EXPECT_TRUE(cfg.dic.TryAdd("TFoo", a));
  EXPECT_FALSE(cfg.dic.TryAdd("TFoo", b));
  EXPECT_EQ(cfg.GetClass("TFoo"), a);
  cfg.dic.Clear();
  EXPECT_EQ(cfg.dic.Count(), 0u);
  EXPECT_NE(cfg.GetClass("TFoo"), a) << "after Clear a new entry is made on demand";
}

// The members of the settings file, in the order they are written.
TEST(LogCFGReflection, PublishedPropertiesInFileOrder) {
  struct Case {
    const rtl::ClassInfo& cls;
    std::vector<std::pair<std::string, bool>> props;  // name, read-only
  } cases[] = {
      {tLogClassCFG::StaticClass(),
       {{"enable", false}, {"OwnerClass", false}, {"OwnerClassLC", true}, {"AutoCreated", true}}},
      {tLogCFG::StaticClass(),
       {{"server", false},
        {"profile", false},
        {"Enabled", false},
        {"WatchesEnabled", false},
        {"port", false},
        {"classes", false},
        {"loaded", true},
        {"onAfterSend", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls.Name());
    std::vector<std::pair<std::string, bool>> got;
    for (const rtl::MemberInfo* p : c.cls.PublishedProperties())
      got.emplace_back(p->Name, p->IsReadOnly());
    EXPECT_EQ(got, c.props);
  }
  EXPECT_TRUE(tLogClassCFG::StaticClass().IsCreatable()) << "a reader makes entries by class";

  // An entry read and written through reflection, as the settings file does it.
  tLogClassCFG e;
  e.SetPropValue("enable", rtl::Variant(false));
  e.SetPropValue("OwnerClass", rtl::Variant("TFoo"));
  EXPECT_FALSE(e.enable);
  EXPECT_EQ(e.GetPropValue("OwnerClassLC").ToString(), "tfoo");
  EXPECT_TRUE(e.GetPropValue("AutoCreated").ToBool());
}

}  // namespace
