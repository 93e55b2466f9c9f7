// x.TableReader: the table reader, its rows and the registry (see x.TableReader.h).
#include "x.TableReader.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "datetime.h"
#include "strutils.h"
#include "variant.h"

// Reads a database table in repeated passes into keyed rows of name=value lines, with JSON on
// request, and shares them with other threads. A pass runs through Work: it registers the reader,
// builds the SELECT in Statement, opens it with nq and lets ReadRows turn the records into rows.
// Records are fetched without the reader's lock and merged under it. A JSON object is first owned
// by its row, then moves into the array of the pass, which the rows share. Locks are taken reader
// first, then row; the registry's lock is not held together with either.
std::atomic<bool> DatesAsStrings{false};

namespace {

// Words are tried first, then numbers: "true" in either case gives true, "0" false, "2" true.
// Other text raises EConvertError with a message about booleans instead of the one from StrToInt.
bool StrToBool(const std::string& s) {
  if (rtl::SameText(s, "True")) return true;
  if (rtl::SameText(s, "False")) return false;
  try {
    return rtl::StrToInt(s) != 0;
  } catch (const rtl::EConvertError&) {
    throw rtl::EConvertError("'" + s + "' is not a valid boolean value");
  }
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as the server writes it.
rtl::TDateTime ServerDateTime(const std::string& s) {
  // The count from sscanf tells which form was read: 3 for a date alone (midnight), 6 with a time,
  // 7 with a fraction. "2024-05-06 07:08" stops at 5 and is refused.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  char frac[8] = {0};
  const int n = std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6[0-9]", &y, &mo, &d, &h, &mi, &se, frac);
  if (n != 3 && n != 6 && n != 7) throw rtl::EConvertError("'" + s + "' is not a valid date and time");
  int ms = 0;
  if (n == 7) {
    // The fraction is padded or cut to three digits to give milliseconds: "25" becomes "250", so
    // 250 ms, and "123456" becomes "123". Without the padding, .25 would count as 25 ms.
    std::string f(frac);
    f.resize(3, '0');
    ms = std::atoi(f.c_str());
  }
  return rtl::EncodeDateTime(y, mo, d, h, mi, se, ms);
}

// Gate for ReadField: a field type not listed here is logged and gets neither a line nor a JSON
// member. A type added here without a case of its own in ReadField goes into JSON as a string.
bool Readable(TFieldType t) {
  switch (t) {
    case TFieldType::ftString: case TFieldType::ftSmallint: case TFieldType::ftInteger:
    case TFieldType::ftWord: case TFieldType::ftBoolean: case TFieldType::ftFloat:
    case TFieldType::ftDate: case TFieldType::ftTime: case TFieldType::ftDateTime:
    case TFieldType::ftAutoInc: case TFieldType::ftBlob: case TFieldType::ftMemo:
    case TFieldType::ftWideString: case TFieldType::ftLargeint: case TFieldType::ftWideMemo:
    case TFieldType::ftShortint: case TFieldType::ftSingle:
      return true;
    default:
      return false;
  }
}

// A letter beyond ASCII that MariaDB takes in a quoted identifier: a code point of the
// Basic Multilingual Plane from U+00C0 on, except the signs among them (U+00D7, U+00F7),
// the blocks of spaces, quotation marks and other punctuation (U+2000..U+206F,
// U+2E00..U+2E7F, U+3000..U+303F, U+FE10..U+FE6F, U+FF00..U+FF20), the byte-order mark
// and the specials (U+FEFF, U+FFF0..U+FFFF). Surrogates and code points past U+FFFF are
// not valid there.
bool IdentifierLetter(char32_t cp) {
  if (cp < 0xC0 || cp > 0xFFFF) return false;
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if ((cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x2E00 && cp <= 0x2E7F) || (cp >= 0x3000 && cp <= 0x303F) ||
      (cp >= 0xFE10 && cp <= 0xFE6F) || (cp >= 0xFF00 && cp <= 0xFF20))
    return false;
  if (cp == 0xFEFF || cp >= 0xFFF0) return false;
  return true;
}

// A plain identifier: segments of letters (ASCII or beyond, in UTF-8), digits, "_" and
// "$" joined by "."; answers the quoted form, or "" for anything else (quotes, backticks,
// control characters, blanks and other separators, comment marks, text that is not UTF-8).
std::string QuotedIdentifier(const std::string& s) {
  std::string out;
  std::string seg;
  // Closes the current segment and puts it in backticks; false for an empty one. That is how "",
  // ".a", "a..b" and "a." are refused, the last by the call after the loop. "shop.items" passes as
  // two quoted segments joined by a dot.
  auto flush = [&]() -> bool {
    if (seg.empty()) return false;
    if (!out.empty()) out += '.';
    out += '`' + seg + '`';
    seg.clear();
    return true;
  };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '.') {
      if (!flush()) return std::string();
      ++i;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$') {
      seg += c;
      ++i;
    } else {
      char32_t cp = 0;
      std::size_t len = 0;
      // ASCII characters that reach this point are already known to be unacceptable, so only bytes
      // from 0x80 on are decoded. The whole name is refused, not just the character dropped, so a
      // statement never names a different table or field than the one asked for.
      if (static_cast<unsigned char>(c) < 0x80 || !rtl::DecodeUtf8(s, i, cp, len) || !IdentifierLetter(cp))
        return std::string();
      seg.append(s, i, len);
      i += len;
    }
  }
  if (!flush()) return std::string();
  return out;
}

