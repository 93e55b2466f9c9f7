#include "support_ui.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <vector>

#include "libb1.h"
#include "x.Theme.h"
#include "x.WSS.h"
#include "x.server.h"

namespace uitest {

namespace {
// QApplication keeps references to these, so they must live as long as it does.
int gArgc = 1;
char gName[] = "test_ui";
char* gArgv[] = {gName, nullptr};
std::vector<std::unique_ptr<QTemporaryDir>> gTemps;
}  // namespace

UiEnvironment::UiEnvironment() = default;
UiEnvironment::~UiEnvironment() = default;

void UiEnvironment::SetUp() {
  // Qt picks its platform while QApplication is constructed, so this has to come first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  b1_startup();
  wssStartup();
  app_ = std::make_unique<QApplication>(gArgc, gArgv);
  QApplication::setQuitOnLastWindowClosed(false);
  std::string error;
  ASSERT_TRUE(TryApplyStyle(kProgramStyle, error)) << error;
}

void UiEnvironment::TearDown() {
  gTemps.clear();
  app_.reset();
}

bool WaitFor(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return pred();
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void Pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

std::string SaveScreenshot(QWidget& w, const std::string& name) {
  const QString path = QDir::current().absoluteFilePath(QString::fromStdString(name) + ".png");
  w.grab().save(path, "PNG");
  return path.toStdString();
}

std::unique_ptr<txServer> StartWebSocketOnly() {
  auto servers = std::make_unique<txServer>(false, false);
  servers->Title = "Test Server";
  servers->setEnableWSS(true);
  servers->setEnableXD(false);
  servers->wss()->setport(0);
  servers->Start();
  return servers;
}

std::string TempFolder() {
  gTemps.push_back(std::make_unique<QTemporaryDir>());
  return gTemps.back()->path().toStdString();
}

}  // namespace uitest
