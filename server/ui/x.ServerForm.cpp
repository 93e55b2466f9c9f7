#include "x.ServerForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QSvgWidget>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QTime>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <exception>

#include "exefolder.h"
#include "libloginfo.h"
#include "stringlist.h"
#include "x.Chat.h"
#include "x.FileServiceTypes.h"
#include "x.PropertyView.h"
#include "x.Theme.h"
#include "x.TrayItem.h"
#include "x.WindowStyle.h"
#include "x.server.h"

TxServerForm* xServerForm = nullptr;
TFMXTrayItem* tray = nullptr;

namespace {

// The host name the REST server puts into its live URLs when it has none of its own.
constexpr const char* kLoopbackHostName = "localhost";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The current local time in the locale's long time format, without a time zone.
QString LocalTime() {
  QString fmt = QLocale().timeFormat(QLocale::LongFormat);
  // Drops the time zone specifier: a format such as "h:mm:ss AP t" becomes "h:mm:ss AP " and is
  // trimmed afterwards.
  fmt.remove('t');
  return QLocale().toString(QTime::currentTime(), fmt.trimmed());
}

QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // QLabel would otherwise detect rich text by itself and render markup found in a title or a
  // client's id.
  l->setTextFormat(Qt::PlainText);
  return l;
}

// A read-only line edit instead of a label lets the operator select and copy the address. Click
// focus keeps it out of the tab order.
QLineEdit* AddressEdit(QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setReadOnly(true);
  e->setFrame(false);
  e->setFocusPolicy(Qt::ClickFocus);
  e->setStyleSheet("QLineEdit { background: transparent; font-size: 11pt; color: #1f2329; }");
  return e;
}

QFrame* Card(const char* name, QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  // The style sheet finds these frames through this property, by the selector QFrame[card="true"].
  f->setProperty("card", true);
  return f;
}

QTreeWidget* ListTree(QWidget* parent) {
  auto* t = new QTreeWidget(parent);
  t->setRootIsDecorated(false);
  t->setUniformRowHeights(true);
  t->setAlternatingRowColors(true);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->header()->setHighlightSections(false);
  t->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return t;
}

// The failure of an operator's command: logged, and shown without blocking the loop.
void ReportFailure(TxServerForm* form, const std::string& label, const std::exception& e) {
  // Logged first, so the failure is on record whatever happens to the box.
  form->brel().error(label, e.what(), xError);
  auto* box = new QMessageBox(QMessageBox::Warning, "Test Server", Q(e.what()), QMessageBox::Ok, form);
  box->setTextFormat(Qt::PlainText);
  // open() returns at once, so the box must outlive this function: it deletes itself when closed,
  // or goes with the form as its parent.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("failureBox");
  box->open();
}

const char* kStyleSheet = R"(
QFrame[card="true"] { background: #ffffff; border: 1px solid #d9dee7; border-radius: 8px; }
QFrame#pnlTitle { background: #ffffff; border: none; border-bottom: 1px solid #d9dee7;
                  border-top-left-radius: 10px; border-top-right-radius: 10px; }
