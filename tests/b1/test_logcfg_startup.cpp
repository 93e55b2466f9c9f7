// The settings file read when the logger registry is first made: one process, one
// start-up, so this file holds a single test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "exefolder.h"
#include "liblogtest.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"

namespace fs = std::filesystem;

TEST(LogCFGStartup, TheFileIsReadOnceAndLoggersMadeMeanwhileKeepTheirEntries) {
  const fs::path dir = fs::temp_directory_path() / ("logcfgstart_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "brel");
  // An empty file: the reader reports it through its own logger, which is made while
  // the file is being read.
  std::ofstream(dir / "brel" / "brel.json") << "";
  rtl::SetExeFolderForTesting(dir.string());
  // The records go to a log server of this test, not to the default address. Connecting
  // makes no logger, so the registry is still first made below.
  FakeLogServer srv;
  CloudLog::Connect(srv.Endpoint(), "logcfgstart");

  tLogCFG& cfg = oLog();
  EXPECT_EQ(cfg.fn, (dir / "brel" / "brel.json").string());
  EXPECT_TRUE(cfg.loaded());
  tLogTest* reader = lol().Find("TJSerial");
  ASSERT_NE(reader, nullptr) << "the reader's logger was made during the load";
  EXPECT_EQ(reader->MyCFG(), cfg.GetClass("TJSerial")) << "the logger and the lookup agree";
  auto report = srv.WaitFor([](const FakeLogMessage& m) { return m.Text.rfind("Could not load", 0) == 0; });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Text, "Could not load = " + cfg.fn);
  EXPECT_EQ(report->LogClass, "TJSerial");

  // Read once: a file written now changes nothing.
  std::ofstream(dir / "brel" / "brel.json") << R"({"classes":[{"enable":false,"OwnerClass":"TLate"}]})";
  createLogList();
  EXPECT_TRUE(oLog().GetClass("TLate")->enable);

  CloudLog::Disconnect();
  rtl::SetExeFolderForTesting("");
  fs::remove_all(dir);
}
