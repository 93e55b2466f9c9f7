// The database layer and the table reader against a real MariaDB server that the test
// run starts itself (db_fixture.h).
#include "x.DBService.h"
#include "x.TableReader.h"
#include "x.db.h"

#include "db_fixture.h"
#include "libb1.h"
#include "rest.h"
#include "strutils.h"
#include "x.json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace dbtest;

namespace {

// Every field type the reader reads, one column each, and one it does not read.
const char* kKindsTable = R"(CREATE TABLE kinds (
  id INT AUTO_INCREMENT PRIMARY KEY,
  code VARCHAR(20),
  flag BOOL,
  tiny TINYINT,
  small SMALLINT,
  usmall SMALLINT UNSIGNED,
  num INT,
  big BIGINT,
  real4 FLOAT,
  real8 DOUBLE,
  price DECIMAL(10,2),
  d DATE,
  t TIME,
  dt DATETIME,
  txt TEXT,
  bin BLOB,
  fixed CHAR(3),
  raw VARBINARY(8)
))";

// Three records with different gaps: one with every column filled, one with an empty code and zero
// flags, and one with nothing but a code. The empty code tests the fallback to a position as key.
// The big value is 2^53 + 1, which a double cannot hold, so a detour through floating point would
// show.
const char* kKindsRows = R"(INSERT INTO kinds
  (code, flag, tiny, small, usmall, num, big, real4, real8, price, d, t, dt, txt, bin, fixed, raw) VALUES
  ('a', 1, 5, -3, 7, 42, 9007199254740993, 1.5, 2.25, 12.50, '2024-02-29', '13:14:15',
   '2024-02-29 13:14:15', 'two\nlines "q" é', 'ABC', 'abc', x'0102'),
  ('', 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  ('c', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))";

// Gives each test a database of its own and points the global xdb settings at it. Tests may change
// those settings and DatesAsStrings, because SetUp assigns them afresh for the next test.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Server();
    // A fatal failure in SetUp skips the test body, but TearDown still runs; it copes with sql and
    // db being null.
    ASSERT_TRUE(server.ok) << "no MariaDB server for the tests";
    db = std::make_unique<TempDatabase>(server);
    sql = std::make_unique<Sql>(server, db->Name());
    sql->Exec(kKindsTable);
    sql->Exec(kKindsRows);
    xdbServer = server.host + ":" + std::to_string(server.port);
    xdbDatabase = db->Name();
    xdbUsername = server.user;
    xdbPassword = server.password;
    xdbDriver = "MySQL";
    DatesAsStrings = false;
  }
  void TearDown() override {
    // Readers go first, while their database still exists, then the plain connection, and the
    // database is dropped last.
    for (tTableReader* r : readers) FreeThread(r);
    readers.clear();
    DatesAsStrings = false;
    sql.reset();
    db.reset();
  }

  // A suspended reader of the test's own: its passes are run by calling Work.
  tTableReader* Reader(const std::string& tn, const std::string& kf = {}, bool json = true) {
    tTableReader* r = TXLoopThread::create<tTableReader>(true);
    r->Settn(tn);
    r->Setkf(kf);
    r->SetdoJson(json);
    // TearDown frees whatever is listed here. A test that frees a reader itself must also take it
    // off the list, or it would be freed twice.
    readers.push_back(r);
    return r;
  }

  Conn server;
  std::unique_ptr<TempDatabase> db;
  std::unique_ptr<Sql> sql;
  std::vector<tTableReader*> readers;
  // The start-up sets the log level: it runs before the recorder is made.
  struct Startup {
    Startup() {
      b1_startup();
      TableReaderStartup();
    }
  } startup;
  LogRecorder log;
};

// Keys in the order in which Rows() is walked, which the tests expect to be sorted: records
// arriving as "a", "", "c" are listed as "1", "a", "c".
std::vector<std::string> Keys(const tTableReader& r) {
  std::vector<std::string> out;
  for (const auto& [k, row] : r.Rows()) out.push_back(k);
  return out;
}

}  // namespace