QFrame#pnlAddress { background: #f8f9fc; border: none; border-bottom: 1px solid #d9dee7; }
QLabel#lbTitle { color: #1f2329; }
QLabel#lbDesc { color: #5f6b7a; }
QLabel#lbEXEPath { color: #5f6b7a; }
QLabel[caption="true"] { color: #5f6b7a; font-size: 8.5pt; }
QTabWidget::pane { border: 1px solid #d9dee7; border-radius: 8px; background: #ffffff; top: -1px; }
QTabBar::tab { background: transparent; border: none; padding: 7px 16px 7px 12px; margin-right: 2px;
               color: #5f6b7a; border-bottom: 2px solid transparent; }
QTabBar::tab:selected { color: #1f2329; border-bottom: 2px solid #2f80ed; font-weight: bold; }
QTabBar::tab:hover:!selected { color: #1f2329; border-bottom: 2px solid #c5dbfa; }
QGroupBox { border: 1px solid #d9dee7; border-radius: 8px; margin-top: 14px; padding: 10px 8px 8px 8px;
            background: #ffffff; font-weight: bold; color: #1f2329; }
QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 4px; }
QScrollArea#sbHome { background: transparent; border: none; }
QWidget#sbHomeBody { background: #ffffff; }
QTreeWidget { border: 1px solid #d9dee7; border-radius: 6px; background: #ffffff;
              alternate-background-color: #f7f9fc; selection-background-color: #dbe8fc;
              selection-color: #1f2329; }
QHeaderView::section { background: #f3f5f9; border: none; border-bottom: 1px solid #d9dee7;
                       padding: 4px 8px; color: #5f6b7a; font-weight: bold; }
TChatList#chatList { border: 1px solid #d9dee7; border-radius: 6px; background: #ffffff; }
QLineEdit#chatInput { border: 1px solid #c4cbd6; border-radius: 6px; padding: 3px 8px; background: #ffffff; }
QLineEdit#chatInput:focus { border-color: #2f80ed; }
QLineEdit#chatInput:disabled { background: #f3f5f9; }
QComboBox#cbIPs { min-width: 220px; padding: 4px 10px; border: 1px solid #c4cbd6; border-radius: 6px;
                  background: #ffffff; }
QComboBox#cbIPs:hover { border-color: #2f80ed; }
QComboBox#cbIPs::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 24px;
                             border: none; }
QComboBox#cbIPs::down-arrow { image: url(:/xserver/chevron.svg); width: 12px; height: 12px; }
QComboBox#cbIPs QAbstractItemView { border: 1px solid #c4cbd6; background: #ffffff;
                                    selection-background-color: #dbe8fc; selection-color: #1f2329; }
QPushButton { padding: 6px 18px; border-radius: 6px; border: 1px solid #c4cbd6; background: #ffffff; }
QPushButton:hover { background: #f3f5f9; }
QPushButton#btnSS { background: #2f80ed; color: #ffffff; border: 1px solid #2670d4; font-weight: bold; }
QPushButton#btnSS:hover { background: #2670d4; }
QPushButton#SpeedButton1 { color: #c0392b; border: 1px solid #e8b4ae; }
QPushButton#SpeedButton1:hover { background: #fdf0ee; }
QSplitter::handle { background: transparent; }
)";

}  // namespace

// ---- path label

TPathLabel::TPathLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
  // The label's text width is ignored by the layout. Otherwise a long path would hold the window
  // wide, and the text set in Elide would influence the width it is computed from.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The full path stays in FPath and in the tool tip, while the label's own text is a shortened
// copy; read FPath, not text(), when the path itself is needed.
void TPathLabel::SetPath(const QString& aPath) {
  FPath = aPath;
  setToolTip(aPath);
  Elide();
}

void TPathLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  Elide();
}

// Cut in the middle, so that the start of the path and the file name remain visible. The floor of
// 40 pixels covers a label that has no width yet.
void TPathLabel::Elide() { setText(fontMetrics().elidedText(FPath, Qt::ElideMiddle, std::max(40, width()))); }

// ---- window

TxServerForm::TxServerForm(QWidget* parent) : QWidget(parent) {
  InitUIResources();
  setObjectName("xServerForm");
  // What the taskbar and the task switcher show: the host object's title once it is
  // handed over (SetServers), the executable's name until then.
  setWindowTitle(Q(rtl::ExeFileName()));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground, false);
  setWindowIcon(ResourceIcon("logo"));
  QFont f = font();
  f.setFamilies(UIFontFamilies());
  setFont(f);
  // The main window carries the application's taskbar entry.
  AppWindow().Bind(this);
  BuildControls();
  resize(920, 640);
  CenterOnPrimaryScreen();
  FormCreate();
}

// The server object can outlive the form, so what points back here is taken out: the event watch,
// the row pointers in the client records and the callback that captures this. The IfMade accessors
// may answer null, hence the tests. The global pointers are cleared only if they still refer to
// this form.
TxServerForm::~TxServerForm() {
  if (Fservers) {
    if (tWSS* w = Fservers->wssIfMade()) {
      w->EventRemove(twsEvent(this, &TxServerForm::wsEvent));
      for (auto& [g, c] : w->clients) c->uiData = nullptr;
    }
    if (tXDServer* xd = Fservers->XDIfMade()) xd->setonActiveChange({});
  }
  if (AppWindow().Widget() == this) AppWindow().Bind(nullptr);
  if (tray == FTray.get()) tray = nullptr;
  if (xServerForm == this) xServerForm = nullptr;
}

void TxServerForm::BuildControls() {
  setStyleSheet(kStyleSheet);
  auto* root = new QVBoxLayout(this);
  // One pixel is left free on each side for the border line that paintEvent draws; child widgets
  // would cover it otherwise.
  root->setContentsMargins(1, 1, 1, 1);
  root->setSpacing(0);

  // 1. title panel
  pnlTitle = new QFrame(this);
  pnlTitle->setObjectName("pnlTitle");
  auto* tl = new QHBoxLayout(pnlTitle);
  tl->setContentsMargins(20, 14, 16, 12);
  tl->setSpacing(14);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  lbTitle = PlainLabel(QString(), pnlTitle);
  lbTitle->setObjectName("lbTitle");
  QFont tf = lbTitle->font();
  tf.setPointSizeF(17);
  tf.setBold(true);
  lbTitle->setFont(tf);
  lbEXEPath = new TPathLabel(pnlTitle);
  lbEXEPath->setObjectName("lbEXEPath");
  lbDesc = PlainLabel(QString(), pnlTitle);
  lbDesc->setObjectName("lbDesc");
  QFont df = lbDesc->font();
  df.setItalic(true);
  lbDesc->setFont(df);
  texts->addWidget(lbTitle);
  texts->addWidget(lbDesc);
  texts->addSpacing(2);
  texts->addWidget(lbEXEPath);
  tl->addLayout(texts, 1);
  Svg1 = new QSvgWidget(ResourcePath("logo"), pnlTitle);
  Svg1->setObjectName("Svg1");
  Svg1->setFixedSize(60, 60);
  Svg1->setCursor(Qt::PointingHandCursor);
  Svg1->setToolTip("Menu");
  // A right click arrives as customContextMenuRequested, a left click through eventFilter; both
  // open pmForm.
  Svg1->setContextMenuPolicy(Qt::CustomContextMenu);
  tl->addWidget(Svg1, 0, Qt::AlignTop | Qt::AlignRight);
  root->addWidget(pnlTitle);

  // 2. address panel
  pnlAddress = new QFrame(this);
  pnlAddress->setObjectName("pnlAddress");
  auto* al = new QHBoxLayout(pnlAddress);
  al->setContentsMargins(20, 8, 16, 8);
  al->setSpacing(10);
  auto* addrCaption = PlainLabel("Address in the URLs", pnlAddress);
  addrCaption->setProperty("caption", true);
  cbIPs = new QComboBox(pnlAddress);
  cbIPs->setObjectName("cbIPs");
  cbIPs->setEditable(false);  // no auto-complete
  cbIPs->setMaxVisibleItems(7);
  al->addWidget(addrCaption);
  al->addWidget(cbIPs);
  al->addStretch(1);
  root->addWidget(pnlAddress);

  // 3. pages
  auto* body = new QWidget(this);
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(14, 12, 14, 14);
  tabs = new QTabWidget(body);
  tabs->setObjectName("tabs");
  tabs->setDocumentMode(false);
  tabs->setIconSize(QSize(18, 18));
  bl->addWidget(tabs);
  root->addWidget(body, 1);

  // Home
  tabome = new QWidget();
  tabome->setObjectName("tabome");
  auto* hl = new QVBoxLayout(tabome);
  hl->setContentsMargins(0, 0, 0, 0);
  sbHome = new QScrollArea(tabome);
  sbHome->setObjectName("sbHome");
  // Lets the page body grow with the scroll area, so the property view gets the spare height and
  // scroll bars appear when the body's minimum does not fit.
  sbHome->setWidgetResizable(true);
  auto* homeBody = new QWidget();
  homeBody->setObjectName("sbHomeBody");
  auto* hb = new QVBoxLayout(homeBody);
  hb->setContentsMargins(16, 14, 16, 16);
  gbSystem = new QGroupBox("System", homeBody);
  gbSystem->setObjectName("gbSystem");
  auto* gl = new QVBoxLayout(gbSystem);
  gl->setContentsMargins(10, 12, 10, 10);
  gl->setSpacing(8);
  LBOS = PlainLabel(QString(), gbSystem);
  LBOS->setObjectName("LBOS");
  LBOS->setStyleSheet("font-weight: normal; font-size: 10.5pt; color: #1f2329;");
  ixSys = new TPropertyView(gbSystem);
  ixSys->setObjectName("ixSys");
  // Sets the normal weight explicitly because the QGroupBox rule in the form's style sheet asks
  // for bold.
  ixSys->setStyleSheet("font-weight: normal;");
  ixSys->setMinimumHeight(280);
  gl->addWidget(LBOS);
  gl->addWidget(ixSys, 1);
  hb->addWidget(gbSystem, 1);
  sbHome->setWidget(homeBody);
  hl->addWidget(sbHome);
  tabs->addTab(tabome, ResourceIcon("home"), "Home");

  // REST
  tabRest = new QWidget();
  tabRest->setObjectName("tabRest");
  auto* rl = new QVBoxLayout(tabRest);
  rl->setContentsMargins(16, 16, 16, 16);
  rl->setSpacing(14);
  Panel1 = Card("Panel1", tabRest);
  auto* p1 = new QHBoxLayout(Panel1);
  p1->setContentsMargins(14, 10, 14, 10);
  auto* uriBox = new QVBoxLayout();
  uriBox->setSpacing(2);
  auto* uriCaption = PlainLabel("REST server", Panel1);
  uriCaption->setProperty("caption", true);
  lburi = AddressEdit(Panel1);
  lburi->setObjectName("lburi");
  uriBox->addWidget(uriCaption);
  uriBox->addWidget(lburi);
  p1->addLayout(uriBox, 1);
  lbStatus = PlainLabel(QString(), Panel1);
  lbStatus->setObjectName("lbStatus");
  p1->addWidget(lbStatus, 0, Qt::AlignRight | Qt::AlignVCenter);
  rl->addWidget(Panel1);
  GroupBox1 = new QGroupBox("Swagger", tabRest);
  GroupBox1->setObjectName("GroupBox1");
  auto* g1 = new QVBoxLayout(GroupBox1);
  g1->setContentsMargins(12, 10, 12, 8);
  lbSwagger = AddressEdit(GroupBox1);
  lbSwagger->setObjectName("lbSwagger");
  // Appended to the sheet from AddressEdit, since setStyleSheet replaces the old one and would
  // lose the transparent background.
  lbSwagger->setStyleSheet(lbSwagger->styleSheet() + " QLineEdit { font-weight: normal; }");
  g1->addWidget(lbSwagger);
  rl->addWidget(GroupBox1);
  rl->addStretch(1);
  Panel2 = new QFrame(tabRest);
  Panel2->setObjectName("Panel2");
  auto* p2 = new QHBoxLayout(Panel2);
  p2->setContentsMargins(0, 0, 0, 0);
  p2->setSpacing(10);
  btnSS = new QPushButton("Stop Server", Panel2);
  btnSS->setObjectName("btnSS");
  btnSS->setCursor(Qt::PointingHandCursor);
  btnSS->setMinimumWidth(130);
  SpeedButton1 = new QPushButton("Shutdown Server", Panel2);
  SpeedButton1->setObjectName("SpeedButton1");
  SpeedButton1->setCursor(Qt::PointingHandCursor);
  p2->addStretch(1);
  p2->addWidget(btnSS);
  p2->addWidget(SpeedButton1);
  rl->addWidget(Panel2);
  tabs->addTab(tabRest, ResourceIcon("rest"), "REST");

  // Websockets
  tabWS = new QWidget();
  tabWS->setObjectName("tabWS");
  auto* wl = new QVBoxLayout(tabWS);
  wl->setContentsMargins(16, 16, 16, 16);
  wl->setSpacing(12);
  wspTop = Card("wspTop", tabWS);
  auto* wt = new QHBoxLayout(wspTop);
  wt->setContentsMargins(14, 10, 14, 10);
  auto* wsBox = new QVBoxLayout();
  wsBox->setSpacing(2);
  auto* wsCaption = PlainLabel("WebSocket server", wspTop);
  wsCaption->setProperty("caption", true);
  lbWSIP = AddressEdit(wspTop);
  lbWSIP->setObjectName("lbWSIP");
  wsBox->addWidget(wsCaption);
  wsBox->addWidget(lbWSIP);
  wt->addLayout(wsBox, 1);
  lbWSStatus = PlainLabel(QString(), wspTop);
  lbWSStatus->setObjectName("lbWSStatus");
  wt->addWidget(lbWSStatus, 0, Qt::AlignRight | Qt::AlignVCenter);
  wl->addWidget(wspTop);

  wspMain = new QSplitter(Qt::Horizontal, tabWS);
  wspMain->setObjectName("wspMain");
  wspMain->setChildrenCollapsible(false);
  wspMain->setHandleWidth(12);
  wspLeft = new QFrame(wspMain);
  wspLeft->setObjectName("wspLeft");
  auto* ll = new QVBoxLayout(wspLeft);
  ll->setContentsMargins(0, 0, 0, 0);
  ll->setSpacing(8);
  tvwsClients = ListTree(wspLeft);
  tvwsClients->setObjectName("tvwsClients");
  tvwsClients->setColumnCount(4);
  tvwsClients->setHeaderLabels({"Status", "App", "Guid", "Time"});
  tvwsClients->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  // The hidden column still does work: its item data holds the client pointer that the selection
  // handler reads.
  tvwsClients->setColumnHidden(0, true);
  tvwsClients->header()->setSectionResizeMode(1, QHeaderView::Interactive);
  tvwsClients->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  tvwsClients->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  // Turned off so that the Guid column takes the spare width and Time stays as wide as its
  // contents.
  tvwsClients->header()->setStretchLastSection(false);
  tvwsClients->setColumnWidth(1, 110);
  tvwsClient = ListTree(wspLeft);
  tvwsClient->setObjectName("tvwsClient");
  tvwsClient->setColumnCount(2);
  tvwsClient->setHeaderLabels({"Name", "Value"});
  tvwsClient->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  tvwsClient->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  tvwsClient->header()->setStretchLastSection(false);
  // Overrides the single selection from ListTree, as these rows are for reading and have no action
  // behind them.
  tvwsClient->setSelectionMode(QAbstractItemView::NoSelection);
  tvwsClient->setMaximumHeight(170);
  ll->addWidget(tvwsClients, 3);
  ll->addWidget(tvwsClient, 2);
  wspRight = new QFrame(wspMain);
  wspRight->setObjectName("wspRight");
  auto* rr = new QVBoxLayout(wspRight);
  rr->setContentsMargins(0, 0, 0, 0);
  rr->setSpacing(8);
  auto* selRow = new QHBoxLayout();
  auto* selCaption = PlainLabel("Chat with", wspRight);
  selCaption->setProperty("caption", true);
  lbselws = PlainLabel("Nil", wspRight);
  lbselws->setObjectName("lbselws");
  lbselws->setStyleSheet("font-weight: bold; color: #1f2329;");
  selRow->addWidget(selCaption);
  selRow->addWidget(lbselws, 1);
  rr->addLayout(selRow);
  chat = new TChatView(wspRight);
  chat->setObjectName("chat");
  rr->addWidget(chat, 1);
  wspMain->addWidget(wspLeft);
  wspMain->addWidget(wspRight);
  // Spare width is shared 5 to 4 between the client lists and the chat: of 90 extra pixels, 50 go
  // left and 40 right.
  wspMain->setStretchFactor(0, 5);
  wspMain->setStretchFactor(1, 4);
  wl->addWidget(wspMain, 1);
  tabs->addTab(tabWS, ResourceIcon("websocket"), "Websockets");

  // The slot number fixes a page's place among the tabs. FPages, FPageTitles and the icon names in
  // SetPageShown are parallel and must keep the same order.
  FPages[0] = tabome;
  FPages[1] = tabRest;
  FPages[2] = tabWS;
  FPageTitles[0] = "Home";
  FPageTitles[1] = "REST";
  FPageTitles[2] = "Websockets";

  // 4. tray menu
  pm = new QMenu(this);
  pm->setObjectName("pm");
  miShow = pm->addAction("Show");
  miShow->setObjectName("miShow");
  pm->addSeparator();
  ShutdownServer1 = pm->addAction("Shutdown Server");
  ShutdownServer1->setObjectName("ShutdownServer1");
  // 5. logo menu
  pmForm = new QMenu(this);
  pmForm->setObjectName("pmForm");
  Hide1 = pmForm->addAction("Hide");
  Hide1->setObjectName("Hide1");
  pmForm->addSeparator();
  Shutdownserver2 = pmForm->addAction("Shutdown server");
  Shutdownserver2->setObjectName("Shutdownserver2");

  // handlers
  connect(cbIPs, &QComboBox::currentIndexChanged, this, [this] { cbIPsChange(); });
  connect(btnSS, &QPushButton::clicked, this, [this] { btnSSClick(); });
  connect(SpeedButton1, &QPushButton::clicked, this, [this] { SpeedButton1Click(); });
  connect(ShutdownServer1, &QAction::triggered, this, [this] { ShutdownServer1Click(); });
  connect(Shutdownserver2, &QAction::triggered, this, [this] { Shutdownserver2Click(); });
  connect(Hide1, &QAction::triggered, this, [this] { Hide1Click(); });
  connect(miShow, &QAction::triggered, this, [this] { miShowClick(); });
  connect(chat, &TChatView::AfterSendMessage, this, [this](int row) { chatAfterSendMessage(row); });
  connect(tvwsClients, &QTreeWidget::itemSelectionChanged, this, [this] { tvwsClientsAfterSelectNode(); });
  connect(Svg1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { pmForm->popup(Svg1->mapToGlobal(at)); });
  Svg1->installEventFilter(this);
  // These widgets act as the handle for moving the window. Svg1 shares the same filter but is
  // handled separately there.
  for (QWidget* w : {static_cast<QWidget*>(pnlTitle), static_cast<QWidget*>(pnlAddress),
                     static_cast<QWidget*>(lbTitle), static_cast<QWidget*>(lbDesc),
                     static_cast<QWidget*>(addrCaption)})
    w->installEventFilter(this);
}

// Uses the current size, so it must follow resize(). With 920 x 640 on an available area of 1920 x
// 1040 at the origin, the centre (959, 519) gives the corner (499, 199). Without a screen the
// window stays where it is.
void TxServerForm::CenterOnPrimaryScreen() {
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect r = s->availableGeometry();
    move(r.center() - QPoint(width() / 2, height() / 2));
  }
}

void TxServerForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), theme::kWindow);
  p.setPen(QPen(QColor(0xb8, 0xc0, 0xcc), 1));
  // A one-pixel outline reaches one pixel past the rectangle's width and height, so the right and
  // bottom edges are pulled in to stay visible.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---- 1. start-up

void TxServerForm::FormCreate() {
  TFMXTrayItem::ficonObject = windowIcon();
  FTray = std::make_unique<TFMXTrayItem>(this);
  tray = FTray.get();
  tray->setpm(pm);
  TFMXTrayItem::HideOnTaskBar();
  tabs->setCurrentIndex(0);
  chat->Clear();
  setSelWSClient(nullptr);
}

// ---- 2. to 4.

void TxServerForm::SetServers(txServer* Value) {
  Fservers = Value;
  if (!Fservers) return;
  const QString title = Fservers->Title.empty() ? Q(rtl::ExeFileName()) : Q(Fservers->Title);
  setWindowTitle(title);
  miShow->setText(title);
  if (tray && tray->Tray) tray->Tray->setToolTip(Q(Fservers->Title));
  UpdateSystem();
  UpdateRest();
  UpdateWSS();
}

void TxServerForm::SetSelIP(const std::string& Value) {
  // The address is kept even without a server object, and the URLs are rewritten only when there
  // is one.
  FselIP = Value;
  if (Fservers) UpdateIPs();
}

void TxServerForm::UpdateSystem() {
  if (!Fservers) return;
  lbTitle->setText(Q(Fservers->Title));
  lbDesc->setText(Q(Fservers->Desc));
  gbSystem->setTitle(Q(brel().cpu()));
  tLogInfo& li = createLogInfo();
  LBOS->setText(Q(li.DeviceOS() + " (" + li.DeviceOSVersion() + ")"));
  lbEXEPath->SetPath(Q(Fservers->ServerEXE()));

  // Adding the first entry to an empty combo box makes it current and emits currentIndexChanged.
  // The flag makes cbIPsChange ignore that, so a half-filled list does not change the address.
  FFilling = true;
  cbIPs->clear();
  if (!Fservers->host().empty()) cbIPs->addItem(Q(Fservers->host()));
  cbIPs->addItem("127.0.0.1");
  // A null list is skipped; the pointer owns the list, which is freed after the loop.
  if (std::unique_ptr<rtl::TStringList> ips = li.IPsAsList())
    for (int i = 0; i < ips->Count(); ++i) cbIPs->addItem(Q(ips->Get(i)));
  cbIPs->setCurrentIndex(-1);
  FFilling = false;
  if (cbIPs->count() > 0 && cbIPs->currentIndex() < 0) {
    FFilling = true;
    cbIPs->setCurrentIndex(0);
    FFilling = false;
    // Called directly because the change signal was suppressed; this is what brings the first
    // address into the URLs.
    SetSelIP(cbIPs->itemText(0).toStdString());
  }

  // The view keeps this pointer after the function returns, so the object behind li has to live as
  // long as it is shown.
  ixSys->SetObject(&li);
  ixSys->SetHeaderHeight(0);
}

void TxServerForm::UpdateIPs() {
  if (!Fservers) return;
  if (Fservers->EnableXD()) {
    tXDServer* xd = Fservers->XD();
    lburi->setText(Q(ReplaceFirstCI(xd->LiveURL(), kLoopbackHostName, FselIP)));
    lbSwagger->setText(Q(ReplaceFirstCI(xd->LiveSwaggerURL(), kLoopbackHostName, FselIP)));
    // Shows a long URL from its beginning; setText leaves the cursor, and with it the visible
    // part, at the end.
    lburi->setCursorPosition(0);
    lbSwagger->setCursorPosition(0);
  }
  if (Fservers->EnableWSS()) {
    tWSS* w = Fservers->wss();
    // Built from the WebSocket server's own host and port, so the selected address has no
    // influence on it.
    lbWSIP->setText(Q("ws://" + w->Server->Host + ":" + std::to_string(w->Server->Port())));
    lbWSIP->setCursorPosition(0);
  }
}

// ---- 5.

int TxServerForm::PageIndex(QWidget* aPage) const { return tabs->indexOf(aPage); }

// Adds or removes a page's tab without destroying the page. A widget that is not in FPages is
// ignored, and so is a request that matches the present state, which makes repeated calls harmless
// to the tab order.
void TxServerForm::SetPageShown(QWidget* aPage, bool aShown) {
  int slot = -1;
  for (int i = 0; i < 3; ++i)
    if (FPages[i] == aPage) slot = i;
  if (slot < 0) return;
  const int at = tabs->indexOf(aPage);
  if (aShown && at < 0) {
    // Back in its place among the pages that are shown.
    int pos = 0;
    // Counts the shown pages that belong before this one. If Home and Websockets are shown and
    // REST returns, its slot is 1 and just Home precedes it, so it is inserted at 1, between the
    // two.
    for (int i = 0; i < slot; ++i)
      if (tabs->indexOf(FPages[i]) >= 0) ++pos;
    static const char* icons[3] = {"home", "rest", "websocket"};
    tabs->insertTab(pos, aPage, ResourceIcon(icons[slot]), FPageTitles[slot]);
  } else if (!aShown && at >= 0) {
    // Saves the current caption, so a client count written by SetClientsCaption survives until the
    // page comes back.
    FPageTitles[slot] = tabs->tabText(at);
    tabs->removeTab(at);
  }
}

void TxServerForm::SetStatus(QLabel* aLabel, bool aLive) {
  // Runs on every client event: a style sheet set again costs the label a new polish.
  const QVariant was = aLabel->property("live");
  if (was.isValid() && was.toBool() == aLive) return;
  aLabel->setText(aLive ? "Live" : "Offline");
  aLabel->setProperty("live", aLive);
  aLabel->setStyleSheet(aLive ? "QLabel { color: #1e9e5a; background: #e3f5ea; border: 1px solid #b7e3c8;"
                                " border-radius: 11px; padding: 3px 14px; font-weight: bold; }"
                              : "QLabel { color: #d63b3b; background: #fdeaea; border: 1px solid #f3c2c2;"
                                " border-radius: 11px; padding: 3px 14px; font-weight: bold; }");
}

void TxServerForm::UpdateRest() {
  if (!Fservers) return;
  // The page follows the enabled flag first, and the REST server object is fetched only when that
  // flag is on.
  SetPageShown(tabRest, Fservers->EnableXD());
  if (!Fservers->EnableXD()) return;
  tXDServer* xd = Fservers->XD();
  const bool live = xd->active();
  btnSS->setText(live ? "Stop Server" : "Start Server");
  SetStatus(lbStatus, live);
  // The callback captures this form; the destructor replaces it with an empty one.
  xd->setonActiveChange(tXDServer::TNotifyEvent([this](rtl::TObject* s) { SvrActiveCHange(s); }));
}

void TxServerForm::SvrActiveCHange(rtl::TObject* Sender) {
  // The change may be reported from another thread, where widgets must not be touched. The call is
  // then queued to the form's thread, and Qt drops it if the form is destroyed first.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, Sender] { SvrActiveCHange(Sender); }, Qt::QueuedConnection);
    return;
  }
  if (!Fservers || !Fservers->EnableXD()) return;
  // The state is read again here, so a queued call shows what is true when it runs, not what was
  // true when it was posted. Sender is passed along but not read.
  const bool live = Fservers->XD()->active();
  btnSS->setText(live ? "Stop Server" : "Start Server");
  SetStatus(lbStatus, live);
}

