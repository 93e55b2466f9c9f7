// x.TableReader: a looping worker that reads one table on every pass and keeps its rows.
//
//   xdbServer = "127.0.0.1:3306"; ...                  // the settings of x.db
//   tTableReader* r = TXLoopThread::create<tTableReader>(true);   // suspended
//   r->Settn("shop.items");  r->Setkf("sku");  r->SetdoJson(true);
//   r->SetQuery("WHERE stock > 0");                    // the program's own condition text
//   r->SetWaitMS(5000);
//   r->Start();
//   ...
//   std::shared_ptr<const rtl::TJSONArray> rows = r->JsonArray();   // latest pass
//   std::unique_ptr<rtl::TStringList> one = r->GetList("A-17");      // a copy
//   r->Setcanfree(true);                              // the thread manager frees it
//
// Table and field names must be plain identifiers (letters, also beyond ASCII such as
// "täble", digits, "_", "$", and "." between segments); each segment is quoted in the
// statement. A pass with another name (quotes, backticks, control characters, blanks,
// comment marks) is refused: logged, nothing read.
//
// A BLOB's bytes go into its JSON member as text with each byte as the code point of the
// same value (bytes FF 80 C3 give "\u00FF\u0080\u00C3"), so the JSON text is UTF-8 and
// every byte can be had back; its line in `values` keeps the bytes as they are.
//
// Threads: a pass reads the table on the reader's thread and then publishes the whole
// result at once under the reader's lock, so callers on other threads see the rows,
// `JsonArray` and `LastCount` of one pass or of the next, never a mix. A row found again
// is updated in place (the same TDBRow object); rows are never removed. JSON arrays of
// earlier passes live as long as a row still refers to one of their objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jsonmodel.h"
#include "libxThread.h"
#include "liblogtest.h"
#include "reflection.h"
#include "stringlist.h"
#include "x.db.h"

// When true, date-time fields go into JSON as their plain text (the server's text).
extern std::atomic<bool> DatesAsStrings;

// One row: its values as name=value lines and, on request, a JSON object.
class TDBRow : public rtl::TObject {
  RTL_OBJECT(TDBRow)
 public:
  TBCH_BREL()
  // `create`: the lines; the empty JSON object when aDoJson.
  explicit TDBRow(bool aDoJson = false);
  // `create(q, aDoJson)`: every field of the query's current record.
  TDBRow(TDBQuery& q, bool aDoJson);
  ~TDBRow() override;
  TDBRow(const TDBRow&) = delete;
  TDBRow& operator=(const TDBRow&) = delete;

  std::int32_t ID = 0;  // nothing sets it
  std::string Key;      // set by the reader before the row is shared, then fixed
  std::string tn;       // likewise
  bool doJson = false;
  // name=value lines, names compared without regard to case. Changed in place by the
  // reader's passes: from other threads read them through Get and Lines.
  std::unique_ptr<rtl::TStringList> values;

  // The value of the first line with that name (A-Z case ignored), or "".
  std::string Get(const std::string& afield) const;
  // A copy of the lines.
  std::vector<std::string> Lines() const;
  // The row's JSON object (none when not built); it stays valid while the caller holds it.
  std::shared_ptr<const rtl::TJSONObject> Json() const;
  // Its compact JSON text, "" for none.
  std::string JsonText() const;
  // The object itself, for the reader's thread (null when none).
  const rtl::TJSONObject* JsonObject() const;

 private:
  friend class tTableReader;
  void ReadField(TDBQuery& q, int i);
  // Reader side: takes the object built for this row.
  std::unique_ptr<rtl::TJSONObject> TakeJson();
  // Reader side: the object now lives in `keep` (the pass's array).
  void SetJson(const rtl::TJSONObject* obj, std::shared_ptr<const rtl::TJSONArray> keep);
  // Reader side: the lines and object of a newer row of the same key.
  void Update(const TDBRow& from, const rtl::TJSONObject* obj, std::shared_ptr<const rtl::TJSONArray> keep);

  mutable std::mutex FLock;  // values and the JSON object
  std::unique_ptr<rtl::TJSONObject> FOwnJson;  // built here, not yet in an array
  const rtl::TJSONObject* FJson = nullptr;
  std::shared_ptr<const rtl::TJSONArray> FJsonKeep;
};