TEST_F(DBTest, SettingsAndStartup) {
  dbStartup();
  EXPECT_EQ(xdbDriver.Get(), "MySQL");
  // Clearing the settings does not disturb the clean-up, since the temporary database keeps its
  // own copy of the connection data.
  dbShutdown();
  for (const tXDBSetting* s : {&xdbServer, &xdbDatabase, &xdbUsername, &xdbPassword, &xdbDriver})
    EXPECT_EQ(s->Get(), "");
}

TEST_F(DBTest, QueryRecordCountFieldsAndCurrentRecord) {
  txdb x(nullptr);
  EXPECT_FALSE(x.c->Connected());  // not opened by the constructor
  // nq opens the connection on demand and returns the number of records.
  ASSERT_EQ(x.nq("SELECT code, num FROM kinds ORDER BY id"), 3);
  EXPECT_TRUE(x.c->Connected());
  TDBQuery& q = *x.q;
  ASSERT_EQ(q.FieldCount(), 2);
  EXPECT_EQ(q.Fields()[0].Name, "code");
  EXPECT_EQ(q.FieldText(0), "a");
  EXPECT_EQ(q.FieldText(1), "42");
  q.Next();
  EXPECT_EQ(q.FieldText(0), "");
  // The second record has an empty code and a NULL num. Both read as "", so only FieldIsNull tells
  // them apart.
  EXPECT_TRUE(q.FieldIsNull(1));
  EXPECT_EQ(q.FieldText(1), "");
  q.Next();
  // The first of these two calls reaches the third and last record, the second moves past it.
  q.Next();
  EXPECT_TRUE(q.Eof());
  // The next statement closes the former result.
  EXPECT_EQ(x.nq("SELECT * FROM kinds WHERE 1 = 0"), 0);
  EXPECT_TRUE(q.Eof());
}

// How column types arrive as field types, from a real result.
TEST_F(DBTest, ColumnTypesMapOntoFieldTypes) {
  // This table stays empty: the field types come from the description of the result, not from its
  // records. Its column names must differ from those of kinds, because both sets are collected in
  // one map keyed by name.
  sql->Exec(R"(CREATE TABLE maps (
    b1 BIT(1), b8 BIT(8), ti TINYINT UNSIGNED, iu INT UNSIGNED, mi MEDIUMINT, bu BIGINT UNSIGNED,
    y YEAR, ts TIMESTAMP NULL, e ENUM('x','y'), s SET('p','q'), j JSON, tt TINYTEXT, lt LONGTEXT,
    lb LONGBLOB, bn BINARY(2), nu NUMERIC(5,1), sa SMALLINT AUTO_INCREMENT PRIMARY KEY))");
  txdb x(nullptr);
  ASSERT_EQ(x.nq("SELECT * FROM kinds"), 3);
  std::map<std::string, TFieldType> got;
  for (const TFieldDef& f : x.q->Fields()) got[f.Name] = f.DataType;
  ASSERT_EQ(x.nq("SELECT * FROM maps"), 0);
  for (const TFieldDef& f : x.q->Fields()) got[f.Name] = f.DataType;
  using F = TFieldType;
  // Width and sign matter. BOOL is TINYINT(1) in MariaDB and becomes ftBoolean, while a plain
  // TINYINT becomes ftShortint and an unsigned one ftByte. BIT(1) is a Boolean but BIT(8) is
  // bytes. BIGINT gives ftLargeint with or without a sign.
  const std::map<std::string, TFieldType> want = {
      {"id", F::ftAutoInc}, {"code", F::ftWideString}, {"flag", F::ftBoolean}, {"tiny", F::ftShortint},
      {"small", F::ftSmallint}, {"usmall", F::ftWord}, {"num", F::ftInteger}, {"big", F::ftLargeint},
      {"real4", F::ftSingle}, {"real8", F::ftFloat}, {"price", F::ftFloat}, {"d", F::ftDate},
      {"t", F::ftTime}, {"dt", F::ftDateTime}, {"txt", F::ftWideMemo}, {"bin", F::ftBlob},
      {"fixed", F::ftWideString}, {"raw", F::ftVarBytes},
      {"b1", F::ftBoolean}, {"b8", F::ftBytes}, {"ti", F::ftByte}, {"iu", F::ftLongWord},
      {"mi", F::ftInteger}, {"bu", F::ftLargeint}, {"y", F::ftWord}, {"ts", F::ftDateTime},
      {"e", F::ftWideString}, {"s", F::ftWideString}, {"j", F::ftWideMemo}, {"tt", F::ftWideMemo},
      {"lt", F::ftWideMemo}, {"lb", F::ftBlob}, {"bn", F::ftBytes}, {"nu", F::ftFloat},
      {"sa", F::ftAutoInc}};
  for (const auto& [name, type] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.count(name));
    EXPECT_EQ(tLogTest::Enum(got[name]), tLogTest::Enum(type));
  }
}

