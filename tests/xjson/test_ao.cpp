// Application objects: names, ids, the list ao, settings files, generic list names.
#include "libXJson.h"
#include "xj_fixtures.h"

#include "x.Persistence.h"
#include "x.json.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

using namespace xjtest;

// The constructor notes what the object can see of its own id and of the list, so a test can
// compare that with the state after New.
class TAOFoo : public TAO {
  RTL_OBJECT(TAOFoo)
 public:
  TAOFoo() { SeenIdInConstructor = AOG(); SeenInListInConstructor = ao().Contains(this); }
  void AfterCreate() override { ++AfterCreateCalls; }
  std::string FColour = "red";
  std::int32_t FWidth = 1;
  // The starting values here and below are the opposite of what the test expects, so the check
  // cannot pass unless the constructor really assigned them.
  std::string SeenIdInConstructor = "unset";
  bool SeenInListInConstructor = true;
  int AfterCreateCalls = 0;
};

// Shares the property Width with TAOFoo but has no Colour, which lets a file written by one class
// be loaded into the other.
class TAOBar : public TAO {
  RTL_OBJECT(TAOBar)
 public:
  std::int32_t FWidth = 0;
  std::string FOther;
};

// The empty name makes fn() fall back to the bare class name.
class TAONoName : public TAO {
  RTL_OBJECT(TAONoName)
 public:
  std::string GetAOName() const override { return ""; }
};

// The names given here are the keys in the settings file, so the member FColour is saved as
// "Colour". Changing one breaks the loading of files already written.
TAO_CLASS(TAOFoo, TAO)
  .prop("Colour", &TAOFoo::FColour)
  .prop("Width", &TAOFoo::FWidth)
RTL_END

TAO_CLASS(TAOBar, TAO)
  .prop("Width", &TAOBar::FWidth)
  .prop("Other", &TAOBar::FOther)
RTL_END

TAO_CLASS(TAONoName, TAO)
RTL_END

TAO_UNIT(TAOBar, "x.Demo")

namespace {

// The temporary folder plays the folder of the program, so CFG is created inside it. As a member
// it exists before SetUp runs the two startup calls.
class AOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xjsonStartup();
    libXJsonStartup();
  }
  TempExeFolder exe{"ao"};
  LogRecorder log;
};

TEST_F(AOTest, NamesAndDefaults) {
  auto foo = TAO::New<TAOFoo>();
  // Without a name of its own, an object answers its class name in parentheses.
  EXPECT_EQ(foo->AOName(), "(TAOFoo)");
  EXPECT_EQ(foo->info(), "()");
  foo->SetAOName("cfg1");
  foo->Setinfo("about");
  EXPECT_EQ(foo->AOName(), "cfg1");
  EXPECT_EQ(foo->info(), "about");
  // Through reflection: AOG is the one published property TAO adds.
  std::vector<std::string> published;
  for (const rtl::MemberInfo* p : TAO::StaticClass().PublishedProperties()) published.push_back(p->Name);
  EXPECT_EQ(published, std::vector<std::string>{"AOG"});
  std::vector<std::string> fields;
  for (const rtl::MemberInfo* f : TAO::StaticClass().Fields()) fields.push_back(f->Name);
  EXPECT_EQ(fields, (std::vector<std::string>{"fAOName", "FAOIcon", "Ffn", "FAOG", "FAOGS", "LastJson", "Finfo"}));
  // AOName and info are not in the published list above, but FindProperty still reaches them.
  EXPECT_EQ(TAO::StaticClass().FindProperty("AOName")->GetText(foo.get()), "cfg1");
  EXPECT_EQ(TAO::StaticClass().FindProperty("info")->GetText(foo.get()), "about");
}

