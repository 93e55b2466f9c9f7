// The chat list: sending, enabling, plain-text items, the bounded history, cut bubbles
// and line breaking.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>
#include <QTest>
#include <QToolTip>

#include <algorithm>
#include <cstdio>
#include <iterator>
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
  // The markup must come back unchanged, neither interpreted nor escaped.
  EXPECT_EQ(chat.ItemText(0), "<i>hello</i> & <script>x</script>");
  EXPECT_FALSE(chat.ItemOutgoing(0));

  chat.Input()->setText("   ");
  chat.SendInput();
  EXPECT_TRUE(sent.empty()) << "a blank line is not sent";

  chat.Input()->setText("reply");
  QTest::keyClick(chat.Input(), Qt::Key_Return);
  // Row 0 is the incoming item and the blank line added none, so the reply lands in row 1.
  ASSERT_EQ(sent, std::vector<int>{1});
  EXPECT_EQ(chat.ItemText(1), "reply");
  EXPECT_TRUE(chat.ItemOutgoing(1));
  // The new item has no title; whoever receives AfterSendMessage can use the reported row to set
  // one, as the next call does.
  EXPECT_EQ(chat.ItemTitle(1), "");
  EXPECT_TRUE(chat.Input()->text().isEmpty());
  chat.SetItemTitle(1, "AB12");
  EXPECT_EQ(chat.ItemTitle(1), "AB12");

  chat.SetChatEnabled(false);
  EXPECT_FALSE(chat.Input()->isEnabled());
  chat.Input()->setText("not now");
  // Calling SendInput directly goes past the disabled input line, yet it must neither add a row
  // nor report one.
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
      {"lone CR and an empty line", "a\rb\n\nc", false, 4},
      {"a line break where it is full", QString(kChatShownChars, 'a') + "\r\nb", true, 1},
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

namespace {


// A text of up to 1.1 KB that wraps over many lines, with some line breaks, its length
// different per i.
QString LongText(int i) {
  QString s = QString("item %1 ").arg(i);
  for (int k = 0; s.size() < 200 + (i % 7) * 150; ++k) s += (k % 17 == 16 ? "line\n" : "lorem ipsum dolor ");
  return s;
}

// The rows whose bubbles reach into the view, from the newest up.
int RowsInView(TChatList& list) {
  const int vh = list.viewport()->height();
  int n = 0;
  for (int r = list.Count() - 1; r >= 0; --r) {
    const QRect b = list.BubbleRect(r);
    if (b.bottom() < 0) break;
    if (b.top() < vh) ++n;
  }
  return n;
}

// The chat on the second page of a tab widget, as in the window.
struct TTabbedChat {
  QTabWidget tabs;
  QWidget* home = new QWidget;
  TChatView* chat = new TChatView;
  TTabbedChat() {
    tabs.addTab(home, "Home");
    tabs.addTab(chat, "Chat");
    tabs.resize(480, 640);
    tabs.show();
    EXPECT_TRUE(uitest::WaitFor([&] { return tabs.isVisible(); }));
    uitest::Pump();
  }
  TChatList& list() { return *chat->List(); }
};

}  // namespace

