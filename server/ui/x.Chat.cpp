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
  // One point smaller than the text but at least 7: a 9 pt base gives 8. A font sized in pixels
  // reports -1 and also ends at 7.
  f.setPointSizeF(std::max(7.0, base.pointSizeF() - 1.0));
  return f;
}

// What a bubble shows of a text: at most kChatShownChars code units (a surrogate pair is
// not split) and kChatShownLines lines, line breaks as line separators, "…" when cut.
// Reads no further into the text than it shows; copies and searches a line at a time.
QString ShownText(const QString& aText, bool& aCut) {
  const qsizetype n = aText.size();
  // Enough of the text for what is shown: a line break may take two code units.
  const QStringView w = QStringView(aText).first(std::min<qsizetype>(n, kChatShownChars + 2 * kChatShownLines + 2));
  QString s;
  s.reserve(std::min<qsizetype>(n, kChatShownChars) + 1);
  qsizetype i = 0, nl = w.indexOf(u'\n'), cr = w.indexOf(u'\r');
  int lines = 1;
  bool cut = false;
  for (;;) {
    const qsizetype brk = nl < 0 ? cr : cr < 0 ? nl : std::min(nl, cr);
    const qsizetype end = brk < 0 ? w.size() : brk;
    const qsizetype room = kChatShownChars - s.size();
    if (end - i > room) {
      qsizetype take = room;
      if (take > 0 && w[i + take - 1].isHighSurrogate()) --take;
      s.append(w.sliced(i, take));
      cut = true;
      break;
    }
    s.append(w.sliced(i, end - i));
    i = end;
    if (brk < 0) break;
    if (++lines > kChatShownLines || s.size() >= kChatShownChars) {
      cut = true;
      break;
    }
    i = brk + (w[brk] == u'\r' && brk + 1 < w.size() && w[brk + 1] == u'\n' ? 2 : 1);
    s += QChar::LineSeparator;
    if (nl >= 0 && nl < i) nl = w.indexOf(u'\n', i);
    if (cr >= 0 && cr < i) cr = w.indexOf(u'\r', i);
  }
  aCut = cut || i < n;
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
  // The reader scrolled: the view follows the newest items while it is at the bottom.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
    if (!FAdjusting) FFollow = v >= verticalScrollBar()->maximum();
  });
  UpdateMetrics();
}

int TChatList::TextWidth() const {
  const int avail = std::max(80, FLayoutWidth - 2 * kMarginX);
  return std::max(40, avail * 3 / 4 - 2 * kPadX);
}

void TChatList::UpdateMetrics() {
  const QFontMetricsF fm(font());
  FCharW = std::max<qreal>(1, fm.averageCharWidth());
  FLineH = std::max<qreal>(1, fm.height());
  FTitleH = QFontMetrics(TitleFont(font())).height();
}

std::shared_ptr<QTextLayout> TChatList::LayOutText(const QString& aShown, qreal* aHeight, qreal* aNatural) {
  ++FLayouts;
  auto lay = std::make_shared<QTextLayout>(aShown.isEmpty() ? QString(" ") : aShown, font());
  const qreal h = LayOut(*lay, TextWidth(), aNatural);
  if (aHeight) *aHeight = h;
  return lay;
}

// The size of a bubble not laid out yet: its lines as wide as the text's average
// characters, without breaking at words.
void TChatList::Estimate(TItem& it) const {
  const int tw = TextWidth();
  const int perLine = std::max(1, static_cast<int>(tw / FCharW));
  qsizetype lines = 0, widest = 0;
  for (qsizetype from = 0;;) {
    const qsizetype sep = it.shown.indexOf(QChar::LineSeparator, from);
    const qsizetype run = (sep < 0 ? it.shown.size() : sep) - from;
    lines += std::max<qsizetype>(1, (run + perLine - 1) / perLine);
    widest = std::max(widest, run);
    if (sep < 0) break;
    from = sep + 1;
  }
  qreal h = static_cast<qreal>(lines) * FLineH;
  qreal w = std::min<qreal>(tw, static_cast<qreal>(widest) * FCharW);
  if (!it.title.isEmpty()) {
    w = std::max(w, it.title.size() * FCharW * 1.2);
    h += FTitleH + kTitleGap;
  }
  it.bubbleW = static_cast<int>(std::ceil(w)) + 2 * kPadX;
  it.bubbleH = static_cast<int>(std::ceil(h)) + 2 * kPadY;
  it.laidOutFor = -1;
  it.layout.reset();
}

