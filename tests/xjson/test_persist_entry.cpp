// The entry points: number format forced and given back, process-wide values given
// back, stream positions, files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <atomic>
#include <unistd.h>

#include "formatsettings.h"
#include "persist_fixture.h"

namespace {

// Runs each test with a comma as decimal and a point as thousand separator. A call that formats
// numbers with the current settings, or fails to put them back, then gives a visibly wrong result.
class PersistEntry : public PersistTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the separators are changed only
    // while its state exists.
    PersistTest::SetUp();
    rtl::TFormatSettings fs = rtl::GetFormatSettings();
    fs.DecimalSeparator = ',';
    fs.ThousandSeparator = '.';
    rtl::SetFormatSettings(fs);
  }
  void TearDown() override {
    rtl::ResetFormatSettings();
    PersistTest::TearDown();
  }
  static void ExpectCommaLocale() {
    const rtl::TFormatSettings fs = rtl::GetFormatSettings();
    EXPECT_EQ(fs.DecimalSeparator, ',');
    EXPECT_EQ(fs.ThousandSeparator, '.');
  }
};

TEST_F(PersistEntry, NumbersUseAPointWhateverTheLocale) {
  tKinds k;
  k.Dbl = 1.5;
  const std::string text = SaveText(&k);
  EXPECT_NE(text.find(R"("Dbl":1.5,)"), std::string::npos);
  ExpectCommaLocale();
  tKinds back;
  // "Sgl" holds its number as a string, so the conversion from text must also take the point as
  // decimal separator, although the point separates thousands in the settings outside the call.
  LoadText(&back, R"({"$type":"tKinds","Dbl":2.75,"Sgl":"0.5"})");
  EXPECT_EQ(back.Dbl, 2.75);
  EXPECT_EQ(back.Sgl, 0.5f);
  ExpectCommaLocale();
}

