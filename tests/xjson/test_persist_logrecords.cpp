// What the log server sees of the persistence: the records the writer's and the
// reader's per-class loggers hand to CloudLog ("Wildincs" / "WildIncs" prefix lists,
// the writer's "WILD:" trace, "CheckProp", "ReadGenericObjectList",
// "ReadSingleObject"), observed through CloudLog's send hook.
#include "persist_fixture.h"

#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "x.CloudLogging.h"

namespace {

struct Record {
  std::string msg;
  TxLogLevel level;
  std::int32_t format;
  std::string data;
};

// Collects every record handed to the transport; lets every level pass. Records go
// to an in-process endpoint nobody serves.
class Records {
 public:
  Records() {
    CloudLog::Connect("inproc://xjlogrecords-" + std::to_string(::getpid()), "xjtest");
    saved_ = CloudLog::GetLogLevel();
    CloudLog::SetLogLevel(TxLogLevel::Info);
    CloudLog::fonsend = [this](const std::string& msg, TxLogLevel level, const std::string&, std::int32_t format,
                               const TxByteArray& data) {
      std::lock_guard<std::mutex> g(m_);
      all_.push_back({msg, level, format, std::string(data.begin(), data.end())});
    };
  }
  ~Records() {
    CloudLog::fonsend = TxSendEvent();
    CloudLog::SetLogLevel(saved_);
  }
  std::vector<Record> StartingWith(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Record> out;
    for (const Record& r : all_)
      if (r.msg.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  std::vector<std::string> Texts(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const Record& r : StartingWith(prefix)) out.push_back(r.msg);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Record> all_;
  TxLogLevel saved_;
};

// A path holding "xmonitor" makes the writer trace its prefix search.
class tMonitor : public rtl::TPersistent {
  RTL_OBJECT(tMonitor)
 public:
  std::int32_t xmonitor = 1;
  std::int32_t other = 2;
};

// Its constructor fails while `failing` is set.
class tFragile : public rtl::TPersistent {
  RTL_OBJECT(tFragile)
 public:
  static inline bool failing = false;
  tFragile() {
    if (failing) throw std::runtime_error("tFragile cannot be made now");
  }
  std::string Name;
};

class tFragileHolder : public rtl::TPersistent {
  RTL_OBJECT(tFragileHolder)
 public:
  tFragileHolder()
      : Items(std::make_unique<rtl::TObjectList<tFragile>>()), Bare(std::make_unique<rtl::TObjectList<tNoFactory>>()) {}
  std::unique_ptr<rtl::TObjectList<tFragile>> Items;
  std::unique_ptr<rtl::TObjectList<tNoFactory>> Bare;  // element class without a factory
  std::int32_t Tail = 0;
};

// A reference handler that leaves every new object to the persistence.
class tNullMaker : public rtl::TObject, public IXBasePersistenceIO {
  RTL_OBJECT(tNullMaker)
 public:
  std::unique_ptr<rtl::TObject> NewObject(const std::string&, const rtl::ClassInfo*) override { return nullptr; }
};

}  // namespace

RTL_CLASS(tMonitor, rtl::TPersistent, rtl::creatable)
  .prop("xmonitor", &tMonitor::xmonitor)
  .prop("other", &tMonitor::other)
RTL_END

RTL_CLASS(tFragile, rtl::TPersistent, rtl::creatable)
  .prop("Name", &tFragile::Name)
RTL_END

RTL_CLASS(tFragileHolder, rtl::TPersistent, rtl::creatable)
  .prop("Items", &tFragileHolder::Items)
  .prop("Bare", &tFragileHolder::Bare)
  .prop("Tail", &tFragileHolder::Tail)
RTL_END

RTL_CLASS(tNullMaker, rtl::TObject)
RTL_END

namespace {

class PersistLogRecords : public PersistTest {
 protected:
  static void SetUpTestSuite() {
    PersistTest::SetUpTestSuite();
    rtl::RegisterClasses<tMonitor, tFragile, tFragileHolder, tNullMaker>();
  }
  void TearDown() override {
    tFragile::failing = false;
    PersistTest::TearDown();
  }
  Records records_;
};

TEST_F(PersistLogRecords, PrefixListsOfWriterAndReaderAsStringLists) {
  tRules obj;
  const XExcludePropertyListArray inc = {"root.Font*", "root.Caption", "root.files*", "root.FONT*"};
  std::ostringstream out;
  XPersistence().KXSaveSettingsToStream(&obj, 2, inc, false, false, false, false, out);
  std::istringstream in(out.str());
  XPersistence().KXLoadSettingsFromStream(&obj, 2, inc, false, false, false, false, in);

  // Sorted without regard to case, duplicates dropped; "*" removed; the list goes
  // out at level Info as comma text in data format 1.
  for (const char* label : {"Wildincs", "WildIncs"}) {
    const auto recs = records_.StartingWith(std::string(label) + " (");
    ASSERT_EQ(recs.size(), 1u) << label;
    EXPECT_EQ(recs[0].msg, std::string(label) + " (2)");
    EXPECT_EQ(recs[0].level, TxLogLevel::Info);
    EXPECT_EQ(recs[0].format, 1);
    EXPECT_EQ(recs[0].data, "root.files,root.Font");
  }

  // Mode 0 builds no prefix list and sends nothing.
  const auto before = records_.StartingWith("Wild").size();
  SaveText(&obj);
  EXPECT_EQ(records_.StartingWith("Wild").size(), before);
}

TEST_F(PersistLogRecords, WriterTracesPrefixSearchOnlyForMonitorPaths) {
  tMonitor obj;
  const XExcludePropertyListArray inc = {"root.X*", "root.b*"};
  std::ostringstream out;
  XPersistence().KXSaveSettingsToStream(&obj, 2, inc, false, false, false, false, out);
  EXPECT_EQ(out.str(), R"({"$type":"tMonitor","xmonitor":1})");
  // Prefixes in sorted order up to the one that fits, lower-cased, at the normal
  // level; root.other (no "xmonitor") is searched silently.
  EXPECT_EQ(records_.Texts("WILD:"),
            (std::vector<std::string>{"WILD:root.xmonitor = root.b", "WILD:root.xmonitor = root.x"}));
  for (const Record& r : records_.StartingWith("WILD:")) EXPECT_EQ(r.level, TxLogLevel::FYI);

  // The reader's search sends nothing.
  std::istringstream in(out.str());
  XPersistence().KXLoadSettingsFromStream(&obj, 2, inc, false, false, false, false, in);
  EXPECT_EQ(records_.Texts("WILD:").size(), 2u);
}

TEST_F(PersistLogRecords, FailureInsideTheCheckIsAnErrorRecordAndTheWriteGoesOn) {
  tTwo obj;
  std::ostringstream out;
  std::vector<std::string> lines;
  {
    XWriter w(out);
    w.Log = true;
    // A log receiver that fails on the check's "Full Name" lines.
    w.onLog = [&](const std::string& line) {
      if (line.rfind("Full Name:", 0) == 0) throw std::runtime_error("receiver gone");
      lines.push_back(line);
    };
    w.SetMode(1);
    w.ExProps = {"root.Count"};
    w.Write(&obj);
  }
  // The decisions were made before the failure: Caption written, Count left out.
  EXPECT_EQ(out.str(), R"({"$type":"tTwo","Caption":"c"})");
  const auto recs = records_.StartingWith("CheckProp");
  ASSERT_EQ(recs.size(), 2u);
  for (const Record& r : recs) {
    EXPECT_EQ(r.msg, "CheckProp = receiver gone");
    EXPECT_EQ(r.level, TxLogLevel::Error);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "   ERROR - receiver gone"), 2);
}

TEST_F(PersistLogRecords, ElementClassNotFoundIsAnErrorRecord) {
  tOddList odd;  // "TObjectList<x.y.tUnknown>"
  LoadText(&odd, R"([{"$type":"tItem","Name":"a"}])");
  ASSERT_EQ(odd.Count(), 1);
  const auto recs = records_.StartingWith("ReadGenericObjectList");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, TxLogLevel::Error);
  EXPECT_NE(recs[0].msg.find("tUnknown"), std::string::npos) << recs[0].msg;
}

TEST_F(PersistLogRecords, ElementThatCannotBeMadeIsAnErrorRecordAndSkipped) {
  struct Case {
    const char* name;
    const char* json;     // one list member of tFragileHolder
    const char* message;  // text of the record after "ReadSingleObject = "
  };
  const Case cases[] = {
      {"failing constructor", R"("Items":[{"$type":"tFragile","Name":"x"},{"$type":"tFragile","Name":"y"}])",
       "tFragile cannot be made now"},
      {"no factory", R"("Bare":[{"$type":"tNoFactory","Name":"x"}])", R"(Type "tNoFactory" not supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tFragileHolder h;
    tNullMaker maker;
    XPersistence::FIOReference = &maker;  // new objects are left to the persistence
    tFragile::failing = true;
    const auto before = records_.StartingWith("ReadSingleObject").size();
    LoadText(&h, std::string(R"({"$type":"tFragileHolder",)") + c.json + R"(,"Tail":5})");
    tFragile::failing = false;
    XPersistence::FIOReference = nullptr;

    EXPECT_EQ(h.Items->Count(), 0);
    EXPECT_EQ(h.Bare->Count(), 0);
    EXPECT_EQ(h.Tail, 5) << "the load goes on after the list";
    const auto recs = records_.StartingWith("ReadSingleObject");
    ASSERT_GT(recs.size(), before);
    EXPECT_EQ(recs.back().msg, std::string("ReadSingleObject = ") + c.message);
    EXPECT_EQ(recs.back().level, TxLogLevel::Error);
  }
}

}  // namespace