void TxServerForm::UpdateWSS() {
  if (!Fservers) return;
  SetPageShown(tabWS, Fservers->EnableWSS());
  if (!Fservers->EnableWSS()) return;
  tWSS* w = Fservers->wss();
  SetClientsCaption();
  SetStatus(lbWSStatus, w->Server->Active());
  // The destructor removes the watch with the same pair of object and method, so the two places
  // must be changed together.
  w->EventWatch(twsEvent(this, &TxServerForm::wsEvent));
}

// Distributes a client event to its handler and then renews the tab caption. It touches widgets
// without changing threads, so it has to be called on the form's thread.
void TxServerForm::wsEvent(twsEventType aEvent, tWSClient* ac, std::int32_t, twsMessage* amsg) {
  // Set before the handler runs, because wsClientGone reaches SetClientsCaption through UpdateWSS
  // and the count must leave out the leaving client there too. It is reset at the end, as the
  // record is about to be freed.
  FGoing = aEvent == twsEventType::seGone ? ac : nullptr;
  switch (aEvent) {
    case twsEventType::seNew: wsNewClient(ac); break;
    case twsEventType::seInit: wsClientInit(ac); break;
    case twsEventType::seGone: wsClientGone(ac); break;
    case twsEventType::seMsg: wsMsgIn(ac, amsg); break;
  }
  SetClientsCaption();
  FGoing = nullptr;
}