// Each call throws part way, and afterwards the separators, the component switch and the root
// object must be what they were before. The address of the local root serves as a marker that no
// call would set by itself.
TEST_F(PersistEntry, FailingCallsGiveBackSeparatorsSwitchAndRoot) {
  tHost root;
  tKinds k;
  using Call = std::function<void()>;
  const std::string bad = R"({"Dbl":1.5})";  // no class-name member
  const std::pair<const char*, Call> calls[] = {
      {"SaveSettingsToStream", [] {
         std::ostringstream out;
         XPersistence::SaveSettingsToStream(nullptr, out);  // a root value must be an object or array
       }},
      {"LoadSettingsFromStream", [&] {
         std::istringstream in(bad);
         XPersistence::LoadSettingsFromStream(&k, in);
       }},
      {"KXSaveSettingsToStream", [] {
         XPersistence p;
         std::ostringstream out;
         // The last true asks for components to be excluded, the opposite of the false set before
         // each call, so a switch that is not restored after the exception is noticed.
         p.KXSaveSettingsToStream(nullptr, 2, {"root.a*"}, true, false, false, true, out);
       }},
      {"KXLoadSettingsFromStream", [&] {
         XPersistence p;
         std::istringstream in(bad);
         p.KXLoadSettingsFromStream(&k, 1, {}, true, false, false, true, in);
       }},
      {"LoadSettingsFromFile", [&] { XPersistence::LoadSettingsFromFile(&k, "/nonexistent/dir/file.json"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Set again for each case, so that one call's failure to restore does not spoil the cases
    // after it.
    XPersistence::FRootObject = &root;
    gExcludeComponents = false;
    EXPECT_THROW(call(), std::exception);
    ExpectCommaLocale();
    EXPECT_FALSE(gExcludeComponents);
    EXPECT_EQ(XPersistence::FRootObject, &root);
  }
}

TEST_F(PersistEntry, SuccessfulCallsGiveBackSwitchAndRoot) {
  tHost root;
  tTwo t;
  for (bool exComps : {false, true}) {
    SCOPED_TRACE(exComps);
    // The switch starts as the opposite of what the call asks for; with equal values a missing
    // restore could not be seen.
    gExcludeComponents = !exComps;
    XPersistence::FRootObject = &root;
    XPersistence p;
    std::stringstream io;
    p.KXSaveSettingsToStream(&t, 1, {}, false, false, false, exComps, io);
    EXPECT_EQ(gExcludeComponents, !exComps);
    // Reads back what the save just wrote to the same stream, so the load succeeds and takes the
    // normal way out.
    p.KXLoadSettingsFromStream(&t, 1, {}, false, false, false, exComps, io);
    EXPECT_EQ(gExcludeComponents, !exComps);
    XPersistence::SaveSettingsToStream(&t, io);
    EXPECT_EQ(gExcludeComponents, !exComps);
    EXPECT_EQ(XPersistence::FRootObject, &root);
    ExpectCommaLocale();
  }
}

TEST_F(PersistEntry, SaveAppendsAndLoadReadsFromTheStart) {
  tTwo t;
  std::stringstream io;
  io << "prefix ";
  XPersistence::SaveSettingsToStream(&t, io);
  EXPECT_EQ(io.str(), R"(prefix {"$type":"tTwo","Caption":"c","Count":1})");

  std::stringstream in(R"({"$type":"tTwo","Count":8})");
  // The position is moved into the middle of the text, where parsing would fail. Loading has to
  // return to the start by itself, and so does the KX form below, whose stream stands at its end.
  in.seekg(5);
  XPersistence::LoadSettingsFromStream(&t, in);
  EXPECT_EQ(t.Count, 8);
  std::stringstream kx(R"({"$type":"tTwo","Count":9})");
  kx.seekg(0, std::ios::end);
  XPersistence p;
  p.KXLoadSettingsFromStream(&t, 1, {}, false, false, false, false, kx);
  EXPECT_EQ(t.Count, 9);
}

TEST_F(PersistEntry, KXSaveReturnsNothingWhenItFails) {
  XPersistence p;
  tTwo t;
  std::ostringstream ok;
  p.KXSaveSettingsToStream(&t, 1, {}, false, false, false, false, ok);
  // The two entries match the two properties of tTwo, Caption and Count. This successful call
  // fills the list first, so the 0 after the failure proves that the old result was cleared.
  EXPECT_EQ(p.proplist->Count(), 2);
  std::ostringstream out;
  EXPECT_THROW(p.KXSaveSettingsToStream(nullptr, 1, {}, false, false, false, false, out), std::exception);
  EXPECT_EQ(p.proplist->Count(), 0);
  EXPECT_EQ(out.str(), "");  // a failed document leaves nothing in the target
}

// Calls from several threads each see their own component switch and separators.
TEST_F(PersistEntry, ConcurrentCallsDoNotMix) {
  tHost root;
  auto* target = new tHost(&root);
  target->SetName("Target");
  XPersistence::FRootObject = &root;
  // The threads only count wrong results, and the count is checked once after they have been
  // joined; it is atomic because all of them may raise it.
  std::atomic<int> wrong{0};
  auto run = [&](bool exComps) {
    tKinds k;
    k.Link = target;
    k.Dbl = 0.5;
    for (int i = 0; i < 200; ++i) {
      XPersistence p;
      std::ostringstream out;
      p.KXSaveSettingsToStream(&k, 0, {}, false, false, false, exComps, out);
      const std::string& t = out.str();
      const bool named = t.find(R"("Link":"Target")") != std::string::npos;
      // With components excluded the link is written as the plain name "Target", otherwise in
      // another form, so named must equal exComps. A switch leaking in from another thread breaks
      // this, and a leaking separator breaks the 0.5.
      if (named != exComps || t.find(R"("Dbl":0.5,)") == std::string::npos) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  // Threads 0 and 2 exclude components and 1 and 3 do not, so opposite settings run side by side
  // for 200 calls each.
  for (int i = 0; i < 4; ++i) threads.emplace_back(run, i % 2 == 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ExpectCommaLocale();
  EXPECT_FALSE(gExcludeComponents);
}

TEST_F(PersistEntry, Files) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("persist_entry_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "two.json").string();
  {
    std::ofstream old(file);
    // Longer than the new document, so a save that did not cut the file first would leave a tail
    // behind the JSON. The block closes the file before the save opens it.
    old << "an older and much longer content that must not survive";
  }
  tTwo t;
  t.Caption = "saved";
  XPersistence::SaveSettingsToFile(&t, file);
  std::ifstream f(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"$type":"tTwo","Caption":"saved","Count":1})");
  // A fresh object has the caption "c", so "saved" can only come from the file.
  tTwo back;
  XPersistence::LoadSettingsFromFile(&back, file);
  EXPECT_EQ(back.Caption, "saved");
  std::filesystem::remove_all(dir);
}

}  // namespace