// Bytes as text: each byte the code point of the same value, in UTF-8.
std::string BytesAsCodePoints(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  // The cast to unsigned char matters where char is signed: byte FF must become code point 255,
  // written as the two bytes C3 BF, and not a negative number.
  for (const char b : bytes) rtl::AppendUtf8(out, static_cast<unsigned char>(b));
  return out;
}

std::unique_ptr<rtl::TStringList> NewValues() {
  auto sl = std::make_unique<rtl::TStringList>();
  sl->SetCaseSensitive(false);
  return sl;
}

}  // namespace

// ---------------------------------------------------------------- TDBRow

namespace {
std::string RowJsonText(const TDBRow& r) { return r.JsonText(); }
}  // namespace

RTL_CLASS(TDBRow, rtl::TObject)
  .prop("ID", &TDBRow::ID)
  .prop("Key", &TDBRow::Key)
  .readonly("values", &TDBRow::values)
  .readonly("JsonObject", &RowJsonText)
  .prop("doJson", &TDBRow::doJson)
  .prop("tn", &TDBRow::tn)
RTL_END

TDBRow::TDBRow(bool aDoJson) : doJson(aDoJson), values(NewValues()) {
  if (doJson) {
    FOwnJson = std::make_unique<rtl::TJSONObject>();
    FJson = FOwnJson.get();
  }
}

// Delegating to the other constructor first ensures that the line list and the JSON object exist
// before ReadField fills them.
TDBRow::TDBRow(TDBQuery& q, bool aDoJson) : TDBRow(aDoJson) {
  for (int i = 0; i < q.FieldCount(); ++i) ReadField(q, i);
}

TDBRow::~TDBRow() = default;

// Adds one field as a line and, if wanted, as a JSON member. Errors stay within the field: they
// are logged and the next field is still read. As the line is added before the conversion, a
// date-time that cannot be parsed keeps its line but has no JSON member.
void TDBRow::ReadField(TDBQuery& q, int i) {
  const TFieldDef& f = q.Fields()[i];
  if (!Readable(f.DataType)) {
    brel().error(tn + " Cannot read field " + f.Name, rtl::Variant(static_cast<std::int32_t>(f.DataType)), xError);
    return;
  }
  try {
    const std::string text = q.FieldText(i);
    values->Add(f.Name + "=" + text);
    if (!doJson || !FOwnJson) return;
    rtl::TJSONObject& o = *FOwnJson;
    // Empty text is handled by type: booleans and integers with a case here get no member, a
    // date-time gets null (or an empty string when DatesAsStrings is set), the rest an empty
    // string. Types without a case, such as ftSmallint, ftFloat and ftLargeint, are written as
    // JSON strings, not numbers.
    switch (f.DataType) {
      case TFieldType::ftBoolean:
        if (!text.empty()) o.AddBool(f.Name, StrToBool(text));
        break;
      case TFieldType::ftShortint:
        if (!text.empty()) o.AddBool(f.Name, rtl::StrToInt(text) != 0);
        break;
      case TFieldType::ftInteger:
      case TFieldType::ftAutoInc:
        if (!text.empty()) o.AddNumber(f.Name, static_cast<std::int64_t>(rtl::StrToInt(text)));
        break;
      case TFieldType::ftBlob:
        o.AddString(f.Name, BytesAsCodePoints(text));
        break;
      case TFieldType::ftDateTime:
        if (!DatesAsStrings.load()) {
          // A date-time without a value has no date-time to write: null.
          if (text.empty()) o.AddNull(f.Name);
          else o.AddString(f.Name, rtl::DateTimeToStr(ServerDateTime(text)));
          break;
        }
        [[fallthrough]];
      default:
        o.AddString(f.Name, text);
        break;
    }
  } catch (const std::exception& e) {
    brel().error(std::string("tdbrow.create - field skipped"), rtl::Variant(e.what()), xError);
  }
}