// Failures are logged and give -1; the password appears nowhere.
TEST_F(DBTest, FailuresLoggedWithoutThePassword) {
  // The process id makes the text distinctive, so finding it in a record or a dump can only mean
  // that the password was written out.
  const std::string secret = "pw-" + std::to_string(::getpid()) + "-marker";
  struct Case {
    const char* what;
    std::string server, user, password, driver, statement, logged;
  } cases[] = {
      {"bad statement", xdbServer.Get(), server.user, server.password, "MySQL", "SELECT nosuch FROM kinds",
       "ERROR SELECT nosuch FROM kinds = "},
      {"no result set", xdbServer.Get(), server.user, server.password, "MySQL", "DO 1",
       "ERROR DO 1 = The statement returned no result set"},
      {"wrong password", xdbServer.Get(), server.user, secret, "MySQL", "SELECT 1",
       "ERROR SELECT 1 = Access denied"},
      {"refused connection", "127.0.0.1:1", server.user, secret, "MySQL", "SELECT 1", "ERROR SELECT 1 = "},
      {"unknown driver", xdbServer.Get(), server.user, secret, "Oracle", "SELECT 1",
       "ERROR SELECT 1 = Database driver \"Oracle\" is not supported"},
      {"bad port text", "127.0.0.1:x", server.user, secret, "MySQL", "SELECT 1",
       "ERROR SELECT 1 = Invalid port in database server \"127.0.0.1:x\""},
  };
  // The first two cases log on properly and fail at the statement; the others fail before any
  // statement can run. The expected text is compared as a prefix, as the rest of the message may
  // come from the server or the client library.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xdbServer = c.server;
    xdbUsername = c.user;
    xdbPassword = c.password;
    xdbDriver = c.driver;
    txdb x(nullptr);
    // Cleared just before the statement, so the checks below see only what nq logged.
    log.Clear();
    EXPECT_EQ(x.nq(c.statement), -1);
    EXPECT_TRUE(log.Has(c.logged)) << (log.Lines().empty() ? "" : log.Lines().back());
    EXPECT_FALSE(log.Contains(secret));
    EXPECT_FALSE(log.Contains(server.password));
    // The component's published state (what dumps and the property view show) has no password.
    EXPECT_EQ(xj(&x).find(secret), std::string::npos);
    EXPECT_EQ(xj(x.c.get()).find(secret), std::string::npos);
  }
}

