// The chat list: sending, enabling, plain-text items.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include <vector>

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
