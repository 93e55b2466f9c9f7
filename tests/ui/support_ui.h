// Helpers of the window tests: one QApplication on Qt's offscreen platform for the test
// program (with the program's style), the start-up of the libraries, waiting on the
// event loop with a time limit, and screenshots into the build folder.
//
//   static const auto* kUi = ::testing::AddGlobalTestEnvironment(new uitest::UiEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../time_scale.h"

class QApplication;
class QWidget;
class txServer;

namespace uitest {


class UiEnvironment : public ::testing::Environment {
 public:
  UiEnvironment();
  ~UiEnvironment() override;
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<QApplication> app_;
};

// Runs the event loop until pred holds or ms have passed; answers pred(). The default
// only bounds a failure: a sanitizer build on a loaded machine is slow.
bool WaitFor(const std::function<bool()>& pred, int ms = 30000);
// Runs the event loop for ms.
void Pump(int ms = 20);
// Saves the widget as a PNG in the working folder (the build folder of the tests);
// answers the file's path.
std::string SaveScreenshot(QWidget& w, const std::string& name);
// A fresh temporary folder, removed at exit.
std::string TempFolder();
// The host object "Test Server" with only its WebSocket server, on a free loopback
// port, started.
std::unique_ptr<txServer> StartWebSocketOnly();

}  // namespace uitest