TEST_F(DBTest, StatementText) {
  tTableReader* r = Reader("t");
  EXPECT_TRUE(r->AllFields());
  EXPECT_EQ(r->Statement(), "SELECT * FROM `t`");
  r->AddField("b");
  r->AddField("a");
  r->AddField("B");  // duplicates ignored without regard to case
  EXPECT_FALSE(r->AllFields());
  EXPECT_EQ(r->Fields(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->Statement(), "SELECT `a`,`b` FROM `t`");
  r->SetQuery("WHERE a > 1 ORDER BY b");
  EXPECT_EQ(r->Statement(), "SELECT `a`,`b` FROM `t` WHERE a > 1 ORDER BY b");
  r->SetAllFields(false);
  EXPECT_EQ(r->Fields().size(), 2u);
  r->SetAllFields(true);
  EXPECT_EQ(r->Statement(), "SELECT * FROM `t` WHERE a > 1 ORDER BY b");
  r->SetQuery("");
  r->Settn("shop.items$2");
  r->AddField("items.sku_1");
  EXPECT_EQ(r->Statement(), "SELECT `items`.`sku_1` FROM `shop`.`items$2`");

  // Letters beyond ASCII, as MariaDB takes them in quoted names.
  for (const std::string good : {"t\xC3\xA4" "ble", "\xE6\x97\xA5\xE6\x9C\xAC.\xE5\x90\x8D\xE5\x89\x8D", "\xCE\xA9" "mega$1", "stra\xC3\x9F" "e_2"}) {
    SCOPED_TRACE(good);
    r->SetAllFields(true);
    r->Settn(good);
    std::string quoted = "`" + good + "`";
    if (const auto dot = good.find('.'); dot != std::string::npos)
      quoted = "`" + good.substr(0, dot) + "`.`" + good.substr(dot + 1) + "`";
    EXPECT_EQ(r->Statement(), "SELECT * FROM " + quoted);
    r->Settn("t");
    r->AddField(good);
    EXPECT_EQ(r->Statement(), "SELECT " + quoted + " FROM `t`");
  }
  // Quotes, backticks, control characters, blanks and other separators, comment marks,
  // bytes that are not UTF-8 and what MariaDB does not take in a name.
  for (const std::string bad :
       {"", "t; DROP TABLE kinds", "t`", "a..b", ".a", "a.", "t x", "t\n", "(t)", "t'", "t\"", "t/*c*/", "t--x", "t#",
        "t\x01", "t\x7F", "t\xC2\x85",          // C1 control (NEL)
        "t\xC2\xA0" "x", "t\xE3\x80\x80" "x",      // no-break space, ideographic space
        "t\xE2\x80\x9C" "x\xE2\x80\x9D",          // curly quotes
        "t\xC2\xAB" "x\xC2\xBB", "t\xEF\xBC\x87",  // guillemets, fullwidth apostrophe
        "\xEF\xBB\xBF" "t", "t\xE2\x80\x8B",      // byte-order mark, zero-width space
        "t\xC3\x97", "t\xFF", "t\xC3", "t\xED\xA0\x80", "t\xF0\x9F\x98\x80"}) {  // ×, not UTF-8, surrogate, past U+FFFF
    SCOPED_TRACE(bad);
    r->SetAllFields(true);
    r->Settn(bad);
    std::string why;
    EXPECT_EQ(r->Statement(&why), "");
    EXPECT_EQ(why, "Refused table name \"" + bad + "\"");
    r->Settn("t");
    r->AddField(bad);
    EXPECT_EQ(r->Statement(&why), "");
    EXPECT_EQ(why, "Refused field name \"" + bad + "\"");
  }
}

// One pass over every field type: the lines, the JSON members, keys by kf with the
// position for an empty key, the unreadable field logged.
TEST_F(DBTest, OnePassFieldFormsAndKeys) {
  // The setting affects only the dt member of the JSON text. The d and t members and all of the
  // plain lines are the same in both rounds.
  for (bool datesAsStrings : {false, true}) {
    SCOPED_TRACE(datesAsStrings);
    DatesAsStrings = datesAsStrings;
    tTableReader* r = Reader("kinds", "code");
    r->SetQuery("ORDER BY id");
    log.Clear();
    r->Work();
    EXPECT_FALSE(r->working());
    // The second record has an empty code and so gets its position, counted from 0, as its key:
    // "1".
    EXPECT_EQ(Keys(*r), (std::vector<std::string>{"1", "a", "c"}));
    EXPECT_EQ(r->LastCount(), 3);
    ASSERT_TRUE(r->JsonArray());
    EXPECT_EQ(r->JsonArray()->Count(), 3u);
    // The unreadable field: logged with its type's ordinal (no table name yet), skipped.
    EXPECT_EQ(log.StartingWith(" Cannot read field raw = 13").size(), 3u);

    TDBRow* a = r->Get("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Key, "a");
    EXPECT_EQ(a->tn, "kinds");
    EXPECT_EQ(a->ID, 0);
    EXPECT_EQ(a->Lines(),
              (std::vector<std::string>{"id=1", "code=a", "flag=True", "tiny=5", "small=-3", "usmall=7", "num=42",
                                        "big=9007199254740993", "real4=1.5", "real8=2.25", "price=12.50",
                                        "d=2024-02-29", "t=13:14:15", "dt=2024-02-29 13:14:15",
                                        "txt=two\nlines \"q\" \xC3\xA9", "bin=ABC", "fixed=abc"}));
    // Field names are found without regard to case, unlike the row keys checked at the end of this
    // round.
    EXPECT_EQ(a->Get("NUM"), "42");
    std::string dtText =
        datesAsStrings ? "2024-02-29 13:14:15" : rtl::DateTimeToStr(rtl::EncodeDateTime(2024, 2, 29, 13, 14, 15, 0));
    // Quoting escapes whatever the local date format contains. The outer quotes are cut off again
    // because the expected text below brings its own.
    dtText = rtl::QuoteJSONString(dtText);
    dtText = dtText.substr(1, dtText.size() - 2);
    // id and num are JSON numbers, but the other numeric columns go out as strings, which keeps
    // every digit of big. The tiny column is treated as a Boolean, so 5 becomes true, and raw is
    // missing because it cannot be read.
    EXPECT_EQ(a->JsonText(),
              R"({"id":1,"code":"a","flag":true,"tiny":true,"small":"-3","usmall":"7","num":42,)"
              R"("big":"9007199254740993","real4":"1.5","real8":"2.25","price":"12.50","d":"2024-02-29",)"
              R"("t":"13:14:15","dt":")" + dtText + R"(","txt":"two\nlines \"q\" )" "\xC3\xA9" R"(","bin":"ABC",)"
              R"("fixed":"abc"})");

    // Empty values: no Boolean-like or integer member, empty strings for the rest; a
    // date-time without a value is null unless dates go as text.
    TDBRow* empty = r->Get("1");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Get("code"), "");
    // flag and tiny are 0 here, not NULL, so they appear as false, while the NULL num is left out.
    // In the record "c" below all three are NULL and all three are missing.
    EXPECT_EQ(empty->JsonText(),
              std::string(R"({"id":2,"code":"","flag":false,"tiny":false,"small":"","usmall":"",)") +
                  R"("big":"","real4":"","real8":"","price":"","d":"","t":"",)" +
                  (datesAsStrings ? R"("dt":"")" : R"("dt":null)") + R"(,"txt":"","bin":"","fixed":""})");
    EXPECT_EQ(r->Get("c")->JsonText(),
              std::string(R"({"id":3,"code":"c","small":"","usmall":"","big":"","real4":"","real8":"",)") +
                  R"("price":"","d":"","t":"",)" + (datesAsStrings ? R"("dt":"")" : R"("dt":null)") +
                  R"(,"txt":"","bin":"","fixed":""})");
    // The array holds the rows' objects in result order.
    EXPECT_EQ(r->JsonArray()->Item(0).AsObject(), r->Get("a")->JsonObject());
    // The caller owns this copy; an unknown key gives null.
    std::unique_ptr<rtl::TStringList> copy = r->GetList("a");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Values("price"), "12.50");
    EXPECT_EQ(r->GetList("nosuch"), nullptr);
    EXPECT_EQ(r->Get("A"), nullptr);  // keys compared exactly
    // Freed inside the loop so that the second round finds the table's name free in the registry;
    // the list entry goes too, so TearDown does not free it again.
    FreeThread(r);
    readers.pop_back();
  }
}