// A missing field and a field with empty text give the same answer; use Lines to tell them apart.
std::string TDBRow::Get(const std::string& afield) const {
  std::lock_guard<std::mutex> g(FLock);
  for (int i = 0; i < values->Count(); ++i)
    if (rtl::SameText(values->Names(i), afield)) return values->ValueFromIndex(i);
  return std::string();
}

std::vector<std::string> TDBRow::Lines() const {
  std::lock_guard<std::mutex> g(FLock);
  return values->ToVector();
}

std::shared_ptr<const rtl::TJSONObject> TDBRow::Json() const {
  std::lock_guard<std::mutex> g(FLock);
  if (!FJson) return nullptr;
  // The returned pointer shares ownership of the whole array while pointing at this row's object,
  // so nothing is copied and the object outlives a later Update. A row that still owns its object
  // has no array to share, so the caller gets a clone instead.
  if (FJsonKeep) return std::shared_ptr<const rtl::TJSONObject>(FJsonKeep, FJson);
  return std::shared_ptr<const rtl::TJSONObject>(
      static_cast<rtl::TJSONObject*>(FJson->Clone().release()));
}

std::string TDBRow::JsonText() const {
  std::lock_guard<std::mutex> g(FLock);
  return FJson ? FJson->ToJSON() : std::string();
}

// The lock covers only the reading of the pointer. A later Update may release the array the object
// lives in, so don't keep the pointer across passes; Json is the call for that.
const rtl::TJSONObject* TDBRow::JsonObject() const {
  std::lock_guard<std::mutex> g(FLock);
  return FJson;
}

// FJson is cleared together with the hand-over, so the row doesn't point at an object it no longer
// controls. Gives null when no object was built.
std::unique_ptr<rtl::TJSONObject> TDBRow::TakeJson() {
  std::lock_guard<std::mutex> g(FLock);
  FJson = nullptr;
  return std::move(FOwnJson);
}

// `obj` must be an element of `keep`, since holding the array is what keeps the pointer valid.
// With a null `obj` the array isn't held either, so a row without JSON doesn't prolong its life.
void TDBRow::SetJson(const rtl::TJSONObject* obj, std::shared_ptr<const rtl::TJSONArray> keep) {
  std::lock_guard<std::mutex> g(FLock);
  FOwnJson.reset();
  FJson = obj;
  FJsonKeep = obj ? std::move(keep) : nullptr;
}

void TDBRow::Update(const TDBRow& from, const rtl::TJSONObject* obj, std::shared_ptr<const rtl::TJSONArray> keep) {
  // The lines are copied before this row's lock is taken, so two row locks are not held at once.
  // Key and tn stay as they are, which lets other threads read them without a lock.
  std::vector<std::string> lines = from.Lines();
  std::lock_guard<std::mutex> g(FLock);
  values->Clear();
  for (std::string& l : lines) values->Add(std::move(l));
  FOwnJson.reset();
  FJson = obj;
  FJsonKeep = obj ? std::move(keep) : nullptr;
}

// ---------------------------------------------------------------- tTableReader

namespace {
std::string ReaderFieldsText(const tTableReader& r) {
  std::string out;
  for (const std::string& f : r.Fields()) out += (out.empty() ? "" : ",") + f;
  return out;
}
std::vector<TDBRow*> ReaderRowsL(const tTableReader& r) { return r.RowsL; }
}  // namespace

