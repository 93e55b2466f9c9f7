/*
 * Keeps the application window's style word and shown state, and turns them into the Qt window
 * type of the bound widget when Apply is called.
 */
#include "x.WindowStyle.h"

#include <QWidget>

void TAppWindow::Bind(QWidget* aWidget) { FWidget = aWidget; }

bool TAppWindow::OnTaskBar() const {
  if (!FShown) return false;
  if (FExStyle & kWsExAppWindow) return true;
  return (FExStyle & kWsExToolWindow) == 0;
}

void TAppWindow::Apply() {
  if (!FWidget) return;
  const bool tool = !OnTaskBar();
  if (FWidget->windowFlags().testFlag(Qt::Tool) == tool) return;
  // Changing the window type re-creates the native window and hides the widget.
  const bool wasVisible = FWidget->isVisible();
  const bool wasMinimized = FWidget->isMinimized();
  const QPoint at = FWidget->pos();
  // Only the type bits are swapped, so other window hints stay; the position is saved and restored
  // because the window is re-created.
  Qt::WindowFlags flags = FWidget->windowFlags() & ~Qt::WindowType_Mask;
  flags |= tool ? Qt::Tool : Qt::Window;
  FWidget->setWindowFlags(flags);
  FWidget->move(at);
  if (wasVisible) {
    if (wasMinimized)
      FWidget->showMinimized();
    else
      FWidget->show();
  }
}

TAppWindow& AppWindow() {
  static TAppWindow app;
  return app;
}