// Keys by position, rows updated in place, rows kept after they left the table, earlier
// arrays released once no row refers to them, failing and empty passes change nothing.
TEST_F(DBTest, PassesKeepAndUpdateRows) {
  // Without a key field each row is keyed by its position in the result, so a changed order or
  // filter can map a key to another record.
  tTableReader* r = Reader("kinds");
  r->AddField("code");
  r->AddField("num");
  r->SetQuery("ORDER BY id");
  r->Work();
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"0", "1", "2"}));
  TDBRow* first = r->Get("0");
  // Weak pointers watch the arrays without keeping them alive, so expired() shows whether anything
  // in the reader still refers to one.
  std::weak_ptr<const rtl::TJSONArray> pass1 = r->JsonArray();
  EXPECT_EQ(first->JsonText(), R"({"code":"a","num":42})");

  sql->Exec("UPDATE kinds SET num = 43 WHERE code = 'a'");
  r->Work();
  EXPECT_EQ(r->Get("0"), first);  // the same row object, new values
  EXPECT_EQ(first->Get("num"), "43");
  EXPECT_EQ(first->JsonText(), R"({"code":"a","num":43})");
  // All three rows were updated by the second pass and now refer to its array, so nothing holds
  // the first one.
  EXPECT_TRUE(pass1.expired());
  std::weak_ptr<const rtl::TJSONArray> pass2 = r->JsonArray();

  // A row that left the result stays with its last values and keeps its array alive.
  r->SetQuery("WHERE code <> 'c' ORDER BY id");
  r->Work();
  // The count follows the rows held, not the records of the last pass: the query gave two, and row
  // "2" remains from before.
  EXPECT_EQ(r->LastCount(), 3);
  EXPECT_EQ(r->JsonArray()->Count(), 2u);
  EXPECT_EQ(r->Get("2")->Get("code"), "c");
  EXPECT_FALSE(pass2.expired());
  // This pointer shares ownership with the whole array, not just the one object. It therefore
  // keeps pass2 alive even after the next pass gives row "2" a new object.
  std::shared_ptr<const rtl::TJSONObject> held = r->Get("2")->Json();
  r->SetQuery("ORDER BY id");
  r->Work();
  EXPECT_FALSE(pass2.expired());  // still held by the caller's object
  EXPECT_EQ(held->ToJSON(), R"({"code":"c"})");
  held.reset();
  EXPECT_TRUE(pass2.expired());

  // No rows, a failing statement: rows, array and count stay as they were.
  const tTableSnapshot before = r->Snapshot();
  const auto arrayBefore = r->JsonArray();
  // The first query is valid but finds nothing, the second names an unknown column. Neither may
  // wipe what readers of the rows already see.
  for (const std::string q : {"WHERE 1 = 0", "WHERE nosuch = 1"}) {
    SCOPED_TRACE(q);
    r->SetQuery(q);
    log.Clear();
    r->Work();
    EXPECT_EQ(r->Snapshot().Rows, before.Rows);
    EXPECT_EQ(r->LastCount(), before.LastCount);
    EXPECT_EQ(r->JsonArray(), arrayBefore);
  }
  // The log is cleared in each round, so this record belongs to the failing statement; the
  // server's message follows the last equals sign.
  EXPECT_TRUE(log.Has("SELECT `code`,`num` FROM `kinds` WHERE nosuch = 1 = "));

  // Keys by kf; a field that does not exist gives every record its position.
  tTableReader* byMissing = Reader("kinds", "nosuch", false);
  byMissing->Work();
  EXPECT_EQ(Keys(*byMissing), (std::vector<std::string>{"0", "1", "2"}));
  // With JSON switched off the rows are still filled, but neither the array nor the row objects
  // are made.
  EXPECT_EQ(byMissing->JsonArray(), nullptr);
  EXPECT_EQ(byMissing->Get("0")->JsonObject(), nullptr);
}

