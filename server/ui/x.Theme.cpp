/*
 * Turns a plain Qt application into the program's light look and hands out its compiled-in
 * pictures. TryApplyStyle checks its conditions first and only then sets Fusion, the light palette
 * and the UI font on the application. The icon and style entry points register the picture
 * resources themselves, so callers need no set-up call.
 */
#include "x.Theme.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <mutex>

static void InitUIResourcesOnce() { Q_INIT_RESOURCE(xserverui); }

// The once flag makes repeated calls cheap; concurrent first callers wait until registration has
// finished.
void InitUIResources() {
  static std::once_flag once;
  std::call_once(once, InitUIResourcesOnce);
}

QString ResourcePath(const QString& aName) { return ":/xserver/" + aName + ".svg"; }

QIcon ResourceIcon(const QString& aName) {
  InitUIResources();
  return QIcon(ResourcePath(aName));
}

QStringList UIFontFamilies() {
  return {"Segoe UI", "Inter", "Noto Sans", "Cantarell", "DejaVu Sans", "Sans Serif"};
}

static QPalette LightPalette() {
  using namespace theme;
  QPalette p;
  p.setColor(QPalette::Window, kWindow);
  p.setColor(QPalette::WindowText, kText);
  p.setColor(QPalette::Base, kPanel);
  p.setColor(QPalette::AlternateBase, QColor(0xf6, 0xf8, 0xfb));
  p.setColor(QPalette::ToolTipBase, kPanel);
  p.setColor(QPalette::ToolTipText, kText);
  p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0xa3, 0xae));
  p.setColor(QPalette::Text, kText);
  p.setColor(QPalette::Button, QColor(0xfb, 0xfc, 0xfd));
  p.setColor(QPalette::ButtonText, kText);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Light, Qt::white);
  p.setColor(QPalette::Midlight, QColor(0xec, 0xef, 0xf4));
  p.setColor(QPalette::Mid, QColor(0xc4, 0xcb, 0xd6));
  p.setColor(QPalette::Dark, QColor(0xa9, 0xb2, 0xbf));
  p.setColor(QPalette::Shadow, QColor(0x6b, 0x75, 0x83));
  p.setColor(QPalette::Highlight, kAccent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, kAccent);
  p.setColor(QPalette::LinkVisited, QColor(0x1a, 0x4f, 0xa8));
  const QColor disabled(0xa0, 0xa7, 0xb1);
  // The two-argument calls above fill all colour groups, the disabled one included, so these
  // overrides must come after them or be overwritten.
  p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
  p.setColor(QPalette::Disabled, QPalette::Text, disabled);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
  p.setColor(QPalette::Disabled, QPalette::Base, QColor(0xf6, 0xf7, 0xf9));
  p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0xc4, 0xcb, 0xd6));
  return p;
}

static QFont UIFont() {
  QFont f;
  f.setFamilies(UIFontFamilies());
  f.setPointSizeF(9.5);
  // The hint guides Qt's choice of a substitute when none of the listed families is installed.
  f.setStyleHint(QFont::SansSerif);
  return f;
}

// Every failure returns before the first setter, so the old look stays whole. The name must match
// exactly: "windows11 polar light" is refused. On success the error text is left empty.
bool TryApplyStyle(const std::string& aName, std::string& error) {
  InitUIResources();
  error.clear();
  if (!qApp) {
    error = "No application object to style";
    return false;
  }
  if (aName != kProgramStyle) {
    error = "Style \"" + aName + "\" not found";
    return false;
  }
  QStyle* fusion = QStyleFactory::create("Fusion");
  if (!fusion) {
    error = "Style \"" + aName + "\" cannot be set: the Fusion style is not available";
    return false;
  }
  QApplication::setStyle(fusion);  // the application takes it
  QApplication::setPalette(LightPalette());
  QApplication::setFont(UIFont());
  return true;
}