void TChatList::Measure(TItem& it, bool aKeep) {
  qreal h = 0, w = 0;
  std::shared_ptr<QTextLayout> lay = LayOutText(it.shown, &h, &w);
  if (!it.title.isEmpty()) {
    // The title is never cut: the bubble is as wide as it, up to the list's width.
    const qreal most = std::max(1, FLayoutWidth - 2 * kMarginX - 2 * kPadX);
    w = std::max(w, std::min(most, QFontMetricsF(TitleFont(font())).horizontalAdvance(it.title)));
    h += FTitleH + kTitleGap;
  }
  it.bubbleW = static_cast<int>(std::ceil(w)) + 2 * kPadX;
  it.bubbleH = static_cast<int>(std::ceil(h)) + 2 * kPadY;
  it.laidOutFor = FLayoutWidth;
  it.layout = aKeep ? std::move(lay) : nullptr;
  if (aKeep) FHeld.push_back(it.id);
}

void TChatList::FixTops(int aFrom) {
  for (std::size_t i = static_cast<std::size_t>(std::max(aFrom, 1)); i < FItems.size(); ++i)
    FItems[i].top = FItems[i - 1].top + ItemHeight(FItems[i - 1]);
}

std::int64_t TChatList::ViewTop() const {
  return FItems.empty() ? 0 : FItems.front().top + verticalScrollBar()->value();
}

int TChatList::TopRow() const {
  const std::int64_t base = ViewTop();
  auto i = std::upper_bound(FItems.begin(), FItems.end(), base,
                            [](std::int64_t v, const TItem& it) { return v < it.top; });
  if (i != FItems.begin()) --i;
  return static_cast<int>(i - FItems.begin());
}

std::pair<int, int> TChatList::RowsInView() const {
  if (FItems.empty()) return {0, 0};
  const int first = TopRow();
  const std::int64_t bottom = ViewTop() + viewport()->height();
  int end = first;
  while (end < Count() && FItems[static_cast<std::size_t>(end)].top < bottom) ++end;
  return {first, std::max(end, first + 1)};
}

// Lays out the rows of [aFirst, aEnd) that are not yet, moves the rows below them and
// keeps the view where it was: at the bottom while following, else with the row at its
// top in its place. Answers whether a height changed.
bool TChatList::MeasureRows(int aFirst, int aEnd, bool aKeep) {
  aFirst = std::max(aFirst, 0);
  aEnd = std::min(aEnd, Count());
  const int anchor = FItems.empty() ? -1 : TopRow();
  const std::int64_t into = anchor < 0 ? 0 : ViewTop() - FItems[static_cast<std::size_t>(anchor)].top;
  int changed = -1;
  for (int r = aFirst; r < aEnd; ++r) {
    TItem& it = FItems[static_cast<std::size_t>(r)];
    if (it.laidOutFor == FLayoutWidth) continue;
    const int before = ItemHeight(it);
    Measure(it, aKeep);
    if (ItemHeight(it) != before && changed < 0) changed = r;
  }
  if (changed < 0) return false;
  FixTops(changed + 1);
  UpdateScroll(FItems[static_cast<std::size_t>(anchor)].top - FItems.front().top + into);
  return true;
}

// Lays out what is in view until all of it is: bubbles laid out at the bottom may bring
// others into view. Answers whether the view moved.
bool TChatList::SettleView() {
  bool moved = false;
  for (;;) {
    const auto [first, end] = RowsInView();
    bool all = true;
    for (int r = first; r < end && all; ++r) all = FItems[static_cast<std::size_t>(r)].laidOutFor == FLayoutWidth;
    if (all) return moved;
    moved |= MeasureRows(first, end, true);
  }
}

