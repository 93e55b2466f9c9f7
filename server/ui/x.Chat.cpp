#include "x.Chat.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "settings.h"
#include "x.Theme.h"

namespace {

constexpr const char* kMaxItemsSetting = "chat-max-items";
constexpr int kDefaultMaxItems = 1000;

constexpr int kPadX = 10;    // inside a bubble
constexpr int kPadY = 6;
constexpr int kMarginX = 8;  // between a bubble and the list's edge
constexpr int kMarginY = 4;
constexpr int kTitleGap = 2;
constexpr int kTipChars = 600;  // of a cut text in its tool tip

const QChar kEllipsis(0x2026);

QFont TitleFont(const QFont& base) {
  QFont f = base;
  f.setBold(true);
  f.setPointSizeF(std::max(7.0, base.pointSizeF() - 1.0));
  return f;
}

// What a bubble shows of a text: at most kChatShownChars code units (a surrogate pair is
// not split) and kChatShownLines lines, line breaks as line separators, "…" when cut.
// Reads no further into the text than it shows.
QString ShownText(const QString& aText, bool& aCut) {
  QString s;
  const int n = static_cast<int>(aText.size());
  s.reserve(std::min(n, kChatShownChars) + 1);
  int lines = 1;
  int i = 0;
  for (; i < n && s.size() < kChatShownChars; ++i) {
    QChar c = aText[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < n && aText[i + 1] == '\n') ++i;
      if (++lines > kChatShownLines) break;
      c = QChar::LineSeparator;
    } else if (c.isHighSurrogate()) {
      if (s.size() + 2 > kChatShownChars) break;
      if (i + 1 < n) {
        s += c;
        c = aText[++i];
      }
    }
    s += c;
  }
  aCut = i < n;
  if (aCut) s += kEllipsis;
  return s;
}

// Lays a text out in lines of `width`, breaking at word boundaries and inside a word only
// when it is longer than a line. Answers the height; `natural` gets the widest line.
qreal LayOut(QTextLayout& lay, int width, qreal* natural = nullptr) {
  QTextOption o;
  o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  lay.setTextOption(o);
  lay.setCacheEnabled(true);
  qreal h = 0, w = 0;
  lay.beginLayout();
  for (;;) {
    QTextLine l = lay.createLine();
    if (!l.isValid()) break;
    l.setLineWidth(width);
    l.setPosition(QPointF(0, h));
    h += l.height();
    w = std::max(w, l.naturalTextWidth());
  }
  lay.endLayout();
  if (natural) *natural = w;
  return h;
}

int ItemHeight(const TChatList::TItem& it) { return it.bubbleH + 2 * kMarginY; }

}  // namespace

void chatStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtl::settings::Declare(kMaxItemsSetting, "TS_CHAT_MAX_ITEMS", std::to_string(kDefaultMaxItems),
                           "Most items the window's chat keeps (the newest); older ones leave the view",
                           rtl::SettingForm::Count(1, 1000000));
  });
}

// ---- list

TChatList::TChatList(QWidget* parent) : QAbstractScrollArea(parent) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);  // the width of the text does not jump
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  verticalScrollBar()->setSingleStep(20);
  setFocusPolicy(Qt::NoFocus);
}

int TChatList::TextWidth() const {
  const int avail = std::max(80, FLayoutWidth - 2 * kMarginX);
  return std::max(40, avail * 3 / 4 - 2 * kPadX);
}

void TChatList::Measure(TItem& it) const {
  const int tw = TextWidth();
  QTextLayout lay(it.shown.isEmpty() ? QString(" ") : it.shown, font());
  qreal natural = 0;
  qreal h = LayOut(lay, tw, &natural);
  qreal w = natural;
  if (!it.title.isEmpty()) {
    const QFontMetrics tm(TitleFont(font()));
    w = std::max(w, static_cast<qreal>(std::min(tw, tm.horizontalAdvance(it.title))));
    h += tm.height() + kTitleGap;
  }
  it.bubbleW = static_cast<int>(std::ceil(w)) + 2 * kPadX;
  it.bubbleH = static_cast<int>(std::ceil(h)) + 2 * kPadY;
}