void TxServerForm::SetClientsCaption() {
  tWSS* w = Fservers ? Fservers->wssIfMade() : nullptr;
  const int at = tabs->indexOf(tabWS);
  if (!w || at < 0) return;
  // A client that is leaving is still in the registry while its event runs; it is not
  // counted any more.
  std::size_t n = w->clients.size();
  if (FGoing && n > 0 && w->clients.count(FGoing->guid())) --n;
  const QString caption = QString("Clients (%1)").arg(n);
  if (tabs->tabText(at) != caption) tabs->setTabText(at, caption);
}

QTreeWidgetItem* TxServerForm::RowOf(tWSClient* ac) const {
  // The cast is unchecked and relies on uiData holding nothing but the row that wsNewClient
  // stored, or null.
  return ac ? static_cast<QTreeWidgetItem*>(ac->uiData) : nullptr;
}

void TxServerForm::wsNewClient(tWSClient* ac) {
  if (!ac) return;
  QTreeWidgetItem* row = RowOf(ac);
  // Also entered for seInit, so an existing row is refilled instead of a second one being added
  // for the same client. Its time is then renewed as well.
  if (!row) {
    row = new QTreeWidgetItem(tvwsClients);
    ac->uiData = row;
  }
  // The pointer back to the record, stored as an integer. It is valid as long as the row exists,
  // because wsClientGone deletes the row before the record is freed.
  row->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(ac)));
  row->setText(0, "Live");
  row->setText(1, Q(ac->ival("appname")));
  row->setText(2, Q(ac->guid()));
  row->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  row->setText(3, LocalTime());
  row->setToolTip(1, Q(ac->ival("appname")));
  row->setToolTip(2, Q(ac->guid()));
  // An introduction of the selected client shows its new lines at once.
  if (ac == FSelWSClient) setSelWSClient(ac);
  UpdateWSS();
}