TEST_F(AOTest, ConstructionCompletesAfterTheConstructor) {
  auto foo = TAO::New<TAOFoo>();
  // The id and the place in the list come after the constructors have finished, so a constructor
  // sees an empty id and no entry.
  EXPECT_EQ(foo->SeenIdInConstructor, "");
  EXPECT_FALSE(foo->SeenInListInConstructor);
  EXPECT_EQ(foo->AfterCreateCalls, 1);
  foo->AfterConstruction();  // a second call changes nothing
  EXPECT_EQ(foo->AfterCreateCalls, 1);
  // The id: a decimal number of at most ten digits within 32 bits; AOGS mirrors it.
  const std::string id = foo->AOG();
  // Emptiness and length are asserted first, because std::stoull below throws on empty text and on
  // a number too large for it.
  ASSERT_FALSE(id.empty());
  ASSERT_LE(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_LE(std::stoull(id), 4294967295ull);
  EXPECT_EQ(foo->AOGS(), id);
  // Writing AOGS changes the id itself, as reading AOG shows.
  foo->SetAOGS("77");
  EXPECT_EQ(foo->AOG(), "77");
  // Both temporaries live until the end of the statement, so the ids of two living objects are
  // compared.
  EXPECT_NE(TAO::New<TAOFoo>()->AOG(), TAO::New<TAOFoo>()->AOG());
}

TEST_F(AOTest, ListJoinsAndLeaves) {
  const std::size_t before = ao().Count();
  const TAO* address = nullptr;
  {
    auto a = TAO::New<TAOFoo>();
    auto b = TAO::New<TAOBar>();
    // Used after the block only to ask whether the list still holds this address; the object
    // itself is gone by then.
    address = a.get();
    EXPECT_TRUE(ao().Contains(a.get()));
    EXPECT_EQ(ao().Count(), before + 2);
    std::vector<const TAO*> order;
    ao().ForEach([&](const TAO* o) { order.push_back(o); });
    // The index size() - 2 would wrap round on a shorter list.
    ASSERT_GE(order.size(), 2u);
    // New objects join at the end. Looking from the back ignores whatever was in the list before.
    EXPECT_EQ(order[order.size() - 2], a.get());
    EXPECT_EQ(order.back(), b.get());
  }
  EXPECT_FALSE(ao().Contains(address));
  EXPECT_EQ(ao().Count(), before);

  // The switch is global, so it is put back right after the one object is made. It only keeps the
  // object out of the list; the id is still given.
  DisableList = true;
  auto c = TAO::New<TAOFoo>();
  DisableList = false;
  EXPECT_FALSE(ao().Contains(c.get()));
  EXPECT_FALSE(c->AOG().empty());
  EXPECT_EQ(rtl::FindClass("TAOFoo"), &TAOFoo::StaticClass());
}

// Objects made and freed on many threads at once: the list keeps exactly the live ones.
TEST_F(AOTest, ListUnderManyThreads) {
  const std::size_t before = ao().Count();
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so the vector needs
  // no lock. The number t is captured by value because the loop goes on changing it.
  std::vector<std::unique_ptr<TAOFoo>> kept(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Eight threads make 16000 short-lived objects in all, and only the eight in "kept" may
      // remain.
      for (int i = 0; i < 2000; ++i) {
        auto o = TAO::New<TAOFoo>();
        if (!ao().Contains(o.get())) ADD_FAILURE() << "object missing from ao";
      }
      kept[t] = TAO::New<TAOFoo>();
    });
  // The count and the slots may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ao().Count(), before + 8);
  for (auto& k : kept) EXPECT_TRUE(ao().Contains(k.get()));
}

TEST_F(AOTest, MadeByNameIsCompleted) {
  // Asks for the class object first, so the lookup by name does not depend on an earlier test
  // having used TAOFoo.
  static_cast<void>(TAOFoo::StaticClass());
  std::unique_ptr<rtl::TObject> obj = rtl::CreateObject("TAOFoo");
  auto* foo = dynamic_cast<TAOFoo*>(obj.get());
  ASSERT_NE(foo, nullptr);
  EXPECT_FALSE(foo->AOG().empty());
  EXPECT_EQ(foo->AfterCreateCalls, 1);
  EXPECT_TRUE(ao().Contains(foo));
}

