// The chat list: sending, enabling, plain-text items, the bounded history, cut bubbles
// and line breaking.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolTip>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "settings.h"

#include "support_ui.h"
#include "x.Chat.h"

static const auto* kUi = ::testing::AddGlobalTestEnvironment(new uitest::UiEnvironment);

TEST(ChatView, SendingAddsTheOperatorsItemClearsTheLineAndReportsTheRow) {
  TChatView chat;
  chat.resize(360, 300);
  chat.show();
  std::vector<int> sent;
  QObject::connect(&chat, &TChatView::AfterSendMessage, [&](int row) { sent.push_back(row); });

  chat.AddItem("AB12", "<i>hello</i> & <script>x</script>");
  EXPECT_EQ(chat.ItemText(0), "<i>hello</i> & <script>x</script>");
  EXPECT_FALSE(chat.ItemOutgoing(0));

  chat.Input()->setText("   ");
  chat.SendInput();
  EXPECT_TRUE(sent.empty()) << "a blank line is not sent";

  chat.Input()->setText("reply");
  QTest::keyClick(chat.Input(), Qt::Key_Return);
  ASSERT_EQ(sent, std::vector<int>{1});
  EXPECT_EQ(chat.ItemText(1), "reply");
  EXPECT_TRUE(chat.ItemOutgoing(1));
  EXPECT_EQ(chat.ItemTitle(1), "");
  EXPECT_TRUE(chat.Input()->text().isEmpty());
  chat.SetItemTitle(1, "AB12");
  EXPECT_EQ(chat.ItemTitle(1), "AB12");

  chat.SetChatEnabled(false);
  EXPECT_FALSE(chat.Input()->isEnabled());
  chat.Input()->setText("not now");
  chat.SendInput();
  EXPECT_EQ(chat.Count(), 2);
  EXPECT_EQ(sent.size(), 1u);

  uitest::SaveScreenshot(chat, "ui_chat");
  chat.Clear();
  EXPECT_EQ(chat.Count(), 0);
}

namespace {

struct TSettingScope {
  explicit TSettingScope(const char* name, const char* value) : name_(name) { rtl::settings::Set(name, value); }
  ~TSettingScope() { rtl::settings::Reset(name_); }
  const char* name_;
};

QString Words(int n) {
  QString s;
  for (int i = 0; i < n; ++i) s += QString("word%1 ").arg(i);
  return s;
}

}  // namespace

TEST(ChatView, KeepsTheNewestItemsOnly) {
  TChatView chat;
  EXPECT_EQ(TChatView::MaxItems(), 1000) << "the default";
  const TSettingScope keep("chat-max-items", "3");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(chat.AddItem(QString("t%1").arg(i), "x"), std::min(i, 2));
  ASSERT_EQ(chat.Count(), 3);
  EXPECT_EQ(chat.ItemTitle(0), "t2");
  EXPECT_EQ(chat.ItemTitle(2), "t4");
  // The row answered is the new item's, also when the oldest just left.
  chat.SetItemTitle(chat.AddItem("", "mine", true), "AB12");
  EXPECT_EQ(chat.ItemTitle(2), "AB12");
  EXPECT_EQ(chat.ItemText(2), "mine");

  // The context menu copies the item it was opened on, though newer items came since.
  chat.resize(360, 300);
  chat.show();
  ASSERT_TRUE(uitest::WaitFor([&] { return chat.isVisible(); }));
  QWidget* vp = chat.List()->viewport();
  const QPoint at = chat.List()->BubbleRect(2).center();
  QContextMenuEvent menuAt(QContextMenuEvent::Mouse, at, vp->mapToGlobal(at));
  QApplication::sendEvent(vp, &menuAt);
  auto* menu = chat.List()->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  chat.AddItem("CD34", "newer");
  ASSERT_EQ(menu->actions().size(), 1);
  menu->actions().first()->trigger();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "mine");
  menu->close();
}