void TxServerForm::wsClientInit(tWSClient* ac) { wsNewClient(ac); }

void TxServerForm::wsClientGone(tWSClient* ac) {
  if (ac) {
    // The record is freed after this event: nothing may keep it.
    if (ac == FSelWSClient) {
      // Keeps clearSelection from calling tvwsClientsAfterSelectNode; the selection is reset once,
      // explicitly, two lines below.
      const QSignalBlocker block(tvwsClients);
      tvwsClients->clearSelection();
      setSelWSClient(nullptr);
    }
    if (QTreeWidgetItem* row = RowOf(ac)) {
      // Deleting a row can change the tree's selection. With signals blocked, that does not run
      // the selection handler in the middle of the removal.
      const QSignalBlocker block(tvwsClients);
      // Cleared before the row goes, so RowOf cannot hand out a deleted item.
      ac->uiData = nullptr;
      delete row;
    }
  }
  UpdateWSS();
}

void TxServerForm::wsMsgIn(tWSClient* ac, twsMessage* amsg) {
  if (!amsg) return;
  // Messages from all clients land in the one chat, whoever is selected; the title tells the
  // sender apart by the short guid. Without a client the title stays empty.
  chat->AddItem(ac ? Q(ac->guidShort()) : QString(), Q(amsg->DataString));
}

