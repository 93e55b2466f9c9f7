// Tray item and the taskbar style flags of the application's window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cstdint>

#include "exefolder.h"
#include "support_ui.h"
#include "x.TrayItem.h"
#include "x.WindowStyle.h"

// Checks two layers: the functions that swap the taskbar bits in a style word, and the tray item
// that applies them to the window bound to AppWindow(). The tray tests share process-wide state
// (AppWindow(), the static icon values and the program folder), so the fixture sets it before each
// test and clears it afterwards. Tray handlers are called directly instead of through mouse
// events, and the tests then look at the widget, the style word and the icon. GoogleTest takes
// ownership of the environment registered here, which must be registered before the tests start;
// static initialisation sees to that.
static const auto* kUi = ::testing::AddGlobalTestEnvironment(new uitest::UiEnvironment);

namespace {

// Mask of the two taskbar bits; s & ~kBoth is the part of a style word that both steps must leave
// alone.
constexpr std::uint32_t kBoth = kWsExAppWindow | kWsExToolWindow;

// A window bound as the application's window, and a tray item for it; the class-level
// values of the tray item are reset around each test.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TFMXTrayItem::ficonObject.reset();
    TFMXTrayItem::Finalize();
    rtl::SetExeFolderForTesting(uitest::TempFolder());
    window_ = std::make_unique<QWidget>();
    window_->resize(200, 120);
    // Bind comes first so that the style word and the show command below go to this widget; each
    // test then starts with neither taskbar bit set.
    AppWindow().Bind(window_.get());
    AppWindow().SetExStyle(0);
    AppWindow().ShowWindow(TShowCmd::Show);
  }
  void TearDown() override {
    // Unbinding happens here because window_ is destroyed later, with the fixture object;
    // AppWindow() must not keep a pointer to it.
    AppWindow().Bind(nullptr);
    TFMXTrayItem::ficonObject.reset();
    TFMXTrayItem::Finalize();
    rtl::SetExeFolderForTesting("");
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failed save
  // therefore ends only this helper, and the calling test runs on with the failure recorded.
  static void WriteIcon(const std::string& path, QColor colour) {
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(colour);
    ASSERT_TRUE(img.save(QString::fromStdString(path), "ICO"));
  }
  std::unique_ptr<QWidget> window_;
};

}  // namespace

TEST(WindowStyleFlags, StepsSetAndClearOnlyTheirBitsAndRepeatAsOnce) {
  // Covers no bits, two other flags, each taskbar bit alone, both together, and all 32 bits. From
  // 0xFFFFFFFF, hiding must give 0xFFFFFFFF & ~kWsExAppWindow: the opposite bit has to be cleared,
  // not just the wanted one set.
  const std::uint32_t starts[] = {0u, 0x00000100u | 0x00000008u, kWsExAppWindow, kWsExToolWindow,
                                  kBoth, 0xFFFFFFFFu};
  for (std::uint32_t s : starts) {
    SCOPED_TRACE(s);
    const std::uint32_t others = s & ~kBoth;
    const std::uint32_t hidden = HideOnTaskBarStyle(s);
    EXPECT_EQ(hidden & kBoth, kWsExToolWindow);
    EXPECT_EQ(hidden & ~kBoth, others);
    EXPECT_EQ(HideOnTaskBarStyle(hidden), hidden);
    const std::uint32_t shown = ShowOnTaskBarStyle(hidden);
    EXPECT_EQ(shown & kBoth, kWsExAppWindow);
    EXPECT_EQ(shown & ~kBoth, others);
    EXPECT_EQ(ShowOnTaskBarStyle(shown), shown);
  }
}

