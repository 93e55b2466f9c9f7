/*
 * Shows a chat as bubbles in a list widget above an input line. An item's title, text and
 * direction live in its data roles; the delegate reads them both to measure a row and to paint it,
 * and one geometry function serves both, so the two cannot drift apart. Text enters through
 * AddItem, called from outside or by SendInput, which then signals the new row. The enabled flag
 * gates sending and chooses the placeholder.
 */
#include "x.Chat.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "x.Theme.h"

namespace {

constexpr int kPadX = 10;    // inside a bubble
constexpr int kPadY = 6;
constexpr int kMarginX = 8;  // between a bubble and the list's edge
constexpr int kMarginY = 4;
constexpr int kTitleGap = 2;
// Used for measuring and for drawing alike; different flags would wrap the text differently from
// the height reserved for it. Breaking anywhere keeps a long run without spaces inside the bubble.
constexpr int kTextFlags = Qt::TextWordWrap | Qt::TextWrapAnywhere;

QFont TitleFont(const QFont& base) {
  QFont f = base;
  f.setBold(true);
  // One point smaller than the text but at least 7: a 9 pt base gives 8. A font sized in pixels
  // reports -1 and also ends at 7.
  f.setPointSizeF(std::max(7.0, base.pointSizeF() - 1.0));
  return f;
}

}  // namespace

// ---- delegate

TChatItemDelegate::TChatItemDelegate(QListWidget* aView) : QStyledItemDelegate(aView), FView(aView) {}

// The bubble takes at most three quarters of the row. For a row 400 wide, avail is 384 and maxText
// is 288 - 20 = 268, so the widest bubble is 288; an incoming one starts at 8, an outgoing one at
// 104.
QRect TChatItemDelegate::BubbleRect(const QRect& row, const QModelIndex& index,
                                    const QFont& f) const {
  const QString title = index.data(TitleRole).toString();
  const QString text = index.data(TextRole).toString();
  const bool out = index.data(OutgoingRole).toBool();
  // The floors keep the wrap width positive while the view is still tiny; 80 here leads to exactly
  // 40 on the next line.
  const int avail = std::max(80, row.width() - 2 * kMarginX);
  const int maxText = std::max(40, avail * 3 / 4 - 2 * kPadX);
  const QFontMetrics fm(f), tm(TitleFont(f));
  // An empty text is measured as a space, so its bubble keeps the height of one line.
  QRect tr = fm.boundingRect(QRect(0, 0, maxText, 100000), kTextFlags, text.isEmpty() ? " " : text);
  int w = tr.width();
  int h = tr.height();
  if (!title.isEmpty()) {
    // A title may widen the bubble up to the text limit; paint elides what is longer.
    w = std::max(w, std::min(maxText, tm.horizontalAdvance(title)));
    h += tm.height() + kTitleGap;
  }
  w += 2 * kPadX;
  h += 2 * kPadY;
  // QRect::right() is left + width - 1, hence the + 1 that leaves exactly kMarginX free on the
  // right.
  const int x = out ? row.right() - kMarginX - w + 1 : row.left() + kMarginX;
  return QRect(x, row.top() + kMarginY, w, h);
}

QSize TChatItemDelegate::sizeHint(const QStyleOptionViewItem& opt, const QModelIndex& index) const {
  // The width comes from the viewport because wrapping, and with it the height, depends on the
  // width the row will have.
  QRect row(0, 0, FView->viewport()->width(), 0);
  const QRect b = BubbleRect(row, index, opt.font);
  return QSize(row.width(), b.height() + 2 * kMarginY);
}

void TChatItemDelegate::paint(QPainter* p, const QStyleOptionViewItem& opt,
                              const QModelIndex& index) const {
  const QString title = index.data(TitleRole).toString();
  const QString text = index.data(TextRole).toString();
  const bool out = index.data(OutgoingRole).toBool();
  const bool enabled = opt.state & QStyle::State_Enabled;
  const QRect b = BubbleRect(opt.rect, index, opt.font);

  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset puts the one-pixel outline on whole pixels and keeps it inside the
  // bubble.
  path.addRoundedRect(QRectF(b).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
  p->fillPath(path, out ? theme::kAccentSoft : QColor(0xf4, 0xf6, 0xf9));
  p->setPen(QPen(out ? QColor(0xc5, 0xdb, 0xfa) : theme::kBorder, 1));
  p->drawPath(path);

  // Takes off the padding that BubbleRect added, which leaves the area measured for title and
  // text.
  QRect inner = b.adjusted(kPadX, kPadY, -kPadX, -kPadY);
  if (!title.isEmpty()) {
    const QFont tf = TitleFont(opt.font);
    p->setFont(tf);
    p->setPen(out ? theme::kAccent : theme::kMuted);
    const QFontMetrics tm(tf);
    p->drawText(QRect(inner.left(), inner.top(), inner.width(), tm.height()),
                Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                tm.elidedText(title, Qt::ElideRight, inner.width()));
    inner.setTop(inner.top() + tm.height() + kTitleGap);
  }
  p->setFont(opt.font);
  p->setPen(enabled ? theme::kText : theme::kMuted);
  p->drawText(inner, kTextFlags | Qt::AlignLeft | Qt::AlignTop, text);
  p->restore();
}

// ---- view

TChatView::TChatView(QWidget* parent) : QWidget(parent) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(8);

  FList = new QListWidget(this);
  FList->setObjectName("chatList");
  // The view does not take ownership of a delegate; the list is passed as its parent and deletes
  // it.
  FList->setItemDelegate(new TChatItemDelegate(FList));
  FList->setSelectionMode(QAbstractItemView::NoSelection);
  FList->setFocusPolicy(Qt::NoFocus);
  // Lays the rows out again on a resize, since a new width changes their wrapping and height.
  FList->setResizeMode(QListView::Adjust);
  FList->setUniformItemSizes(false);
  FList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  FList->setWordWrap(true);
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
  // Constructing the item with the list appends it at once, so its row is the last one.
  auto* it = new QListWidgetItem(FList);
  it->setData(TChatItemDelegate::TitleRole, aTitle);
  it->setData(TChatItemDelegate::TextRole, aText);
  it->setData(TChatItemDelegate::OutgoingRole, aOutgoing);
  it->setFlags(Qt::ItemIsEnabled);
  FList->scrollToBottom();
  return FList->count() - 1;
}

int TChatView::Count() const { return FList->count(); }

void TChatView::Clear() { FList->clear(); }

QString TChatView::ItemTitle(int aRow) const {
  // item() answers null for a row out of range, so the getters return an empty value and
  // SetItemTitle does nothing.
  const QListWidgetItem* it = FList->item(aRow);
  return it ? it->data(TChatItemDelegate::TitleRole).toString() : QString();
}

QString TChatView::ItemText(int aRow) const {
  const QListWidgetItem* it = FList->item(aRow);
  return it ? it->data(TChatItemDelegate::TextRole).toString() : QString();
}

bool TChatView::ItemOutgoing(int aRow) const {
  const QListWidgetItem* it = FList->item(aRow);
  return it && it->data(TChatItemDelegate::OutgoingRole).toBool();
}

void TChatView::SetItemTitle(int aRow, const QString& aTitle) {
  if (QListWidgetItem* it = FList->item(aRow)) it->setData(TChatItemDelegate::TitleRole, aTitle);
}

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