RTL_CLASS(tTableReader, TXLoopThread)
  .prop("tn", &tTableReader::tn, &tTableReader::Settn)
  .prop("kf", &tTableReader::kf, &tTableReader::Setkf)
  .prop("Query", &tTableReader::Query, &tTableReader::SetQuery)
  .readonly("Rows", &tTableReader::Rows)
  .readonly("RowsL", &ReaderRowsL)
  .readonly("working", &tTableReader::working)
  .readonly("Fields", &ReaderFieldsText)
  .prop("AllFields", &tTableReader::AllFields, &tTableReader::SetAllFields)
  .prop("doJson", &tTableReader::doJson, &tTableReader::SetdoJson)
  .readonly("JsonArray", &tTableReader::JsonArrayText)
  .prop("onAfterFirstRun", &tTableReader::FonAfterFirstRun)
  .prop("onAfterEveryRun", &tTableReader::FonAfterEveryRun)
  .readonly("LastCount", &tTableReader::LastCount)
RTL_END

tTableReader::~tTableReader() {
  // The loop must have ended before Remove: a pass still running would call Register and put the
  // pointer of a dying reader back into the registry.
  Setkill(true);
  Terminate();
  WaitFor();
  TableReaders().Remove(this);
}

// Creates the connection and the field list. Until it has run, q answers null, AddField drops its
// name and Statement selects all fields. Because the list is sorted and ignores case, "SKU" after
// "sku" is dropped and the fields are selected in sorted order, not in the order added.
void tTableReader::init() {
  TXLoopThread::init();
  std::lock_guard<std::mutex> g(FLock);
  FRows.clear();
  RowsL.clear();
  mydb = std::make_unique<txdb>(nullptr);
  FFields = std::make_unique<rtl::TStringList>();
  FFields->SetCaseSensitive(false);
  FFields->SetSorted(true);
  FFields->Duplicates = rtl::TDuplicates::dupIgnore;
}

// Getters return copies made under the lock, as another thread may set the text at the same time.
// A new value takes effect when a pass next reads it.
#define TR_TEXT_PROP(Get, Set, Field)                    \
  std::string tTableReader::Get() const {                \
    std::lock_guard<std::mutex> g(FLock);                \
    return Field;                                        \
  }                                                      \
  void tTableReader::Set(const std::string& Value) {     \
    std::lock_guard<std::mutex> g(FLock);                \
    Field = Value;                                       \
  }
TR_TEXT_PROP(tn, Settn, Ftn)
TR_TEXT_PROP(kf, Setkf, Fkf)
TR_TEXT_PROP(Query, SetQuery, FQuery)
#undef TR_TEXT_PROP

std::map<std::string, TDBRow*> tTableReader::Rows() const {
  std::lock_guard<std::mutex> g(FLock);
  std::map<std::string, TDBRow*> out;
  for (const auto& [k, r] : FRows) out.emplace(k, r.get());
  return out;
}

std::vector<std::string> tTableReader::Fields() const {
  std::lock_guard<std::mutex> g(FLock);
  return FFields ? FFields->ToVector() : std::vector<std::string>();
}

bool tTableReader::AllFields() const {
  std::lock_guard<std::mutex> g(FLock);
  return !FFields || FFields->Count() == 0;
}

// Only true has an effect, by emptying the list. False changes nothing, since a restricted
// selection comes about through AddField.
void tTableReader::SetAllFields(bool Value) {
  std::lock_guard<std::mutex> g(FLock);
  if (Value && FFields) FFields->Clear();
}

void tTableReader::AddField(const std::string& afield) {
  std::lock_guard<std::mutex> g(FLock);
  if (FFields) FFields->Add(afield);
}

std::shared_ptr<const rtl::TJSONArray> tTableReader::JsonArray() const {
  std::lock_guard<std::mutex> g(FLock);
  return FJsonArray;
}

std::string tTableReader::JsonArrayText() const {
  std::shared_ptr<const rtl::TJSONArray> a = JsonArray();
  return a ? a->ToJSON() : std::string();
}