// ---- 6. selection

void TxServerForm::tvwsClientsAfterSelectNode() {
  const QList<QTreeWidgetItem*> sel = tvwsClients->selectedItems();
  // An empty selection ends the chat partnership: the details are cleared and sending is switched
  // off.
  if (sel.isEmpty()) {
    setSelWSClient(nullptr);
    return;
  }
  const quintptr p = sel.first()->data(0, Qt::UserRole).value<quintptr>();
  if (p) setSelWSClient(reinterpret_cast<tWSClient*>(p));
}

// The one place where the chat partner changes. A client fills the details list from its info
// lines and enables the chat; null empties the list, disables the chat and shows "Nil". Calling it
// again with the same client simply reloads the lines, which wsNewClient uses after an
// introduction.
void TxServerForm::setSelWSClient(tWSClient* Value) {
  FSelWSClient = Value;
  // Painting is held back while the list is emptied and refilled, so the intermediate states are
  // not drawn; it must be switched on again on both paths.
  tvwsClient->setUpdatesEnabled(false);
  tvwsClient->clear();
  if (Value) {
    chat->SetChatEnabled(true);
    for (int i = 0; i < Value->info->Count(); ++i) {
      auto* row = new QTreeWidgetItem(tvwsClient);
      row->setText(0, Q(Value->info->Get(i)));
      row->setToolTip(0, Q(Value->info->Get(i)));
    }
  } else {
    chat->SetChatEnabled(false);
    lbselws->setText("Nil");
  }
  tvwsClient->setUpdatesEnabled(true);
  if (Value) {
    lbselws->setText(Q(Value->guidShort()));
    // The chat is enabled by now, so the prompt appears in the input line immediately.
    chat->SetPrompt("Message to " + Q(Value->guidShort()));
  }
}

