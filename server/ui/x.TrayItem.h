// TFMXTrayItem: the notification-area icon of a window, and the steps that take the
// application off the taskbar and put it back.
//
// The icon is a QSystemTrayIcon owned by the owner window. A left click brings the window
// back (shown, on the taskbar, restored, in front); the right click opens `pm`, which the
// tray icon shows itself; when only the second menu `m` is set, another click opens `m` at
// the mouse cursor.
//
// The icon picture: a copy of `ficonObject` when it is set (no file is read), otherwise
// the file `ficonfile` ("ovi.ico" beside the executable, worked out once); when that file
// does not exist or holds no picture, the program's logo.
//
// The taskbar steps change the style flags of the application's window (x.WindowStyle.h)
// and apply them to the window through Qt.
#pragma once

#include <QIcon>
#include <QPointer>
#include <Qt>

#include <optional>
#include <string>

#include "liblogtest.h"
#include "reflection.h"

class QMenu;
class QObject;
class QSystemTrayIcon;
class QWidget;

class TFMXTrayItem : public rtl::TPersistent {
  RTL_OBJECT(TFMXTrayItem)
 public:
  TBCH_BREL()
  // Create: the tray icon for AOwner, its picture, its mouse handling; shown.
  explicit TFMXTrayItem(QWidget* AOwner);
  ~TFMXTrayItem() override;
  TFMXTrayItem(const TFMXTrayItem&) = delete;
  TFMXTrayItem& operator=(const TFMXTrayItem&) = delete;

  // ---- properties
  // The second popup menu (not set in this program).
  QPointer<QMenu> m;
  const std::string& icon() const { return Ficon; }
  // Loads the tray icon's picture from the file when the name differs from `icon`.
  void SetIcon(const std::string& Value);
  QMenu* pm() const { return Fpm; }
  // Stores the menu and makes it the tray icon's context menu (opened on a right click).
  void setpm(QMenu* Value);
  // The owner window's visibility; setting it shows (and puts on the taskbar) or hides
  // (and takes off the taskbar) the window.
  bool getvisible() const;
  void setvisible(bool Value);

  // ---- public
  QSystemTrayIcon* Tray = nullptr;  // owned by the owner window
  QPointer<QWidget> myowner;

  // ---- taskbar steps on the application's window
  static void HideOnTaskBar();
  static void ShowOnTaskBar();

  // ---- handlers
  // Left button: the owner window back. Other buttons: `m` at the cursor when only it is
  // set; otherwise nothing here (the tray icon opens `pm`).
  void TrayMouseDOwn(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X,
                     int Y);
  // The first item of `pm` reads "Show"; then the owner window back.
  void TrayDblClick(QObject* sender);
  void TrayClick(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void mShow(QObject* sender);
  void mQuit(QObject* sender);

  // ---- class-level values
  // When set before an item is made, the item shows a copy of it.
  static std::optional<QIcon> ficonObject;
  // The default icon file (the program's folder and "ovi.ico"), worked out once.
  static std::string ficonfile;
  // Program end: forgets the default icon file.
  static void Finalize();

  // Whether the desktop offers a notification area (QSystemTrayIcon's answer, unless a
  // test has set it).
  static bool SystemTrayAvailable();
  // -1: ask Qt; 0 / 1: answer so (tests).
  static void SetSystemTrayAvailableForTesting(int aAvailable);

 private:
  void BringBack();
  static QIcon LoadIconFile(const std::string& aFile);

  std::string Ficon;
  QMenu* Fpm = nullptr;
};