void TChatList::Relayout() {
  FLayoutWidth = viewport()->width();
  std::int64_t top = 0;
  for (TItem& it : FItems) {
    Measure(it);
    it.top = top;
    top += ItemHeight(it);
  }
  UpdateScroll(true);
}

std::int64_t TChatList::ContentHeight() const {
  if (FItems.empty()) return 0;
  return FItems.back().top + ItemHeight(FItems.back()) - FItems.front().top;
}

void TChatList::UpdateScroll(bool toBottom) {
  QScrollBar* sb = verticalScrollBar();
  const int vh = viewport()->height();
  const std::int64_t max = std::max<std::int64_t>(0, ContentHeight() - vh);
  sb->setRange(0, static_cast<int>(std::min<std::int64_t>(max, INT_MAX)));
  sb->setPageStep(std::max(1, vh));
  if (toBottom) sb->setValue(sb->maximum());
  viewport()->update();
}

int TChatList::AddItem(const QString& aTitle, const QString& aText, bool aOutgoing) {
  if (FLayoutWidth < 0) FLayoutWidth = viewport()->width();
  TItem it;
  it.title = aTitle;
  it.outgoing = aOutgoing;
  it.id = FNextId++;
  it.length = static_cast<int>(aText.size());
  it.shown = ShownText(aText, it.cut);
  it.whole = aText;
  if (it.cut) FWholeBytes += static_cast<std::int64_t>(aText.size()) * 2;
  Measure(it);
  it.top = FItems.empty() ? 0 : FItems.back().top + ItemHeight(FItems.back());
  FItems.push_back(std::move(it));
  Trim();
  UpdateScroll(true);
  return Count() - 1;
}

void TChatList::Trim() {
  const std::size_t max = static_cast<std::size_t>(TChatView::MaxItems());
  while (FItems.size() > max) {
    if (FItems.front().cut) FWholeBytes -= static_cast<std::int64_t>(FItems.front().whole.size()) * 2;
    FItems.pop_front();
  }
  // Beyond the budget the oldest cut items give their whole texts up.
  for (auto i = FItems.begin(); FWholeBytes > kChatWholeTextBudget && i != FItems.end(); ++i) {
    if (!i->cut || i->givenUp) continue;
    FWholeBytes -= static_cast<std::int64_t>(i->whole.size()) * 2;
    i->whole = QString();
    i->givenUp = true;
  }
}

void TChatList::Clear() {
  FItems.clear();
  FWholeBytes = 0;
  UpdateScroll(true);
}

const TChatList::TItem* TChatList::Item(int aRow) const {
  if (aRow < 0 || aRow >= Count()) return nullptr;
  return &FItems[static_cast<std::size_t>(aRow)];
}

QString TChatList::WholeText(int aRow) const {
  const TItem* it = Item(aRow);
  if (!it) return {};
  if (!it->givenUp) return it->whole;
  QString s = it->shown;  // what it shows
  s.replace(QChar::LineSeparator, QChar('\n'));
  return s;
}

void TChatList::SetItemTitle(int aRow, const QString& aTitle) {
  if (aRow < 0 || aRow >= Count()) return;
  TItem& it = FItems[static_cast<std::size_t>(aRow)];
  const int before = ItemHeight(it);
  it.title = aTitle;
  Measure(it);
  if (const int delta = ItemHeight(it) - before)
    for (std::size_t i = static_cast<std::size_t>(aRow) + 1; i < FItems.size(); ++i) FItems[i].top += delta;
  UpdateScroll(aRow == Count() - 1);
}

int TChatList::RowAt(const QPoint& aPos) const {
  if (FItems.empty()) return -1;
  const std::int64_t y = FItems.front().top + verticalScrollBar()->value() + aPos.y();
  auto i = std::upper_bound(FItems.begin(), FItems.end(), y,
                            [](std::int64_t v, const TItem& it) { return v < it.top; });
  if (i == FItems.begin()) return -1;
  const int row = static_cast<int>(i - FItems.begin()) - 1;
  return BubbleRect(row).contains(aPos) ? row : -1;
}