TNotifyEvent tTableReader::onAfterFirstRun() const {
  std::lock_guard<std::mutex> g(FLock);
  return FonAfterFirstRun;
}
void tTableReader::SetonAfterFirstRun(TNotifyEvent Value) {
  std::lock_guard<std::mutex> g(FLock);
  FonAfterFirstRun = std::move(Value);
}
TNotifyEvent tTableReader::onAfterEveryRun() const {
  std::lock_guard<std::mutex> g(FLock);
  return FonAfterEveryRun;
}
void tTableReader::SetonAfterEveryRun(TNotifyEvent Value) {
  std::lock_guard<std::mutex> g(FLock);
  FonAfterEveryRun = std::move(Value);
}

std::int32_t tTableReader::LastCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLastCount;
}

TDBRow* tTableReader::Get(const std::string& akey) const {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FRows.find(akey);
  return it == FRows.end() ? nullptr : it->second.get();
}

std::unique_ptr<rtl::TStringList> tTableReader::GetList(const std::string& akey) const {
  TDBRow* r = Get(akey);
  if (!r) return nullptr;
  auto sl = std::make_unique<rtl::TStringList>();
  for (std::string& l : r->Lines()) sl->Add(std::move(l));
  return sl;
}

tTableSnapshot tTableReader::Snapshot() const {
  std::lock_guard<std::mutex> g(FLock);
  tTableSnapshot s;
  // Takes each row's lock while holding the reader's. ReadRows nests them the same way; a row
  // method that called back into the reader would break this order and could deadlock.
  for (const auto& [k, r] : FRows) s.Rows.emplace(k, r->Lines());
  s.JsonArray = FJsonArray;
  s.LastCount = FLastCount;
  return s;
}

TDBQuery* tTableReader::q() {
  if (!mydb) {
    brel().error(std::string(" ttablereader.getQ mydb is nil"), xError);
    return nullptr;
  }
  return mydb->q.get();
}

// The query is left open on its first record, because ReadRows goes on from there. An open query
// is closed before its text is replaced.
std::int32_t tTableReader::nq(const std::string& asql) {
  TDBQuery* query = q();
  if (!query) return -1;
  try {
    if (query->Active()) query->Close();
    query->SQL = asql;
    query->Open();
    return query->RecordCount();
  } catch (const std::exception& e) {
    brel().error(asql, rtl::Variant(e.what()), xError);
    return -1;
  }
}

// With table "shop.items", fields "sku" and "price" and the query "WHERE stock > 0", the result
// selects price, then sku, from shop.items, each name segment in backticks, followed by the
// condition. FQuery is appended as it stands, so it must bring its own keyword. One bad name
// refuses the whole statement.
std::string tTableReader::Statement(std::string* refused) const {
  std::lock_guard<std::mutex> g(FLock);
  const std::string table = QuotedIdentifier(Ftn);
  if (table.empty()) {
    if (refused) *refused = "Refused table name \"" + Ftn + "\"";
    return std::string();
  }
  std::string sql = "SELECT ";
  if (!FFields || FFields->Count() == 0) {
    sql += "*";
  } else {
    for (int i = 0; i < FFields->Count(); ++i) {
      const std::string f = QuotedIdentifier(FFields->Get(i));
      if (f.empty()) {
        if (refused) *refused = "Refused field name \"" + FFields->Get(i) + "\"";
        return std::string();
      }
      if (i > 0) sql += ",";
      sql += f;
    }
  }
  sql += " FROM " + table;
  if (!FQuery.empty()) sql += " " + FQuery;
  return sql;
}

void tTableReader::Register() { TableReaders().Register(this, tn()); }