// The layouts of bubbles that left the view are let go.
void TChatList::ReleaseLayouts(int aFirst, int aEnd) {
  std::vector<std::uint64_t> held;
  for (std::uint64_t id : FHeld) {
    const int row = RowOfId(id);
    if (row < 0) continue;
    if (row >= aFirst && row < aEnd) held.push_back(id);
    else FItems[static_cast<std::size_t>(row)].layout.reset();
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  FHeld = std::move(held);
}

void TChatList::Relayout() {
  const int anchor = FItems.empty() ? -1 : TopRow();
  std::int64_t into = anchor < 0 ? 0 : ViewTop() - FItems[static_cast<std::size_t>(anchor)].top;
  FLayoutWidth = viewport()->width();
  FHeld.clear();
  for (TItem& it : FItems) Estimate(it);
  FixTops(0);
  if (anchor < 0) {
    UpdateScroll();
    return;
  }
  const TItem& a = FItems[static_cast<std::size_t>(anchor)];
  into = std::min<std::int64_t>(into, ItemHeight(a) - 1);
  UpdateScroll(a.top - FItems.front().top + into);
}

std::int64_t TChatList::ContentHeight() const {
  if (FItems.empty()) return 0;
  return FItems.back().top + ItemHeight(FItems.back()) - FItems.front().top;
}

// The scroll bar for the content's height, at the bottom while following, else at
// aValue (where it is for -1).
void TChatList::UpdateScroll(std::int64_t aValue) {
  QScrollBar* sb = verticalScrollBar();
  const int vh = viewport()->height();
  const int max = static_cast<int>(std::clamp<std::int64_t>(ContentHeight() - vh, 0, INT_MAX));
  const std::int64_t want = FFollow ? max : aValue < 0 ? sb->value() : aValue;
  FAdjusting = true;
  sb->setRange(0, max);
  sb->setPageStep(std::max(1, vh));
  sb->setValue(static_cast<int>(std::clamp<std::int64_t>(want, 0, max)));
  FAdjusting = false;
  if (!FInPaint) viewport()->update();
}

void TChatList::scrollContentsBy(int, int) {
  if (!FInPaint) viewport()->update();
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
  if (it.cut) {
    FWholeBytes += static_cast<std::int64_t>(aText.size()) * 2;
    FWholeIds.push_back(it.id);
  }
  Estimate(it);
  it.top = FItems.empty() ? 0 : FItems.back().top + ItemHeight(FItems.back());
  FItems.push_back(std::move(it));
  // The operator's own item brings the view to the newest.
  if (aOutgoing) FFollow = true;
  // The oldest leaving: the rest stays where it is in view.
  const std::int64_t gone = Trim();
  UpdateScroll(std::max<std::int64_t>(0, verticalScrollBar()->value() - gone));
  return Count() - 1;
}

// Answers the height of the items that left.
std::int64_t TChatList::Trim() {
  const std::size_t max = static_cast<std::size_t>(TChatView::MaxItems());
  std::int64_t gone = 0;
  while (FItems.size() > max) {
    if (!FWholeIds.empty() && FWholeIds.front() == FItems.front().id) {
      FWholeBytes -= static_cast<std::int64_t>(FItems.front().whole.size()) * 2;
      FWholeIds.pop_front();
    }
    gone += ItemHeight(FItems.front());
    FItems.pop_front();
  }
  // Beyond the budget the oldest cut items give their whole texts up.
  while (FWholeBytes > kChatWholeTextBudget && !FWholeIds.empty()) {
    TItem& it = FItems[static_cast<std::size_t>(RowOfId(FWholeIds.front()))];
    FWholeIds.pop_front();
    FWholeBytes -= static_cast<std::int64_t>(it.whole.size()) * 2;
    it.whole = QString();
    it.givenUp = true;
  }
  return gone;
}

void TChatList::Clear() {
  FItems.clear();
  FHeld.clear();
  FWholeIds.clear();
  FWholeBytes = 0;
  FFollow = true;
  UpdateScroll();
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
  const int anchor = TopRow();
  const std::int64_t into = ViewTop() - FItems[static_cast<std::size_t>(anchor)].top;
  it.title = aTitle;
  Estimate(it);  // laid out again when in view
  FixTops(aRow + 1);
  UpdateScroll(FItems[static_cast<std::size_t>(anchor)].top - FItems.front().top + into);
}

int TChatList::RowAt(const QPoint& aPos) {
  if (FItems.empty()) return -1;
  const std::int64_t y = ViewTop() + aPos.y();
  auto i = std::upper_bound(FItems.begin(), FItems.end(), y,
                            [](std::int64_t v, const TItem& it) { return v < it.top; });
  if (i == FItems.begin()) return -1;
  const int row = static_cast<int>(i - FItems.begin()) - 1;
  return BubbleRect(row).contains(aPos) ? row : -1;
}

QRect TChatList::BubbleRect(int aRow) {
  if (!Item(aRow)) return {};
  if (FItems[static_cast<std::size_t>(aRow)].laidOutFor != FLayoutWidth) MeasureRows(aRow, aRow + 1, false);
  const TItem& it = FItems[static_cast<std::size_t>(aRow)];
  const std::int64_t y = it.top - ViewTop() + kMarginY;
  const int vw = viewport()->width();
  const int x = it.outgoing ? vw - kMarginX - it.bubbleW : kMarginX;
  return QRect(x, static_cast<int>(std::clamp<std::int64_t>(y, INT_MIN / 2, INT_MAX / 2)), it.bubbleW, it.bubbleH);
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
  else UpdateScroll();
}

void TChatList::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) {
    UpdateMetrics();
    if (FLayoutWidth >= 0) Relayout();
  }
}