TEST_F(DBTest, RefusedTableNameReadsNothing) {
  tTableReader* r = Reader("kinds; DROP TABLE kinds");
  r->Work();
  EXPECT_TRUE(log.Has("ttablereader.work = Refused table name \"kinds; DROP TABLE kinds\""));
  EXPECT_TRUE(r->Rows().empty());
  // The count is taken over the test's own connection, which shows that the table still stands and
  // holds its three records.
  EXPECT_EQ(sql->Scalar("SELECT COUNT(*) FROM kinds"), "3");
  tTableReader* f = Reader("kinds");
  f->AddField("code FROM kinds; DROP TABLE kinds; --");
  f->Work();
  EXPECT_TRUE(log.Has("ttablereader.work = Refused field name"));
  EXPECT_EQ(sql->Scalar("SELECT COUNT(*) FROM kinds"), "3");
}

TEST_F(DBTest, TwoReadersOfOneTableRegister) {
  tTableReader* r1 = Reader("kinds");
  tTableReader* r2 = Reader("kinds");
  r1->Work();
  r2->Work();
  r1->Work();
  r2->Work();
  // A reader takes its name on its first pass: the table's name if free, otherwise with a number
  // added. Later passes add no further name, hence nothing under "kinds2".
  EXPECT_EQ(TableReaders().Find("kinds"), r1);
  EXPECT_EQ(TableReaders().Find("kinds1"), r2);
  EXPECT_EQ(TableReaders().Find("kinds2"), nullptr);
  // A destroyed reader leaves the registry; the next pass of the other finds the table's
  // own name free and takes it too.
  FreeThread(r1);
  // r1 was the first reader made, so its entry is at the front.
  readers.erase(readers.begin());
  EXPECT_EQ(TableReaders().Find("kinds"), nullptr);
  r2->Work();
  EXPECT_EQ(TableReaders().Find("kinds"), r2);
  EXPECT_EQ(TableReaders().Find("kinds1"), r2);
  tTableReader* r3 = Reader("kinds");
  r3->Work();
  // r2 now holds both "kinds" and "kinds1", so the next free name is "kinds2".
  EXPECT_EQ(TableReaders().Find("kinds2"), r3);
}