// ---- 7. chat reply

void TxServerForm::chatAfterSendMessage(int aRow) {
  // Runs after the chat has added the operator's item. The item is titled with the receiver's
  // short guid and its text is read back from the list for sending.
  if (!FSelWSClient) return;
  chat->SetItemTitle(aRow, Q(FSelWSClient->guidShort()));
  try {
    FSelWSClient->sendText(chat->ItemText(aRow).toStdString());
  } catch (const std::exception& e) {
    // A failed send is reported, but the item stays in the chat list.
    ReportFailure(this, "chat.send", e);
  }
}

// ---- 8. close request, 9. show

void TxServerForm::FormCloseQuery(bool& CanClose) {
  if (IsCLosing) {
    if (Fservers) Fservers->Stop();
    CanClose = true;
    return;
  }
  CanClose = false;
  if (TFMXTrayItem::SystemTrayAvailable()) {
    TFMXTrayItem::HideOnTaskBar();
    hide();
  } else {
    // No notification area to come back from: keep the window reachable.
    TFMXTrayItem::ShowOnTaskBar();
    showMinimized();
  }
}

void TxServerForm::closeEvent(QCloseEvent* e) {
  bool can = true;
  FormCloseQuery(can);
  if (!can) {
    e->ignore();
    return;
  }
  e->accept();
  // The main window closed for good: the program's message loop ends.
  if (xServerForm == this) QCoreApplication::quit();
  emit Closed();
}

