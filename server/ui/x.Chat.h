// TChatView: a chat as a list of items (title, text) with an input line below.
//
// Incoming items sit on the left, the operator's own on the right. Titles and texts are
// painted as plain text: whatever a peer sends is never read as markup. Sending (the
// send button or Return in the input line) adds the operator's item with an empty title,
// clears the input line and then raises AfterSendMessage with the item's row, so the
// owner can title it and pass the text on. Sending is possible only while the chat is
// enabled (SetChatEnabled); the list stays readable either way.
//
// The chat shows a conversation, it does not store one: it keeps the newest items only,
// as many as the "chat-max-items" setting says (rows count from the oldest item kept).
// Adding an item costs a little, the same for any text and whatever the chat holds: a
// bubble is laid out only when it comes into view (again when the list's width changes),
// so items that scroll past unseen, or come while the chat is hidden, are never laid out.
// Until then the scroll range counts an estimate of the bubble's height; the view stays
// at the newest item while it follows them, and where the reader is otherwise. A bubble shows at most kChatShownChars characters and
// kChatShownLines lines of its text and ends with "…" when cut; its context menu copies
// the whole text, and its tool tip says how much was cut. Lines wrap at word
// boundaries; only a word longer than the bubble breaks inside.
//
// Main thread only.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

class QLineEdit;
class QToolButton;
class QTextLayout;

// Declares the chat's setting; runs once, later calls do nothing. The chat's constructor
// calls it too.
void chatStartup();

// Most characters (UTF-16 code units) and lines of a text a bubble shows.
constexpr int kChatShownChars = 4096;
constexpr int kChatShownLines = 100;
// The whole texts of cut items are kept up to this many bytes together; beyond it the
// oldest cut items offer what they show.
constexpr std::int64_t kChatWholeTextBudget = 32 << 20;

// The list of bubbles.
class TChatList : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit TChatList(QWidget* parent = nullptr);

  struct TItem {
    QString title;
    QString shown;     // the text as painted: cut, line breaks as line separators
    QString whole;     // the text as given; empty once given up (cut items only)
    int length = 0;    // length of the text as given
    bool outgoing = false;
    bool cut = false;
    bool givenUp = false;  // the whole text is no longer kept
    std::uint64_t id = 0;  // consecutive in the list: the row of an id is id - the first's
    // The bubble's size and the item's top, for the list's width FLayoutWidth: measured
    // when laidOutFor is that width, else estimated.
    int bubbleW = 0;
    int bubbleH = 0;
    std::int64_t top = 0;
    int laidOutFor = -1;
    std::shared_ptr<QTextLayout> layout;  // kept while the bubble is in view
  };

  int AddItem(const QString& aTitle, const QString& aText, bool aOutgoing);
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear();
  const TItem* Item(int aRow) const;
  QString WholeText(int aRow) const;
  void SetItemTitle(int aRow, const QString& aTitle);
  // The row at a point of the viewport, -1 for none.
  int RowAt(const QPoint& aViewportPos);
  // The bubble of a row in viewport coordinates (empty for no such row); lays the row out
  // when it was not yet.
  QRect BubbleRect(int aRow);
  // Puts the whole text of a row on the clipboard.
  void CopyItem(int aRow) const;
  // The row of the item with an id, -1 when it has left.
  int RowOfId(std::uint64_t aId) const;

  // The lines a text is broken into at a width, as the bubbles break them.
  static QStringList WrapLines(const QString& aText, const QFont& aFont, int aWidth);

  // For tests: the text layouts the list has done so far (to measure or to paint a bubble).
  std::int64_t Layouts() const { return FLayouts; }
  // For tests: the titles the last paint drew, as drawn, with their rectangles and font.
  struct TDrawnTitle {
    int row;
    QString text;
    QRectF rect;
    QFont font;
  };
  const std::vector<TDrawnTitle>& DrawnTitles() const { return FDrawnTitles; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  bool viewportEvent(QEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  int TextWidth() const;
  void UpdateMetrics();
  std::shared_ptr<QTextLayout> LayOutText(const QString& aShown, qreal* aHeight, qreal* aNatural);
  void Estimate(TItem& it) const;
  void Measure(TItem& it, bool aKeep);
  bool MeasureRows(int aFirst, int aEnd, bool aKeep);
  bool SettleView();
  void ReleaseLayouts(int aFirst, int aEnd);
  void FixTops(int aFrom);
  void Relayout();
  std::int64_t Trim();
  void UpdateScroll(std::int64_t aValue = -1);
  std::int64_t ContentHeight() const;
  std::int64_t ViewTop() const;
  int TopRow() const;
  std::pair<int, int> RowsInView() const;

  std::deque<TItem> FItems;
  std::int64_t FWholeBytes = 0;  // bytes held by the whole texts of cut items
  std::deque<std::uint64_t> FWholeIds;  // ids of the cut items holding their whole texts, oldest first
  std::uint64_t FNextId = 1;
  int FLayoutWidth = -1;
  bool FFollow = true;      // the view stays at the newest item
  bool FAdjusting = false;  // the list moves its scroll bar itself
  bool FInPaint = false;
  // For the estimates: the text's average character width and line height, the title's
  // line height.
  qreal FCharW = 7;
  qreal FLineH = 16;
  int FTitleH = 14;
  std::vector<std::uint64_t> FHeld;  // ids of the items holding a layout
  std::int64_t FLayouts = 0;
  std::vector<TDrawnTitle> FDrawnTitles;
};

class TChatView : public QWidget {
  Q_OBJECT
 public:
  explicit TChatView(QWidget* parent = nullptr);

  // Adds an item as the newest, dropping the oldest beyond the setting; answers its row.
  int AddItem(const QString& aTitle, const QString& aText, bool aOutgoing = false);
  int Count() const;
  void Clear();
  QString ItemTitle(int aRow) const;
  // The whole text of the item (what it shows when the whole text was given up).
  QString ItemText(int aRow) const;
  // The text as the bubble shows it (cut ones end with "…").
  QString ItemShownText(int aRow) const;
  bool ItemCut(int aRow) const;
  bool ItemOutgoing(int aRow) const;
  void SetItemTitle(int aRow, const QString& aTitle);
  // The most items kept (the "chat-max-items" setting, at least 1).
  static int MaxItems();

  // Whether the operator can send; the input line says what to do when not.
  void SetChatEnabled(bool aEnabled);
  bool ChatEnabled() const { return FEnabled; }
  // Shown in the empty input line while sending is possible.
  void SetPrompt(const QString& aPrompt);

  // Sends what the input line holds (nothing for an empty line or a disabled chat).
  void SendInput();

  QLineEdit* Input() const { return FInput; }
  QToolButton* SendButton() const { return FSend; }
  TChatList* List() const { return FList; }

 signals:
  void AfterSendMessage(int aRow);

 private:
  TChatList* FList;
  QLineEdit* FInput;
  QToolButton* FSend;
  bool FEnabled = true;
  QString FPrompt;
};
