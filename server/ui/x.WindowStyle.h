// The application's window and its taskbar style flags.
//
// The application's window is the top-level window that carries the program's taskbar
// entry. Its extended style is a word of flags; two of them decide the taskbar entry:
//   kWsExAppWindow  (0x00040000)  the window is put on the taskbar
//   kWsExToolWindow (0x00000080)  the window is a tool window, kept off the taskbar
// `ShowWindow` shows or hides the window's taskbar presence. The taskbar steps of the
// tray item read the style, change those two bits as flags (every other bit untouched)
// and write it back, so running a step twice leaves the same style as running it once.
//
// On this platform the style is kept here and applied through Qt to the widget bound as
// the application's window (the main window): while the window is not on the taskbar
// the widget carries Qt::Tool, which window managers keep off the taskbar and task
// switcher; otherwise it is a normal window. The widget's own visibility is kept across
// the change.
//
//   TAppWindow& app = AppWindow();
//   app.Bind(&mainWindow);
//   app.SetExStyle(HideOnTaskBarStyle(app.ExStyle()));
//   app.Apply();
#pragma once

#include <cstdint>

class QWidget;

constexpr std::uint32_t kWsExToolWindow = 0x00000080;
constexpr std::uint32_t kWsExAppWindow = 0x00040000;

enum class TShowCmd : std::uint8_t { Hide = 0, Show = 5 };

// The style after the hide step: app-window bit cleared, tool-window bit set.
constexpr std::uint32_t HideOnTaskBarStyle(std::uint32_t exStyle) {
  return (exStyle & ~kWsExAppWindow) | kWsExToolWindow;
}
// The style after the show step: app-window bit set, tool-window bit cleared.
constexpr std::uint32_t ShowOnTaskBarStyle(std::uint32_t exStyle) {
  return (exStyle | kWsExAppWindow) & ~kWsExToolWindow;
}

class TAppWindow {
 public:
  TAppWindow() = default;
  TAppWindow(const TAppWindow&) = delete;
  TAppWindow& operator=(const TAppWindow&) = delete;

  // The widget that carries the taskbar entry (nullptr: none; the state is kept anyway).
  void Bind(QWidget* aWidget);
  QWidget* Widget() const { return FWidget; }

  std::uint32_t ExStyle() const { return FExStyle; }
  void SetExStyle(std::uint32_t aStyle) { FExStyle = aStyle; }
  void ShowWindow(TShowCmd aCmd) { FShown = aCmd != TShowCmd::Hide; }
  bool Shown() const { return FShown; }

  // Shown and not a tool window (an app window is on the taskbar even when owned).
  bool OnTaskBar() const;
  // Gives the bound widget the taskbar state (Qt::Tool on or off), keeping its visibility;
  // does nothing when the widget already has it.
  void Apply();

 private:
  QWidget* FWidget = nullptr;
  std::uint32_t FExStyle = 0;
  bool FShown = true;
};

// The process's application window.
TAppWindow& AppWindow();