TEST_F(AOTest, SettingsFileNames) {
  auto foo = TAO::New<TAOFoo>();
  // The default path is built from the CFG folder and the current name. Asking for it also creates
  // the folder, which the next line checks.
  EXPECT_EQ(foo->fn(), exe / "CFG/(TAOFoo).json");
  EXPECT_TRUE(fs::is_directory(exe / "CFG"));
  foo->SetAOName("cfg1");
  EXPECT_EQ(foo->fn(), exe / "CFG/cfg1.json");
  auto noname = TAO::New<TAONoName>();
  EXPECT_EQ(noname->fn(), exe / "CFG/TAONoName.json");

  // An explicit name is used as it is, and no folder is made for it.
  fs::remove_all(exe / "CFG");
  // CFG was deleted just above, so its absence below shows that an explicit name creates no
  // folder.
  foo->Setfn(exe / "elsewhere/x.json");
  EXPECT_EQ(foo->fn(), exe / "elsewhere/x.json");
  EXPECT_FALSE(fs::exists(exe / "CFG"));
  EXPECT_FALSE(fs::exists(exe / "elsewhere"));
}

TEST_F(AOTest, SaveAndLoad) {
  auto foo = TAO::New<TAOFoo>();
  foo->FColour = "gr\xC3\xBCn";  // "grün"
  foo->FWidth = 7;
  ASSERT_TRUE(foo->Save());
  const std::string text = ReadBytes(exe / "CFG/(TAOFoo).json");
  EXPECT_EQ(text, R"({"$type":"TAOFoo","AOG":")" + foo->AOG() + R"(","Colour":"gr\u00FCn","Width":7})");

  auto other = TAO::New<TAOFoo>();
  const std::string otherId = other->AOG();
  // Emptied so that the colour checked below can only come from the file.
  other->FColour.clear();
  ASSERT_TRUE(other->Load());
  EXPECT_EQ(other->FColour, "gr\xC3\xBCn");
  EXPECT_EQ(other->FWidth, 7);
  EXPECT_EQ(other->AOG(), otherId);  // read-only: keeps the id of this run

  // A file written for another class fills the properties of the same names.
  auto bar = TAO::New<TAOBar>();
  bar->Setfn(exe / "CFG/(TAOFoo).json");
  // The other class named in $type does not stop the load, and Colour, which TAOBar lacks, is
  // passed over.
  ASSERT_TRUE(bar->Load());
  EXPECT_EQ(bar->FWidth, 7);

  // Missing file: false, nothing logged.
  log.Clear();
  auto missing = TAO::New<TAOFoo>();
  missing->SetAOName("nothere");
  EXPECT_FALSE(missing->Load());
  EXPECT_TRUE(log.Lines().empty());

  // A file that is not JSON: false.
  WriteBytes(exe / "CFG/bad.json", "not json");
  missing->SetAOName("bad");
  EXPECT_FALSE(missing->Load());
}

TEST_F(AOTest, LoadDecodesEachEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string colour;
  };
  const std::string json = R"({"Colour":"X"})";
  std::string utf16le = "\xFF\xFE";
  // Each ASCII character becomes its own byte followed by a zero byte, which is UTF-16 with the
  // low byte first, as the mark FF FE announces.
  for (char c : json) utf16le += std::string{c, '\0'};
  // The literals are split because raw strings do not process \x escapes. The lone byte FC in the
  // last row is not valid UTF-8, so it is read as Latin-1 and gives the same letter as the first
  // row.
  const std::vector<Case> cases = {
      {"utf8", R"({"Colour":"gr)" "\xC3\xBC" R"(n"})", "gr\xC3\xBCn"},
      {"bom", "\xEF\xBB\xBF" + json, "X"},
      {"utf16le", utf16le, "X"},
      {"latin1", R"({"Colour":"gr)" "\xFC" R"(n"})", "gr\xC3\xBCn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(exe / "enc.json", c.bytes);
    auto foo = TAO::New<TAOFoo>();
    foo->Setfn(exe / "enc.json");
    ASSERT_TRUE(foo->Load());
    EXPECT_EQ(foo->FColour, c.colour);
  }
}

// A name that would leave CFG is refused and logged; nothing is written outside.
TEST_F(AOTest, HostileNamesRefused) {
  // The length 3 keeps the zero byte in the name; without it the string would end after x.
  const std::vector<std::string> names = {"../evil", "a/b", "a\\b", "..", std::string("x\0y", 3), "x\ny"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto foo = TAO::New<TAOFoo>();
    foo->SetAOName(name);
    log.Clear();
    EXPECT_FALSE(foo->Save());
    EXPECT_FALSE(foo->Load());
    // One line comes from Save and one from Load.
    EXPECT_EQ(log.Lines().size(), 2u);
  }
  EXPECT_EQ(FilesBelow(exe.outside()), std::vector<std::string>{});
}

