// What the log server sees of the logging facade: text, wire level, LogClass, data
// format and payload of each record, checked by the fake log server with its own
// decoder.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"

class TWireProbe : public rtl::TObject {
  RTL_OBJECT(TWireProbe)
 public:
  TBCH_BREL()
  std::string Caption = "wired";
};
RTL_CLASS(TWireProbe, rtl::TObject)
  .prop("Caption", &TWireProbe::Caption)
RTL_END

namespace {

struct WireCase {
  const char* name;
  std::function<void(const TWireProbe&)> call;
  bool sent;
  std::string text;
  int level;
  std::string logClass;
  int format;
  std::string payload;  // expected payload text (format 1), or a part of it (format 3)
};

// One server for the run; the records of each case follow a marker record, so a
// filtered record shows up as the marker being followed directly by the next one.
TEST(LogTestWire, RecordsAsTheServerSeesThem) {
  FakeLogServer srv;
  CloudLog::Connect(srv.Endpoint(), "wiresvc");
  ASSERT_TRUE(srv.WaitFor([](const FakeLogMessage& m) { return m.Text == "connected"; }));
  CloudLog::SetLogLevel(TxLogLevel::Warning);  // the level before Init

  rtl::TStringList three;
  three.Add("one");
  three.Add("two words");
  three.Add("3,4");

  const WireCase before[] = {
      {"named form at xNormal is filtered",
       [](const TWireProbe&) { brel().Send("n", 5, xNormal); }, false, "", 0, "", 0, ""},
      {"named error at xError goes out",
       [](const TWireProbe&) { brel().error("label", "boom", xError); }, true, "label = boom", 3,
       "", 0, ""},
      {"string list is filtered at Warning",
       [&](const TWireProbe&) { brel().Send("items", &three); }, false, "", 0, "", 0, ""},
      {"per-class warn carries the class name",
       [](const TWireProbe& p) { p.brel().warn("w", 1, xWarn); }, true, "w = 1", 2, "TWireProbe",
       0, ""},
  };
  const WireCase after[] = {
      {"named integer", [](const TWireProbe&) { brel().Send("n", 5, xNormal); }, true, "n = 5", 1,
       "", 0, ""},
      {"error with xNormal is sent at FYI",
       [](const TWireProbe& p) { p.brel().error("e", "x", xNormal); }, true, "e = x", 1,
       "TWireProbe", 0, ""},
      {"string list with comma text", [&](const TWireProbe&) { brel().Send("items", &three); },
       true, "items (3)", 0, "", 1, "one,\"two words\",\"3,4\""},
      {"object dump", [](const TWireProbe& p) { p.brel().Send(rtl::Variant("obj"), &p, xWarn); },
       true, "obj", 2, "TWireProbe", 3, "\"Caption\":\"wired\""},
      {"vo of an object", [](const TWireProbe& p) { brel().vo(&p); }, true, "TWireProbe", 0, "", 3,
       "\"@Class\":\"TWireProbe\""},
      {"vo of a string list", [&](const TWireProbe&) { brel().vo(&three); }, true, "TStringList",
       0, "", 3, "\"@Class\":\"TStringList\""},
      {"info", [](const TWireProbe& p) { p.brel().info(rtl::Variant("i")); }, true, "i", 0,
       "TWireProbe", 0, ""},
  };

  TWireProbe probe;
  int marker = 0;
  auto run = [&](const WireCase& c) {
    SCOPED_TRACE(c.name);
    const std::string mark = "marker " + std::to_string(++marker);
    CloudLog::Send(mark, TxLogLevel::Error, "", 0, TxByteArray());
    c.call(probe);
    CloudLog::Send("end " + mark, TxLogLevel::Error, "", 0, TxByteArray());
    auto got = srv.WaitForCount(
        [](const FakeLogMessage& m) { return m.Text != "connected"; }, c.sent ? 3 : 2);
    ASSERT_EQ(got.size(), c.sent ? 3u : 2u);
    EXPECT_EQ(got.front().Text, mark);
    EXPECT_EQ(got.back().Text, "end " + mark);
    if (!c.sent) return;
    const FakeLogMessage& m = got[1];
    EXPECT_EQ(m.Text, c.text);
    EXPECT_EQ(m.Level, c.level);
    EXPECT_EQ(m.LogClass, c.logClass);
    EXPECT_EQ(m.DataFormat, c.format);
    EXPECT_EQ(m.Service, "wiresvc") << "records use CloudLog's service";
    if (c.format == 0) {
      EXPECT_FALSE(m.HasData);
    } else if (c.format == 1) {
      EXPECT_EQ(m.PayloadText, c.payload);
    } else {
      EXPECT_NE(m.PayloadText.find(c.payload), std::string::npos) << m.PayloadText;
    }
    EXPECT_FALSE(m.HasMessageData);
  };
  for (const auto& c : before) run(c);
  // Init opens every level; its own records end with the info text.
  brel().Init("127.0.0.1", "wiresvc", srv.Port());
  ASSERT_TRUE(srv.WaitFor([](const FakeLogMessage& m) { return m.Text.rfind("!n=", 0) == 0; }));
  srv.Clear();
  for (const auto& c : after) run(c);
  CloudLog::Disconnect();
}

}  // namespace
