// The generic object-to-JSON operations of the two writer classes: they render and
// load the writer object itself through the persistence and leave its output alone.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "x.JSONWriter.h"
#include "x.json.h"
#include "xj_fixtures.h"

using namespace xjtest;

namespace {

class WriterObjectOps : public ::testing::Test {
 protected:
  void SetUp() override { xjsonStartup(); }
  TempExeFolder exe{"writerops"};
  LogRecorder log;
};

TEST_F(WriterObjectOps, TextFileAndStreamFormsOfBothWriters) {
  std::ostringstream sink;
  {
    XJSONWriter w(sink);
    const std::string own = R"({"$type":"XJSONWriter"})";
    EXPECT_EQ(w.ToJSON(), own);
    EXPECT_EQ(w.JSON(), own);
    EXPECT_EQ(w.ToJSON({"IndentLength"}), own);
    EXPECT_NO_THROW(w.FromJSON(own));
    EXPECT_NO_THROW(w.SetJSON(R"({"$type":"XJSONWriter","Unknown":1})"));
    EXPECT_THROW(w.FromJSON(R"({"$type":"XJSONWriter",)"), std::exception);

    const std::string file = exe / "writer.json";
    w.SaveToJSONFile(file);
    EXPECT_EQ(ReadBytes(file), own);
    EXPECT_NO_THROW(w.LoadFromJSONFile(file));
    std::stringstream stream;
    w.SaveToJSONStream(stream);
    EXPECT_EQ(stream.str(), own);
    EXPECT_NO_THROW(w.LoadFromJSONStream(stream));

    // The writer's own document is untouched by all of it.
    w.WriteBeginObject().WriteName("a").WriteInteger(1).WriteEndObject();
  }
  EXPECT_EQ(sink.str(), R"({"a":1})");

  std::ostringstream sink2;
  XJSONStreamWriter sw(sink2);
  EXPECT_EQ(sw.ToJSON(), R"({"$type":"XJSONStreamWriter"})");
  log.Clear();
  sw.Log();
  EXPECT_TRUE(log.Has(R"({"$type":"XJSONStreamWriter"})")) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(sw.Size(), 0u) << "nothing reaches the writer's text";
}

}  // namespace