QRect TChatList::BubbleRect(int aRow) const {
  const TItem* it = Item(aRow);
  if (!it) return {};
  const std::int64_t y = it->top - FItems.front().top - verticalScrollBar()->value() + kMarginY;
  const int vw = viewport()->width();
  const int x = it->outgoing ? vw - kMarginX - it->bubbleW : kMarginX;
  return QRect(x, static_cast<int>(std::clamp<std::int64_t>(y, INT_MIN / 2, INT_MAX / 2)), it->bubbleW, it->bubbleH);
}

int TChatList::RowOfId(std::uint64_t aId) const {
  if (FItems.empty() || aId < FItems.front().id || aId > FItems.back().id) return -1;
  return static_cast<int>(aId - FItems.front().id);
}

void TChatList::CopyItem(int aRow) const {
  if (Item(aRow)) QApplication::clipboard()->setText(WholeText(aRow));
}

QStringList TChatList::WrapLines(const QString& aText, const QFont& aFont, int aWidth) {
  QTextLayout lay(aText, aFont);
  LayOut(lay, aWidth);
  QStringList lines;
  for (int i = 0; i < lay.lineCount(); ++i) {
    const QTextLine l = lay.lineAt(i);
    lines << aText.mid(l.textStart(), l.textLength());
  }
  return lines;
}

void TChatList::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  if (viewport()->width() != FLayoutWidth) Relayout();
  else UpdateScroll(true);
}

void TChatList::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange && FLayoutWidth >= 0) Relayout();
}

void TChatList::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  if (FItems.empty()) return;
  const int vh = viewport()->height();
  const std::int64_t base = FItems.front().top + verticalScrollBar()->value();
  // The first item that reaches into the view, then on while they start inside it.
  auto i = std::upper_bound(FItems.begin(), FItems.end(), base,
                            [](std::int64_t v, const TItem& it) { return v < it.top; });
  if (i != FItems.begin()) --i;
  const bool enabled = isEnabled();
  const int tw = TextWidth();
  const QFont tf = TitleFont(font());
  const QFontMetrics tm(tf);
  p.setRenderHint(QPainter::Antialiasing);
  for (; i != FItems.end() && i->top - base < vh; ++i) {
    const TItem& it = *i;
    const QRect b = BubbleRect(static_cast<int>(i - FItems.begin()));
    QPainterPath path;
    path.addRoundedRect(QRectF(b).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
    p.fillPath(path, it.outgoing ? theme::kAccentSoft : QColor(0xf4, 0xf6, 0xf9));
    p.setPen(QPen(it.outgoing ? QColor(0xc5, 0xdb, 0xfa) : theme::kBorder, 1));
    p.drawPath(path);

    QRect inner = b.adjusted(kPadX, kPadY, -kPadX, -kPadY);
    if (!it.title.isEmpty()) {
      p.setFont(tf);
      p.setPen(it.outgoing ? theme::kAccent : theme::kMuted);
      p.drawText(QRect(inner.left(), inner.top(), inner.width(), tm.height()),
                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                 tm.elidedText(it.title, Qt::ElideRight, inner.width()));
      inner.setTop(inner.top() + tm.height() + kTitleGap);
    }
    QTextLayout lay(it.shown, font());
    LayOut(lay, tw);
    p.setPen(enabled ? theme::kText : theme::kMuted);
    lay.draw(&p, inner.topLeft());
  }
}

bool TChatList::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* he = static_cast<QHelpEvent*>(e);
    const int row = RowAt(he->pos());
    const TItem* it = Item(row);
    if (!it || !it->cut) {
      QToolTip::hideText();
      return true;
    }
    // Itself cut: the start of the whole text, and how much there is.
    const QString whole = WholeText(row);
    QString tip = whole.left(kTipChars);
    if (tip.size() > 0 && tip.back().isHighSurrogate()) tip.chop(1);
    tip += kEllipsis;
    tip += QString("\n\n%1 of %2 characters shown. %3")
               .arg(it->shown.size() - 1)
               .arg(it->length)
               .arg(it->givenUp ? QString("The whole text is no longer kept.")
                                        : QString("\"Copy text\" in the context menu copies the whole text."));
    QToolTip::showText(he->globalPos(), tip, viewport());
    return true;
  }
  return QAbstractScrollArea::viewportEvent(e);
}

