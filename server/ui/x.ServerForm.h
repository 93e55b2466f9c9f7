// TxServerForm: the program's main window (global `xServerForm`).
//
// A borderless window, centred on the primary screen and dragged by its title and address
// panels. It shows the host object's title and description, the executable's path, the
// machine's system information (a property view over `logInfo`), the REST server's
// address and state with a start/stop button, and the WebSocket server's address, its
// clients and a chat with the selected client. Closing it hides it to the tray (or, where
// the desktop has no tray, minimizes it); only the "Shutdown Server" commands end the
// program: they close the window for good, which quits the application's event loop.
//
// Texts that come from clients (application names, GUIDs, info lines, chat messages) are
// shown as plain text everywhere.
//
// Main thread only, like the WebSocket server's events it listens to.
#pragma once

#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "liblogtest.h"
#include "x.WSS.h"

class QComboBox;
class QFrame;
class QGroupBox;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QScrollArea;
class QSplitter;
class QSvgWidget;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class TChatView;
class TFMXTrayItem;
class TPropertyView;
class txServer;

// A label that shows a file path, shortened in the middle when it does not fit; the whole
// path is its tool tip. Hand cursor; a double click does nothing.
class TPathLabel : public QLabel {
 public:
  explicit TPathLabel(QWidget* parent = nullptr);
  void SetPath(const QString& aPath);
  const QString& Path() const { return FPath; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Elide();
  QString FPath;
};

class TxServerForm : public QWidget {
  Q_OBJECT
 public:
  explicit TxServerForm(QWidget* parent = nullptr);
  ~TxServerForm() override;

  // The window's logger (class "TxServerForm").
  tLogTest& brel() const { return brelCFG("TxServerForm"); }

  // ---- fields
  txServer* servers() const { return Fservers; }
  void SetServers(txServer* Value);
  const std::string& selIP() const { return FselIP; }
  void SetSelIP(const std::string& Value);
  tWSClient* SelWSClient() const { return FSelWSClient; }
  void setSelWSClient(tWSClient* Value);
  bool IsCLosing = false;

  // ---- updates
  void UpdateSystem();
  void UpdateIPs();
  void UpdateRest();
  void UpdateWSS();
  // The REST server's onActiveChange: the button and the status follow the server.
  void SvrActiveCHange(rtl::TObject* Sender);
  // The WebSocket server's bus.
  void wsEvent(twsEventType aEvent, tWSClient* ac, std::int32_t acode, twsMessage* amsg);
  void wsNewClient(tWSClient* ac);
  void wsClientInit(tWSClient* ac);
  void wsClientGone(tWSClient* ac);
  void wsMsgIn(tWSClient* ac, twsMessage* amsg);

  // ---- handlers
  void FormCreate();
  void Svg1Click();
  void cbIPsChange();
  void btnSSClick();
  void SpeedButton1Click();
  void ShutdownServer1Click();
  void Shutdownserver2Click();
  void Hide1Click();
  void miShowClick();
  void chatAfterSendMessage(int aRow);
  void tvwsClientsAfterSelectNode();

  // The shutdown command: IsCLosing := True, then a close request.
  void Shutdown();

  // ---- controls
  QFrame* pnlTitle;
  QLabel* lbTitle;
  TPathLabel* lbEXEPath;
  QLabel* lbDesc;
  QSvgWidget* Svg1;
  QFrame* pnlAddress;
  QComboBox* cbIPs;
  QTabWidget* tabs;
  QWidget* tabome;
  QScrollArea* sbHome;
  QGroupBox* gbSystem;
  QLabel* LBOS;
  TPropertyView* ixSys;
  QWidget* tabRest;
  QFrame* Panel1;
  QLineEdit* lburi;
  QLabel* lbStatus;
  QGroupBox* GroupBox1;
  QLineEdit* lbSwagger;
  QFrame* Panel2;
  QPushButton* btnSS;
  QPushButton* SpeedButton1;
  QWidget* tabWS;
  QFrame* wspTop;
  QLineEdit* lbWSIP;
  QLabel* lbWSStatus;
  QSplitter* wspMain;
  QFrame* wspRight;
  QLabel* lbselws;
  TChatView* chat;
  QFrame* wspLeft;
  QTreeWidget* tvwsClients;
  QTreeWidget* tvwsClient;
  QMenu* pm;
  QAction* miShow;
  QAction* ShutdownServer1;
  QMenu* pmForm;
  QAction* Hide1;
  QAction* Shutdownserver2;

  // The tray item the window made (the global `tray` points at it too).
  TFMXTrayItem* Tray() const { return FTray.get(); }

  // Index of a tab page in `tabs` (-1 when the page is not shown).
  int PageIndex(QWidget* aPage) const;

 signals:
  // The window closed for good (after a shutdown command).
  void Closed();

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* obj, QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void BuildControls();
  void SetPageShown(QWidget* aPage, bool aShown);
  void SetStatus(QLabel* aLabel, bool aLive);
  void CenterOnPrimaryScreen();
  void SetClientsCaption();
  QTreeWidgetItem* RowOf(tWSClient* ac) const;
  QTreeWidgetItem* InfoRow(const std::string& aLine) const;
  void ShowNewInfoLines(tWSClient* ac);
  void FormCloseQuery(bool& CanClose);

  txServer* Fservers = nullptr;
  std::string FselIP;
  tWSClient* FSelWSClient = nullptr;
  std::vector<std::string> FInfoShown;  // the selected client's lines in the detail list
  tWSClient* FGoing = nullptr;  // the client of the seGone event being handled
  std::unique_ptr<TFMXTrayItem> FTray;
  QPoint FDragOffset;
  bool FDragging = false;
  bool FFilling = false;  // the address box is being filled
  QWidget* FPages[3] = {nullptr, nullptr, nullptr};
  QString FPageTitles[3];
};

// The main window; made by the program's entry, never freed.
extern TxServerForm* xServerForm;
// The window's tray item (the window owns it).
extern TFMXTrayItem* tray;
