// A settings file that cannot be read, found when the logger registry is first made: the
// record that says why is sent then, through a logger made while the registry is being
// made, before the program connects its main logger, while only warnings and errors pass.
// It goes where records go at that time. One process, one start-up: a single test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "exefolder.h"
#include "liblogtest.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"

namespace fs = std::filesystem;

TEST(LogCFGStartupReport, TheRecordOfABadFileReachesTheLogServerConnectedLater) {
  const fs::path dir = fs::temp_directory_path() / ("logcfgreport_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "brel");
  std::ofstream(dir / "brel" / "brel.json")
      << R"({"classes":[{"enable":false,"OwnerClass":"TA"},{"enable":"maybe","OwnerClass":"TB"}]})";
  rtl::SetExeFolderForTesting(dir.string());
  // Records go to a log server of this test, not to the default address. Connecting makes
  // no logger and leaves the level as it is before the program's start-up connects.
  FakeLogServer srv;
  CloudLog::Connect(srv.Endpoint(), "logcfgreport");
  ASSERT_EQ(CloudLog::GetLogLevel(), TxLogLevel::Warning);

  tLogCFG& cfg = oLog();
  EXPECT_FALSE(cfg.loaded());
  EXPECT_TRUE(cfg.GetClass("TA")->enable) << "no entry of the file is taken";
  tLogTest* own = lol().Find("tLogCFG");
  ASSERT_NE(own, nullptr) << "the settings' logger was made during the load";
  EXPECT_EQ(own->MyCFG(), cfg.GetClass("tLogCFG")) << "the logger and the lookup agree";

  auto report = srv.WaitFor([](const FakeLogMessage& m) { return m.Text.rfind("Logger settings not loaded", 0) == 0; });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Text, "Logger settings not loaded = " + cfg.fn +
                              R"(: entry 2 of "classes" (TB), member "enable": 'maybe' is not a valid boolean value; )"
                              "no entry of the file was taken");
  EXPECT_EQ(report->LogClass, "tLogCFG");
  EXPECT_EQ(report->Level, static_cast<int>(TxLogLevel::Error));

  CloudLog::Disconnect();
  rtl::SetExeFolderForTesting("");
  fs::remove_all(dir);
}