// A consistent copy of a reader's state after one pass.
struct tTableSnapshot {
  std::map<std::string, std::vector<std::string>> Rows;  // key -> lines
  std::shared_ptr<const rtl::TJSONArray> JsonArray;
  std::int32_t LastCount = 0;
};

class tTableReader : public TXLoopThread {
  RTL_OBJECT(tTableReader)
 public:
  TBCH_BREL()
  using TXLoopThread::TXLoopThread;
  // Stops the loop first, leaves TableReaders, then releases the rows.
  ~tTableReader() override;

  // ---- published state
  std::string tn() const;
  void Settn(const std::string& Value);
  std::string kf() const;
  void Setkf(const std::string& Value);
  std::string Query() const;
  void SetQuery(const std::string& Value);
  // The rows by key (the row objects themselves).
  std::map<std::string, TDBRow*> Rows() const;
  std::vector<TDBRow*> RowsL;  // made by init, never filled
  bool working() const { return Fworking.load(); }
  // A copy of the field list (sorted, case ignored, no duplicates); empty: all fields.
  std::vector<std::string> Fields() const;
  bool AllFields() const;
  void SetAllFields(bool Value);
  bool doJson() const { return FdoJson.load(); }
  void SetdoJson(bool Value) { FdoJson.store(Value); }
  // The JSON objects of the latest pass that returned rows (none before).
  std::shared_ptr<const rtl::TJSONArray> JsonArray() const;
  std::string JsonArrayText() const;
  TNotifyEvent onAfterFirstRun() const;
  void SetonAfterFirstRun(TNotifyEvent Value);
  TNotifyEvent onAfterEveryRun() const;
  void SetonAfterEveryRun(TNotifyEvent Value);
  // Rows after the latest pass that returned rows.
  std::int32_t LastCount() const;

  // ---- operations
  void AddField(const std::string& afield);
  // The row under exactly akey, or null.
  TDBRow* Get(const std::string& akey) const;
  // A copy of that row's lines (the caller's), or null.
  std::unique_ptr<rtl::TStringList> GetList(const std::string& akey) const;
  tTableSnapshot Snapshot() const;
  // The query of the reader's own connection (null, logged, when it has none). For the
  // reader's thread.
  TDBQuery* q();
  // Runs a statement on the reader's query: its record count, or -1 (logged under the
  // statement).
  std::int32_t nq(const std::string& asql);
  // The statement of a pass; "" with the reason in `refused` when the table or a field
  // name is not a plain identifier.
  std::string Statement(std::string* refused = nullptr) const;

  void init() override;
  void Work() override;
  // Called at the end of every pass, on the reader's thread; does nothing here.
  virtual void GotData() {}

 private:
  void Register();
  void ReadRows();

  mutable std::mutex FLock;  // every member below
  std::string Ftn, Fkf, FQuery;
  std::unique_ptr<rtl::TStringList> FFields;
  std::map<std::string, std::unique_ptr<TDBRow>> FRows;
  std::shared_ptr<const rtl::TJSONArray> FJsonArray;
  std::int32_t FLastCount = 0;
  TNotifyEvent FonAfterFirstRun, FonAfterEveryRun;
  std::unique_ptr<txdb> mydb;  // used on the reader's thread only
  std::atomic<bool> Fworking{false};
  std::atomic<bool> FdoJson{false};
};

// The registry of readers by table name (a second reader of one table registers as the
// name followed by 1, 2, ...). A reader leaves it when destroyed.
class tTableReaders {
 public:
  tTableReader* Find(const std::string& aname) const;
  std::map<std::string, tTableReader*> Items() const;
  std::size_t Count() const;
  // Registration of a pass: under tn when free or already the reader's, else under the
  // first of tn1, tn2, ... that is the reader's or free.
  void Register(tTableReader* areader, const std::string& atn);
  void Remove(const tTableReader* areader);

 private:
  mutable std::mutex FLock;
  std::map<std::string, tTableReader*> FItems;  // not owning
};
tTableReaders& TableReaders();

// Start-up of the table readers: the database layer, then the registry. Runs once.
void TableReaderStartup();