// What a bubble shows of a text, and that the whole text stays offered.
TEST(ChatView, ABubbleShowsAFewKiBAndOffersTheWholeText) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two UTF-16 units
  struct Case {
    const char* name;
    QString text;
    bool cut;
    int shownLines;  // lines of the shown text (line breaks kept as line separators)
  } cases[] = {
      {"short", "hello\r\nthere", false, 2},
      {"long", QString(10000, 'a'), true, 1},
      {"many lines", QString("line\n").repeated(300), true, kChatShownLines},
      {"pair at the cut", QString(kChatShownChars - 1, 'a') + emoji + "tail", true, 1},
  };
  TChatView chat;
  chat.resize(360, 300);
  chat.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int row = chat.AddItem("AB12", c.text);
    EXPECT_EQ(chat.ItemCut(row), c.cut);
    EXPECT_EQ(chat.ItemText(row), c.text);
    const QString shown = chat.ItemShownText(row);
    EXPECT_LE(shown.size(), kChatShownChars + 1);
    EXPECT_EQ(shown.endsWith(QChar(0x2026)), c.cut);
    EXPECT_FALSE(shown.contains('\n'));
    EXPECT_EQ(shown.count(QChar::LineSeparator) + 1, c.shownLines);
    for (int i = 0; i < shown.size(); ++i)
      if (shown[i].isHighSurrogate()) {
        EXPECT_TRUE(i + 1 < shown.size() && shown[i + 1].isLowSurrogate()) << i;
      }
    chat.List()->CopyItem(row);
    EXPECT_EQ(QApplication::clipboard()->text(), c.text);
  }

  // The tool tip of a cut bubble is cut too and says how much there is.
  const int row = chat.AddItem("AB12", Words(3000));
  const QRect b = chat.List()->BubbleRect(row);
  ASSERT_TRUE(chat.List()->viewport()->rect().intersects(b)) << "scrolled into view";
  const QPoint at(b.left() + 20, std::max(b.top(), 0) + 20);
  QHelpEvent tip(QEvent::ToolTip, at, chat.List()->viewport()->mapToGlobal(at));
  QApplication::sendEvent(chat.List()->viewport(), &tip);
  EXPECT_LT(QToolTip::text().size(), 1000);
  EXPECT_TRUE(QToolTip::text().contains(QString("of %1 characters").arg(Words(3000).size()))) << QToolTip::text().toStdString();
  uitest::SaveScreenshot(chat, "ui_chat_cut");
}

// A peer sending one large text after another does not make the chat keep them all.
TEST(ChatView, WholeTextsOfCutItemsStayWithinTheirBudget) {
  TChatView chat;
  const QString big(1 << 20, 'b');
  const int n = static_cast<int>(kChatWholeTextBudget / (2 << 20)) + 8;
  for (int i = 0; i < n; ++i) chat.AddItem("", big);
  EXPECT_EQ(chat.ItemText(n - 1), big) << "the newest keeps its whole text";
  EXPECT_EQ(chat.ItemText(0).size(), kChatShownChars + 1) << "the oldest offers what it shows";
  std::int64_t kept = 0;  // bytes of the whole texts still offered
  for (int i = 0; i < n; ++i)
    if (chat.ItemText(i) == big) kept += big.size() * 2;
  EXPECT_LE(kept, kChatWholeTextBudget);
  EXPECT_GT(kept, kChatWholeTextBudget - big.size() * 2) << "as many as fit are kept";
}

TEST(ChatView, LinesBreakAtWordsAndOnlyALongerWordBreaksInside) {
  QFont font = QApplication::font();
  const QFontMetrics fm(font);
  const QString text = "alpha beta gamma delta epsilon zeta eta theta iota kappa";
  const int width = fm.horizontalAdvance("alpha beta gam");  // mid-word for a break anywhere
  const QStringList lines = TChatList::WrapLines(text, font, width);
  ASSERT_GT(lines.size(), 1);
  EXPECT_EQ(lines.join(""), text);
  for (const QString& l : lines) {
    EXPECT_TRUE(text.split(' ').contains(l.trimmed().split(' ').first())) << l.toStdString();
    EXPECT_TRUE(text.split(' ').contains(l.trimmed().split(' ').last())) << l.toStdString();
  }
  const QString word(300, 'w');
  const QStringList broken = TChatList::WrapLines("a " + word + " b", font, width);
  ASSERT_GE(broken.size(), 3);
  EXPECT_EQ(broken.first().trimmed(), "a") << "the long word starts its own line";
  for (const QString& l : broken) EXPECT_LE(fm.horizontalAdvance(l.trimmed()), width);

  // The bubbles follow the list's width.
  TChatView chat;
  chat.resize(480, 300);
  chat.show();
  ASSERT_TRUE(uitest::WaitFor([&] { return chat.isVisible(); }));
  const int row = chat.AddItem("AB12", Words(40));
  const int wide = chat.List()->BubbleRect(row).height();
  chat.resize(240, 300);
  uitest::Pump();
  EXPECT_GT(chat.List()->BubbleRect(row).height(), wide);
}