void tTableReader::ReadRows() {
  TDBQuery* query = q();
  if (!query) return;
  // Settings are copied once, so a change made by another thread during the fetch applies from the
  // next pass and not halfway through the rows.
  const bool dj = doJson();
  const std::string table = tn();
  const std::string key = kf();
  std::shared_ptr<rtl::TJSONArray> arr = dj ? std::make_shared<rtl::TJSONArray>() : nullptr;

  struct Fresh {
    std::unique_ptr<TDBRow> Row;
    const rtl::TJSONObject* Obj = nullptr;
  };
  std::vector<Fresh> fresh;
  for (int i = 0; !query->Eof(); query->Next(), ++i) {
    auto row = std::make_unique<TDBRow>(*query, dj);
    row->tn = table;
    std::string k = key.empty() ? std::string() : row->Get(key);
    // A row without a key value is filed under its position in the result, counted from 0: the
    // third record gets "2". This also applies to all rows when no key field is set.
    if (k.empty()) k = std::to_string(i);
    row->Key = k;
    const rtl::TJSONObject* obj = nullptr;
    if (dj) {
      if (std::unique_ptr<rtl::TJSONObject> o = row->TakeJson()) {
        // The address is noted before ownership moves into the array; the row gets it back through
        // SetJson or Update below.
        obj = o.get();
        arr->Add(std::move(o));
      }
    }
    fresh.push_back(Fresh{std::move(row), obj});
  }

  // Publish the whole pass at once.
  std::lock_guard<std::mutex> g(FLock);
  for (Fresh& f : fresh) {
    // Two records with the same key in one pass meet here too: the second updates the row the
    // first has just added. The array then has two objects where there is one row, holding the
    // later values.
    auto it = FRows.find(f.Row->Key);
    if (it != FRows.end()) {
      it->second->Update(*f.Row, f.Obj, arr);
    } else {
      f.Row->SetJson(f.Obj, arr);
      const std::string k = f.Row->Key;
      FRows.emplace(k, std::move(f.Row));
    }
  }
  if (dj) FJsonArray = arr;
  // Counts the kept rows, including those from earlier passes that the latest result no longer
  // contains.
  FLastCount = static_cast<std::int32_t>(FRows.size());
}

// One pass. A refused name, a failed statement or an empty result leaves the earlier rows, JSON
// array and count in place; GotData and the events still run, so a handler can't take its call as
// proof of new data.
void tTableReader::Work() {
  TXLoopThread::Work();
  if (kill()) return;
  Fworking.store(true);
  try {
    Register();
    std::string refused;
    const std::string sql = Statement(&refused);
    if (sql.empty()) {
      brel().error(std::string("ttablereader.work"), rtl::Variant(refused), xError);
    } else if (nq(sql) > 0) {
      ReadRows();
    }
  } catch (const std::exception& e) {
    brel().error(std::string("ttablereader.work"), rtl::Variant(e.what()), xError);
  }
  Fworking.store(false);
  GotData();
  if (LoopCount() == 1) {
    brel().Send("TableReader live " + tn(), xNormal);
    // The handler is copied out under the lock and called without it, so it may use the reader's
    // getters and setters without blocking on itself.
    if (TNotifyEvent ev = onAfterFirstRun()) ev(this);
  }
  if (TNotifyEvent ev = onAfterEveryRun()) ev(this);
}

// ---------------------------------------------------------------- TableReaders

tTableReader* tTableReaders::Find(const std::string& aname) const {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FItems.find(aname);
  return it == FItems.end() ? nullptr : it->second;
}

std::map<std::string, tTableReader*> tTableReaders::Items() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems;
}

std::size_t tTableReaders::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems.size();
}

// Called on every pass, so it must settle on the same name: a second reader of "items" gets
// "items1" and finds itself there next time. If the first reader leaves, the second also takes
// "items" on its next pass and keeps "items1".
void tTableReaders::Register(tTableReader* areader, const std::string& atn) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FItems.find(atn);
  if (it == FItems.end()) {
    FItems.emplace(atn, areader);
    return;
  }
  if (it->second == areader) return;
  for (std::uint64_t k = 1;; ++k) {
    const std::string name = atn + std::to_string(k);
    auto jt = FItems.find(name);
    if (jt == FItems.end()) {
      FItems.emplace(name, areader);
      return;
    }
    if (jt->second == areader) return;
  }
}

void tTableReaders::Remove(const tTableReader* areader) {
  std::lock_guard<std::mutex> g(FLock);
  // Walks the whole map instead of stopping at the first match, because one reader can be listed
  // under several names.
  for (auto it = FItems.begin(); it != FItems.end();)
    it = it->second == areader ? FItems.erase(it) : std::next(it);
}

tTableReaders& TableReaders() {
  // The registry is allocated once and not freed, so readers destroyed while the process exits can
  // still call Remove.
  static tTableReaders* registry = new tTableReaders();
  return *registry;
}

void TableReaderStartup() {
  static std::once_flag once;
  // If a step throws, call_once doesn't count the run as done, and the next call tries again from
  // dbStartup.
  std::call_once(once, [] {
    dbStartup();
    TableReaders();
    rtl::RegisterClasses<TDBRow, tTableReader>();
  });
}