void TChatList::contextMenuEvent(QContextMenuEvent* e) {
  const int row = RowAt(e->pos());
  if (row < 0) return;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Items come and go while the menu is open: the item is found again by its id.
  const std::uint64_t id = FItems[static_cast<std::size_t>(row)].id;
  menu->addAction("Copy text", this, [this, id] { CopyItem(RowOfId(id)); });
  menu->popup(e->globalPos());
}

// ---- view

int TChatView::MaxItems() {
  chatStartup();
  const std::int64_t n = rtl::settings::Int(kMaxItemsSetting, kDefaultMaxItems);
  return static_cast<int>(std::clamp<std::int64_t>(n, 1, INT_MAX));
}

TChatView::TChatView(QWidget* parent) : QWidget(parent) {
  chatStartup();
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(8);

  FList = new TChatList(this);
  FList->setObjectName("chatList");
  box->addWidget(FList, 1);

  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  FInput = new QLineEdit(this);
  FInput->setObjectName("chatInput");
  FInput->setClearButtonEnabled(true);
  FInput->setMinimumHeight(30);
  FSend = new QToolButton(this);
  FSend->setObjectName("chatSend");
  FSend->setIcon(ResourceIcon("send"));
  FSend->setIconSize(QSize(16, 16));
  FSend->setToolTip("Send");
  FSend->setMinimumSize(34, 30);
  FSend->setStyleSheet(
      "QToolButton { background: #2f80ed; border: none; border-radius: 6px; }"
      "QToolButton:hover { background: #2670d4; }"
      "QToolButton:disabled { background: #c4cbd6; }");
  row->addWidget(FInput, 1);
  row->addWidget(FSend);
  box->addLayout(row);

  connect(FInput, &QLineEdit::returnPressed, this, &TChatView::SendInput);
  connect(FSend, &QToolButton::clicked, this, &TChatView::SendInput);
  SetChatEnabled(true);
}

int TChatView::AddItem(const QString& aTitle, const QString& aText, bool aOutgoing) {
  return FList->AddItem(aTitle, aText, aOutgoing);
}

int TChatView::Count() const { return FList->Count(); }

void TChatView::Clear() { FList->Clear(); }

QString TChatView::ItemTitle(int aRow) const {
  const TChatList::TItem* it = FList->Item(aRow);
  return it ? it->title : QString();
}

QString TChatView::ItemText(int aRow) const { return FList->WholeText(aRow); }

QString TChatView::ItemShownText(int aRow) const {
  const TChatList::TItem* it = FList->Item(aRow);
  return it ? it->shown : QString();
}

bool TChatView::ItemCut(int aRow) const {
  const TChatList::TItem* it = FList->Item(aRow);
  return it && it->cut;
}

bool TChatView::ItemOutgoing(int aRow) const {
  const TChatList::TItem* it = FList->Item(aRow);
  return it && it->outgoing;
}

void TChatView::SetItemTitle(int aRow, const QString& aTitle) { FList->SetItemTitle(aRow, aTitle); }

void TChatView::SetPrompt(const QString& aPrompt) {
  FPrompt = aPrompt;
  if (FEnabled) FInput->setPlaceholderText(aPrompt);
}

void TChatView::SetChatEnabled(bool aEnabled) {
  FEnabled = aEnabled;
  FInput->setEnabled(aEnabled);
  FSend->setEnabled(aEnabled);
  FInput->setPlaceholderText(aEnabled ? (FPrompt.isEmpty() ? QString("Type a message") : FPrompt)
                                      : QString("Select a client to chat with"));
}

void TChatView::SendInput() {
  if (!FEnabled) return;
  const QString text = FInput->text();
  if (text.trimmed().isEmpty()) return;
  const int row = AddItem(QString(), text, true);
  FInput->clear();
  emit AfterSendMessage(row);
}