TEST_F(TrayTest, HideThenShowOnTaskBarReachesTheWindowAndKeepsOtherBits) {
  AppWindow().SetExStyle(0x00000100u);  // another flag that must stay
  window_->show();
  ASSERT_TRUE(uitest::WaitFor([&] { return window_->isVisible(); }));

  TFMXTrayItem::HideOnTaskBar();
  TFMXTrayItem::HideOnTaskBar();
  EXPECT_EQ(AppWindow().ExStyle(), 0x00000100u | kWsExToolWindow);
  EXPECT_FALSE(AppWindow().OnTaskBar());
  EXPECT_TRUE(window_->windowFlags().testFlag(Qt::Tool));
  // Qt hides a visible widget when its window flags change, so staying visible after gaining
  // Qt::Tool requires that it be shown again.
  EXPECT_TRUE(window_->isVisible()) << "the taskbar step alone does not hide the window";

  TFMXTrayItem::ShowOnTaskBar();
  EXPECT_EQ(AppWindow().ExStyle(), 0x00000100u | kWsExAppWindow);
  EXPECT_TRUE(AppWindow().OnTaskBar());
  EXPECT_FALSE(window_->windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(window_->isVisible());
}

TEST_F(TrayTest, VisibleHidesAndShowsTheOwnerWithTheTaskBarSteps) {
  TFMXTrayItem tray(window_.get());
  tray.setvisible(true);
  EXPECT_TRUE(tray.getvisible());
  EXPECT_TRUE(AppWindow().OnTaskBar());
  tray.setvisible(false);
  EXPECT_FALSE(tray.getvisible());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(AppWindow().OnTaskBar());
}

TEST_F(TrayTest, LeftClickBringsTheHiddenOrMinimizedWindowBack) {
  TFMXTrayItem tray(window_.get());
  tray.setvisible(false);
  tray.TrayMouseDOwn(tray.Tray, Qt::LeftButton, {}, 0, 0);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(AppWindow().OnTaskBar());

  window_->showMinimized();
  // The minimized state can arrive from the window system after the call returns, so it is polled;
  // clicking too early would test a window that was never minimized.
  ASSERT_TRUE(uitest::WaitFor([&] { return window_->isMinimized(); }));
  tray.TrayMouseDOwn(tray.Tray, Qt::LeftButton, {}, 0, 0);
  EXPECT_TRUE(uitest::WaitFor([&] { return !window_->isMinimized(); }));
}

TEST_F(TrayTest, OtherClicksOpenTheSecondMenuOnlyWhenItAloneIsSet) {
  TFMXTrayItem tray(window_.get());
  // Neither menu: nothing opens.
  tray.TrayMouseDOwn(tray.Tray, Qt::RightButton, {}, 0, 0);
  uitest::Pump();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  QMenu second;
  second.addAction("Second");
  tray.m = &second;
  QMenu first;
  first.addAction("First");
  tray.setpm(&first);
  EXPECT_EQ(tray.Tray->contextMenu(), &first) << "the tray icon opens pm itself";
  tray.TrayMouseDOwn(tray.Tray, Qt::RightButton, {}, 0, 0);
  uitest::Pump();
  EXPECT_FALSE(second.isVisible());

  tray.setpm(nullptr);
  tray.TrayMouseDOwn(tray.Tray, Qt::MiddleButton, {}, 0, 0);
  EXPECT_TRUE(uitest::WaitFor([&] { return second.isVisible(); }));
  second.close();
}

TEST_F(TrayTest, DoubleClickRenamesTheFirstMenuEntryAndBringsTheWindowBack) {
  TFMXTrayItem tray(window_.get());
  QMenu menu;
  menu.addAction("Test Server");
  tray.setpm(&menu);
  tray.setvisible(false);
  // The entry's old text does not matter: "Test Server" becomes "Show". The handler must also cope
  // with a null sender.
  tray.TrayDblClick(nullptr);
  EXPECT_EQ(menu.actions().first()->text(), "Show");
  EXPECT_TRUE(window_->isVisible());
}

TEST_F(TrayTest, IconObjectIsCopiedAndNoFileIsWorkedOut) {
  // A usable red file is in place, so an empty ficonfile at the end shows that the icon object
  // took precedence, not that no file was found.
  WriteIcon(rtl::JoinPath(rtl::ExeFolder(), "ovi.ico"), Qt::red);
  QPixmap px(16, 16);
  px.fill(Qt::green);
  TFMXTrayItem::ficonObject = QIcon(px);
  TFMXTrayItem tray(window_.get());
  // Copies of a QIcon share their data and keep the same cache key, so equal keys identify the
  // copy.
  EXPECT_EQ(tray.Tray->icon().cacheKey(), TFMXTrayItem::ficonObject->cacheKey());
  EXPECT_TRUE(TFMXTrayItem::ficonfile.empty());
}

TEST_F(TrayTest, DefaultIconFileBesideTheProgramAndTheLogoWhenItIsMissing) {
  {
    TFMXTrayItem tray(window_.get());  // no ovi.ico yet
    EXPECT_EQ(TFMXTrayItem::ficonfile, rtl::JoinPath(rtl::ExeFolder(), "ovi.ico"));
    EXPECT_FALSE(tray.Tray->icon().isNull()) << "the program logo stands in";
  }
  // ficonfile is static, so the path worked out by the first tray item outlives it; the second
  // item is built once the file exists.
  WriteIcon(TFMXTrayItem::ficonfile, Qt::red);
  TFMXTrayItem tray(window_.get());
  const QImage img = tray.Tray->icon().pixmap(32, 32).toImage();
  EXPECT_EQ(img.pixelColor(16, 16), QColor(Qt::red));
}

TEST_F(TrayTest, SetIconLoadsAFileOnceForTheSameName) {
  const std::string file = rtl::JoinPath(rtl::ExeFolder(), "blue.ico");
  WriteIcon(file, Qt::blue);
  TFMXTrayItem tray(window_.get());
  tray.SetIcon(file);
  EXPECT_EQ(tray.icon(), file);
  const qint64 key = tray.Tray->icon().cacheKey();
  // Deleting the file exposes a second load, which could not produce the blue icon again.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(file)));
  tray.SetIcon(file);  // same name: not read again (it is gone now)
  EXPECT_EQ(tray.Tray->icon().cacheKey(), key);
  EXPECT_FALSE(tray.Tray->icon().isNull());
}
