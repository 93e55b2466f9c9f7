/*
 * Links a window to its notification-area icon and moves the application on and off the taskbar.
 * The constructor picks a picture, routes clicks to TrayMouseDOwn and shows the icon. Left clicks
 * and the show handlers meet in BringBack, while the visibility property pairs showing or hiding
 * the owner with the matching taskbar step. The default icon path and the availability override
 * are shared by all items.
 */
#include "x.TrayItem.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>

#include "exefolder.h"
#include "x.Theme.h"
#include "x.WindowStyle.h"

RTL_CLASS(TFMXTrayItem, rtl::TPersistent)
  .prop("icon", &TFMXTrayItem::icon, &TFMXTrayItem::SetIcon)
  .prop("Visible", &TFMXTrayItem::getvisible, &TFMXTrayItem::setvisible)
RTL_END

std::optional<QIcon> TFMXTrayItem::ficonObject;
std::string TFMXTrayItem::ficonfile;

static std::atomic<int> gTrayAvailable{-1};

TFMXTrayItem::TFMXTrayItem(QWidget* AOwner) {
  myowner = AOwner;
  Tray = new QSystemTrayIcon(AOwner);
  if (ficonObject) {
    Tray->setIcon(QIcon(*ficonObject));
  } else {
    // The path is static, so later items reuse it until Finalize clears it.
    if (ficonfile.empty()) ficonfile = rtl::JoinPath(rtl::ExeFolder(), "ovi.ico");
    QIcon ic = LoadIconFile(ficonfile);
    if (ic.isNull()) {
      brel().Send("TFMXTrayItem: no icon in " + ficonfile + ", the program logo is shown",
                  xNormal);
      ic = ResourceIcon("logo");
    }
    Tray->setIcon(ic);
  }
  QObject::connect(Tray, &QSystemTrayIcon::activated, Tray,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     const QPoint at = QCursor::pos();
                     Qt::MouseButton button = Qt::NoButton;
                     switch (reason) {
                       case QSystemTrayIcon::Trigger: button = Qt::LeftButton; break;
                       case QSystemTrayIcon::Context: button = Qt::RightButton; break;
                       case QSystemTrayIcon::MiddleClick: button = Qt::MiddleButton; break;
                       default: return;  // a double click follows a click
                     }
                     TrayMouseDOwn(Tray, button, QApplication::keyboardModifiers(), at.x(), at.y());
                   });
  if (AOwner) Tray->setToolTip(AOwner->windowTitle());
  Tray->show();
}

TFMXTrayItem::~TFMXTrayItem() = default;

// An icon file may hold several sizes: one with 16, 32 and 48 pixel pictures yields three pixmaps,
// from which Qt picks the best fit. A missing or unreadable file gives a null icon, which makes
// the constructor fall back to the logo.
QIcon TFMXTrayItem::LoadIconFile(const std::string& aFile) {
  QIcon result;
  const QString name = QString::fromStdString(aFile);
  if (!QFileInfo(name).isFile()) return result;
  QImageReader reader(name);
  do {
    const QImage img = reader.read();
    if (!img.isNull()) result.addPixmap(QPixmap::fromImage(img));
  } while (reader.jumpToNextImage());
  return result;
}

// The constructor leaves Ficon empty even though a default picture is shown, so setting an empty
// name first changes nothing.
void TFMXTrayItem::SetIcon(const std::string& Value) {
  if (Value == Ficon) return;
  Ficon = Value;
  Tray->setIcon(LoadIconFile(Value));
}

// The tray icon does not take ownership of the menu, so the caller keeps it alive while it is set
// here.
void TFMXTrayItem::setpm(QMenu* Value) {
  Fpm = Value;
  Tray->setContextMenu(Value);
}

bool TFMXTrayItem::getvisible() const { return myowner && myowner->isVisible(); }

void TFMXTrayItem::setvisible(bool Value) {
  if (!myowner) return;
  if (Value) {
    myowner->show();
    ShowOnTaskBar();
  } else {
    myowner->hide();
    HideOnTaskBar();
  }
}

void TFMXTrayItem::HideOnTaskBar() {
  TAppWindow& app = AppWindow();
  app.ShowWindow(TShowCmd::Hide);
  app.SetExStyle(HideOnTaskBarStyle(app.ExStyle()));
  app.Apply();
}

// The flags change while the window is hidden, because the Windows taskbar looks at them when a
// window is shown.
void TFMXTrayItem::ShowOnTaskBar() {
  TAppWindow& app = AppWindow();
  app.ShowWindow(TShowCmd::Hide);
  app.SetExStyle(ShowOnTaskBarStyle(app.ExStyle()));
  app.ShowWindow(TShowCmd::Show);
  app.Apply();
}

void TFMXTrayItem::BringBack() {
  if (!myowner) return;
  myowner->show();
  ShowOnTaskBar();
  // Only a minimized window is restored, so a maximized one keeps its size. Raising and activating
  // come last, since the taskbar step hides and shows the application's window.
  if (myowner->isMinimized()) myowner->showNormal();
  myowner->raise();
  myowner->activateWindow();
}

void TFMXTrayItem::TrayMouseDOwn(QObject*, Qt::MouseButton Button, Qt::KeyboardModifiers, int,
                                 int) {
  if (Button == Qt::LeftButton) {
    BringBack();
    return;
  }
  if (!Fpm && m) m->popup(QCursor::pos());
}

void TFMXTrayItem::TrayDblClick(QObject*) {
  if (Fpm && !Fpm->actions().isEmpty()) Fpm->actions().first()->setText("Show");
  BringBack();
}

void TFMXTrayItem::TrayClick(QObject* Sender, Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
  TrayDblClick(Sender);
}

void TFMXTrayItem::mShow(QObject* sender) {
  TrayDblClick(sender);
  // BringBack returns early once the owner is gone; this call still puts the application on the
  // taskbar.
  ShowOnTaskBar();
}

void TFMXTrayItem::mQuit(QObject*) { QCoreApplication::quit(); }

void TFMXTrayItem::Finalize() { ficonfile.clear(); }

bool TFMXTrayItem::SystemTrayAvailable() {
  // With -1 stored Qt is asked; 0 gives false and 1 gives true.
  const int forced = gTrayAvailable.load();
  if (forced >= 0) return forced != 0;
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void TFMXTrayItem::SetSystemTrayAvailableForTesting(int aAvailable) { gTrayAvailable = aAvailable; }