// Items that come while the chat's tab is not shown are laid out only when the tab is
// shown, and then only those in view; the view then sits on the newest one.
TEST(ChatList, ItemsAreLaidOutWhenTheyComeIntoViewOnly) {
  TTabbedChat w;
  TChatList& list = w.list();
  const std::int64_t before = list.Layouts();
  for (int i = 0; i < 1000; ++i) w.chat->AddItem("AB12", LongText(i));
  uitest::Pump();
  EXPECT_EQ(list.Layouts() - before, 0) << "nothing is laid out while the tab is hidden";

  w.tabs.setCurrentWidget(w.chat);
  uitest::Pump();
  const std::int64_t shown = list.Layouts() - before;
  const int inView = RowsInView(list);
  std::printf("1000 items added hidden; %lld laid out once shown, %d in view\n", static_cast<long long>(shown), inView);
  EXPECT_LE(shown, inView + 1) << "only the bubbles in view are laid out";
  EXPECT_GE(inView, 2);
  EXPECT_EQ(list.viewport()->height() - 1 - list.BubbleRect(list.Count() - 1).bottom(), 4)
      << "the newest bubble at the bottom";
  EXPECT_EQ(list.verticalScrollBar()->value(), list.verticalScrollBar()->maximum());

  // Following the newest items while shown: what scrolls past unseen is not laid out.
  const std::int64_t following = list.Layouts();
  for (int i = 0; i < 500; ++i) w.chat->AddItem("CD34", LongText(i));
  uitest::Pump();
  EXPECT_LE(list.Layouts() - following, RowsInView(list) + 1);
  EXPECT_EQ(list.verticalScrollBar()->value(), list.verticalScrollBar()->maximum());
}

// Adding an item while the tab is hidden costs the same small time whatever its text.
TEST(ChatList, AnItemCostsLittleHoweverLongItsText) {
  struct Case {
    const char* name;
    QString text;
    int items;
  } cases[] = {
      {"20 B", QString("hello there operator"), 1000},
      {"2 KB of words", QString("lorem ipsum ").repeated(170), 1000},
      {"2 KB, one word", QString(2000, 'x'), 1000},
      {"4 KB, 40 lines", QString("lorem ipsum dolor sit amet, consectetur adipisci\n").repeated(80), 1000},
      {"almost 1 MiB", QString((1 << 20) - 256, 'y'), 20},
  };
  TTabbedChat w;
  const std::int64_t before = w.list().Layouts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < c.items; ++i) w.chat->AddItem("AB12", c.text);
    const double perItem = static_cast<double>(t.nsecsElapsed()) / 1e6 / c.items;
    std::printf("%-15s %.4f ms per item\n", c.name, perItem);
    EXPECT_LT(perItem, 0.05 * kMsScale);
  }
  EXPECT_EQ(w.list().Layouts() - before, 0);
}

// Reading older items: new items and the oldest leaving do not move the view, and rows
// laid out as they come into view stay where they were; bubbles follow one another
// without gaps or overlaps once laid out.
TEST(ChatList, TheViewStaysWhereTheReaderIs) {
  chatStartup();
  const TSettingScope keep("chat-max-items", "300");
  TTabbedChat w;
  TChatList& list = w.list();
  QScrollBar* sb = list.verticalScrollBar();
  for (int i = 0; i < 300; ++i) w.chat->AddItem("AB12", i % 3 ? QString("short %1").arg(i) : LongText(i));
  w.tabs.setCurrentWidget(w.chat);
  uitest::Pump();

  // The row at the top of the view (incoming bubbles sit at the left).
  const auto topRow = [&] {
    for (int y = 0; y < list.viewport()->height(); ++y)
      if (const int r = list.RowAt(QPoint(14, y)); r >= 0) return r;
    return -1;
  };
  sb->setValue(sb->maximum() / 2);
  const int r0 = topRow();
  ASSERT_GE(r0, 0);
  const std::uint64_t id = list.Item(r0)->id;
  const int y0 = list.BubbleRect(r0).top();
  uitest::Pump();
  EXPECT_EQ(list.BubbleRect(list.RowOfId(id)).top(), y0) << "laying out what came into view moved nothing";

  for (int i = 0; i < 40; ++i) w.chat->AddItem("CD34", LongText(i));
  uitest::Pump();
  ASSERT_GE(list.RowOfId(id), 0);
  EXPECT_EQ(list.BubbleRect(list.RowOfId(id)).top(), y0) << "new items and the oldest leaving moved nothing";
  EXPECT_LT(sb->value(), sb->maximum());

  // Page by page up to the oldest item: each page's rows stay where they came in.
  for (int guard = 0; sb->value() > 0 && guard < 10000; ++guard) {
    sb->setValue(sb->value() - sb->pageStep() / 2);
    const int r = topRow();
    if (r < 0) continue;
    const std::uint64_t rid = list.Item(r)->id;
    const int y = list.BubbleRect(r).top();
    uitest::Pump(1);
    ASSERT_EQ(list.BubbleRect(list.RowOfId(rid)).top(), y) << "row " << r;
  }
  EXPECT_EQ(list.BubbleRect(0).top(), 4) << "the oldest bubble at the top";
  // Every bubble now laid out: one after another at the same spacing, the newest at the
  // bottom of the range.
  const int gap = list.BubbleRect(1).top() - list.BubbleRect(0).bottom();
  for (int r = 1; r < list.Count(); ++r)
    ASSERT_EQ(list.BubbleRect(r).top() - list.BubbleRect(r - 1).bottom(), gap) << "row " << r;
  sb->setValue(sb->maximum());
  uitest::Pump();
  const QRect last = list.BubbleRect(list.Count() - 1);
  EXPECT_EQ(list.viewport()->height() - 1 - last.bottom(), 4) << "the newest bubble at the bottom";

  // Back at the bottom, the view follows the newest items again.
  w.chat->AddItem("CD34", LongText(1));
  uitest::Pump();
  EXPECT_EQ(sb->value(), sb->maximum());
}