// A running reader read from another thread while its passes replace the rows.
TEST_F(DBTest, ReadWhileRunning) {
  // Puts a 2 ms sleep in place of the reader's wait, which is set to 1000 ms below; twenty passes
  // at that pace would use up the whole time limit. The clock is shared by all loop threads, so it
  // is put back at the end.
  TXLoopThread::SetClock(TXLoopClock{nullptr, [](TXLoopThread&, std::int32_t) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                     }});
  // Atomic because the running reader's callbacks raise them while the test thread reads them.
  std::atomic<int> first{0}, every{0};
  tTableReader* r = TXLoopThread::create<tTableReader>(true);
  readers.push_back(r);
  r->Settn("kinds");
  r->Setkf("code");
  r->SetdoJson(true);
  r->SetWaitMS(1000);
  r->SetonAfterFirstRun(TNotifyEvent([&](rtl::TObject* s) {
    EXPECT_EQ(s, r);
    ++first;
  }));
  r->SetonAfterEveryRun(TNotifyEvent([&](rtl::TObject*) { ++every; }));
  r->Start();

  std::atomic<bool> stop{false};
  // The writer opens a connection of its own, as one MySQL handle must not be used by two threads
  // at once.
  std::thread writer([&] {
    Sql w(server, db->Name());
    for (int i = 0; !stop; ++i) {
      w.Exec("UPDATE kinds SET num = " + std::to_string(i) + " WHERE code = 'a'");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  int checks = 0;
  ASSERT_TRUE(WaitUntil([&] {
    // Count, rows and array are taken in one call so that they belong to the same pass. Separate
    // getters could have a pass fall between them, and the comparisons below would fail at random.
    const tTableSnapshot s = r->Snapshot();
    if (s.LastCount > 0) {
      EXPECT_EQ(s.LastCount, static_cast<std::int32_t>(s.Rows.size()));
      EXPECT_EQ(s.JsonArray->Count(), s.Rows.size());
      if (TDBRow* a = r->Get("a")) {
        EXPECT_EQ(a->Get("code"), "a");
        // The shared pointer keeps the object alive while the next pass gives the row a new one.
        std::shared_ptr<const rtl::TJSONObject> j = a->Json();
        EXPECT_TRUE(j && j->Get("num"));
      }
      if (std::unique_ptr<rtl::TStringList> l = r->GetList("c")) {
        EXPECT_EQ(l->Values("code"), "c");
      }
      (void)r->Rows();
      (void)r->working();
      ++checks;
    }
    // Both sides must have made progress: at least 20 passes of the reader and more than 20 checks
    // that saw rows. WaitUntil gives up after 20 seconds.
    return every.load() >= 20 && checks > 20;
  }, 20000));
  stop = true;
  writer.join();
  // The reader must be gone before this function returns, because its callbacks refer to local
  // variables. Stopping it here also settles the counters before they are compared.
  FreeThread(r);
  readers.clear();
  TXLoopThread::SetClock(TXLoopClock{});
  // Many passes have run by now, yet the first-run event and the "live" record must each have come
  // exactly once.
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(log.StartingWith("TableReader live kinds").size(), 1u);
}

// A BLOB's bytes reach the JSON text as UTF-8, each byte the code point of the same
// value, and come back whole after the text went through the REST server and client; a
// table whose name has letters beyond ASCII is read like any other.
namespace {
std::string CodePointsToBytes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!rtl::DecodeUtf8(text, i, cp, len) || cp > 0xFF) return "<not a byte text>";
    out.push_back(static_cast<char>(cp));
    i += len;
  }
  return out;
}

