// TChatView: a chat as a list of items (title, text) with an input line below.
//
// Incoming items sit on the left, the operator's own on the right. Titles and texts are
// painted as plain text: whatever a peer sends is never read as markup. Sending (the
// send button or Return in the input line) adds the operator's item with an empty title,
// clears the input line and then raises AfterSendMessage with the item's row, so the
// owner can title it and pass the text on. Sending is possible only while the chat is
// enabled (SetChatEnabled); the list stays readable either way.
#pragma once

#include <QListWidget>
#include <QStyledItemDelegate>
#include <QWidget>

class QLineEdit;
class QToolButton;

class TChatView : public QWidget {
  Q_OBJECT
 public:
  explicit TChatView(QWidget* parent = nullptr);

  // Adds an item; answers its row.
  int AddItem(const QString& aTitle, const QString& aText, bool aOutgoing = false);
  int Count() const;
  void Clear();
  QString ItemTitle(int aRow) const;
  QString ItemText(int aRow) const;
  bool ItemOutgoing(int aRow) const;
  void SetItemTitle(int aRow, const QString& aTitle);

  // Whether the operator can send; the input line says what to do when not.
  void SetChatEnabled(bool aEnabled);
  bool ChatEnabled() const { return FEnabled; }
  // Shown in the empty input line while sending is possible.
  void SetPrompt(const QString& aPrompt);

  // Sends what the input line holds (nothing for an empty line or a disabled chat).
  void SendInput();

  QLineEdit* Input() const { return FInput; }
  QToolButton* SendButton() const { return FSend; }
  QListWidget* List() const { return FList; }

 signals:
  void AfterSendMessage(int aRow);

 private:
  QListWidget* FList;
  QLineEdit* FInput;
  QToolButton* FSend;
  bool FEnabled = true;
  QString FPrompt;
};

// Paints one chat item as a bubble: the title small and bold above the wrapped text.
class TChatItemDelegate : public QStyledItemDelegate {
 public:
  enum Role { TitleRole = Qt::UserRole + 1, TextRole, OutgoingRole };
  explicit TChatItemDelegate(QListWidget* aView);
  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex& index) const override;

 private:
  QRect BubbleRect(const QRect& row, const QModelIndex& index, const QFont& f) const;
  QListWidget* FView;
};