// A short GUID over a text narrower than itself is drawn whole, in a bubble as wide as it.
TEST(ChatList, ATitleIsDrawnWholeOverAShortText) {
  const QString titles[] = {"43AB", "0000", "FFFF", "8D2E", "B1C7", "9E05"};
  TChatView chat;
  chat.resize(360, 900);
  chat.show();
  ASSERT_TRUE(uitest::WaitFor([&] { return chat.isVisible(); }));
  for (const QString& t : titles) {
    chat.AddItem(t, "ok");
    chat.SetItemTitle(chat.AddItem("", "ok", true), t);  // the operator's reply, titled after sending
  }
  uitest::Pump();
  const auto& drawn = chat.List()->DrawnTitles();
  ASSERT_EQ(drawn.size(), 2 * std::size(titles));
  for (const TChatList::TDrawnTitle& d : drawn) {
    SCOPED_TRACE(d.row);
    EXPECT_EQ(d.text.toStdString(), chat.ItemTitle(d.row).toStdString());
    EXPECT_GE(d.rect.width(), QFontMetricsF(d.font).horizontalAdvance(d.text));
  }
  uitest::SaveScreenshot(chat, "ui_chat_titles");
}

// A flood of items while the chat is shown and follows them: it is painted a frame at a
// time, and what scrolls past between two frames is never laid out.
TEST(ChatList, AFloodInViewIsLaidOutAFrameAtATime) {
  TChatView chat;
  chat.resize(420, 600);
  chat.show();
  ASSERT_TRUE(uitest::WaitFor([&] { return chat.isVisible(); }));
  TChatList& list = *chat.List();
  const QString text = QString("lorem ipsum ").repeated(170);
  const std::int64_t before = list.Layouts();
  int added = 0;
  QTimer every2ms;
  QObject::connect(&every2ms, &QTimer::timeout, [&] {
    for (int i = 0; i < 2; ++i, ++added) chat.AddItem("AB12", text);
  });
  QElapsedTimer t;
  t.start();
  every2ms.start(2);
  uitest::Pump(1500);
  every2ms.stop();
  const qint64 ms = t.elapsed();
  uitest::Pump(2 * kChatFrameMs);
  const std::int64_t layouts = list.Layouts() - before;
  const int inView = RowsInView(list);
  std::printf("%d items in %lld ms while shown: %lld laid out, %d in view\n", added, static_cast<long long>(ms),
              static_cast<long long>(layouts), inView);
  ASSERT_GT(added, 100);
  EXPECT_LE(layouts, (ms / kChatFrameMs + 3) * (inView + 1));
  EXPECT_EQ(list.viewport()->height() - 1 - list.BubbleRect(list.Count() - 1).bottom(), 4)
      << "the newest bubble at the bottom";
}
