// An object loaded from a text it holds itself: the setters the load calls change or
// free that text while it is being read. The load must read the text as it was when
// the call began, whatever the setters do to the object's copy.
#include <gtest/gtest.h>

#include <string>

#include "reflection.h"
#include "x.json.h"

namespace {

// `Text` is set by a move (the old buffer is freed), `Reset` empties the text and gives
// its memory back, `Later` is a member read after either.
class tOwnText : public rtl::TObject {
  RTL_OBJECT(tOwnText)
 public:
  const std::string& Text() const { return FText; }
  void SetText(std::string v) { FText = std::move(v); }
  bool Reset() const { return false; }
  void SetReset(bool v) {
    if (!v) return;
    FText.clear();
    FText.shrink_to_fit();
  }
  std::string FText;
  std::string Later;
};

}  // namespace

RTL_CLASS(tOwnText, rtl::TObject, rtl::creatable)
  .prop("Text", &tOwnText::Text, &tOwnText::SetText)
  .prop("Reset", &tOwnText::Reset, &tOwnText::SetReset)
  .prop("Later", &tOwnText::Later)
RTL_END

namespace {

class PersistOwnText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xjsonStartup();
    rtl::RegisterClasses<tOwnText>();
  }
};

// Long enough that no string keeps it inside itself: a setter frees the heap block.
const std::string kPad(400, 'p');

TEST_F(PersistOwnText, ASetterThatChangesTheTextBeingReadChangesNothingOfTheRead) {
  struct Case {
    const char* what;
    std::string text;
    std::string textAfter;  // FText once loaded
  };
  const Case cases[] = {
      {"the text replaced by a value of itself", R"({"Text":")" + kPad + R"(","Later":"end"})", kPad},
      {"the text emptied", R"({"Reset":true,"Later":"end","Pad":")" + kPad + R"("})", ""},
      {"replaced, then emptied, then read on", R"({"Text":"short","Reset":true,"Later":"end","Pad":")" + kPad + R"("})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      tOwnText o;
      o.FText = c.text;
      EXPECT_TRUE(xjtoObject(o.FText, &o));
      EXPECT_EQ(o.Later, "end");
      EXPECT_EQ(o.FText, c.textAfter);
    }
    {
      // Taken over: the object's text is moved into the load before anything is read.
      tOwnText o;
      o.FText = c.text;
      EXPECT_TRUE(xjtoObject(std::move(o.FText), &o));
      EXPECT_EQ(o.Later, "end");
      EXPECT_EQ(o.FText, c.textAfter);
    }
    {
      // The settings' own load answers the text it loaded, not what the object made of it.
      tOwnText o;
      o.FText = c.text;
      tXJOps ops(&o);
      EXPECT_EQ(ops.LoadFromJson(&o, o.FText), c.text);
      EXPECT_EQ(o.Later, "end");
      EXPECT_EQ(o.FText, c.textAfter);
    }
  }
}

}  // namespace