// Lets no file of this process grow past `bytes` while it lives (the write then fails with
// EFBIG instead of raising SIGXFSZ). Root passes permission checks, a size limit it does not.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    FOldSignal = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &FOld);
    rlimit lim = FOld;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FOld);
    std::signal(SIGXFSZ, FOldSignal);
  }

 private:
  rlimit FOld{};
  void (*FOldSignal)(int) = SIG_DFL;
};

TEST_F(AOTest, SaveFailureIsLoggedAndOldFileKept) {
  auto foo = TAO::New<TAOFoo>();
  // An old file that a failing save must leave as it was, and nothing beside it.
  const fs::path file = exe / "CFG/keep.json";
  fs::create_directories(file.parent_path());
  const std::string old = R"({"$type":"TAOFoo","old":true})";
  std::ofstream(file, std::ios::binary) << old;
  foo->Setfn(file.string());
  foo->Setinfo(std::string(4096, 'x'));  // more than the limit below lets through
  log.Clear();
  {
    FileSizeLimit limit(16);
    EXPECT_FALSE(foo->Save());
  }
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("Cannot write file"), std::string::npos) << log.Lines()[0];
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(file.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"keep.json"}) << "no piece of the failed save left";
  // Without the limit the same save replaces it.
  EXPECT_TRUE(foo->Save());
  std::ifstream again(file, std::ios::binary);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(again), {}), old);
  fs::remove(file);

  foo->Setfn(exe / "nofolder/x.json");
  log.Clear();
  EXPECT_FALSE(foo->Save());
  EXPECT_EQ(log.Lines().size(), 1u);

  // A folder in the place of the file: the save fails and the folder stays.
  fs::create_directories(exe / "CFG/(TAOFoo).json");
  foo->Setfn("");
  EXPECT_FALSE(foo->Save());
  EXPECT_FALSE(foo->Load());
  EXPECT_TRUE(fs::is_directory(exe / "CFG/(TAOFoo).json"));
}

TEST(AOUnit, GenericListType) {
  // The answer ends before the first ">" and begins after the first dot, or after "<" when there
  // is no dot. So "list<a.b.c>tail>" gives "b.c", and text without ">" gives an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"taObjectList<x.FileServiceTypes.TbsFile>", "FileServiceTypes.TbsFile"},
      {"taObjectList<TbsFile>", "TbsFile"},
      {"list<a.b.c>tail>", "b.c"},
      {"x.Name>", "Name"},
      {"taObjectList<x.TbsFile", ""},
      {"plain", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GetGenericListType(in), out) << in;
  EXPECT_EQ(taObjectList<TAOBar>::StaticClass().Name(), "taObjectList<x.Demo.TAOBar>");
  EXPECT_EQ(taObjectList<TAOFoo>::StaticClass().Name(), "taObjectList<TAOFoo>");
  // The unit given with TAO_UNIT is part of the list name, and the part up to its first dot, "x.",
  // is cut off again here.
  EXPECT_EQ(GetGenericListType(taObjectList<TAOBar>::StaticClass().Name()), "Demo.TAOBar");
}

TEST(AOUnit, Latin1Fallback) {
  // The fallback works byte by byte. E9 followed by b is no UTF-8 sequence and becomes C3 A9,
  // while the valid pair C3 A9 passes unchanged. The literals are split because \xE9b would be
  // read as one longer hex escape.
  EXPECT_EQ(DecodeTextBytesLatin1Fallback("a\xE9" "b\xC3\xA9"), "a\xC3\xA9" "b\xC3\xA9");
  EXPECT_EQ(DecodeTextBytesLatin1Fallback("\xFF"), "\xC3\xBF");
  EXPECT_EQ(DecodeTextBytesLatin1Fallback("\xEF\xBB\xBFok"), "ok");
}

}  // namespace