void TxServerForm::miShowClick() {
  show();
  // Undoes HideOnTaskBar from the close request. showNormal covers the case without a tray, where
  // the window was minimized instead of hidden.
  TFMXTrayItem::ShowOnTaskBar();
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void TxServerForm::Shutdown() {
  // Must be set before close(), because FormCloseQuery reads it during that call; otherwise the
  // window would just be hidden.
  IsCLosing = true;
  close();
}

void TxServerForm::SpeedButton1Click() { Shutdown(); }
void TxServerForm::ShutdownServer1Click() { Shutdown(); }
void TxServerForm::Shutdownserver2Click() { Shutdown(); }
// Hiding goes through an ordinary close, which FormCloseQuery turns into hiding or minimizing as
// long as IsCLosing is not set.
void TxServerForm::Hide1Click() { close(); }

void TxServerForm::Svg1Click() { pmForm->popup(QCursor::pos()); }

void TxServerForm::cbIPsChange() {
  if (FFilling) return;
  const int i = cbIPs->currentIndex();
  // With no current entry the selected address becomes empty.
  SetSelIP(i >= 0 ? cbIPs->itemText(i).toStdString() : std::string());
}

void TxServerForm::btnSSClick() {
  if (!Fservers) return;
  tXDServer* xd = Fservers->XD();
  try {
    // Toggles the REST server. The button caption and status label are not changed here but by
    // SvrActiveCHange, so they follow the actual state; if the switch throws, they are left alone
    // and the error is reported.
    xd->setactive(!xd->active());
  } catch (const std::exception& e) {
    ReportFailure(this, "btnSS", e);
  }
}

// ---- dragging by the title and address panels, the logo's click

bool TxServerForm::eventFilter(QObject* obj, QEvent* e) {
  if (obj == Svg1) {
    if (e->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      Svg1Click();
      // The release is consumed so the logo does not process it further; other events on the logo,
      // such as the right button, pass through.
      return true;
    }
    return false;
  }
  switch (e->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() != Qt::LeftButton) break;
      // The window system is asked to do the move first. If it declines, or there is no native
      // window yet, the form tracks the mouse itself.
      if (windowHandle() && windowHandle()->startSystemMove()) return true;
      FDragging = true;
      // The distance from the window's corner to the pointer. Pressed at (500, 300) with the
      // corner at (400, 250), it is (100, 50); a pointer at (520, 310) then moves the corner to
      // (420, 260).
      FDragOffset = me->globalPosition().toPoint() - frameGeometry().topLeft();
      return true;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      // The button is checked too, so a drag whose release was missed does not leave the window
      // following the pointer.
      if (FDragging && (me->buttons() & Qt::LeftButton)) {
        move(me->globalPosition().toPoint() - FDragOffset);
        return true;
      }
      break;
    }
    case QEvent::MouseButtonRelease:
      if (FDragging) {
        FDragging = false;
        return true;
      }
      break;
    default: break;
  }
  return QWidget::eventFilter(obj, e);
}