tTableReader* gServedReader = nullptr;
class TReaderDBService : public IDBService {
 public:
  double Sum(double A, double B) override { return A + B; }
  std::string EchoString(std::string Value) override { return Value; }
  std::string GetHotTable(std::string) override { return gServedReader->JsonArrayText(); }
  std::string GetHotRow(std::string) override { return {}; }
  std::int32_t GetHotTableCount(std::string) override { return gServedReader->LastCount(); }
  rtl::Variant UpdateTable(std::string, std::string, std::string) override { return {}; }
};
}  // namespace

TEST_F(DBTest, BlobBytesAndNamesBeyondASCII) {
  sql->Exec("CREATE TABLE `t\xC3\xA4" "ble` (id INT PRIMARY KEY, `gr\xC3\xB6\xC3\x9F" "e` BLOB, note TEXT)");
  sql->Exec("INSERT INTO `t\xC3\xA4" "ble` VALUES (1, x'FF80C3004122C25C0A', '\xC3\xA9'), (2, x'', ''), "
            "(3, 'plain', 'x')");
  const std::string bytes("\xFF\x80\xC3\x00\x41\x22\xC2\x5C\x0A", 9);
  tTableReader* r = Reader("t\xC3\xA4" "ble", "id");
  r->SetQuery("ORDER BY id");
  r->Work();
  ASSERT_EQ(r->LastCount(), 3) << (log.Lines().empty() ? "" : log.Lines().back());
  const std::string text = r->JsonArrayText();
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!rtl::DecodeUtf8(text, i, cp, len)) {
      ++bad;
      len = 1;
    }
    i += len;
  }
  EXPECT_EQ(bad, 0u) << "the JSON text is UTF-8";
  // The line keeps the bytes; the member has each byte as its code point.
  EXPECT_EQ(r->Get("1")->Get("gr\xC3\xB6\xC3\x9F" "e"), bytes);
  const auto row = r->Get("1")->Json();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get("gr\xC3\xB6\xC3\x9F" "e")->Value(), "\xC3\xBF\xC2\x80\xC3\x83" + std::string(1, '\0') + "A\"\xC3\x82\\\n");
  EXPECT_EQ(CodePointsToBytes(row->Get("gr\xC3\xB6\xC3\x9F" "e")->Value()), bytes);
  EXPECT_EQ(row->Get("note")->Value(), "\xC3\xA9") << "text columns stay as they are";
  EXPECT_EQ(r->Get("2")->Json()->Get("gr\xC3\xB6\xC3\x9F" "e")->Value(), "");
  EXPECT_EQ(r->Get("3")->Json()->Get("gr\xC3\xB6\xC3\x9F" "e")->Value(), "plain");

  // Through a REST server serving the rows and the REST client.
  rest::restStartup();
  rest::UnregisterContract(IDBService::Contract());
  rest::RegisterService<IDBService, TReaderDBService>();
  gServedReader = r;
  {
    rest::THttpDispatcher disp;
    rest::TRestServer rs(&disp);
    rs.SetBaseURL("http://127.0.0.1:0/demo");
    disp.Start();
    rest::TRestClient client("http://127.0.0.1:" + std::to_string(disp.Port()) + "/demo");
    TDBServiceClient proxy(client);
    const std::string got = proxy.GetHotTable("t\xC3\xA4" "ble");
    EXPECT_EQ(got, text);
    auto parsed = rtl::ParseJSONValue(got);
    ASSERT_TRUE(parsed && parsed->AsArray());
    const rtl::TJSONObject* first = parsed->AsArray()->Item(0).AsObject();
    ASSERT_TRUE(first);
    EXPECT_EQ(CodePointsToBytes(first->Get("gr\xC3\xB6\xC3\x9F" "e")->Value()), bytes);
    disp.Shutdown();
  }
  gServedReader = nullptr;
  rest::UnregisterContract(IDBService::Contract());
  rest::RegisterContract<IDBService>();
}
