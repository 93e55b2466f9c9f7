// The look of the program's window: the named visual style (a light palette on Qt's
// Fusion style, a UI font), the colours the window uses, and the icons of the program
// (SVG pictures compiled into the library).
//
//   std::string error;
//   if (!TryApplyStyle("Windows11 Polar Light", error)) report(error);   // start-up goes on
//   QIcon logo = ResourceIcon("logo");
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include <string>

// The style the program asks for at start-up.
inline constexpr const char* kProgramStyle = "Windows11 Polar Light";

// Sets the named style on the running QApplication: "Windows11 Polar Light" is Qt's
// Fusion style with a light palette and the UI font. False with `error` set when the
// name is unknown or the style cannot be made; the application then keeps its style.
bool TryApplyStyle(const std::string& aName, std::string& error);

// Font families of the window, first choice first (Segoe UI where it exists).
QStringList UIFontFamilies();

// Colours of the light style.
namespace theme {
inline const QColor kWindow{0xf3, 0xf5, 0xf9};
inline const QColor kPanel{0xff, 0xff, 0xff};
inline const QColor kBorder{0xd9, 0xde, 0xe7};
inline const QColor kText{0x1f, 0x23, 0x29};
inline const QColor kMuted{0x5f, 0x6b, 0x7a};
inline const QColor kAccent{0x2f, 0x80, 0xed};
inline const QColor kAccentSoft{0xe6, 0xf0, 0xfd};
inline const QColor kLive{0x1e, 0x9e, 0x5a};
inline const QColor kOffline{0xd6, 0x3b, 0x3b};
}  // namespace theme

// Makes the compiled-in pictures available (idempotent; every function here calls it).
void InitUIResources();
// An icon from the pictures of the program: "logo", "home", "rest", "websocket", "send".
QIcon ResourceIcon(const QString& aName);
// The resource path of that picture (":/xserver/logo.svg").
QString ResourcePath(const QString& aName);