void TChatList::paintEvent(QPaintEvent* e) {
  QPainter p(viewport());
  FDrawnTitles.clear();
  if (FItems.empty()) return;
  FInPaint = true;
  const bool moved = SettleView();
  FInPaint = false;
  const auto [first, end] = RowsInView();
  const bool enabled = isEnabled();
  const QFont tf = TitleFont(font());
  p.setRenderHint(QPainter::Antialiasing);
  for (int r = first; r < end; ++r) {
    TItem& it = FItems[static_cast<std::size_t>(r)];
    const QRect b = BubbleRect(r);
    QPainterPath path;
    path.addRoundedRect(QRectF(b).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
    p.fillPath(path, it.outgoing ? theme::kAccentSoft : QColor(0xf4, 0xf6, 0xf9));
    p.setPen(QPen(it.outgoing ? QColor(0xc5, 0xdb, 0xfa) : theme::kBorder, 1));
    p.drawPath(path);

    QRect inner = b.adjusted(kPadX, kPadY, -kPadX, -kPadY);
    if (!it.title.isEmpty()) {
      // The bubble is as wide as the title: it is drawn whole.
      const QRectF at(inner.left(), inner.top(), inner.width(), FTitleH);
      p.setFont(tf);
      p.setPen(it.outgoing ? theme::kAccent : theme::kMuted);
      p.drawText(at, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, it.title);
      FDrawnTitles.push_back({r, it.title, at, tf});
      inner.setTop(inner.top() + FTitleH + kTitleGap);
    }
    if (!it.layout) {  // laid out to be measured only
      it.layout = LayOutText(it.shown, nullptr, nullptr);
      FHeld.push_back(it.id);
    }
    p.setPen(enabled ? theme::kText : theme::kMuted);
    it.layout->draw(&p, inner.topLeft());
  }
  ReleaseLayouts(first, end);
  // Bubbles laid out now moved others: the parts of the view not painted now are stale.
  if (moved && !e->region().contains(viewport()->rect())) viewport()->update();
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
  // While the chat is disabled the prompt is only stored; SetChatEnabled(true) shows it later.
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
  // Trimming serves the test alone: the text is added as typed, with its outer spaces.
  if (text.trimmed().isEmpty()) return;
  const int row = AddItem(QString(), text, true);
  FInput->clear();
  emit AfterSendMessage(row);
}
