// JSON items: the descriptor text and the re-laid JSON.
#include "x.json.h"
#include "xj_fixtures.h"

#include "jsonmodel.h"
#include "x.Persistence.h"

#include <gtest/gtest.h>

using namespace xjtest;

namespace {

class XjItemTest : public ::testing::Test {
 protected:
  // Runs before each test, because either may be run alone; repeated calls are harmless since
  // start-up takes effect once per process.
  void SetUp() override { xjsonStartup(); }
};

TEST_F(XjItemTest, MetaJsonHoldsTheDescriptorOnly) {
  tXJItem item;
  item.Fjson = R"({"$type":"tDemo","Caption":"x"})";
  item.Fname = "Button1";
  item.Fclassname = "TButton";
  item.FownerName = "Form1";
  item.FParentName = "Panel1";
  item.FIsComp = true;
  // A marker text: searching for it in the descriptor below shows that log lines stay out under
  // any member name.
  item.FParseLog->Add("a log line");
  const std::string meta = item.MetaJson();

  auto parsed = rtl::ParseJSONObject(meta);
  // Stops the test on an empty object, before Pair(0) is read.
  ASSERT_GT(parsed->Count(), 0u);
  EXPECT_EQ(parsed->Pair(0).Name(), "$type");
  EXPECT_EQ(parsed->Pair(0).Value()->Value(), "tXJItem");
  EXPECT_EQ(parsed->Get("name")->Value(), "Button1");
  EXPECT_EQ(parsed->Get("classname")->Value(), "TButton");
  EXPECT_EQ(parsed->Get("ownerName")->Value(), "Form1");
  EXPECT_EQ(parsed->Get("ParentName")->Value(), "Panel1");
  EXPECT_TRUE(parsed->Get("IsComp")->IsBool());
  EXPECT_EQ(parsed->Get("json"), nullptr);
  EXPECT_EQ(parsed->Get("ParseLog"), nullptr);
  EXPECT_EQ(meta.find("a log line"), std::string::npos);

  tXJItem fresh;
  fresh.SetMetaJson(meta);
  EXPECT_EQ(fresh.Fname, "Button1");
  EXPECT_EQ(fresh.Fclassname, "TButton");
  EXPECT_EQ(fresh.FownerName, "Form1");
  EXPECT_EQ(fresh.FParentName, "Panel1");
  EXPECT_TRUE(fresh.FIsComp);
  EXPECT_EQ(fresh.Fjson, "");
  // Writing the filled item again must give the same bytes, so member order and value forms have
  // to survive the round trip.
  EXPECT_EQ(fresh.MetaJson(), meta);

  EXPECT_ANY_THROW(fresh.SetMetaJson(""));
  EXPECT_ANY_THROW(fresh.SetMetaJson("not json"));
  EXPECT_EQ(XPersistence::ClassTypeVariable, "$type");
}

TEST_F(XjItemTest, NiceJsonReindentsWithoutReordering) {
  tXJItem item;
  item.Fjson = R"({"z":1,"a":[1,{"k":"v \"q\" \u00E4"}],"e":{},"n":null})";
  EXPECT_EQ(item.niceJson(),
            "{\r\n"
            "    \"z\": 1,\r\n"
            "    \"a\": [\r\n"
            "        1,\r\n"
            "        {\r\n"
            "            \"k\": \"v \\\"q\\\" \\u00E4\"\r\n"
            "        }\r\n"
            "    ],\r\n"
            "    \"e\": {},\r\n"
            "    \"n\": null\r\n"
            "}");
  // Empty text, an array, a cut-off object and a bare string must all throw: the root has to be a
  // complete object.
  for (const char* bad : {"", "[1,2]", "{\"a\":", "\"text\""}) {
    item.Fjson = bad;
    EXPECT_ANY_THROW(item.niceJson()) << bad;
  }
}

}  // namespace
